// The ustar member header: building it from an index entry, checking one
// read from an archive, and the octal field writers and readers.
#include <stdio.h>
#include <string.h>

#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brix_blockio.h"
#include "brix_run.h"
#include "brix_ustar.h"
#include "core_nametext.h"
#include "quor_convert.h"

namespace {

// Offsets of the header fields, as the readers of other tar programs expect.
constexpr size_t OFF_NAME = 0, OFF_MODE = 100, OFF_UID = 108, OFF_GID = 116, OFF_SIZE = 124,
                 OFF_MTIME = 136, OFF_CHKSUM = 148, OFF_TYPEFLAG = 156, OFF_LINKNAME = 157,
                 OFF_MAGIC = 257, OFF_VERSION = 263, OFF_UNAME = 265, OFF_GNAME = 297,
                 OFF_DEVMAJOR = 329, OFF_DEVMINOR = 337, OFF_PREFIX = 345;
constexpr uint32_t OCTAL7_MAX = 2097151;

// Writes value into the field from the right; returns the bits left over.
uint64_t writeOctal(uint64_t value, char* field, int width, int nulFlag) {
  int digits = width;
  if (nulFlag) {
    field[width - 1] = '\0';
    digits--;
  }
  // Every digit written, leading zeros included: no branch on the value.
  for (int pos = digits - 1; pos >= 0; pos--) {
    field[pos] = char('0' + (value & 7));
    value >>= 3;
  }
  return value;
}

// A header's octal field with its width known here, so the digits are
// written unrolled; on overflow the writer that reports it writes it again.
template <int WIDTH, int NUL>
void headerOctal(uint64_t value, char* field, int (*writer)(uint64_t, char*, int, int, const char*),
                 const char* name) {
  if (writeOctal(value, field, WIDTH, NUL) != 0) writer(value, field, WIDTH, NUL, name);
}

void idField(uint32_t value, char field[8]) {
  if (value <= OCTAL7_MAX) {
    writeOctal(value, field, 8, 1);
    return;
  }
  // Too large for seven octal digits: the base-256 form, a leading 0x80
  // byte and the value big-endian in the other seven, so the id is never
  // cut to its low digits.
  field[0] = char(0x80);
  uint64_t v = value;
  for (int i = 7; i >= 1; i--) {
    field[i] = char(v & 0xFF);
    v >>= 8;
  }
}

int octal32(uint64_t value, char* field, int width, int nulFlag, const char* name) {
  return Uint32_tToOctal(uint32_t(value), field, width, nulFlag, name);
}

// The sum of a header's bytes. A header is built for every member, so
// they are summed sixteen at a time where the processor allows.
unsigned sumBytes(const unsigned char block[512]) {
#if defined(__SSE2__)
  __m128i zero = _mm_setzero_si128(), acc = zero;
  for (size_t i = 0; i < 512; i += 16)
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i)), zero));
  return unsigned(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
#else
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++) sum += block[i];
  return sum;
#endif
}

// The header's checksum field: the sum of its bytes, the field itself
// counted as blanks, as "%6o", a NUL and a blank.
void writeChecksum(unsigned char block[512]) {
  unsigned sum = 256 + sumBytes(block);  // the field's eight blanks
  char* chk = reinterpret_cast<char*>(block) + OFF_CHKSUM;
  // At most 512 * 255 + 256: six octal digits, fewer led by blanks.
  int pos = 5;
  do {
    chk[pos--] = char('0' + (sum & 7));
    sum >>= 3;
  } while (sum != 0 && pos >= 0);
  while (pos >= 0) chk[pos--] = ' ';
  chk[6] = '\0';
  chk[7] = ' ';
}

// A size field as a message shows it: its text quoted, or the bytes of a
// base-256 one in hexadecimal.
std::string sizeFieldText(const char field[12]) {
  if (!(static_cast<unsigned char>(field[0]) & 0x80)) return "'" + core_NameText(field, 12) + "'";
  std::string hex = "base-256 ";
  char b[4];
  for (int i = 0; i < 12; i++) {
    snprintf(b, sizeof b, "%02x", unsigned(static_cast<unsigned char>(field[i])));
    hex += b;
  }
  return hex;
}

const char* const typeNames[] = {"FILE", "DIRECTORY", "HARD LINK", "SYMBOLIC LINK", "INTERNAL EOF"};

}  // namespace

const char* brix_IndexTypeName(uint32_t type, char* buf, size_t n) {
  if (type >= 1 && type <= 5) return typeNames[type - 1];
  snprintf(buf, n, "Unknown: %d", int(type));
  return buf;
}

const char* brix_TypeflagName(char c, char* buf, size_t n) {
  const char* what;
  switch (c) {
    case '\0': case '0': what = "Regular File"; break;
    case '1': what = "Link"; break;
    case '2': what = "Symbolic link"; break;
    case '3': what = "Character Special"; break;
    case '4': what = "Block Special"; break;
    case '5': what = "Directory"; break;
    case '6': what = "FIFO special"; break;
    case '7': what = "Reserved Type"; break;
    default: what = "Unknown"; break;
  }
  snprintf(buf, n, "%s: '%c' (0x%2.2x)", what, c ? c : ' ', unsigned(static_cast<unsigned char>(c)));
  return buf;
}

uint32_t brix_TarHeaderType(const posix_header_t* hdr) {
  char typeflag = hdr->thb_typeflag;
  if (typeflag == '\0' && strncmp(hdr->thb_magic, "ustar", 6) != 0) {
    // An old-style header marks a directory only by the name's last '/'.
    size_t n = strnlen(hdr->thb_name, sizeof hdr->thb_name);
    if (n > 0 && hdr->thb_name[n - 1] == '/') return BTO_DIRECTORY;
  }
  switch (typeflag) {
    case '\0':
    case '0': return BTO_FILE;
    case '1': return BTO_HARDLINK;
    case '2': return BTO_SYMLINK;
    case '5': return BTO_DIRECTORY;
    case '3': case '4': case '6': case '7': return BTO_BAD_TYPE;
    default: return BTO_UNKNOWN;
  }
}

int Uint32_tToOctal(uint32_t value, char* field, int width, int nulFlag, const char* fieldName) {
  if (writeOctal(value, field, width, nulFlag) != 0) {
    brix_Log(BRIX_MSG_ERROR, "[%s]Octal field [%s] overflow - width=%d value=%ld\n",
             "Uint32_tToOctal", fieldName, width, long(value));
    return -1;
  }
  return 0;
}

int Uint64_tToOctal(uint64_t value, char* field, int width, int nulFlag, const char* fieldName) {
  if (writeOctal(value, field, width, nulFlag) != 0) {
    char text[32];
    brix_Log(BRIX_MSG_ERROR, "[%s]Octal field [%s] overflow - width=%d value=%s\n",
             "Uint64_tToOctal", fieldName, width, u64tostr_r(value, text));
    return -1;
  }
  return 0;
}

void brix_IdToField(uint32_t value, char field[8]) { idField(value, field); }

int OctalToUint32_t(uint32_t* value, int width, const char* field, const char*) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) {
    char c = field[i];
    if (c == ' ' || c == '\0') {
      if (v != 0) break;
      continue;
    }
    if (c < '0' || c > '7') {
      *value = v;
      return -1;
    }
    v = v * 8 + uint32_t(c - '0');
  }
  *value = v;
  return 0;
}

int OctalToUint64_t(uint64_t* value, int width, const char* field, const char*) {
  uint64_t v = 0;
  bool digit = false;
  for (int i = 0; i < width; i++) {
    char c = field[i];
    if (c == ' ' || c == '\0') {
      if (digit) break;
      continue;
    }
    if (c < '0' || c > '7') {
      *value = v;
      return -1;
    }
    v = v * 8 + uint64_t(c - '0');
    digit = true;
  }
  *value = v;
  return 0;
}

void brix_BuildPosixHeader(const bif_entry_t* entry, unsigned char block[512]) {
  // Every field is written whole below; what is left are the checksum
  // (summed as zeros), an unknown type's flag and the block's last bytes.
  char* b = reinterpret_cast<char*>(block);
  memset(b + OFF_CHKSUM, 0, 9);
  memset(b + sizeof(posix_header_t), 0, 512 - sizeof(posix_header_t));
  memcpy(b + OFF_NAME, entry->bent_name, 100);
  headerOctal<8, 1>(entry->bent_mode, b + OFF_MODE, octal32, "thb_mode");
  idField(entry->bent_uid, b + OFF_UID);
  idField(entry->bent_gid, b + OFF_GID);
  headerOctal<12, 0>(entry->bent_fsize, b + OFF_SIZE, Uint64_tToOctal, "thb_size");
  headerOctal<12, 1>(entry->bent_mtime, b + OFF_MTIME, octal32, "thb_mtime");
  memcpy(b + OFF_PREFIX, entry->bent_prefix, 155);
  switch (entry->bent_type) {
    case BTO_FILE:
    case BTO_HARDLINK:
      b[OFF_TYPEFLAG] = '0';
      break;
    case BTO_DIRECTORY:
      b[OFF_TYPEFLAG] = '5';
      break;
    case BTO_SYMLINK:
      b[OFF_TYPEFLAG] = '2';
      break;
    default: {
      char name[101];
      memcpy(name, entry->bent_name, 100);
      name[100] = '\0';
      brix_Log(BRIX_MSG_ERROR, "Internal error [%s,line %d]. Bad object type %d for %s\n",
               brix_FunctionToString(), __LINE__, int(entry->bent_type), core_NameText(name).c_str());
      break;
    }
  }
  memcpy(b + OFF_LINKNAME, entry->bent_linkname, 100);
  memcpy(b + OFF_MAGIC, "ustar", 6);
  memcpy(b + OFF_VERSION, "00", 2);
  memcpy(b + OFF_UNAME, entry->bent_uname, 32);
  memcpy(b + OFF_GNAME, entry->bent_gname, 32);
  memcpy(b + OFF_DEVMAJOR, "0000000", 8);  // as the octal writer puts 0
  memcpy(b + OFF_DEVMINOR, "0000000", 8);
  writeChecksum(block);
}

int brix_GetTarHeader(const brix_run_t* run, const unsigned char block[512], posix_header_t* hdr) {
  memcpy(hdr, block, sizeof *hdr);
  uint32_t stored = 0;
  OctalToUint32_t(&stored, 8, reinterpret_cast<const char*>(block) + OFF_CHKSUM, "checksum");
  long usum = 0, ssum = 0;
  for (int i = 0; i < 512; i++) {
    usum += block[i];
    ssum += static_cast<signed char>(block[i]);
  }
  if (usum == 0) {
    if (run->opt.brix_debug_level >= 1)
      fprintf(stderr, "/debug/ %s: zeroed block header (EOF) found \n", "brix_GetTarHeader");
    return BRIX_TAR_EOF;
  }
  for (int i = 0; i < 8; i++) {
    usum -= static_cast<signed char>(block[OFF_CHKSUM + i]);
    ssum -= static_cast<signed char>(block[OFF_CHKSUM + i]);
  }
  usum += 256;
  ssum += 256;
  if (usum != long(stored) && ssum != long(stored)) {
    brix_Log(BRIX_MSG_ERROR, "Checksum mismatch: header value = %d, calculated value=%d\n",
             int(stored), int(usum));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  // An old GNU header ("ustar  \0", as GNU tar's incremental dumps write
  // it) has no name prefix: the field holds access and change times, which
  // must not become the first directory of the member's path.
  if (memcmp(block + OFF_MAGIC, "ustar  ", 8) == 0) memset(hdr->thb_prefix, 0, sizeof hdr->thb_prefix);
  char t = static_cast<char>(block[OFF_TYPEFLAG]);
  if (t != '\0' && t != '0' && t != '1' && t != '2' && t != '5') {
    brix_Log(BRIX_MSG_INFO, "Tar Entry type '%c' not currently supported by BRIX\n", t);
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  uint64_t size = 0;
  if (brix_TarSizeField(hdr, &size) != 0) {
    // Where its data ends is unknown: the member cannot be taken.
    brix_Log(BRIX_MSG_ERROR, "Archive contains %s where numeric size value expected (member %s)\n",
             sizeFieldText(hdr->thb_size).c_str(), core_NameText(hdr->thb_name, sizeof hdr->thb_name).c_str());
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return 0;
}

int brix_ReadHdrBlock(brix_run_t* run, int archiveFd, posix_header_t* hdr) {
  unsigned char block[512];
  ssize_t n = brix_ReadArchive(run, archiveFd, sizeof block, block);
  if (n < ssize_t(sizeof block)) {
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return brix_GetTarHeader(run, block, hdr);
}

int brix_TarSizeField(const posix_header_t* hdr, uint64_t* size) {
  const unsigned char* f = reinterpret_cast<const unsigned char*>(hdr->thb_size);
  *size = 0;
  if (f[0] & 0x80) {
    // Base-256, as GNU tar writes sizes of 8 GiB and more: a 0x80 lead and
    // the value big-endian in the other eleven bytes. A 0xFF lead is a
    // negative number, any other lead no number at all.
    if (f[0] != 0x80) return -1;
    uint64_t v = 0;
    for (int i = 1; i < 12; i++) {
      if (v >> 55) return -1;  // past what a file can hold
      v = (v << 8) | f[i];
    }
    *size = v;
    return 0;
  }
  // Octal digits, blanks and NULs before them, and after them only a blank
  // or a NUL (which ends the field).
  uint64_t v = 0;
  for (int i = 0; i < 12; i++) {
    char c = hdr->thb_size[i];
    if (c == ' ' || c == '\0') {
      if (v != 0) break;
      continue;
    }
    if (c < '0' || c > '7') {
      *size = v;
      return -1;
    }
    v = v * 8 + uint64_t(c - '0');
  }
  *size = v;
  return 0;
}

uint64_t brix_GetMemberFilesize(const posix_header_t* hdr) {
  uint64_t size = 0;
  if (brix_TarSizeField(hdr, &size) != 0) return UINT64_MAX;
  return size;
}

int brix_TarHeaderChecksumOk(const unsigned char block[512]) {
  uint32_t stored = 0;
  if (OctalToUint32_t(&stored, 8, reinterpret_cast<const char*>(block) + OFF_CHKSUM, "checksum") != 0)
    return 0;
  long usum = 256, ssum = 256;
  for (int i = 0; i < 512; i++) {
    if (i >= int(OFF_CHKSUM) && i < int(OFF_CHKSUM + 8)) continue;
    usum += block[i];
    ssum += static_cast<signed char>(block[i]);
  }
  return usum == long(stored) || ssum == long(stored);
}

uint32_t brix_TarIdField(const char field[8]) {
  if (static_cast<unsigned char>(field[0]) == 0x80) {
    uint64_t v = 0;
    for (int i = 1; i < 8; i++) v = (v << 8) | static_cast<unsigned char>(field[i]);
    return uint32_t(v);
  }
  uint32_t v = 0;
  OctalToUint32_t(&v, 8, field, "id");
  return v;
}
