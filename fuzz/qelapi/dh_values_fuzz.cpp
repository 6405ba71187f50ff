// The gateway's Diffie-Hellman values as the log-in takes them: the group
// (p, g) of its parameter reply, then its public value. Input: two bytes of
// p's length and one of g's (each cut to what is left), p, g, and the rest
// is the public value. A group is taken exactly when p is odd and of at
// least 1024 bits and 1 < g < p-1; a public value outside 1 < y < p-1 is
// always refused; what comes back is a number below p without leading
// zero bytes.
#include <openssl/bn.h>
#include <stdlib.h>

#include <memory>

#include "fuzz_support.h"
#include "qel_crypto.h"
#include "qel_crypto_direct.h"

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn number(const uint8_t* bytes, size_t len) {
  Bn n(BN_bin2bn(bytes, int(len), nullptr));
  FUZZ_CHECK(n != nullptr);
  return n;
}

// Bytes the library handed out: a number below p, with no leading zero.
void checkBelowP(const unsigned char* bytes, int len, const BIGNUM* p) {
  FUZZ_CHECK(bytes != nullptr && len >= 1 && len <= BN_num_bytes(p) && bytes[0] != 0);
  Bn v = number(bytes, size_t(len));
  FUZZ_CHECK(BN_cmp(v.get(), p) < 0);
}

// p - 1 < v, or v <= 1: what no group or public value may be.
bool outside(const BIGNUM* v, const BIGNUM* pm1) {
  return BN_cmp(v, BN_value_one()) <= 0 || BN_cmp(v, pm1) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t rest = size - 3;
  size_t plen = ((size_t(data[0]) << 8) | data[1]) % (rest + 1);
  size_t glen = data[2] % (rest - plen + 1);
  const uint8_t* pb = data + 3;
  const uint8_t* gb = pb + plen;
  const uint8_t* yb = gb + glen;
  size_t ylen = rest - plen - glen;

  int rc = quorex_OpenSSLSetDHParams(pb, int(plen), gb, int(glen));
  Bn p = number(pb, plen), g = number(gb, glen), pm1(BN_dup(p.get()));
  FUZZ_CHECK(pm1 != nullptr);
  if (!BN_is_zero(pm1.get())) FUZZ_CHECK(BN_sub_word(pm1.get(), 1));
  bool group = plen > 0 && glen > 0 && BN_num_bits(p.get()) >= 1024 && BN_is_odd(p.get()) &&
               !outside(g.get(), pm1.get());
  FUZZ_CHECK(rc == (group ? 0 : -22));
  if (!group) return 0;

  // A key pair over a large group of no known strength costs a whole
  // exponent as long as p: only small groups and the named ones go on.
  int bits = BN_num_bits(p.get());
  if (bits > 1280 && qel_DirectDhExponentBits(p.get(), g.get()) >= bits - 1) return 0;
  int publen = 0;
  unsigned char* pub = nullptr;
  // A composite p may give a public value of 0, which is refused.
  if (quorex_OpenSSLGenPubPrivKey(&publen, &pub) != 0) return 0;
  checkBelowP(pub, publen, p.get());
  free(pub);

  int keylen = 0;
  unsigned char* key = nullptr;
  rc = quorex_OpenSSLGenSessionKey(int(ylen), yb, &keylen, &key);
  Bn y = number(yb, ylen);
  if (ylen == 0 || outside(y.get(), pm1.get())) {
    FUZZ_CHECK(rc == -1);
    return 0;
  }
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) {
    checkBelowP(key, keylen, p.get());
    free(key);
  }
  return 0;
}
