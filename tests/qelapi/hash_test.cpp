// Digest handles: every type against the system's tools and the standards'
// vectors, saved states (raw and portable) continued to the same digest,
// and the refusals of bad arguments and bad saved states.
#include "program_run.h"
#include "quor_hash.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "quor_cksum.h"

namespace {

// One row of expectations per digest type. Tests loop over these rows, so a new type needs its
// sizes here before those loops cover it.
struct TypeInfo {
  quor_hash_type_t type;
  const char* tool;  // system tool printing the same digest, or null
  int digestSize;
  // Length of the portable saved state, counting its leading four-byte type word: a CRC-32 state
  // is 4 + 4 = 8 bytes, a SHA-1 state 4 + 96 = 100.
  int encodedSize;
};

// SHA-224 shares its encoded size with SHA-256, and SHA-384 with SHA-512, because each pair keeps
// the same working state and differs in the digest length. Rows with a null tool are checked by
// the vector and bytewise tests instead.
const TypeInfo kTypes[] = {
    {QUOR_HASH_SHA1, "sha1sum", 20, 100},    {QUOR_HASH_SHA224, "sha224sum", 28, 116},
    {QUOR_HASH_SHA256, "sha256sum", 32, 116}, {QUOR_HASH_SHA384, "sha384sum", 48, 220},
    {QUOR_HASH_SHA512, "sha512sum", 64, 220}, {QUOR_HASH_MD5, "md5sum", 16, 96},
    {QUOR_HASH_CRC32, nullptr, 4, 8},         {QUOR_HASH_ADLER32, nullptr, 4, 8},
    {QUOR_HASH_ECMA319, nullptr, 4, 8},
};

// The standard fixes the output sequence of mt19937, so a given size and seed yield the same bytes
// on each run and a failure can be reproduced.
std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

std::string toHex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 0xf];
  }
  return s;
}

// The digest of data fed in uneven pieces, as lower-case hex.
std::string digestOf(quor_hash_type_t type, const std::vector<unsigned char>& data) {
  quor_hash_t h = quor_HashCreate(type);
  // Failures come back as words that cannot equal a hex digest, so the caller's comparison fails
  // and prints which step broke.
  if (!h) return "create failed";
  size_t at = 0, piece = 1;
  while (at < data.size()) {
    // Pieces grow as 1, 10, 37, 118, 361 and so on, which leaves partial blocks pending between
    // calls. The last piece is cut to what remains: 64 bytes go in as 1, 10, 37 and 16. Empty data
    // makes no append at all.
    size_t n = std::min(piece, data.size() - at);
    if (quor_HashAppendBuf(h, data.data() + at, uint32_t(n)) != 0) return "append failed";
    at += n;
    piece = piece * 3 + 7;
  }
  // The hex string belongs to the caller and is released with free, which also accepts the null of
  // a failed finish.
  char* hex = quor_HashFinishHex(h);
  std::string out = hex ? hex : "finish failed";
  free(hex);
  quor_HashDelete(h);
  return out;
}

// A scratch directory removed with everything in it.
struct ScratchDir {
  // Stays empty when the directory could not be made; tests can assert on that, and the destructor
  // then removes nothing.
  std::string path;
  ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hash_test.XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl, and
    // path is copied only after it succeeds.
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
  }
  // Returns the full path, or an empty string when the file cannot be opened. Writing a name again
  // truncates the old file, so a test can reuse the sample names for each tool.
  std::string write(const std::string& name, const std::vector<unsigned char>& data) const {
    std::string p = path + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) return "";
    // An empty vector may have a null data pointer, so the write is skipped; fopen has already
    // created the zero-length file that the empty sample needs.
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return p;
  }
};

// The command's standard output, or "" when it fails.
std::string run(const std::string& cmd) {
  ProgramLaunch prog;
  // Going through the shell lets callers use pipes, quotes and redirections. The status of a
  // pipeline is that of its last command, so an earlier stage can fail without giving "" here.
  prog.argv = {"/bin/sh", "-c", cmd};
  ProgramResult r = runProgram(prog);
  return r.status == 0 ? r.out : "";
}

bool haveTool(const char* tool) {
  // The lookup's own output is discarded and echo runs only if it succeeded, so the answer is
  // exactly one known line or nothing.
  return run(std::string("command -v ") + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Built once, on the first call, and then shared. The sizes cover no data, less than a block,
// exactly 64 bytes, a length that ends inside a block (1000003 is 3 past a multiple of 64) and 3
// MiB. The names also serve as file names.
const std::vector<std::pair<std::string, std::vector<unsigned char>>>& samples() {
  static const std::vector<std::pair<std::string, std::vector<unsigned char>>> s = {
      {"empty", {}},
      {"abc", {'a', 'b', 'c'}},
      {"block", randomBytes(64, 1)},
      {"odd", randomBytes(1000003, 2)},
      {"big", randomBytes(3 << 20, 3)},
  };
  return s;
}

TEST(HashDigests, EqualTheSystemToolsOnTheSameFiles) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const TypeInfo& t : kTypes) {
    if (!t.tool) continue;
    if (!haveTool(t.tool)) {
      // A missing tool counts as a failure, not a skip, but the loop goes on so that the remaining
      // types are still compared.
      ADD_FAILURE() << t.tool << " is not installed";
      continue;
    }
    for (const auto& [name, data] : samples()) {
      std::string file = dir.write(name, data);
      std::string out = run(std::string(t.tool) + " '" + file + "'");
      // The tools print the hex digits and then the file name, so good output is longer than two
      // digits per byte. This also stops on the empty string of a failed command before substr
      // picks out the digest, 64 characters for SHA-256.
      ASSERT_GT(out.size(), size_t(2 * t.digestSize)) << t.tool;
      EXPECT_EQ(digestOf(t.type, data), out.substr(0, size_t(2 * t.digestSize)))
          << t.tool << " on " << name;
    }
  }
}

TEST(HashDigests, Crc32EqualsTheGzipTrailer) {
  // gzip's trailer holds the IEEE 802.3 CRC-32 of the data, least
  // significant byte first.
  if (!haveTool("gzip") || !haveTool("od")) GTEST_SKIP() << "gzip or od missing";
  ScratchDir dir;
  for (const auto& [name, data] : samples()) {
    std::string file = dir.write(name, data);
    // The last 8 bytes are the CRC and then the input length, four bytes each; head keeps the CRC,
    // and od prints it as hex pairs without offsets.
    std::string out = run("gzip -c '" + file + "' | tail -c 8 | head -c 4 | od -An -tx1");
    std::string le;
    for (char c : out)
      if (isxdigit(static_cast<unsigned char>(c))) le += c;
    ASSERT_EQ(le.size(), 8u) << name;
    // Swaps the byte pairs into the order the digest is printed in. For "abc" the trailer gives
    // c2412435, which becomes 352441c2.
    std::string be = le.substr(6, 2) + le.substr(4, 2) + le.substr(2, 2) + le.substr(0, 2);
    EXPECT_EQ(digestOf(QUOR_HASH_CRC32, data), be) << name;
  }
}

// Leaves out the terminating NUL, which would otherwise change the digest.
std::vector<unsigned char> bytesOf(const char* s) {
  return std::vector<unsigned char>(s, s + strlen(s));
}

// Empty input shows each check's starting value: 0 for CRC-32 and ECMA-319, 1 for Adler-32. A
// single byte fed to ECMA-319, which starts from zero, gives the bare table entry for that byte.
TEST(HashDigests, KnownVectorsAndEmptyInput) {
  struct Case {
    quor_hash_type_t type;
    std::vector<unsigned char> data;
    const char* hex;
  } cases[] = {
      {QUOR_HASH_CRC32, bytesOf("123456789"), "cbf43926"},
      {QUOR_HASH_CRC32, bytesOf("The quick brown fox jumps over the lazy dog"), "414fa339"},
      {QUOR_HASH_CRC32, {}, "00000000"},
      {QUOR_HASH_ADLER32, bytesOf("Wikipedia"), "11e60398"},
      {QUOR_HASH_ADLER32, bytesOf("123456789"), "091e01de"},
      {QUOR_HASH_ADLER32, {}, "00000001"},
      {QUOR_HASH_ECMA319, {0x01}, "38cf3801"},
      {QUOR_HASH_ECMA319, {0x02}, "70837002"},
      {QUOR_HASH_ECMA319, {0xff}, "763f76ff"},
      {QUOR_HASH_ECMA319, {}, "00000000"},
      {QUOR_HASH_MD5, {}, "d41d8cd98f00b204e9800998ecf8427e"},
      {QUOR_HASH_SHA1, {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {QUOR_HASH_SHA256, bytesOf("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(digestOf(c.type, c.data), c.hex) << "type " << c.type << " length " << c.data.size();
}

// Reference implementations, a byte (or a bit) at a time, from the
// standards' definitions.
uint32_t crcBitwise(const std::vector<unsigned char>& d) {
  // Starting from all ones and inverting at the end means that empty input gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : d) {
    c ^= b;
    // The low bit is handled first and the register shifts right, so the polynomial constant is in
    // its bit-reversed form.
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Multiplies in GF(2^8), adding a shifted copy of a for each set bit of b and reducing by 0x1D on
// overflow. For gf(0xCF, 2), doubling gives 0x9E with a carry out, and 0x9E ^ 0x1D = 0x83.
uint8_t gf(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) r ^= a;
    // The top bit must be read before the shift, because the eight-bit result drops it.
    bool hi = a & 0x80;
    a = uint8_t(a << 1);
    if (hi) a ^= 0x1D;
    b >>= 1;
  }
  return r;
}

uint32_t ecmaBytewise(const std::vector<unsigned char>& d) {
  uint32_t s = 0;
  for (unsigned char b : d) {
    uint8_t v = uint8_t((s >> 24) ^ b);
    // The table word for v is v times 0x38, 0xCF, 0x38 and 1, from the top byte down. With v = 2
    // that is 70 83 70 02, the value the vector test expects.
    uint32_t t = (uint32_t(gf(v, 0x38)) << 24) | (uint32_t(gf(v, 0xCF)) << 16) |
                 (uint32_t(gf(v, 0x38)) << 8) | v;
    s = (s << 8) ^ t;
  }
  return s;
}

uint32_t adlerBytewise(const std::vector<unsigned char>& d) {
  uint32_t s = 1;
  for (unsigned char b : d) {
    // Both halves of s are below 65521 here, so the sums stay far inside 32 bits. The new high sum
    // uses a before its reduction, which changes nothing modulo 65521. One byte 0x01 gives a = 2
    // and bb = 2, so 00020002.
    uint32_t a = (s & 0xffff) + b, bb = (s >> 16) + a;
    s = ((bb % 65521) << 16) | (a % 65521);
  }
  return s;
}

TEST(HashDigests, SlicedChecksEqualTheBytewiseDefinitions) {
  // Every length around the slice widths, and runs past Adler's reduction
  // interval with the largest byte values.
  for (size_t n = 0; n <= 40; n++) {
    auto d = randomBytes(n, unsigned(100 + n));
    char want[9];
    snprintf(want, sizeof want, "%08x", crcBitwise(d));
    EXPECT_EQ(digestOf(QUOR_HASH_CRC32, d), want) << n;
    snprintf(want, sizeof want, "%08x", ecmaBytewise(d));
    EXPECT_EQ(digestOf(QUOR_HASH_ECMA319, d), want) << n;
  }
  // 5552 is the longest run of 0xff bytes that 32-bit Adler sums can take before they must be
  // reduced, so the lengths sit just below, at and above it; 20000 spans several such runs.
  for (size_t n : {5551u, 5552u, 5553u, 20000u}) {
    std::vector<unsigned char> d(n, 0xff);
    char want[9];
    snprintf(want, sizeof want, "%08x", adlerBytewise(d));
    EXPECT_EQ(digestOf(QUOR_HASH_ADLER32, d), want) << n;
    d = randomBytes(n, unsigned(n));
    snprintf(want, sizeof want, "%08x", adlerBytewise(d));
    EXPECT_EQ(digestOf(QUOR_HASH_ADLER32, d), want) << n;
  }
  // From a zero state, one byte's result is its table entry, so the library's table can be
  // compared directly.
  for (unsigned v : {1u, 2u, 255u}) EXPECT_EQ(quor_ecma319_table(v), ecmaBytewise({uint8_t(v)}));
}

TEST(HashDigests, AZeroCheckIsAResultButAZeroCryptoDigestIsNot) {
  unsigned char out[64];
  for (quor_hash_type_t t : {QUOR_HASH_CRC32, QUOR_HASH_ECMA319}) {
    quor_hash_t h = quor_HashCreate(t);
    ASSERT_NE(h, nullptr);
    // The 0xAA fill makes sure that zeros found afterwards were written by the call.
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(quor_HashFinishDigest(h, out, 4), 4) << t;
    EXPECT_EQ(toHex(out, 4), "00000000");
    quor_HashDelete(h);
  }
  // The short buffer is refused before anything is written.
  quor_hash_t h = quor_HashCreate(QUOR_HASH_SHA256);
  memset(out, 0xAA, sizeof out);
  // 31 is one byte less than SHA-256 needs. The handle remains usable after the refusal, as the
  // next finish on it returns 32.
  EXPECT_EQ(quor_HashFinishDigest(h, out, 31), -22);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(quor_HashFinishDigest(h, out, sizeof out), 32);
  quor_HashDelete(h);
}

TEST(HashDigests, FinishStartsOverButFinishDigestDoesNot) {
  quor_hash_t h = quor_HashCreate(QUOR_HASH_MD5);
  ASSERT_EQ(quor_HashAppendStr(h, "abc"), 0);
  uint32_t len = 99;
  unsigned char* a = quor_HashFinish(h, &len);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(toHex(a, len), "900150983cd24fb0d6963f7d28e17f72");
  // Nothing was appended since the first finish, so this is the digest of empty input, showing
  // that the handle had started over.
  unsigned char* b = quor_HashFinish(h, &len);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(toHex(b, len), "d41d8cd98f00b204e9800998ecf8427e");
  free(a);
  free(b);
  // Append feeds only the low byte; Reset starts over.
  ASSERT_EQ(quor_HashAppend(h, 0x161), 0);
  ASSERT_EQ(quor_HashAppend(h, 'b'), 0);
  ASSERT_EQ(quor_HashAppend(h, 'c'), 0);
  char* hex = quor_HashFinishHex(h);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  free(hex);
  ASSERT_EQ(quor_HashAppendStr(h, "junk"), 0);
  ASSERT_EQ(quor_HashReset(h), 0);
  hex = quor_HashFinishHex(h);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  free(hex);
  quor_HashDelete(h);
}

// Feeds data[0, cut) into a handle, saves it (portable or raw), restores it,
// feeds the rest and returns the hex digest.
std::string continuedDigest(quor_hash_type_t type, const std::vector<unsigned char>& data,
                            size_t cut, bool portable) {
  quor_hash_t h = quor_HashCreate(type);
  // With cut 0 nothing is appended, so the state saved is that of a fresh handle. Each early
  // return names the stage that failed.
  if (!h || (cut && quor_HashAppendBuf(h, data.data(), uint32_t(cut)) != 0)) return "first";
  std::vector<unsigned char> saved(512, 0xEE);
  quor_hash_t back = nullptr;
  if (portable) {
    if (quor_HashEncode(h, saved.data(), uint32_t(saved.size())) != 0) return "encode";
    // The first handle goes away before the restore, so the saved bytes alone must carry the
    // state.
    quor_HashDelete(h);
    back = quor_HashDecode(saved.data(), uint32_t(quor_HashEncodedLength(type)));
  } else {
    // On entry the length is the buffer's capacity; on return it is the size of the image, which
    // the load must be given.
    uint32_t len = uint32_t(saved.size());
    quor_hash_type_t got = QUOR_HASH_NONE;
    if (quor_HashExtract(h, saved.data(), &len, &got) != 0 || got != type) return "extract";
    quor_HashDelete(h);
    back = quor_HashLoad(saved.data(), len, type);
  }
  if (!back) return "restore";
  if (cut < data.size() &&
      quor_HashAppendBuf(back, data.data() + cut, uint32_t(data.size() - cut)) != 0)
    return "rest";
  char* hex = quor_HashFinishHex(back);
  std::string out = hex ? hex : "finish";
  free(hex);
  quor_HashDelete(back);
  return out;
}

TEST(HashSavedState, EncodeDecodeAndContinueEqualsTheOneShotDigest) {
  auto data = randomBytes(1000, 7);
  for (const TypeInfo& t : kTypes) {
    EXPECT_EQ(quor_HashEncodedLength(t.type), t.encodedSize) << t.type;
    std::string whole = digestOf(t.type, data);
    // The cuts fall on and beside the 64- and 128-byte block sizes, where the pending partial
    // block is empty, nearly full or just begun. 0 and 1000 leave all or none of the data for the
    // restored handle.
    for (size_t cut : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 999u, 1000u}) {
      EXPECT_EQ(continuedDigest(t.type, data, cut, true), whole) << t.type << " cut " << cut;
      EXPECT_EQ(continuedDigest(t.type, data, cut, false), whole) << t.type << " raw cut " << cut;
    }
  }
}

TEST(HashSavedState, PortableFormIsBigEndianTypeThenState) {
  quor_hash_t h = quor_HashCreate(QUOR_HASH_CRC32);
  unsigned char buf[8];
  EXPECT_EQ(quor_HashEncode(h, buf, 7), -22);
  ASSERT_EQ(quor_HashEncode(h, buf, 8), 0);
  // Type word 7, then the running register. It is saved before the final inversion, so a fresh CRC
  // shows ffffffff although its digest is 00000000.
  EXPECT_EQ(toHex(buf, 8), "00000007ffffffff");
  quor_HashDelete(h);
  h = quor_HashCreate(QUOR_HASH_SHA1);
  std::vector<unsigned char> s(100);
  ASSERT_EQ(quor_HashEncode(h, s.data(), 100), 0);
  // Type word 1 followed by SHA-1's five initial chaining words, 4 + 20 = 24 bytes.
  EXPECT_EQ(toHex(s.data(), 24), "0000000167452301efcdab8998badcfe10325476c3d2e1f0");
  quor_HashDelete(h);
}

TEST(HashSavedState, RefusesStatesOfAnotherTypeOrOutOfRange) {
  auto data = randomBytes(70, 9);
  // A raw image of SHA-512 loaded as MD5, and the other way round.
  quor_hash_t big = quor_HashCreate(QUOR_HASH_SHA512);
  quor_hash_t small = quor_HashCreate(QUOR_HASH_MD5);
  std::vector<unsigned char> bigImg(300), smallImg(300);
  uint32_t bigLen = 300, smallLen = 300;
  ASSERT_EQ(quor_HashExtract(big, bigImg.data(), &bigLen, nullptr), 0);
  ASSERT_EQ(quor_HashExtract(small, smallImg.data(), &smallLen, nullptr), 0);
  EXPECT_EQ(bigLen, 223u);
  EXPECT_EQ(smallLen, 99u);
  EXPECT_EQ(quor_HashLoad(bigImg.data(), bigLen, QUOR_HASH_MD5), nullptr);
  // The length passed is the right one for SHA-512 and lies within the 300-byte buffer, so it is
  // the contents that must cause the refusal.
  EXPECT_EQ(quor_HashLoad(smallImg.data(), bigLen, QUOR_HASH_SHA512), nullptr);
  EXPECT_EQ(quor_HashLoad(smallImg.data(), smallLen - 1, QUOR_HASH_MD5), nullptr);
  uint32_t tooSmall = smallLen - 1;
  EXPECT_EQ(quor_HashExtract(small, smallImg.data(), &tooSmall, nullptr), -22);

  // Portable states: bad type words, short buffers, a partial-block count
  // past the block, an output length of another size.
  std::vector<unsigned char> enc(220);
  ASSERT_EQ(quor_HashEncode(big, enc.data(), 220), 0);
  for (uint32_t bad : {0u, 10u, 0xffffffffu}) {
    auto e = enc;
    e[0] = uint8_t(bad >> 24), e[1] = uint8_t(bad >> 16), e[2] = uint8_t(bad >> 8), e[3] = uint8_t(bad);
    EXPECT_EQ(quor_HashDecode(e.data(), 220), nullptr) << bad;
  }
  // One byte short of the full state; the next call has too few bytes even for the type word.
  EXPECT_EQ(quor_HashDecode(enc.data(), 219), nullptr);
  EXPECT_EQ(quor_HashDecode(enc.data(), 3), nullptr);
  auto e = enc;
  // The count is a big-endian int at offset 4 + 64 + 16 + 128 = 212, so its low byte is at 215. A
  // pending block holds 0 to 127 bytes, which makes 128 the first bad value.
  e[4 + 64 + 16 + 128 + 3] = 128;  // num
  EXPECT_EQ(quor_HashDecode(e.data(), 220), nullptr);
  e = enc;
  e[4 + 64 + 16 + 128 + 7] = 32;  // md_len of SHA-512/256
  EXPECT_EQ(quor_HashDecode(e.data(), 220), nullptr);
  std::vector<unsigned char> md5(96);
  ASSERT_EQ(quor_HashEncode(small, md5.data(), 96), 0);
  // The last byte of the MD5 state is the low byte of its partial-block count, where 63 is the
  // largest valid value.
  md5[95] = 64;
  EXPECT_EQ(quor_HashDecode(md5.data(), 96), nullptr);
  quor_hash_t adler = quor_HashCreate(QUOR_HASH_ADLER32);
  unsigned char a[8];
  ASSERT_EQ(quor_HashEncode(adler, a, 8), 0);
  // Bytes 6 and 7 hold the low sum. Sums are kept modulo 65521, so 0xfff0 is the largest possible
  // and 0xfff1 must be refused.
  a[6] = 0xff, a[7] = 0xf1;  // 65521 is no sum
  EXPECT_EQ(quor_HashDecode(a, 8), nullptr);
  quor_HashDelete(adler);
  quor_HashDelete(big);
  quor_HashDelete(small);
}

TEST(HashHandles, DuplicateRunsOnIndependently) {
  quor_hash_t h = quor_HashCreate(QUOR_HASH_SHA384);
  ASSERT_EQ(quor_HashAppendStr(h, "ab"), 0);
  quor_hash_t d = quor_HashDuplicate(h);
  ASSERT_NE(d, nullptr);
  // Only the original gets the "c", so a state shared with the duplicate would show up as a wrong
  // digest for "ab".
  ASSERT_EQ(quor_HashAppendStr(h, "c"), 0);
  char* a = quor_HashFinishHex(h);
  char* b = quor_HashFinishHex(d);
  EXPECT_EQ(std::string(a), digestOf(QUOR_HASH_SHA384, bytesOf("abc")));
  EXPECT_EQ(std::string(b), digestOf(QUOR_HASH_SHA384, bytesOf("ab")));
  free(a);
  free(b);
  quor_HashDelete(h);
  quor_HashDelete(d);
}

TEST(HashHandles, RefusesInvalidTypesAndNullArguments) {
  for (int t : {0, 10, 11, -1}) {
    EXPECT_EQ(quor_HashCreate(quor_hash_type_t(t)), nullptr) << t;
    EXPECT_EQ(quor_HashDigestLength(quor_hash_type_t(t)), -22) << t;
    EXPECT_EQ(quor_HashLoad("xxxxxxxxxxxxxxxxxxxxxxx", 12, quor_hash_type_t(t)), nullptr);
  }
  for (const TypeInfo& t : kTypes) EXPECT_EQ(quor_HashDigestLength(t.type), t.digestSize);
  unsigned char buf[64];
  uint32_t len = sizeof buf;
  quor_hash_type_t type;
  EXPECT_EQ(quor_HashReset(nullptr), -14);
  EXPECT_EQ(quor_HashAppend(nullptr, 'a'), -14);
  EXPECT_EQ(quor_HashAppendStr(nullptr, "a"), -14);
  EXPECT_EQ(quor_HashAppendBuf(nullptr, buf, 1), -14);
  EXPECT_EQ(quor_HashFinish(nullptr, &len), nullptr);
  // A failed finish also clears the length, so a caller never sees a stale size beside a null
  // result.
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(quor_HashFinishHex(nullptr), nullptr);
  EXPECT_EQ(quor_HashFinishDigest(nullptr, buf, 64), -14);
  EXPECT_EQ(quor_HashType(nullptr, &type), -14);
  EXPECT_EQ(quor_HashDelete(nullptr), -14);
  // len is 0 by now, yet the answer is -14 and not the -22 of a short buffer: the null handle is
  // reported first.
  EXPECT_EQ(quor_HashExtract(nullptr, buf, &len, nullptr), -14);
  EXPECT_EQ(quor_HashDuplicate(nullptr), nullptr);
  EXPECT_EQ(quor_HashEncode(nullptr, buf, 64), -14);
  EXPECT_EQ(quor_HashDecode(nullptr, 64), nullptr);
  // From here the handle is valid, so the null data, output or type pointer is the sole reason for
  // each -14.
  quor_hash_t h = quor_HashCreate(QUOR_HASH_ECMA319);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(quor_HashAppendStr(h, nullptr), -14);
  EXPECT_EQ(quor_HashAppendBuf(h, nullptr, 1), -14);
  EXPECT_EQ(quor_HashFinishDigest(h, nullptr, 4), -14);
  EXPECT_EQ(quor_HashType(h, nullptr), -14);
  EXPECT_EQ(quor_HashType(h, &type), 0);
  EXPECT_EQ(type, QUOR_HASH_ECMA319);
  EXPECT_EQ(quor_HashDelete(h), 0);
}

TEST(HashText, QuotedUpperCaseHex) {
  const unsigned char b[] = {0x0A, 0xFF};
  // Exactly enough room: X, two quotes, two digits for each of the two bytes and the terminating
  // NUL make 8. The returned 7 leaves out the NUL.
  char out[8];
  // Filling with a non-zero letter lets the string comparison catch a missing terminator.
  memset(out, 'z', sizeof out);
  EXPECT_EQ(quor_HexString(out, b, 2), 7);
  EXPECT_STREQ(out, "X'0AFF'");
  char* s = quor_HashDigestToString(b, 2);
  EXPECT_STREQ(s, "X'0AFF'");
  free(s);
  s = quor_HashDigestToString(b, 0);
  EXPECT_STREQ(s, "X''");
  free(s);
}

}  // namespace
