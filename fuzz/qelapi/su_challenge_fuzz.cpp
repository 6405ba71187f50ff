// The su and sudo challenge: quor_SuInit, and the challenge exchange of
// ozugw_auth_do_challenge with a password given, against a gateway that
// answers as the input's plan says: the su or sudo answer (code, method,
// flags, cipher, challenge), the session-key exchange (its parameters, its
// public value, or a refusal at either step) when the connection has no key
// yet, and the challenge's reply (code and retries). The process has no
// terminal: a password asked for again cannot be read.
//
// What the exchange promises, checked whatever the gateway says:
// - the response is the password (passcode methods), the 513-byte
//   password buffer encrypted with the session key (LOCAL, COMBO), or
//   nothing (any other method); KEYTAB and a failed key exchange send none;
// - the result is 0 exactly when the gateway's reply says 0; a refusal
//   without retries is the gateway's code; one with retries needs the
//   terminal (-13);
// - su with method 1 needs no password; a sudo that succeeds marks the
//   connection's sudo session, and only then.
#include <fcntl.h>
#include <openssl/bn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_plan.h"
#include "fuzz_support.h"
#include "gateway_peer.h"
#include "msg_conn.h"
#include "qel_auth.h"
#include "qel_crypto.h"

namespace {

#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

const uint32_t kMethods[] = {1, QUOR_AUTH_LOCAL, QUOR_AUTH_COMBO, QUOR_AUTH_KEYTAB, 0, 3, QUOR_AUTH_MUNGE, QUOR_AUTH_PAM};
const int kCiphers[] = {QUOR_CIPHER_AES, QUOR_CIPHER_AES, QUOR_CIPHER_BLOWFISH, QUOR_CIPHER_GARBLE, 0, 255};

enum KeyExchange { kGood, kParamsRefused, kParamsSmall, kPubkeyRefused, kPeerOne, kPeerPMinusOne, kPeerP, kPeerBytes, kExchanges };

struct Plan {
  bool direct, sudo, keyMade, otp, card;
  uint32_t method;
  int cipher;
  int8_t initCode;
  uint32_t initFlags;
  std::string challenge;
  int keyExchange;
  std::string peerBytes;
  int8_t replyCode;
  int8_t retries;
  bool replyNoBody;
  std::string password;
};

Plan readPlan(fuzz_plan& in) {
  Plan p{};
  uint8_t a = in.u8();
  p.direct = a & 1;
  p.sudo = a & 2;
  p.keyMade = !(a & 4);
  p.otp = a & 8;
  p.card = a & 16;
  p.method = kMethods[(a >> 5) & 7];
  p.cipher = kCiphers[in.u8() % 6];
  p.initCode = int8_t(in.u8());
  p.initFlags = in.u8();
  p.challenge = in.bytes(in.u8() % 64);
  p.keyExchange = in.u8() % kExchanges;
  p.peerBytes = in.bytes(in.u8());
  p.replyCode = int8_t(in.u8());
  uint8_t r = in.u8();
  p.retries = int8_t(r & 0x7f) - 8;
  p.replyNoBody = r & 0x80;
  p.password = in.bytes(in.u16() % 1024);
  return p;
}

// The gateway's side of the key exchange: the group, a secret of its own
// and the public value made from it, once for the process.
struct Group {
  std::vector<unsigned char> p, g, pub;
};
const Group& group();

struct Run {
  const Plan* p;
  bool keyAsked = false;
  int responses = 0;
  std::string response;  // the first one
};

void gateway(Run* r, int ctl) {
  const Plan& p = *r->p;
  const Group& G = group();
  fuzz_gw gw(ctl);
  for (;;) {
    api_msghdr_t h;
    if (gw.header(&h) != 0 || h.category != QEL_CAT_AUTH) break;
    if (h.function == QEL_FN_AUTH_SuInit || h.function == QEL_FN_AUTH_SudoInit) {
      xdrproc_t codec = h.function == QEL_FN_AUTH_SuInit ? CODEC(qel_xdr_ozugw_su_init_req_t)
                                                         : CODEC(qel_xdr_ozugw_sudo_init_req_t);
      ozugw_sudo_init_req_t req;
      memset(&req, 0, sizeof req);
      bool ok = gw.body(codec, &req) == 0;
      xdr_free(codec, reinterpret_cast<char*>(&req));
      if (!ok) break;
      ozugw_su_init_rply_t ans;
      memset(&ans, 0, sizeof ans);
      ans.flags = p.initFlags;
      ans.authmethod = p.method;
      ans.cipher_type = uint32_t(p.cipher);
      ans.challenge_size = uint32_t(p.challenge.size());
      ans.challenge = const_cast<char*>(p.challenge.data());
      gw.reply(h, p.initCode < 0 ? p.initCode : 0, CODEC(qel_xdr_ozugw_su_init_rply_t), &ans);
    } else if (h.function == QEL_FN_AUTH_GetDHParams) {
      r->keyAsked = true;
      if (p.keyExchange == kParamsRefused) {
        gw.reply(h, -10003);
        continue;
      }
      // A modulus of 1023 bits is refused; the true one is not.
      std::vector<unsigned char> mod = G.p;
      if (p.keyExchange == kParamsSmall) mod.assign(128, 0x7f), mod.back() = 0xff;
      api_get_dh_params_rply_t ans{int32_t(mod.size()), reinterpret_cast<char*>(mod.data()), int32_t(G.g.size()),
                                   reinterpret_cast<char*>(const_cast<unsigned char*>(G.g.data()))};
      gw.reply(h, 0, CODEC(qel_xdr_api_get_dh_params_rply_t), &ans);
    } else if (h.function == QEL_FN_AUTH_ExchgPubkey) {
      api_exchg_pubkey_req_t req;
      memset(&req, 0, sizeof req);
      bool ok = gw.body(CODEC(qel_xdr_api_exchg_pubkey_req_t), &req) == 0;
      xdr_free(CODEC(qel_xdr_api_exchg_pubkey_req_t), reinterpret_cast<char*>(&req));
      if (!ok) break;
      if (p.keyExchange == kPubkeyRefused) {
        gw.reply(h, -5);
        continue;
      }
      std::vector<unsigned char> peer = G.pub;
      if (p.keyExchange == kPeerOne) peer.assign(1, 1);
      if (p.keyExchange == kPeerPMinusOne) peer = G.p, peer.back()--;
      if (p.keyExchange == kPeerP) peer = G.p;
      if (p.keyExchange == kPeerBytes) peer.assign(p.peerBytes.begin(), p.peerBytes.end());
      api_exchg_pubkey_rply_t ans{int32_t(peer.size()), reinterpret_cast<char*>(peer.data())};
      gw.reply(h, 0, CODEC(qel_xdr_api_exchg_pubkey_rply_t), &ans);
    } else if (h.function == QEL_FN_AUTH_ChallengeRsp) {
      api_auth_challenge_rsp_req_t req;
      memset(&req, 0, sizeof req);
      bool ok = gw.body(CODEC(qel_xdr_api_auth_challenge_rsp_req_t), &req) == 0;
      if (ok && r->responses++ == 0 && req.response != nullptr) r->response.assign(req.response, req.response_size);
      xdr_free(CODEC(qel_xdr_api_auth_challenge_rsp_req_t), reinterpret_cast<char*>(&req));
      if (!ok) break;
      api_auth_challenge_rsp_rply_t ans;
      memset(&ans, 0, sizeof ans);
      ans.retries = p.retries;
      ans.challenge_size = uint32_t(p.challenge.size());
      ans.challenge = const_cast<char*>(p.challenge.data());
      int32_t code = p.replyCode < 0 ? p.replyCode : p.replyCode > 100 ? -10003 : 0;
      gw.reply(h, code, p.replyNoBody ? nullptr : CODEC(qel_xdr_api_auth_challenge_rsp_rply_t),
               p.replyNoBody ? nullptr : &ans);
    } else {
      break;
    }
  }
  gw.end();
}

const Group& group() {
  static const Group g = [] {
    static const char kP[] =
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
        "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
        "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
        "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
        "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
    BIGNUM* p = nullptr;
    FUZZ_CHECK(BN_hex2bn(&p, kP) > 0);
    BIGNUM* g = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    FUZZ_CHECK(g && x && y && ctx && BN_set_word(g, 2) && BN_set_word(x, 0x5eed5eedu));
    FUZZ_CHECK(BN_mod_exp(y, g, x, p, ctx));
    Group out;
    out.p.resize(size_t(BN_num_bytes(p)));
    BN_bn2bin(p, out.p.data());
    out.g = {2};
    out.pub.resize(size_t(BN_num_bytes(y)));
    BN_bn2bin(y, out.pub.data());
    BN_free(p);
    BN_free(g);
    BN_free(x);
    BN_free(y);
    BN_CTX_free(ctx);
    return out;
  }();
  return g;
}

fuzz_worker* gatewayThread() {
  static fuzz_worker* w = new fuzz_worker;  // kept for the process's life
  return w;
}

// A key the connection got at its log-in.
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::pair<std::string, std::string>> seeds();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_plan_seeds(seeds());
  // No controlling terminal: a password the exchange asks for again cannot
  // be read, and the run never waits for one.
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ioctl(tty, TIOCNOTTY);
    close(tty);
  }
  tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  FUZZ_CHECK(tty < 0);
  fuzz_peer_setup();
  group();
  gatewayThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz_plan in(data, size);
  const Plan p = readPlan(in);

  Run r;
  r.p = &p;
  int ctl = fuzz_peer_open();
  quor_connection_t* conn = fuzz_peer_conn();
  conn->sudo_active = 0;
  conn->site_info.auth_crypto_card = p.card ? 1 : 0;
  if (p.keyMade) {
    conn->session_key = static_cast<unsigned char*>(malloc(sizeof kKey));
    FUZZ_CHECK(conn->session_key != nullptr);
    memcpy(conn->session_key, kKey, sizeof kKey);
    conn->sess_key_len = int(sizeof kKey);
  }
  fuzz_worker* w = gatewayThread();
  w->start([&r, ctl] { gateway(&r, ctl); });

  int rc;
  if (p.direct)
    rc = ozugw_auth_do_challenge(int(p.method), p.otp, 0, 0, "alice", p.password.c_str(), nullptr, nullptr,
                                 p.cipher, 0, nullptr);
  else
    rc = quor_SuInit(p.sudo, 0, "alice", "bob", p.sudo ? "ls" : nullptr);
  // The key the response was encrypted with, before the connection goes.
  std::vector<unsigned char> key;
  if (conn->session_key != nullptr) key.assign(conn->session_key, conn->session_key + conn->sess_key_len);
  const int sudoActive = conn->sudo_active;
  fuzz_peer_close();
  w->finish();
  close(ctl);

  if (!p.direct) {
    // Without a password given, every challenge needs the terminal.
    if (p.initCode < 0) {
      FUZZ_CHECK(rc == p.initCode);
    } else if (p.method == 1) {
      FUZZ_CHECK(rc == 0);
    } else {
      FUZZ_CHECK(rc < 0 && r.responses == 0);
    }
    FUZZ_CHECK(sudoActive == (p.sudo && rc == 0 ? 1 : 0));
    return 0;
  }

  const bool encrypted = p.method == QUOR_AUTH_LOCAL || p.method == QUOR_AUTH_COMBO;
  const bool keyed = !p.otp && (encrypted || p.method == QUOR_AUTH_KEYTAB);
  if (keyed && !p.keyMade) {
    // The key comes from the exchange, which the plan may refuse.
    FUZZ_CHECK(r.keyAsked);
    if (key.empty()) {
      FUZZ_CHECK(rc == -1 && r.responses == 0);
      return 0;
    }
    // Bytes of the plan's own may make a good public value too.
    FUZZ_CHECK(p.keyExchange == kGood || p.keyExchange == kPeerBytes);
  } else {
    FUZZ_CHECK(!r.keyAsked);
  }
  if (p.method == QUOR_AUTH_KEYTAB) {
    FUZZ_CHECK(rc == -1 && r.responses == 0);
    return 0;
  }
  if (p.password.empty() || p.password[0] == '\0') {
    // Asked for at once, and there is no terminal.
    FUZZ_CHECK(rc == -13 && r.responses == 0);
    return 0;
  }
  if (encrypted && !p.otp && p.cipher != QUOR_CIPHER_AES) {
    // Only AES encrypts; the exchange ends before anything is sent.
    FUZZ_CHECK(rc == -1 && r.responses == 0);
    return 0;
  }
  FUZZ_CHECK(r.responses == 1);
  std::string typed = p.password.substr(0, std::min(p.password.find('\0'), size_t(QEL_PASSWORD_BUF - 1)));
  if (p.otp) {
    FUZZ_CHECK(r.response == typed);
  } else if (encrypted) {
    std::vector<unsigned char> plain(r.response.size() + QEL_CIPHER_PAD);
    int len = 0;
    FUZZ_CHECK(quorex_Decrypt(QUOR_CIPHER_AES, int(key.size()), key.data(), int(r.response.size()),
                              reinterpret_cast<const unsigned char*>(r.response.data()), &len, plain.data()) == 0);
    std::string want(QEL_PASSWORD_BUF, '\0');
    want.replace(0, typed.size(), typed);
    FUZZ_CHECK(len == QEL_PASSWORD_BUF && memcmp(plain.data(), want.data(), QEL_PASSWORD_BUF) == 0);
  } else {
    FUZZ_CHECK(r.response.empty());
  }
  const int32_t code = p.replyCode < 0 ? p.replyCode : p.replyCode > 100 ? -10003 : 0;
  const int retries = p.replyNoBody ? 0 : p.retries;
  if (code == 0)
    FUZZ_CHECK(rc == 0);
  else if (retries <= 0)
    FUZZ_CHECK(rc == code);
  else
    FUZZ_CHECK(rc == -13);
  return 0;
}

namespace {

std::string plan(uint8_t a, uint8_t cipher, int8_t initCode, uint8_t initFlags, uint8_t exchange, int8_t replyCode,
                 uint8_t retries, const std::string& password) {
  fuzz_plan_out o;
  o.u8(a).u8(cipher).u8(uint8_t(initCode)).u8(initFlags).u8(4).bytes("salt");
  o.u8(exchange).u8(0).u8(uint8_t(replyCode)).u8(retries).u16(uint16_t(password.size())).bytes(password);
  return o.str();
}

// Method indexes (bits 5-7): 0 none needed, 1 LOCAL, 2 COMBO, 3 KEYTAB.
constexpr uint8_t kLocal = 1 << 5, kCombo = 2 << 5, kKeytab = 3 << 5;
constexpr uint8_t kDirect = 1, kSudo = 2, kNoKey = 4, kOtp = 8;

std::vector<std::pair<std::string, std::string>> seeds() {
  return {
      {"su-no-password-needed", plan(0, 0, 0, 0, kGood, 0, 8, "")},
      {"sudo-no-password-needed", plan(kSudo, 0, 0, 0, kGood, 0, 8, "")},
      {"su-refused", plan(kCombo, 0, -13, 0, kGood, 0, 8, "")},
      {"su-combo-needs-the-terminal", plan(kCombo, 0, 0, 0, kGood, 0, 8, "")},
      {"combo-accepted", plan(kDirect | kCombo, 0, 0, 0, kGood, 0, 8, "secret")},
      {"combo-with-key-exchange", plan(kDirect | kCombo | kNoKey, 0, 0, 0, kGood, 0, 8, "secret")},
      {"combo-wrong-password-no-retries", plan(kDirect | kCombo, 0, 0, 0, kGood, -3, 8, "wrong")},
      {"combo-wrong-password-retries", plan(kDirect | kCombo, 0, 0, 0, kGood, -3, 11, "wrong")},
      {"passcode", plan(kDirect | kLocal | kOtp, 0, 0, 0, kGood, 0, 8, "123456")},
      {"keytab", plan(kDirect | kKeytab, 0, 0, 0, kGood, 0, 8, "secret")},
      {"blowfish-cipher", plan(kDirect | kCombo, 2, 0, 0, kGood, 0, 8, "secret")},
      {"key-params-refused", plan(kDirect | kCombo | kNoKey, 0, 0, 0, kParamsRefused, 0, 8, "secret")},
      {"key-params-small", plan(kDirect | kCombo | kNoKey, 0, 0, 0, kParamsSmall, 0, 8, "secret")},
      {"key-peer-one", plan(kDirect | kLocal | kNoKey, 0, 0, 0, kPeerOne, 0, 8, "secret")},
      {"key-peer-p", plan(kDirect | kLocal | kNoKey, 0, 0, 0, kPeerP, 0, 8, "secret")},
      {"long-password", plan(kDirect | kCombo, 0, 0, 0, kGood, 0, 8, std::string(700, 'x'))},
      {"reply-without-body", plan(kDirect | kCombo, 0, 0, 0, kGood, -3, 0x80 | 11, "secret")},
  };
}

}  // namespace
