// The log-in's Diffie-Hellman exchange and AES-128-CBC on libcrypto's own
// number and block-cipher routines, without its providers: bringing those
// up (configuration, default provider, every cipher's method, the random
// generator's set-up) costs a run some 100 page faults and a quarter of
// its instructions for the same arithmetic.
//
// Results are 0 or a negative code: -12 no memory, -1 a failure.
#ifndef QEL_CRYPTO_DIRECT_H
#define QEL_CRYPTO_DIRECT_H

#include <openssl/bn.h>

// Bits of the private exponent for the group (p, g): twice the group's
// strength for the RFC 3526 groups, which are safe primes (as OpenSSL
// takes for them), else one bit less than p, since the order of g is not
// known.
int qel_DirectDhExponentBits(const BIGNUM* p, const BIGNUM* g);

// A new private exponent from the kernel's generator into *priv (freed
// with BN_clear_free) and g^priv mod p as malloc'd big-endian bytes.
int qel_DirectDhKeyPair(const BIGNUM* p, const BIGNUM* g, BIGNUM** priv, unsigned char** pub,
                        int* pubLen);

// peer^priv mod p as malloc'd big-endian bytes without leading zeros. A
// peer value outside 1 < y < p-1 is -1.
int qel_DirectDhSecret(const BIGNUM* p, const BIGNUM* priv, const BIGNUM* peer,
                       unsigned char** secret, int* secretLen);

// AES-128-CBC with a zero IV and PKCS#7 padding under a 16-byte key.
// Encryption writes inLen rounded up to the next whole block (a whole
// block more when inLen fills its last one); decryption writes at most
// inLen bytes and refuses (-1) a length that is not whole blocks or bad
// padding. out must hold inLen + 16 bytes and may be in.
int qel_DirectAes128Cbc(int encrypt, const unsigned char key[16], int inLen,
                        const unsigned char* in, int* outLen, unsigned char* out);

#endif
