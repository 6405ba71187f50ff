// The log-in's crypto on libcrypto's own routines; see qel_crypto_direct.h.
//
// AES_set_encrypt_key and AES_cbc_encrypt are the routines the default
// provider itself runs; OpenSSL 3 marks them deprecated in favour of EVP,
// whose every use first brings the providers up.
#define OPENSSL_API_COMPAT 10101
#include "qel_crypto_direct.h"

#include <errno.h>
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <memory>

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Wipes the number's memory before freeing it, so a private exponent or shared secret held in a
// BnPtr is erased on early returns too.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop advances
// until len bytes are filled. On -1 the buffer may be partly written.
int kernelRandom(unsigned char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    buf += n;
    len -= size_t(n);
  }
  return 0;
}

// base^exp mod m, in constant time over the exponent.
int modExp(BIGNUM* r, const BIGNUM* base, const BIGNUM* exp, const BIGNUM* m) {
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return -12;
  // The Montgomery method needs an odd m; an even one fails here and gives -1.
  return BN_mod_exp_mont_consttime(r, base, exp, m, ctx.get(), nullptr) ? 0 : -1;
}

// Zero has no bytes and is refused with -1. The outputs are set only on success, and the caller
// then frees *out.
int toBytes(const BIGNUM* v, unsigned char** out, int* outLen) {
  int n = BN_num_bytes(v);
  if (n <= 0) return -1;
  unsigned char* b = static_cast<unsigned char*>(malloc(size_t(n)));
  if (!b) return -12;
  BN_bn2bin(v, b);
  *out = b;
  *outLen = n;
  return 0;
}

}  // namespace

int qel_DirectDhExponentBits(const BIGNUM* p, const BIGNUM* g) {
  static const struct {
    BIGNUM* (*prime)(BIGNUM*);
    int bits;
  } kSafeGroups[] = {
      {BN_get_rfc3526_prime_1536, 200}, {BN_get_rfc3526_prime_2048, 225},
      {BN_get_rfc3526_prime_3072, 275}, {BN_get_rfc3526_prime_4096, 325},
      {BN_get_rfc3526_prime_6144, 375}, {BN_get_rfc3526_prime_8192, 400},
  };
  int pBits = BN_num_bits(p);
  if (BN_is_word(g, 2)) {
    for (const auto& k : kSafeGroups) {
      // Passing null makes the library allocate a new number on each pass, so it is freed before
      // the result is acted on.
      BIGNUM* known = k.prime(nullptr);
      bool same = known && BN_num_bits(known) == pBits && BN_cmp(known, p) == 0;
      BN_free(known);
      if (same) return k.bits;
    }
  }
  // An unlisted 2048-bit p, or a listed one with g other than 2, gives 2047 bits.
  return pBits - 1;
}

int qel_DirectDhKeyPair(const BIGNUM* p, const BIGNUM* g, BIGNUM** priv, unsigned char** pub,
                        int* pubLen) {
  int bits = qel_DirectDhExponentBits(p, g);
  if (bits < 2) return -1;
  size_t len = size_t(bits + 7) / 8;
  unsigned char buf[1024];
  if (len > sizeof buf) return -1;
  BnPtr x(BN_new());
  BnPtr y(BN_new());
  if (!x || !y) return -12;
  // Uniform in [1, 2^bits): redrawn in the unlikely case of zero.
  do {
    if (kernelRandom(buf, len) != 0) {
      OPENSSL_cleanse(buf, len);
      return -1;
    }
    // Clears the excess high bits of the first, most significant byte. For 225 bits len is 29, the
    // shift is 232 - 225 = 7, and one bit of that byte remains.
    buf[0] &= (unsigned char)(0xFF >> (8 * len - size_t(bits)));
    if (!BN_bin2bn(buf, int(len), x.get())) {
      OPENSSL_cleanse(buf, len);
      return -12;
    }
  } while (BN_is_zero(x.get()));
  OPENSSL_cleanse(buf, len);
  // The flag stays on the number handed out through priv, so later library calls on it also see
  // that it is secret.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  int rc = modExp(y.get(), g, x.get(), p);
  if (rc != 0) return rc;
  rc = toBytes(y.get(), pub, pubLen);
  // *priv is assigned only once the public bytes exist, so the caller gets both or neither; on
  // failure x wipes itself.
  if (rc != 0) return rc;
  *priv = x.release();
  return 0;
}

int qel_DirectDhSecret(const BIGNUM* p, const BIGNUM* priv, const BIGNUM* peer,
                       unsigned char** secret, int* secretLen) {
  // 0, 1 and p-1 (and anything not below p) would give a secret anyone
  // can name.
  BnPtr pm1(BN_dup(p));
  if (!pm1 || !BN_sub_word(pm1.get(), 1)) return -12;
  if (BN_is_negative(peer) || BN_cmp(peer, BN_value_one()) <= 0 || BN_cmp(peer, pm1.get()) >= 0)
    return -1;
  BnPtr s(BN_new());
  if (!s) return -12;
  int rc = modExp(s.get(), peer, priv, p);
  if (rc != 0) return rc;
  return toBytes(s.get(), secret, secretLen);
}

int qel_DirectAes128Cbc(int encrypt, const unsigned char key[16], int inLen,
                        const unsigned char* in, int* outLen, unsigned char* out) {
  if (inLen < 0) return -1;
  AES_KEY ks;
  // AES_cbc_encrypt updates iv to the last ciphertext block, which chains the padded final block
  // to the whole blocks encrypted before it.
  unsigned char iv[AES_BLOCK_SIZE] = {};
  int rc = 0;
  if (encrypt) {
    AES_set_encrypt_key(key, 128, &ks);
    int whole = inLen - inLen % AES_BLOCK_SIZE;
    // For inLen 20, whole is 16 and pad 12, giving 32 bytes out; for inLen 32, pad is 16 and the
    // output 48.
    int pad = AES_BLOCK_SIZE - inLen % AES_BLOCK_SIZE;
    unsigned char last[AES_BLOCK_SIZE];
    // An empty message may come without a buffer.
    if (inLen > whole) memcpy(last, in + whole, size_t(inLen - whole));
    memset(last + (inLen - whole), pad, size_t(pad));
    if (whole > 0) AES_cbc_encrypt(in, out, size_t(whole), &ks, iv, AES_ENCRYPT);
    AES_cbc_encrypt(last, out + whole, AES_BLOCK_SIZE, &ks, iv, AES_ENCRYPT);
    OPENSSL_cleanse(last, sizeof last);
    *outLen = whole + AES_BLOCK_SIZE;
  } else if (inLen == 0 || inLen % AES_BLOCK_SIZE != 0) {
    rc = -1;
  } else {
    AES_set_decrypt_key(key, 128, &ks);
    AES_cbc_encrypt(in, out, size_t(inLen), &ks, iv, AES_DECRYPT);
    // The plaintext is already in out when the padding is checked, so after a refusal out has
    // changed but *outLen has not.
    int pad = out[inLen - 1];
    bool good = pad >= 1 && pad <= AES_BLOCK_SIZE;
    // pad is at most 16 and inLen at least 16, so the index cannot fall below zero.
    for (int i = 1; good && i <= pad; i++) good = out[inLen - i] == pad;
    if (good)
      *outLen = inLen - pad;
    else
      rc = -1;
  }
  OPENSSL_cleanse(&ks, sizeof ks);
  return rc;
}
