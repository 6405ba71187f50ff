// The ustar member header: the bytes of each field as written, the checksum,
// ids too large for octal, and the checks applied when a header is read.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "brix_run.h"
#include "brix_ustar.h"
#include "brix_test_util.h"

namespace {

bif_entry_t fileEntry(const char* name, uint64_t size) {
  bif_entry_t e;
  memset(&e, 0, sizeof e);
  memcpy(e.bent_sanity, "BRIX_IDX", 8);
  // strncpy stops at the field's size, so a name that fills the field has no NUL after it; a
  // shorter one is padded with NULs.
  strncpy(e.bent_name, name, sizeof e.bent_name);
  e.bent_type = BTO_FILE;
  e.bent_fsize = size;
  e.bent_mode = 0644;
  e.bent_uid = 1001;
  e.bent_gid = 100;
  e.bent_mtime = 1700000000;
  strcpy(e.bent_uname, "alice");
  strcpy(e.bent_gname, "users");
  return e;
}

// The length is given so that NULs inside a field are kept and compared, along with the bytes
// after them.
std::string field(const unsigned char* b, size_t off, size_t len) {
  return std::string(reinterpret_cast<const char*>(b) + off, len);
}

// The checksum's own eight bytes, 148 to 155, are summed as blanks, because the sum cannot include
// itself. This is worked out apart from the code under test, and also used to re-sign headers the
// tests alter.
unsigned checksumOf(const unsigned char* b) {
  unsigned sum = 0;
  for (int i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : b[i];
  return sum;
}

class Ustar : public ::testing::Test {
 protected:
  // The exit code lives in the global brix_run, so a refusal in one test would otherwise show up
  // in the next.
  void SetUp() override { resetBrixState(); }
};

}  // namespace

TEST_F(Ustar, FileHeaderFieldsAsWritten) {
  bif_entry_t e = fileEntry("dir/file.txt", 513);
  strcpy(e.bent_prefix, "top");
  unsigned char b[512];
  brix_BuildPosixHeader(&e, b);
  EXPECT_EQ(field(b, 0, 13), std::string("dir/file.txt\0", 13));
  EXPECT_EQ(field(b, 100, 8), std::string("0000644\0", 8));
  // 1001 is 1*512 + 7*64 + 5*8 + 1, hence 1751 in octal, led by zeros to seven digits and ended by
  // a NUL.
  EXPECT_EQ(field(b, 108, 8), std::string("0001751\0", 8));
  EXPECT_EQ(field(b, 116, 8), std::string("0000144\0", 8));
  // The size uses all twelve bytes for digits and has no NUL, unlike the mtime below with eleven
  // digits and a NUL. 513 is 1001 in octal.
  EXPECT_EQ(field(b, 124, 12), "000000001001");
  EXPECT_EQ(field(b, 136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ(b[156], '0');
  EXPECT_EQ(field(b, 257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(field(b, 263, 2), "00");
  EXPECT_EQ(field(b, 265, 6), std::string("alice\0", 6));
  EXPECT_EQ(field(b, 297, 6), std::string("users\0", 6));
  EXPECT_EQ(field(b, 329, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(b, 337, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(b, 345, 4), std::string("top\0", 4));
  EXPECT_EQ(field(b, 500, 12), std::string(12, '\0'));
  char chk[8];
  // Six digits are enough for any header: 504 bytes of 255 plus eight blanks make 128776, which is
  // 373410 in octal.
  snprintf(chk, sizeof chk, "%6o", checksumOf(b));
  EXPECT_EQ(field(b, 148, 8), std::string(chk, 6) + std::string("\0 ", 2));
  posix_header_t hdr;
  EXPECT_EQ(brix_GetTarHeader(&brix_run, b, &hdr), 0);
}

// The checksum counts every byte as unsigned, whatever the fields hold:
// names of bytes above 0x7f, base-256 ids, and sums from the fewest digits
// (led by blanks) to the most the field takes.
TEST_F(Ustar, ChecksumOfEveryKindOfHeader) {
  std::vector<bif_entry_t> entries;
  entries.push_back(fileEntry("", 0));
  entries.back().bent_mode = 0;
  entries.back().bent_uid = entries.back().bent_gid = 0;
  entries.back().bent_mtime = 0;
  entries.back().bent_uname[0] = entries.back().bent_gname[0] = '\0';
  entries.push_back(fileEntry("dir/file.txt", 513));
  bif_entry_t high = fileEntry("x", BRIX_MAX_MEMBER_SIZE);
  // The name and link name are filled to their last byte, with no NUL, so the builder must stop at
  // the field's size. The prefix, user and group names keep the final NUL left by fileEntry.
  memset(high.bent_name, 0xff, sizeof high.bent_name);
  memset(high.bent_prefix, 0xfe, sizeof high.bent_prefix - 1);
  memset(high.bent_linkname, 0xfd, sizeof high.bent_linkname);
  memset(high.bent_uname, 0xc3, sizeof high.bent_uname - 1);
  memset(high.bent_gname, 0xa9, sizeof high.bent_gname - 1);
  high.bent_uid = 0xfffffffe;
  high.bent_gid = 0xffffffff;
  high.bent_mode = 07777;
  high.bent_mtime = 0xffffffff;
  entries.push_back(high);
  for (const bif_entry_t& e : entries) {
    unsigned char b[512];
    brix_BuildPosixHeader(&e, b);
    char chk[8];
    snprintf(chk, sizeof chk, "%6o", checksumOf(b));
    EXPECT_EQ(field(b, 148, 8), std::string(chk, 6) + std::string("\0 ", 2)) << checksumOf(b);
    posix_header_t hdr;
    EXPECT_EQ(brix_GetTarHeader(&brix_run, b, &hdr), 0) << checksumOf(b);
  }
}

// Headers are built into reused buffers: no byte may keep what was there.
TEST_F(Ustar, HeaderIsTheSameWhateverTheBufferHeld) {
  std::vector<bif_entry_t> entries;
  for (uint32_t type : {BTO_FILE, BTO_DIRECTORY, BTO_SYMLINK, BTO_UNKNOWN}) {
    entries.push_back(fileEntry("dir/file.txt", 513));
    entries.back().bent_type = type;
  }
  entries.push_back(fileEntry("x", 0));
  entries.back().bent_uid = 0xfffffffe;  // base-256
  entries.back().bent_uname[0] = '\0';
  for (const bif_entry_t& e : entries) {
    // A byte the builder skips would stay 0 in one buffer and 0xa5 in the other, so the comparison
    // finds it whichever field it is in.
    unsigned char clean[512], dirty[512];
    memset(clean, 0, sizeof clean);
    memset(dirty, 0xa5, sizeof dirty);
    brix_BuildPosixHeader(&e, clean);
    brix_BuildPosixHeader(&e, dirty);
    EXPECT_EQ(memcmp(clean, dirty, 512), 0) << "type " << e.bent_type;
    EXPECT_EQ(field(dirty, 500, 12), std::string(12, '\0')) << "type " << e.bent_type;
  }
}

TEST_F(Ustar, TypeflagsAndSizes) {
  struct row {
    uint32_t type;
    // A hard link is written with the flag of a regular file, not with '1', although the reader
    // accepts '1' too.
    char flag;
  } rows[] = {{BTO_FILE, '0'}, {BTO_HARDLINK, '0'}, {BTO_DIRECTORY, '5'}, {BTO_SYMLINK, '2'}};
  for (const row& r : rows) {
    bif_entry_t e = fileEntry("x", 0);
    e.bent_type = r.type;
    unsigned char b[512];
    brix_BuildPosixHeader(&e, b);
    EXPECT_EQ(b[156], r.flag) << r.type;
  }
  bif_entry_t e = fileEntry("x", 0);
  unsigned char b[512];
  brix_BuildPosixHeader(&e, b);
  EXPECT_EQ(field(b, 124, 12), "000000000000");
  e.bent_fsize = BRIX_MAX_MEMBER_SIZE;
  brix_BuildPosixHeader(&e, b);
  // This is 8^12 - 1 = 68719476735, the largest size twelve octal digits can hold.
  EXPECT_EQ(field(b, 124, 12), "777777777777");
}

// An id past seven octal digits is written whole in the base-256 form, never
// cut to its low digits (which could turn it into root on extract).
TEST_F(Ustar, LargeIdsUseBase256) {
  bif_entry_t e = fileEntry("x", 0);
  // 2097151 is 8^7 - 1, the last id that fits seven octal digits; 3000000 lies past it and takes
  // the other form.
  e.bent_uid = 2097151;
  e.bent_gid = 3000000;
  unsigned char b[512];
  brix_BuildPosixHeader(&e, b);
  EXPECT_EQ(field(b, 108, 8), std::string("7777777\0", 8));
  // 0x80 in the first byte marks a base-256 number; the seven bytes after it hold the value,
  // highest byte first. 3000000 is 0x2DC6C0, so the last three are 2D, C6 and C0.
  EXPECT_EQ(b[116], 0x80);
  uint64_t v = 0;
  for (int i = 1; i < 8; i++) v = (v << 8) | b[116 + i];
  EXPECT_EQ(v, 3000000u);
  EXPECT_EQ(brix_run.brix_exit_code, 0);
  posix_header_t hdr;
  EXPECT_EQ(brix_GetTarHeader(&brix_run, b, &hdr), 0);
}

TEST_F(Ustar, OctalWriterOverflowKeepsLowDigitsAndSaysSo) {
  char f[8];
  // 2097152 is 10000000 in octal, eight digits where the NUL leaves room for seven: the leading 1
  // is lost and only the -1 tells the caller.
  EXPECT_EQ(Uint32_tToOctal(2097152, f, 8, 1, "thb_uid"), -1);
  EXPECT_EQ(std::string(f, 8), std::string("0000000\0", 8));
  char g[12];
  // With 0 as the fourth argument no byte is kept for a NUL and all twelve are digits.
  EXPECT_EQ(Uint64_tToOctal(8, g, 12, 0, "thb_size"), 0);
  EXPECT_EQ(std::string(g, 12), "000000000010");
}

TEST_F(Ustar, CheckingHeadersRead) {
  unsigned char zero[512] = {};
  posix_header_t hdr;
  // A block of zeros is the archive's end mark, not a bad header, so it has a result of its own
  // and leaves the exit code at 0.
  EXPECT_EQ(brix_GetTarHeader(&brix_run, zero, &hdr), BRIX_TAR_EOF);
  EXPECT_EQ(brix_run.brix_exit_code, 0);

  unsigned char one[512] = {};
  // A single byte that is not zero makes the block a header again, and its checksum field does not
  // match.
  one[10] = 1;
  EXPECT_EQ(brix_GetTarHeader(&brix_run, one, &hdr), -1);
  EXPECT_EQ(brix_run.brix_exit_code, 72);

  // Another tar program that summed signed bytes: its header is accepted.
  resetBrixState();
  bif_entry_t e = fileEntry("\xc3\xa9t\xc3\xa9", 0);
  unsigned char b[512];
  brix_BuildPosixHeader(&e, b);
  int ssum = 0;
  // Each byte above 0x7f counts 256 less when signed. The name has four of them, so this sum is
  // 1024 below the unsigned one.
  for (int i = 0; i < 512; i++) ssum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(b[i]);
  char chk[8];
  snprintf(chk, sizeof chk, "%06o", ssum);
  // Seven bytes are the six digits and their NUL; the blank in the eighth is still there from the
  // builder.
  memcpy(b + 148, chk, 7);
  EXPECT_EQ(brix_GetTarHeader(&brix_run, b, &hdr), 0);

  struct row {
    char flag;
    int result;
  } rows[] = {{'\0', 0}, {'0', 0}, {'1', 0}, {'2', 0}, {'5', 0}, {'3', -1}, {'4', -1}, {'6', -1},
              {'7', -1}, {'g', -1}};
  for (const row& r : rows) {
    resetBrixState();
    brix_BuildPosixHeader(&e, b);
    b[156] = static_cast<unsigned char>(r.flag);
    // The sum is taken after the flag is changed; otherwise the rows would be refused for their
    // checksum and not for their flag.
    unsigned sum = checksumOf(b);
    snprintf(chk, sizeof chk, "%6o", sum);
    memcpy(b + 148, chk, 7);
    EXPECT_EQ(brix_GetTarHeader(&brix_run, b, &hdr), r.result) << int(r.flag);
    EXPECT_EQ(brix_run.brix_exit_code, r.result ? 72 : 0) << int(r.flag);
  }
}

// Size fields as other tars write them, and those GNU tar refuses too
// (then the header is refused, exit code 72: where its data ends is not
// known).
TEST_F(Ustar, SizeAndOctalReaders) {
  auto base256 = [](unsigned char lead, uint64_t value, unsigned char fill = 0) {
    std::string f(12, char(fill));
    f[0] = char(lead);
    // The value is laid down from the last byte towards the front and stops when nothing is left
    // of it, so the bytes before it keep the fill. 8 GiB + 5 ends in 02 00 00 00 05.
    for (int i = 11; i >= 1 && value; i--, value >>= 8) f[size_t(i)] = char(value & 0xFF);
    return f;
  };
  struct row {
    const char* what;
    std::string field;
    int result;
    uint64_t size;
  } rows[] = {
      {"digits then a blank", "00000000012 ", 0, 10},
      {"digits then NULs", std::string("12\0\0\0\0\0\0\0\0\0\0", 12), 0, 10},
      {"blanks before the digits", std::string("     12 \0\0\0\0", 12), 0, 10},
      {"twelve digits", "777777777777", 0, 68719476735ull},
      {"all NULs", std::string(12, '\0'), 0, 0},
      {"base-256 zero", base256(0x80, 0), 0, 0},
      {"base-256 of 8 GiB and more", base256(0x80, (8ull << 30) + 5), 0, (8ull << 30) + 5},
      {"digits that are not octal", "9999999999x", -1, 0},
      {"an octal number ended by a letter", "0000000012x", -1, 0},
      {"a negative base-256 number", base256(0xFF, 0, 0xFF), -1, 0},
      {"a negative base-256 one", base256(0xFF, 0xFFFFFFFFFFull), -1, 0},
      {"another lead byte", base256(0x81, 5), -1, 0},
      {"base-256 past 63 bits", base256(0x80, 0, 0x7F), -1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    resetBrixState();
    bif_entry_t e = fileEntry("f", 0);
    unsigned char b[512];
    brix_BuildPosixHeader(&e, b);
    // Only the size field is replaced and the checksum is then made to fit, so a refusal can come
    // from the size alone.
    memcpy(b + 124, r.field.data(), 12);
    char chk[8];
    snprintf(chk, sizeof chk, "%06o", checksumOf(b));
    memcpy(b + 148, chk, 7);
    posix_header_t hdr;
    memcpy(&hdr, b, sizeof hdr);
    // 99 is no row's size, so a reader that reports success without storing a value is caught.
    uint64_t size = 99;
    EXPECT_EQ(brix_TarSizeField(&hdr, &size), r.result);
    if (r.result == 0) {
      EXPECT_EQ(size, r.size);
      EXPECT_EQ(brix_GetMemberFilesize(&hdr), r.size);
    } else {
      // This function returns the size itself and has no separate status, so a field that cannot
      // be read gives UINT64_MAX.
      EXPECT_EQ(brix_GetMemberFilesize(&hdr), UINT64_MAX);
    }
    EXPECT_EQ(brix_GetTarHeader(&brix_run, b, &hdr), r.result);
    EXPECT_EQ(brix_run.brix_exit_code, r.result ? 72 : 0);
  }

  uint32_t v32 = 99;
  uint64_t v64 = 99;
  // The two readers differ on a blank between digits: the 32-bit one passes over it and gives 7,
  // the 64-bit one ends the number there and gives 0.
  EXPECT_EQ(OctalToUint32_t(&v32, 3, "0 7", "t"), 0);
  EXPECT_EQ(OctalToUint64_t(&v64, 3, "0 7", "t"), 0);
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(v64, 0u);
  EXPECT_EQ(OctalToUint32_t(&v32, 4, "128x", "t"), -1);
  // On a bad digit the value read so far is stored even though -1 is returned: "12" before the 8
  // is 10. Callers must look at the result before using the value.
  EXPECT_EQ(v32, 10u);
}
