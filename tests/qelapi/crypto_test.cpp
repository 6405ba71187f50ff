// Ciphers and session keys of the log-in: GARBLE, AES-128-CBC checked
// against OpenSSL's EVP layer, refusal of other ciphers and empty keys, and
// a Diffie-Hellman agreement with a peer built from OpenSSL's own named
// group; on libcrypto's routines directly and, where a site names an
// OpenSSL configuration, through its providers.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client_process.h"
#include "dh_group.h"
#include "program_run.h"
#include "qel_crypto.h"
#include "qel_crypto_direct.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bnBytes(const BIGNUM* bn) {
  Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// AES-128-CBC with a zero IV, straight through OpenSSL.
Bytes referenceAes(const Bytes& key16, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key16.data(), iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &f), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + f));
  return out;
}

Bytes encrypt(const Bytes& key, const Bytes& in) {
  Bytes out(in.size() + QEL_CIPHER_PAD);
  int outLen = -1;
  EXPECT_EQ(quorex_Encrypt(QUOR_CIPHER_AES, int(key.size()), key.data(), int(in.size()), in.data(),
                           &outLen, out.data()),
            0);
  out.resize(outLen < 0 ? 0 : size_t(outLen));
  return out;
}

}  // namespace

// ---- GARBLE ----

TEST(Garble, KeyStreamFromTime) {
  struct Case {
    uint32_t time;
    std::vector<uint8_t> keys;  // key bytes of the first characters
  };
  // k0 = low byte of (t + t>>24 + t>>16 + t>>8) - 122, then rotated left.
  const Case cases[] = {
      {0, {0x86, 0x0D, 0x1A, 0x34}},
      {0x01020304, {0x90, 0x21, 0x42, 0x84, 0x09}},
      {0xFFFFFFFF, {0x82, 0x05, 0x0A}},
      {122, {0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<char> zeros(c.keys.size(), 0);
    garble(zeros.data(), int(zeros.size()), c.time);
    for (size_t i = 0; i < c.keys.size(); i++)
      EXPECT_EQ(uint8_t(zeros[i]), c.keys[i]) << "time " << c.time << " byte " << i;
  }
}

TEST(Garble, TwiceWithSameTimeRestores) {
  char name[QEL_LOGIN_NAME_LEN] = "alice@EXAMPLE.ORG";
  char orig[QEL_LOGIN_NAME_LEN];
  memcpy(orig, name, sizeof name);
  garble(name, QEL_LOGIN_NAME_LEN, 1700000000u);
  EXPECT_NE(memcmp(name, orig, sizeof name), 0);
  garble(name, QEL_LOGIN_NAME_LEN, 1700000000u);
  EXPECT_EQ(memcmp(name, orig, sizeof name), 0);
  // A different time does not undo it.
  garble(name, QEL_LOGIN_NAME_LEN, 1700000000u);
  garble(name, QEL_LOGIN_NAME_LEN, 1700000001u);
  EXPECT_NE(memcmp(name, orig, sizeof name), 0);
}

// ---- AES ----

TEST(Aes, OutputSizesFollowBlockPadding) {
  const Bytes key = text("0123456789abcdef0123456789abcdef");
  const struct {
    size_t in, out;
  } cases[] = {{16, 32}, {513, 528}, {257, 272}, {0, 16}, {15, 16}, {17, 32}};
  for (auto c : cases) {
    Bytes in(c.in, 'x');
    EXPECT_EQ(encrypt(key, in).size(), c.out) << "input " << c.in;
  }
}

TEST(Aes, MatchesOpenSslWithZeroIvAndRepeatedKey) {
  Bytes pw(513, 0);
  memcpy(pw.data(), "correct horse", 13);
  // A 5-byte key is repeated to 16 bytes: "abcdeabcdeabcdea".
  EXPECT_EQ(encrypt(text("abcde"), pw), referenceAes(text("abcdeabcdeabcdea"), pw));
  // A long session key contributes its first 16 bytes only.
  Bytes longKey(256);
  for (size_t i = 0; i < longKey.size(); i++) longKey[i] = uint8_t(i * 7 + 1);
  Bytes first16(longKey.begin(), longKey.begin() + 16);
  EXPECT_EQ(encrypt(longKey, pw), referenceAes(first16, pw));
}

// Every place the padding can start, and keys shorter and longer than 16.
TEST(Aes, MatchesOpenSslForEveryTailLength) {
  for (const Bytes& key : {text("k"), text("0123456789abcdef"), text("0123456789abcdefXYZ")}) {
    Bytes key16(16);
    for (size_t i = 0; i < 16; i++) key16[i] = key[i % key.size()];
    for (size_t len = 0; len <= 49; len++) {
      Bytes in(len);
      for (size_t i = 0; i < len; i++) in[i] = uint8_t(i * 13 + len);
      EXPECT_EQ(encrypt(key, in), referenceAes(key16, in))
          << "length " << len << ", key " << key.size();
    }
  }
}

// What decrypts to bad padding, or is not whole blocks, is refused.
TEST(Aes, DecryptRefusesBadPaddingAndPartialBlocks) {
  const Bytes key = text("session key bytes");
  Bytes key16(key.begin(), key.begin() + 16);
  Bytes good = encrypt(key, text("password"));
  ASSERT_EQ(good.size(), 16u);
  // A last block whose plaintext ends in 0, in 17, or in a run that does
  // not match its own count.
  Bytes zeroPad(16, 'a'), longPad(16, 'a'), mixedPad(16, 'a');
  zeroPad[15] = 0;
  longPad[15] = 17;
  mixedPad[15] = 3;
  mixedPad[14] = 3;
  mixedPad[13] = 2;
  struct Case {
    const char* what;
    Bytes ct;
  };
  auto raw = [&](const Bytes& plain) {  // no padding of its own: whole block
    Bytes ct = referenceAes(key16, plain);
    ct.resize(16);
    return ct;
  };
  const Case cases[] = {
      {"zero padding byte", raw(zeroPad)},
      {"padding longer than a block", raw(longPad)},
      {"padding bytes that differ", raw(mixedPad)},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"nothing", Bytes()},
  };
  for (const Case& c : cases) {
    Bytes out(c.ct.size() + QEL_CIPHER_PAD);
    int outLen = -9;
    EXPECT_EQ(quorex_Decrypt(QUOR_CIPHER_AES, int(key.size()), key.data(), int(c.ct.size()),
                             c.ct.data(), &outLen, out.data()),
              -1)
        << c.what;
    EXPECT_EQ(outLen, -9) << c.what;
  }
  // In place, as the log-in's callers may ask.
  const std::string plain = "twenty-one characters";
  Bytes buf = text(plain);
  buf.resize(buf.size() + QEL_CIPHER_PAD);
  int n = 0;
  ASSERT_EQ(quorex_Encrypt(QUOR_CIPHER_AES, int(key.size()), key.data(), int(plain.size()),
                           buf.data(), &n, buf.data()),
            0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), encrypt(key, text(plain)));
  ASSERT_EQ(quorex_Decrypt(QUOR_CIPHER_AES, int(key.size()), key.data(), n, buf.data(), &n,
                           buf.data()),
            0);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), plain);
}

TEST(Aes, RoundTripWithShortKey) {
  const Bytes key = text("k3y");
  for (size_t len : {size_t(0), size_t(1), size_t(16), size_t(257), size_t(513)}) {
    Bytes in(len);
    for (size_t i = 0; i < len; i++) in[i] = uint8_t(i * 31 + 5);
    Bytes ct = encrypt(key, in);
    Bytes back(ct.size() + QEL_CIPHER_PAD);
    int backLen = -1;
    ASSERT_EQ(quorex_Decrypt(QUOR_CIPHER_AES, int(key.size()), key.data(), int(ct.size()),
                             ct.data(), &backLen, back.data()),
              0);
    back.resize(size_t(backLen));
    EXPECT_EQ(back, in) << "length " << len;
  }
}

TEST(Aes, RefusesOtherCiphersAndEmptyKeysWithoutTouchingOutput) {
  const Bytes in(16, 'p');
  const Bytes key = text("secret");
  struct Case {
    int cipher;
    int keyLen;
    const unsigned char* key;
  };
  const Case cases[] = {
      {QUOR_CIPHER_GARBLE, 6, key.data()},
      {QUOR_CIPHER_BLOWFISH, 6, key.data()},
      {QUOR_CIPHER_3DES, 6, key.data()},
      {0, 6, key.data()},
      {QUOR_CIPHER_AES | QUOR_CIPHER_3DES, 6, key.data()},
      // No key material: never encrypt under a key built from nothing.
      {QUOR_CIPHER_AES, 0, key.data()},
      {QUOR_CIPHER_AES, -4, key.data()},
      {QUOR_CIPHER_AES, 16, nullptr},
  };
  for (const Case& c : cases) {
    for (int dir = 0; dir < 2; dir++) {
      Bytes out(64, 0xAA);
      int outLen = -7;
      int rc = dir == 0 ? quorex_Encrypt(c.cipher, c.keyLen, c.key, int(in.size()), in.data(),
                                         &outLen, out.data())
                        : quorex_Decrypt(c.cipher, c.keyLen, c.key, int(in.size()), in.data(),
                                         &outLen, out.data());
      EXPECT_EQ(rc, -22) << "cipher " << c.cipher << " key length " << c.keyLen;
      EXPECT_EQ(outLen, -7);
      EXPECT_EQ(out, Bytes(64, 0xAA));
    }
  }
}

TEST(Aes, OpenSslLayerKnowsTripleDesAndReportsErrors) {
  const Bytes key = text("abc");
  const Bytes in = text("a password of some length");
  unsigned long err = 99;
  char errText[QEL_SSL_ERRBUF_LEN] = "stale";

  // Triple DES has a set-up even though it is not offered.
  Bytes ct(in.size() + QEL_CIPHER_PAD);
  int ctLen = 0;
  ASSERT_EQ(quorex_OpenSSLEncrypt(QUOR_CIPHER_3DES, int(key.size()), key.data(), int(in.size()),
                                  in.data(), &ctLen, ct.data(), &err, errText),
            0);
  EXPECT_EQ(err, 0u);
  EXPECT_STREQ(errText, "");
  EXPECT_EQ(ctLen, 32);  // 25 bytes in 8-byte blocks
  Bytes back(ct.size());
  int backLen = 0;
  ASSERT_EQ(quorex_OpenSSLDecrypt(QUOR_CIPHER_3DES, int(key.size()), key.data(), ctLen, ct.data(),
                                  &backLen, back.data(), &err, errText),
            0);
  back.resize(size_t(backLen));
  EXPECT_EQ(back, in);

  // No set-up for GARBLE or unknown codes.
  EXPECT_EQ(quorex_OpenSSLEncrypt(QUOR_CIPHER_GARBLE, 3, key.data(), int(in.size()), in.data(),
                                  &ctLen, ct.data(), &err, errText),
            -22);

  // A cipher text that is not whole blocks fails in the final step, with
  // OpenSSL's error in the outputs.
  Bytes aes = encrypt(key, in);
  Bytes out(aes.size() + QEL_CIPHER_PAD);
  int outLen = -3;
  err = 0;
  errText[0] = '\0';
  EXPECT_EQ(quorex_OpenSSLDecrypt(QUOR_CIPHER_AES, int(key.size()), key.data(), int(aes.size()) - 1,
                                  aes.data(), &outLen, out.data(), &err, errText),
            -1);
  EXPECT_NE(err, 0u);
  // The text names the error by its whole code, and in words: the texts
  // are loaded when the first error is formatted.
  char code[32];
  snprintf(code, sizeof code, "error:%08lX:", err);
  EXPECT_EQ(std::string(errText).rfind(code, 0), 0u) << errText;
  EXPECT_NE(std::string(errText).find("final block length"), std::string::npos) << errText;
  EXPECT_EQ(outLen, -3);
}

TEST(OpenSslInit, SameResultOnEveryCall) {
  EXPECT_EQ(quorex_OpenSSLInit(), 0);
  EXPECT_EQ(quorex_OpenSSLInit(), 0);
}

// ---- Diffie-Hellman ----

namespace {

// The gateway's side, from OpenSSL's named group rather than from the
// prime above.
struct Peer {
  EVP_PKEY* key = nullptr;
  Bytes pub;
  Peer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    char group[] = "modp_2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_params(ctx, params), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    BIGNUM* y = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y), 1);
    pub = bnBytes(y);
    BN_free(y);
  }
  ~Peer() { EVP_PKEY_free(key); }
  Bytes derive(const Bytes& otherPub) {
    BIGNUM* y = BN_bin2bn(otherPub.data(), int(otherPub.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "modp_2048", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* other = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(fctx, &other, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t len = 256;
    Bytes secret(len);
    EXPECT_EQ(EVP_PKEY_derive_init(dctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(dctx, other), 1);
    EXPECT_EQ(EVP_PKEY_derive(dctx, secret.data(), &len), 1);
    secret.resize(len);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(other);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(y);
    // Unpadded, as our side computes it.
    size_t z = 0;
    while (z < secret.size() && secret[z] == 0) z++;
    return Bytes(secret.begin() + long(z), secret.end());
  }
};

const Bytes kP = fromHex(kModp2048Hex);
const Bytes kG = {2};

int setParams(const Bytes& p, const Bytes& g) {
  return quorex_OpenSSLSetDHParams(p.data(), int(p.size()), g.data(), int(g.size()));
}

}  // namespace

TEST(DiffieHellman, BothSidesAgreeOnTheSecret) {
  ASSERT_EQ(setParams(kP, kG), 0);
  int pubLen = 0;
  unsigned char* pub = nullptr;
  ASSERT_EQ(quorex_OpenSSLGenPubPrivKey(&pubLen, &pub), 0);
  ASSERT_NE(pub, nullptr);
  EXPECT_GT(pubLen, 200);
  EXPECT_LE(pubLen, 256);
  EXPECT_NE(pub[0], 0) << "public value carries no leading zero byte";
  Bytes ours(pub, pub + pubLen);
  free(pub);

  Peer gw;
  int keyLen = 0;
  unsigned char* key = nullptr;
  ASSERT_EQ(quorex_OpenSSLGenSessionKey(int(gw.pub.size()), gw.pub.data(), &keyLen, &key), 0);
  Bytes secret(key, key + keyLen);
  free(key);
  EXPECT_GT(secret.size(), 16u);
  EXPECT_EQ(secret, gw.derive(ours));

  // A second key pair gives a different secret with the same peer.
  ASSERT_EQ(quorex_OpenSSLGenPubPrivKey(&pubLen, &pub), 0);
  free(pub);
  ASSERT_EQ(quorex_OpenSSLGenSessionKey(int(gw.pub.size()), gw.pub.data(), &keyLen, &key), 0);
  EXPECT_NE(Bytes(key, key + keyLen), secret);
  free(key);
}

TEST(DiffieHellman, DegeneratePeerValuesAreRefused) {
  ASSERT_EQ(setParams(kP, kG), 0);
  int pubLen = 0;
  unsigned char* pub = nullptr;
  ASSERT_EQ(quorex_OpenSSLGenPubPrivKey(&pubLen, &pub), 0);
  free(pub);
  Bytes pMinus1 = kP;
  pMinus1.back() -= 1;
  // 1 and p-1 would make the secret 1 or +-1, known to anyone.
  for (const Bytes& y : {Bytes{1}, pMinus1, kP}) {
    int keyLen = -5;
    unsigned char* key = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(quorex_OpenSSLGenSessionKey(int(y.size()), y.data(), &keyLen, &key), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("quorex_OpenSSLGenSessionKey: error ", 0), 0u) << err;
    EXPECT_NE(err.find(" returned from DH_compute_key=["), std::string::npos) << err;
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(keyLen, -5);
  }
  int keyLen = 0;
  unsigned char* key = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(quorex_OpenSSLGenSessionKey(0, nullptr, &keyLen, &key), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorex_OpenSSLGenSessionKey: error converting caller's pub key to a BIGNUM");
}

TEST(DiffieHellman, BadParametersLeaveNone) {
  Bytes even = kP;
  even.back() = 0xFE;
  Bytes pMinus1 = kP;
  pMinus1.back() -= 1;
  Bytes shortP(kP.end() - 64, kP.end());  // 512 bits
  const struct {
    Bytes p, g;
  } cases[] = {
      {even, kG},    {shortP, kG},  {kP, Bytes{1}}, {kP, Bytes{0}},
      {kP, pMinus1}, {kP, Bytes{}}, {Bytes{}, kG},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(setParams(kP, kG), 0);
    EXPECT_EQ(quorex_OpenSSLSetDHParams(c.p.empty() ? nullptr : c.p.data(), int(c.p.size()),
                                        c.g.empty() ? nullptr : c.g.data(), int(c.g.size())),
              -22);
    // The previous parameters are gone too.
    int pubLen = 0;
    unsigned char* pub = nullptr;
    EXPECT_EQ(quorex_OpenSSLGenPubPrivKey(&pubLen, &pub), -22);
    EXPECT_EQ(pub, nullptr);
    int keyLen = 0;
    unsigned char* key = nullptr;
    Bytes y = {5};
    EXPECT_EQ(quorex_OpenSSLGenSessionKey(1, y.data(), &keyLen, &key), -22);
  }
}

// The RFC 3526 groups are safe primes: an exponent of twice the group's
// strength, as OpenSSL takes for them. Any other group, or another
// generator, gets an exponent as long as p less one bit.
TEST(DiffieHellman, ExponentLengthFollowsTheGroup) {
  BIGNUM* two = BN_new();
  BIGNUM* five = BN_new();
  BN_set_word(two, 2);
  BN_set_word(five, 5);
  const struct {
    BIGNUM* (*prime)(BIGNUM*);
    int bits;
  } cases[] = {
      {BN_get_rfc3526_prime_1536, 200}, {BN_get_rfc3526_prime_2048, 225},
      {BN_get_rfc3526_prime_3072, 275}, {BN_get_rfc3526_prime_4096, 325},
      {BN_get_rfc3526_prime_6144, 375}, {BN_get_rfc3526_prime_8192, 400},
      {BN_get_rfc2409_prime_1024, 1023},
  };
  for (const auto& c : cases) {
    BIGNUM* p = c.prime(nullptr);
    EXPECT_EQ(qel_DirectDhExponentBits(p, two), c.bits) << BN_num_bits(p);
    EXPECT_EQ(qel_DirectDhExponentBits(p, five), BN_num_bits(p) - 1) << BN_num_bits(p);
    // One bit changed is another group.
    BN_sub_word(p, 2);
    EXPECT_EQ(qel_DirectDhExponentBits(p, two), BN_num_bits(p) - 1) << BN_num_bits(p);
    BN_free(p);
  }
  BN_free(two);
  BN_free(five);
}

// Exponents are drawn afresh, within their length, and never zero: over
// many pairs on a group whose exponent has 200 bits, the top bit in use
// shows up and no two public values repeat.
TEST(DiffieHellman, KeyPairsAreFreshAndWithinLength) {
  BIGNUM* p = BN_get_rfc3526_prime_1536(nullptr);
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  int top = 0;
  std::vector<Bytes> pubs;
  for (int i = 0; i < 24; i++) {
    BIGNUM* x = nullptr;
    unsigned char* pub = nullptr;
    int len = 0;
    ASSERT_EQ(qel_DirectDhKeyPair(p, g, &x, &pub, &len), 0);
    EXPECT_FALSE(BN_is_zero(x));
    EXPECT_LE(BN_num_bits(x), 200);
    top = std::max(top, BN_num_bits(x));
    // g^x mod p, as libcrypto computes it plainly.
    BIGNUM* y = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(y, g, x, p, ctx);
    EXPECT_EQ(Bytes(pub, pub + len), bnBytes(y));
    pubs.push_back(Bytes(pub, pub + len));
    BN_CTX_free(ctx);
    BN_free(y);
    BN_clear_free(x);
    free(pub);
  }
  EXPECT_EQ(top, 200);
  std::sort(pubs.begin(), pubs.end());
  EXPECT_EQ(std::unique(pubs.begin(), pubs.end()), pubs.end());
  BN_free(p);
  BN_free(g);
}

TEST(DiffieHellman, NewParametersDropTheOldKeyPair) {
  ASSERT_EQ(setParams(kP, kG), 0);
  int pubLen = 0;
  unsigned char* pub = nullptr;
  ASSERT_EQ(quorex_OpenSSLGenPubPrivKey(&pubLen, &pub), 0);
  free(pub);
  ASSERT_EQ(setParams(kP, kG), 0);
  Peer gw;
  int keyLen = 0;
  unsigned char* key = nullptr;
  EXPECT_EQ(quorex_OpenSSLGenSessionKey(int(gw.pub.size()), gw.pub.data(), &keyLen, &key), -22);
}

// ---- which path ----

// Without a configuration named in OPENSSL_CONF (and outside FIPS mode) the
// log-in's crypto runs on libcrypto's routines; a named configuration puts
// it through the providers, where the same exchange and the same cipher
// text come out. The library decides once per process, so each case runs
// in a fresh run of this test program (a forked child would inherit the
// decision of whatever test ran before in this process).
TEST(CryptoPath, ProvidersWhereTheSiteNamesAConfiguration) {
  const char* childCase = getenv("QEL_TEST_CRYPTO_PATH");
  if (childCase != nullptr) {
    bool fipsKernel = false;
    if (FILE* f = fopen("/proc/sys/crypto/fips_enabled", "r")) {
      fipsKernel = fgetc(f) == '1';
      fclose(f);
    }
    bool named = strcmp(childCase, "named") == 0;
    EXPECT_EQ(qel_CryptoUsesProviders(), named || fipsKernel ? 1 : 0);
    EXPECT_EQ(quorex_OpenSSLInit(), 0);
    Bytes key = text("abcde");
    Bytes pw(37, 'w');
    EXPECT_TRUE(encrypt(key, pw) == referenceAes(text("abcdeabcdeabcdea"), pw));
    ASSERT_EQ(setParams(kP, kG), 0);
    int pubLen = 0;
    unsigned char* pub = nullptr;
    ASSERT_EQ(quorex_OpenSSLGenPubPrivKey(&pubLen, &pub), 0);
    Bytes ours(pub, pub + pubLen);
    free(pub);
    Peer gw;
    int keyLen = 0;
    unsigned char* secret = nullptr;
    EXPECT_EQ(quorex_OpenSSLGenSessionKey(int(gw.pub.size()), gw.pub.data(), &keyLen, &secret), 0);
    EXPECT_TRUE(secret && Bytes(secret, secret + keyLen) == gw.derive(ours));
    free(secret);
    return;
  }
  std::string dir = make_temp_dir("crypto");
  ASSERT_FALSE(dir.empty());
  std::string conf = dir + "/openssl.cnf";
  FILE* f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("openssl_conf = init\n[init]\n", f);
  fclose(f);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (int named = 0; named < 2; named++) {
    ProgramLaunch s;
    s.argv = {self, "--gtest_filter=CryptoPath.ProvidersWhereTheSiteNamesAConfiguration"};
    s.env = programEnv({"OPENSSL_CONF=", "QEL_TEST_CRYPTO_PATH="},
                       {std::string("QEL_TEST_CRYPTO_PATH=") + (named ? "named" : "none")});
    if (named)
      s.env.push_back("OPENSSL_CONF=" + conf);
    ProgramResult r = runProgram(s);
    EXPECT_EQ(r.status, 0) << (named ? "named configuration: " : "none named: ") << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  std::filesystem::remove_all(dir);
}
