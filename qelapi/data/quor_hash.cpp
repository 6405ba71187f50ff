// Digest handles; see quor_hash.h.
//
// The SHA and MD5 handles run on libcrypto's context functions rather than
// EVP: they are the same code (and the same assembly) underneath, but only
// the plain contexts expose the running state that the portable saved form
// carries. A handle keeps its context aligned; the raw image of
// quor_HashExtract is laid out as a 4-byte type word, the context and three
// pad bytes, so its size stays ContextSize + 7.
#define OPENSSL_API_COMPAT 10101
#include "quor_hash.h"

#include <openssl/md5.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include "quor_api_internal.h"
#include "quor_cksum.h"

// Computes SHA, MD5 and 32-bit checksums piece by piece behind one handle, which holds a type
// number and the running state for that type. The type selects a row of HashAttributes, and the
// row's function pointers do the type-specific work, so the public calls need no branch per type.
// A handle is created, fed any number of times and then finished. Its state can also be saved
// midway, as a raw memory image or field by field in big-endian order, and a restored state must
// pass the row's soundness test before a handle is returned. Handles carry no lock, so two threads
// must not use one at once.
struct quor_hash_def {
  quor_hash_type_t Type;
  union {
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
    MD5_CTX md5;
    uint32_t CRC;
  } Context;
};

namespace {

// The functions take the context as a void pointer so that one signature fits every type. The
// init, update and final functions return 0 on failure, as libcrypto's do, and the public calls
// turn that into an error code or a null result.
typedef struct hash_attributes {
  // Serves both saved forms, without their type word: the bytes copied into the raw image and the
  // bytes the encode function writes. The two agree because the encoders write each context field
  // once. For SHA-1 that is 7 words, 64 data bytes and num: 28 + 64 + 4 = 96.
  uint32_t ContextSize;
  uint32_t DigestSize;
  int (*InitFunction)(void* ctx);
  int (*UpdateFunction)(void* ctx, const void* data, size_t len);
  int (*FinalFunction)(unsigned char* digest, void* ctx);
  unsigned char* (*EncodeFunction)(const void* ctx, unsigned char* buf);
  const unsigned char* (*DecodeFunction)(void* ctx, const unsigned char* buf);
  // Whether a state read from outside can be fed safely: the partial-block
  // count within the block and the output length the type's own.
  bool (*SoundFunction)(const void* ctx, uint32_t digestSize);
  bool crypto;  // an all-zero result means the final step went wrong
} hash_attributes_t;

// Writes the most significant byte first whatever the host's byte order, so 0x01020304 becomes 01
// 02 03 04. It returns the next free position, which lets the encoders chain their calls. Nothing
// checks the room left, so the caller must have done so.
unsigned char* encode_uint32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  return p + 4;
}

const unsigned char* decode_uint32(const unsigned char* p, uint32_t* v) {
  *v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  return p + 4;
}

unsigned char* encode_uint64(unsigned char* p, uint64_t v) {
  p = encode_uint32(p, uint32_t(v >> 32));
  return encode_uint32(p, uint32_t(v));
}

const unsigned char* decode_uint64(const unsigned char* p, uint64_t* v) {
  uint32_t hi, lo;
  p = decode_uint32(p, &hi);
  p = decode_uint32(p, &lo);
  *v = (uint64_t(hi) << 32) | lo;
  return p;
}

unsigned char* encodeBytes(unsigned char* p, const void* src, size_t n) {
  memcpy(p, src, n);
  return p + n;
}

const unsigned char* decodeBytes(const unsigned char* p, void* dst, size_t n) {
  memcpy(dst, p, n);
  return p + n;
}

// ---- SHA-1 ----
int sha1Init(void* c) { return SHA1_Init(static_cast<SHA_CTX*>(c)); }
int sha1Update(void* c, const void* d, size_t n) { return SHA1_Update(static_cast<SHA_CTX*>(c), d, n); }
int sha1Final(unsigned char* md, void* c) { return SHA1_Final(md, static_cast<SHA_CTX*>(c)); }

// The field order is the stored format and must stay the same as in SHA_Decode. Nl and Nh count
// the message in bits, low word first, and num counts the bytes waiting in data. After the three
// bytes "abc", Nl is 24 and num is 3, so the encoding ends in 00 00 00 03.
unsigned char* SHA_Encode(const void* ctx, unsigned char* p) {
  const SHA_CTX* c = static_cast<const SHA_CTX*>(ctx);
  for (uint32_t w : {c->h0, c->h1, c->h2, c->h3, c->h4, c->Nl, c->Nh}) p = encode_uint32(p, w);
  p = encodeBytes(p, c->data, sizeof c->data);
  return encode_uint32(p, c->num);
}

const unsigned char* SHA_Decode(void* ctx, const unsigned char* p) {
  SHA_CTX* c = static_cast<SHA_CTX*>(ctx);
  for (SHA_LONG* w : {&c->h0, &c->h1, &c->h2, &c->h3, &c->h4, &c->Nl, &c->Nh}) {
    // Read through a local because SHA_LONG is libcrypto's type, and a pointer to it need not be a
    // uint32_t pointer on every platform.
    uint32_t v;
    p = decode_uint32(p, &v);
    *w = v;
  }
  p = decodeBytes(p, c->data, sizeof c->data);
  uint32_t num;
  p = decode_uint32(p, &num);
  c->num = num;
  return p;
}

// num is the offset in the 64-byte block at which the next input byte is stored, and libcrypto
// does not check it: 63 passes, while 64 would write past the block. This context stores no output
// length, so the digest size is ignored.
bool shaSound(const void* ctx, uint32_t) { return static_cast<const SHA_CTX*>(ctx)->num < SHA_CBLOCK; }

// ---- SHA-224 and SHA-256 ----
int sha224Init(void* c) { return SHA224_Init(static_cast<SHA256_CTX*>(c)); }
int sha256Init(void* c) { return SHA256_Init(static_cast<SHA256_CTX*>(c)); }
int sha256Update(void* c, const void* d, size_t n) {
  return SHA256_Update(static_cast<SHA256_CTX*>(c), d, n);
}
int sha256Final(unsigned char* md, void* c) { return SHA256_Final(md, static_cast<SHA256_CTX*>(c)); }

unsigned char* SHA256_Encode(const void* ctx, unsigned char* p) {
  const SHA256_CTX* c = static_cast<const SHA256_CTX*>(ctx);
  for (SHA_LONG w : c->h) p = encode_uint32(p, w);
  p = encode_uint32(p, c->Nl);
  p = encode_uint32(p, c->Nh);
  p = encodeBytes(p, c->data, sizeof c->data);
  p = encode_uint32(p, c->num);
  return encode_uint32(p, c->md_len);
}

const unsigned char* SHA256_Decode(void* ctx, const unsigned char* p) {
  SHA256_CTX* c = static_cast<SHA256_CTX*>(ctx);
  uint32_t v;
  for (SHA_LONG& w : c->h) {
    p = decode_uint32(p, &v);
    w = v;
  }
  p = decode_uint32(p, &v);
  c->Nl = v;
  p = decode_uint32(p, &v);
  c->Nh = v;
  p = decodeBytes(p, c->data, sizeof c->data);
  p = decode_uint32(p, &v);
  c->num = v;
  p = decode_uint32(p, &v);
  c->md_len = v;
  return p;
}

// SHA-224 and SHA-256 share this context and differ in their starting values and in md_len, which
// SHA256_Final uses as the number of bytes to write. A state of type SHA-224 with md_len 32 would
// put 32 bytes into a 28-byte buffer, so md_len must equal the row's digest size.
bool sha256Sound(const void* ctx, uint32_t digestSize) {
  const SHA256_CTX* c = static_cast<const SHA256_CTX*>(ctx);
  return c->num < SHA256_CBLOCK && c->md_len == digestSize;
}

// ---- SHA-384 and SHA-512 ----
int sha384Init(void* c) { return SHA384_Init(static_cast<SHA512_CTX*>(c)); }
int sha512Init(void* c) { return SHA512_Init(static_cast<SHA512_CTX*>(c)); }
int sha512Update(void* c, const void* d, size_t n) {
  return SHA512_Update(static_cast<SHA512_CTX*>(c), d, n);
}
int sha512Final(unsigned char* md, void* c) { return SHA512_Final(md, static_cast<SHA512_CTX*>(c)); }

// State words and bit counts take 8 bytes here, while num and md_len stay at 4. That makes 64 + 16
// + 128 + 8 = 216 bytes, the row's ContextSize.
unsigned char* SHA512_Encode(const void* ctx, unsigned char* p) {
  const SHA512_CTX* c = static_cast<const SHA512_CTX*>(ctx);
  for (SHA_LONG64 w : c->h) p = encode_uint64(p, w);
  p = encode_uint64(p, c->Nl);
  p = encode_uint64(p, c->Nh);
  // u.p is the byte view of the pending block. Copying it as bytes keeps the input in message
  // order, where going through the 64-bit view would depend on the host's byte order.
  p = encodeBytes(p, c->u.p, sizeof c->u.p);
  p = encode_uint32(p, c->num);
  return encode_uint32(p, c->md_len);
}

const unsigned char* SHA512_Decode(void* ctx, const unsigned char* p) {
  SHA512_CTX* c = static_cast<SHA512_CTX*>(ctx);
  uint64_t v;
  for (SHA_LONG64& w : c->h) {
    p = decode_uint64(p, &v);
    w = v;
  }
  p = decode_uint64(p, &v);
  c->Nl = v;
  p = decode_uint64(p, &v);
  c->Nh = v;
  p = decodeBytes(p, c->u.p, sizeof c->u.p);
  uint32_t w;
  p = decode_uint32(p, &w);
  c->num = w;
  p = decode_uint32(p, &w);
  c->md_len = w;
  return p;
}

bool sha512Sound(const void* ctx, uint32_t digestSize) {
  const SHA512_CTX* c = static_cast<const SHA512_CTX*>(ctx);
  return c->num < SHA512_CBLOCK && c->md_len == digestSize;
}

// ---- MD5 ----
int md5Init(void* c) { return MD5_Init(static_cast<MD5_CTX*>(c)); }
int md5Update(void* c, const void* d, size_t n) { return MD5_Update(static_cast<MD5_CTX*>(c), d, n); }
int md5Final(unsigned char* md, void* c) { return MD5_Final(md, static_cast<MD5_CTX*>(c)); }

unsigned char* MD5_Encode(const void* ctx, unsigned char* p) {
  const MD5_CTX* c = static_cast<const MD5_CTX*>(ctx);
  for (uint32_t w : {c->A, c->B, c->C, c->D, c->Nl, c->Nh}) p = encode_uint32(p, w);
  p = encodeBytes(p, c->data, sizeof c->data);
  return encode_uint32(p, c->num);
}

const unsigned char* MD5_Decode(void* ctx, const unsigned char* p) {
  MD5_CTX* c = static_cast<MD5_CTX*>(ctx);
  for (MD5_LONG* w : {&c->A, &c->B, &c->C, &c->D, &c->Nl, &c->Nh}) {
    uint32_t v;
    p = decode_uint32(p, &v);
    *w = v;
  }
  p = decodeBytes(p, c->data, sizeof c->data);
  uint32_t num;
  p = decode_uint32(p, &num);
  c->num = num;
  return p;
}

bool md5Sound(const void* ctx, uint32_t) { return static_cast<const MD5_CTX*>(ctx)->num < MD5_CBLOCK; }

// ---- the 32-bit checks ----
uint32_t& word(void* c) { return *static_cast<uint32_t*>(c); }

// The state starts as all ones and is complemented only in CRC32Finalize, so it can be saved and
// continued between updates. Empty input gives ~0xFFFFFFFF = 0, a valid checksum, which is why a
// zero result is no error for this row.
int CRC32Initialize(void* c) {
  word(c) = 0xFFFFFFFFu;
  return 1;
}
int CRC32Update(void* c, const void* d, size_t n) {
  word(c) = quor_crc32_update(word(c), static_cast<const unsigned char*>(d), n);
  return 1;
}
int CRC32Finalize(unsigned char* md, void* c) {
  encode_uint32(md, ~word(c));
  return 1;
}

int ADLER32Initialize(void* c) {
  // The low half, the plain byte sum, starts at 1 and the high half at 0, so empty input gives the
  // digest 00 00 00 01.
  word(c) = 1;
  return 1;
}
int ADLER32Update(void* c, const void* d, size_t n) {
  word(c) = quor_adler32_update(word(c), static_cast<const unsigned char*>(d), n);
  return 1;
}

int ECMA319Initialize(void* c) {
  word(c) = 0;
  return 1;
}
int ECMA319Update(void* c, const void* d, size_t n) {
  word(c) = quor_ecma319_update(word(c), static_cast<const unsigned char*>(d), n);
  return 1;
}

// Adler-32 and ECMA-319 write the state as it is.
int wordFinalize(unsigned char* md, void* c) {
  encode_uint32(md, word(c));
  return 1;
}

unsigned char* wordEncode(const void* c, unsigned char* p) {
  return encode_uint32(p, *static_cast<const uint32_t*>(c));
}
const unsigned char* wordDecode(void* c, const unsigned char* p) { return decode_uint32(p, &word(c)); }
bool anyWord(const void*, uint32_t) { return true; }
// An Adler-32 state holds two sums below 65521.
bool adlerSound(const void* c, uint32_t) {
  // The update works modulo 65521 (0xFFF1), so neither half can reach that value by itself. A
  // state of 0x0000FFF0 passes and 0x0000FFF1 is refused.
  uint32_t s = *static_cast<const uint32_t*>(c);
  return (s & 0xffff) < 65521 && (s >> 16) < 65521;
}

// Indexed by type number minus 1, so the rows must stay in the order of the type constants, from
// QUOR_HASH_SHA1 to QUOR_HASH_ECMA319. A new type needs its row in the matching place and a wider
// range check in row().
const hash_attributes_t HashAttributes[] = {
    {96, 20, sha1Init, sha1Update, sha1Final, SHA_Encode, SHA_Decode, shaSound, true},
    {112, 28, sha224Init, sha256Update, sha256Final, SHA256_Encode, SHA256_Decode, sha256Sound,
     true},
    {112, 32, sha256Init, sha256Update, sha256Final, SHA256_Encode, SHA256_Decode, sha256Sound,
     true},
    {216, 48, sha384Init, sha512Update, sha512Final, SHA512_Encode, SHA512_Decode, sha512Sound,
     true},
    {216, 64, sha512Init, sha512Update, sha512Final, SHA512_Encode, SHA512_Decode, sha512Sound,
     true},
    {92, 16, md5Init, md5Update, md5Final, MD5_Encode, MD5_Decode, md5Sound, true},
    {4, 4, CRC32Initialize, CRC32Update, CRC32Finalize, wordEncode, wordDecode, anyWord, false},
    {4, 4, ADLER32Initialize, ADLER32Update, wordFinalize, wordEncode, wordDecode, adlerSound,
     false},
    {4, 4, ECMA319Initialize, ECMA319Update, wordFinalize, wordEncode, wordDecode, anyWord, false},
};

// The table's sizes are literals that drive both the raw copies and the length checks. If a
// libcrypto build had other context sizes, saved states would be cut short or overrun, so the
// build stops here instead.
static_assert(sizeof(SHA_CTX) == 96 && sizeof(SHA256_CTX) == 112 && sizeof(SHA512_CTX) == 216 &&
                  sizeof(MD5_CTX) == 92,
              "libcrypto's digest contexts changed size");

// The range check before the lookup also covers type numbers read from saved buffers.
const hash_attributes_t* row(int32_t type) {
  return type >= QUOR_HASH_SHA1 && type <= QUOR_HASH_ECMA319 ? &HashAttributes[type - 1] : nullptr;
}

// A null handle and an unknown type both give null. Callers that report -14 for the one and -22
// for the other test the handle first.
const hash_attributes_t* rowOf(const quor_hash_def* h) { return h ? row(h->Type) : nullptr; }

// A zero-filled handle of a valid type: 0, -22 or -12.
int AllocHash(quor_hash_type_t type, quor_hash_def** out) {
  *out = nullptr;
  if (!row(type)) return -22;
  auto* h = static_cast<quor_hash_def*>(calloc(1, sizeof(quor_hash_def)));
  if (!h) return -12;
  h->Type = type;
  *out = h;
  return 0;
}

// Shared by the three append calls. -14 means no handle, -22 a handle with an invalid type, and
// -5000 a failed update.
int feed(quor_hash_t Hash, const void* data, size_t len) {
  if (!Hash) return -14;
  const hash_attributes_t* r = rowOf(Hash);
  if (!r) return -22;
  return r->UpdateFunction(&Hash->Context, data, len) ? 0 : -5000;
}

// The final step into a new buffer of the digest's size; null on failure.
unsigned char* FinalizeHash(quor_hash_t h, const hash_attributes_t* r) {
  // The final function writes exactly DigestSize bytes, because md_len was set by the init
  // function or checked on restore. The caller frees the buffer.
  auto* md = static_cast<unsigned char*>(malloc(r->DigestSize));
  if (!md) return nullptr;
  if (!r->FinalFunction(md, &h->Context)) {
    free(md);
    return nullptr;
  }
  return md;
}

bool IsZeroHash(const unsigned char* buf, size_t size) {
  if (!buf) return true;
  for (size_t i = 0; i < size; i++)
    if (buf[i]) return false;
  return true;
}

}  // namespace

quor_hash_t quor_HashCreate(quor_hash_type_t Type) {
  QEL_TRACE_ENTRY();
  quor_hash_def* h = nullptr;
  if (AllocHash(Type, &h) != 0) return nullptr;
  if (!row(Type)->InitFunction(&h->Context)) {
    free(h);
    return nullptr;
  }
  return h;
}

// Drops the input so far and starts a new message in the same allocation. A null handle and an
// invalid type both return -14 here.
int quor_HashReset(quor_hash_t Hash) {
  const hash_attributes_t* r = rowOf(Hash);
  if (!r) return -14;
  return r->InitFunction(&Hash->Context) ? 0 : -5000;
}

int quor_HashAppend(quor_hash_t Hash, int Character) {
  // Only the low eight bits count: 0x141 is hashed as 0x41 and -1 as 0xFF.
  unsigned char c = static_cast<unsigned char>(Character);
  return feed(Hash, &c, 1);
}

int quor_HashAppendStr(quor_hash_t Hash, const char* String) {
  if (!String) return -14;
  return feed(Hash, String, strlen(String));
}

int quor_HashAppendBuf(quor_hash_t Hash, const void* Buffer, uint32_t Length) {
  if (!Buffer) return -14;
  return feed(Hash, Buffer, Length);
}

// Returns a malloc'd digest that the caller frees, and starts the handle afresh so that it can
// take another message at once. Length is required; it is set to 0 first and stays 0 on every
// failure.
unsigned char* quor_HashFinish(quor_hash_t Hash, uint32_t* Length) {
  if (Length) *Length = 0;
  const hash_attributes_t* r = rowOf(Hash);
  if (!r || !Length) return nullptr;
  unsigned char* md = FinalizeHash(Hash, r);
  if (!md) return nullptr;
  r->InitFunction(&Hash->Context);
  *Length = r->DigestSize;
  return md;
}

char* quor_HashFinishHex(quor_hash_t Hash) {
  uint32_t len = 0;
  unsigned char* md = quor_HashFinish(Hash, &len);
  if (!md) return nullptr;
  static const char digits[] = "0123456789abcdef";
  // Two digits per byte and the terminator: 41 bytes for a 20-byte digest. If this allocation
  // fails the digest is lost, since quor_HashFinish has already restarted the handle.
  char* text = static_cast<char*>(malloc(2 * size_t(len) + 1));
  if (text) {
    for (uint32_t i = 0; i < len; i++) {
      text[2 * i] = digits[md[i] >> 4];
      text[2 * i + 1] = digits[md[i] & 0xf];
    }
    text[2 * len] = '\0';
  }
  free(md);
  return text;
}

// Writes into the caller's buffer and returns the digest size. Unlike quor_HashFinish it does not
// restart the handle, so call quor_HashReset before feeding a new message.
int quor_HashFinishDigest(quor_hash_t Hash, unsigned char* Digest, uint32_t Length) {
  if (!Hash || !Digest) return -14;
  const hash_attributes_t* r = rowOf(Hash);
  if (!r || Length < r->DigestSize) return -22;
  if (!r->FinalFunction(Digest, &Hash->Context)) return -5000;
  if (r->crypto && IsZeroHash(Digest, Length)) return -77;
  return int(r->DigestSize);
}

int quor_HashDigestLength(quor_hash_type_t Type) {
  const hash_attributes_t* r = row(Type);
  return r ? int(r->DigestSize) : -22;
}

// The context plus the 4-byte type word, 100 for SHA-1. This is the size for quor_HashEncode;
// quor_HashExtract needs three bytes more, 103.
int quor_HashEncodedLength(quor_hash_type_t Type) {
  const hash_attributes_t* r = row(Type);
  return r ? int(r->ContextSize + 4) : -22;
}

int quor_HashType(quor_hash_t Hash, quor_hash_type_t* Type) {
  if (!Hash || !Type) return -14;
  if (!rowOf(Hash)) return -22;
  *Type = Hash->Type;
  return 0;
}

int quor_HashDelete(quor_hash_t Hash) {
  if (!Hash) return -14;
  if (!rowOf(Hash)) return -22;
  free(Hash);
  return 0;
}

// Length is the buffer size on entry and the image size on success; a failure leaves it unchanged.
// The type and context are copied in host byte order and layout, so an image suits only a host
// that shares both. quor_HashEncode gives the portable form.
int quor_HashExtract(quor_hash_t Hash, void* Buffer, uint32_t* Length, quor_hash_type_t* Type) {
  if (!Hash || !Buffer || !Length) return -14;
  const hash_attributes_t* r = rowOf(Hash);
  uint32_t size = r ? r->ContextSize + 7 : 0;
  if (!r || *Length < size) return -22;
  auto* p = static_cast<unsigned char*>(Buffer);
  int32_t type = Hash->Type;
  memcpy(p, &type, 4);
  memcpy(p + 4, &Hash->Context, r->ContextSize);
  memset(p + 4 + r->ContextSize, 0, 3);
  *Length = size;
  if (Type) *Type = Hash->Type;
  return 0;
}

quor_hash_t quor_HashLoad(const void* Buffer, uint32_t Length, quor_hash_type_t Type) {
  const hash_attributes_t* r = row(Type);
  if (!Buffer || !r || Length < r->ContextSize + 7) return nullptr;
  const auto* p = static_cast<const unsigned char*>(Buffer);
  int32_t imageType;
  memcpy(&imageType, p, 4);
  // An image of another type has another context size and layout.
  if (imageType != Type) return nullptr;
  quor_hash_def* h = nullptr;
  if (AllocHash(Type, &h) != 0) return nullptr;
  // The context sits at offset 4 of the image, where it may be misaligned for its 64-bit fields.
  // It is therefore copied into the handle first and tested there, not read in place.
  memcpy(&h->Context, p + 4, r->ContextSize);
  if (!r->SoundFunction(&h->Context, r->DigestSize)) {
    free(h);
    return nullptr;
  }
  return h;
}

// A flat copy is enough because the contexts hold no pointers. The two handles then run on
// independently, for example to finish a prefix while the original keeps taking input, and each
// needs its own quor_HashDelete.
quor_hash_t quor_HashDuplicate(quor_hash_t Hash) {
  if (!rowOf(Hash)) return nullptr;
  auto* h = static_cast<quor_hash_def*>(malloc(sizeof(quor_hash_def)));
  if (h) memcpy(h, Hash, sizeof *h);
  return h;
}

int quor_HashEncode(quor_hash_t Hash, void* Buffer, uint32_t Length) {
  if (!Hash || !Buffer) return -14;
  const hash_attributes_t* r = rowOf(Hash);
  if (!r || Length < r->ContextSize + 4) return -22;
  auto* p = static_cast<unsigned char*>(Buffer);
  memset(p, 0, r->ContextSize + 4);
  p = encode_uint32(p, uint32_t(Hash->Type));
  r->EncodeFunction(&Hash->Context, p);
  return 0;
}

quor_hash_t quor_HashDecode(const void* Buffer, uint32_t Length) {
  if (!Buffer || Length < 4) return nullptr;
  const auto* p = static_cast<const unsigned char*>(Buffer);
  uint32_t type;
  p = decode_uint32(p, &type);
  // The type is needed before the required length is known, hence the separate test for 4 bytes
  // above. A value of 0x80000000 or more turns negative in the cast and falls outside the range in
  // row().
  const hash_attributes_t* r = row(int32_t(type));
  if (!r || Length < r->ContextSize + 4) return nullptr;
  quor_hash_def* h = nullptr;
  if (AllocHash(quor_hash_type_t(type), &h) != 0) return nullptr;
  r->DecodeFunction(&h->Context, p);
  if (!r->SoundFunction(&h->Context, r->DigestSize)) {
    free(h);
    return nullptr;
  }
  return h;
}

char* quor_HashDigestToString(const unsigned char* Buffer, uint32_t Length) {
  if (!Buffer && Length) return nullptr;
  // Room for X, two quotes and the terminator besides the digits: 4 data bytes take 12.
  char* s = static_cast<char*>(malloc(2 * size_t(Length) + 4));
  if (s) quor_HexString(s, Buffer, int(Length));
  return s;
}

// The caller must supply 2 * len + 4 bytes, as no size is passed. A len of 0 or below gives X''
// and allows data to be null.
int quor_HexString(char* string, const unsigned char* data, int len) {
  if (!string || (!data && len > 0)) return -14;
  if (len < 0) len = 0;
  static const char digits[] = "0123456789ABCDEF";
  char* p = string;
  *p++ = 'X';
  *p++ = '\'';
  for (int i = 0; i < len; i++) {
    *p++ = digits[data[i] >> 4];
    *p++ = digits[data[i] & 0xf];
  }
  *p++ = '\'';
  *p = '\0';
  // The length of the text without its terminator: bytes 0A FF give X'0AFF', which is 7.
  return 2 * len + 3;
}
