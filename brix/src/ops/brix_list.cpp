// The list operation: an archive's members from its index file alone, after
// checking that the archive exists and has the size the index records.
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "brix_blockio.h"
#include "brix_parallel.h"
#include "brix_store_file.h"
#include "brix_member_list.h"
#include "brix_extract.h"
#include "brix_index.h"
#include "brix_pipeline.h"
#include "brix_run.h"
#include "core_nametext.h"
#include "brix_members.h"

namespace {

// The nine permission characters of each mode, padded to a word so that
// a line takes them in one copy.
struct permTable {
  char text[512][16];
  constexpr permTable() : text() {
    for (int m = 0; m < 512; m++)
      for (int i = 0; i < 9; i++) text[m][i] = (m >> (8 - i)) & 1 ? "rwxrwxrwx"[i] : '-';
  }
};
constexpr permTable permText;

// What a formatting thread keeps from one line to the next: the local time
// of an mtime as "YYYY-MM-DD hh:mm" (one conversion per minute of distinct
// times) and the owner column as last shown, since a listing holds runs of
// members of the same minute and owner.
struct lineCache {
  int64_t minute = -1;
  char text[64];
  size_t len = 0;
  bool haveOwner = false;
  char ownerFields[64] = {};  // the entry's uname and gname fields, as they lie
  size_t ownerLen = 0;
  char owner[4 * 64 + 2];  // both escaped at their widest, and the '/'
};

void formatTime(lineCache* t, uint32_t mtime) {
  int64_t minute = int64_t(mtime) / 60;
  if (minute == t->minute) return;
  time_t when = time_t(mtime);
  struct tm tm;
  localtime_r(&when, &tm);
  int n = snprintf(t->text, sizeof t->text, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min);
  t->len = n < 0 ? 0 : std::min(size_t(n), sizeof t->text - 1);
  t->minute = minute;
}

// The field writers of a listing line: each puts its field at p and
// returns the end. Lines are formatted straight into the output buffer,
// which always has room for a whole line (kLineMax: every name field
// escaped at its widest) and so takes the overhang of whole-word copies.
constexpr size_t kLineMax = 2048;

char* put(char* p, const char* s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}

// Up to 32 bytes from a source of at least 32, in one fixed-size copy.
char* putShort(char* p, const char* s, size_t n) {
  if (n > 32) return put(p, s, n);
  memcpy(p, s, 32);
  return p + n;
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal, right-aligned in at least width places (as "%*lu"), width at
// most 20: the padding goes down in one fixed-size store and the digits
// over it from the right, two at a time.
char* putDecimal(char* p, uint64_t v, int width) {
  int n = 1;
  for (uint64_t t = v; t >= 10 && n < 20; t /= 10) n++;
  int len = std::max(n, width);
  memset(p, ' ', 32);
  char* d = p + len;
  while (v >= 100) {
    d -= 2;
    memcpy(d, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    d -= 2;
    memcpy(d, kDigitPairs + 2 * v, 2);
  } else {
    *--d = char('0' + v);
  }
  return p + len;
}

// Eight lowercase hexadecimal digits (as "%8.8x").
char* putHex8(char* p, uint32_t v) {
  static const char hex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = hex[(v >> shift) & 15];
  return p;
}

// A fixed-size name field, up to its first NUL, as a person may read it.
// The common field, printable ASCII without a backslash, is looked at and
// copied sixteen or eight bytes at a time in one pass; any other goes
// through the escaping (which keeps printable UTF-8). Whole blocks are read
// only inside the field.
char* putEscapedField(char* p, const char* field, size_t size) {
  return core_PutNameText(p, field, strnlen(field, size));
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t zeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHigh; }

inline bool plainWord(uint64_t x) {
  uint64_t control = (x - 0x20 * kOnes) & ~x & kHigh;
  return ((x & kHigh) | control | zeroBytes(x ^ (0x5c * kOnes)) | zeroBytes(x ^ (0x7f * kOnes))) == 0;
}

inline char* putField(char* p, const char* field, size_t size) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nul = _mm_setzero_si128(), below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f),
                backslash = _mm_set1_epi8(0x5c);
  for (; i + 16 <= size; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + i));
    // Signed, 0x20 to 0x7f are the bytes above 0x1f.
    __m128i odd = _mm_or_si128(_mm_cmpeq_epi8(x, del), _mm_cmpeq_epi8(x, backslash));
    unsigned plain = unsigned(_mm_movemask_epi8(_mm_andnot_si128(odd, _mm_cmpgt_epi8(x, below))));
    unsigned zero = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, nul)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), x);
    if (zero != 0) {
      // Only the bytes before the first NUL count.
      unsigned before = (zero & -zero) - 1;
      if ((plain & before) != before) return putEscapedField(p, field, size);
      return p + i + unsigned(__builtin_ctz(zero));
    }
    if (plain != 0xffff) return putEscapedField(p, field, size);
  }
#endif
  for (; i + 8 <= size; i += 8) {
    uint64_t x;
    memcpy(&x, field + i, 8);
    if (uint64_t zero = zeroBytes(x)) {
      // The lowest flagged byte is the first NUL; what follows it does
      // not count (made printable for the check).
      unsigned n = unsigned(__builtin_ctzll(zero)) / 8;
      uint64_t kept = n == 0 ? 0 : ~uint64_t(0) >> (64 - 8 * n);
      if (!plainWord((x & kept) | (0x61 * kOnes & ~kept))) return putEscapedField(p, field, size);
      memcpy(p + i, &x, 8);
      return p + i + n;
    }
    if (!plainWord(x)) return putEscapedField(p, field, size);
    memcpy(p + i, &x, 8);
  }
  for (; i < size; i++) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c == 0) break;
    if (c < 0x20 || c >= 0x7f || c == '\\') return putEscapedField(p, field, size);
    p[i] = char(c);
  }
  return p + i;
#else
  size_t n = strnlen(field, size);
  if (core_NamePrintsAsIs(field, n)) return put(p, field, n);
  return core_PutNameText(p, field, n);
#endif
}

// "uname/gname", made again only when the fields differ from the last.
char* putOwner(char* p, const bif_entry_t* e, lineCache* c) {
  static_assert(offsetof(bif_entry_t, bent_gname) == offsetof(bif_entry_t, bent_uname) + 32);
  const char* fields = e->bent_uname;
  bool differ = memcmp(fields, c->ownerFields, 64) != 0;
  if (differ || !c->haveOwner) {
    char* q = putField(c->owner, e->bent_uname, 32);
    *q++ = '/';
    q = putField(q, e->bent_gname, 32);
    c->ownerLen = size_t(q - c->owner);
    memcpy(c->ownerFields, fields, 64);
    c->haveOwner = true;
  }
  return putShort(p, c->owner, c->ownerLen);
}

// Whether a line reports its entry's type as unknown.
bool unknownType(uint32_t type) { return type == BTO_UNKNOWN || type > 5; }

char* appendLine(brix_run_t* run, char* p, const bif_entry_t* e, lineCache* cache) {
  p = put(p, "BRIX: ", 6);
  if (run->opt.brix_option_flags & BRIX_OPT_BLOCKNUMS) {
    *p++ = '[';
    p = putDecimal(p, e->bent_offset, 0);
    p = put(p, "] ", 2);
  }
  uint32_t type = e->bent_type;
  *p++ = type == BTO_DIRECTORY ? 'd' : type == BTO_SYMLINK ? 'l' : '-';
  memcpy(p, permText.text[e->bent_mode & 0777], 16);
  p += 9;
  *p++ = ' ';
  if (e->bent_flags & BENT_FLAG_DELETED) *p++ = 'D';
  if (run->opt.brix_option_flags & BRIX_OPT_CRC) {
    if (type == BTO_FILE || type == BTO_HARDLINK) {
      if (e->bent_flags & BENT_FLAG_CRC) {
        p = put(p, "[0x", 3);
        p = putHex8(p, e->bent_crc32);
        p = put(p, "] ", 2);
      } else {
        p = put(p, "[]           ", 13);
      }
    } else {
      p = put(p, "             ", 13);
    }
  }
  *p++ = ' ';
  p = putOwner(p, e, cache);
  *p++ = ' ';
  p = putDecimal(p, e->bent_fsize, 10);
  *p++ = ' ';
  formatTime(cache, e->bent_mtime);
  p = putShort(p, cache->text, cache->len);
  p = put(p, "  ", 2);
  // The member's path as brix_FormIxEntryPathname makes it, without the copy.
  if (e->bent_prefix[0] != '\0') {
    p = putField(p, e->bent_prefix, 155);
    *p++ = '/';
  }
  p = putField(p, e->bent_name, 100);
  if (type == BTO_DIRECTORY && p[-1] != '/') *p++ = '/';
  if (type == BTO_SYMLINK) {
    p = put(p, " -> ", 4);
    p = putField(p, e->bent_linkname, 100);
  }
  *p++ = '\n';
  return p;
}

// With -J the member names are index ordinals.
bool selectedByOrdinal(const std::vector<uint64_t>& ordinals, uint64_t number) {
  return std::binary_search(ordinals.begin(), ordinals.end(), number);
}

// Writes pieces of the listing to standard output; 0 or the error. A
// forced shutdown ends a write that blocks (a reader that stopped reading).
int writeListing(brix_run_t* run, struct iovec* pieces, int count) {
  brix_BlockingCall mark;
  while (count > 0) {
    ssize_t w = writev(STDOUT_FILENO, pieces, count);
    if (w < 0) {
      if (errno == EINTR && !run->brix_shutdown_signalled) continue;
      return errno ? errno : EIO;
    }
    size_t left = size_t(w);
    for (; count > 0 && left >= pieces->iov_len; count--, pieces++) left -= pieces->iov_len;
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return 0;
}

// A local index is listed by a few threads at once: each takes a run of
// entries, reads it in pieces small enough to stay in cache while their
// lines are made, and formats it into a slot of its own; the calling thread
// writes the slots out in order, as many as are ready in one call. A run
// waits for its slot to be written before taking it, so memory stays
// bounded by the slots.
constexpr uint32_t kReadEntries = 512;
constexpr uint32_t kRunEntries = 4 * kReadEntries;
// A slot holds a run of lines of up to 256 bytes on average; the lines of
// a run past that go on in a spill buffer of the slot's own.
constexpr size_t kSlotBytes = size_t(512) << 10;

struct listRun {
  char* out = nullptr;  // kSlotBytes
  size_t used = 0;
  std::vector<char> spill;  // the run's lines that did not fit in out
  size_t spilled = 0;
  uint64_t number = UINT64_MAX;  // the run it holds, once formatted
  uint32_t asked = 0;            // entries asked for, and read
  uint32_t entries = 0;
  uint32_t failedRead = 0;  // bytes of the read that failed
  int readError = 0;
  int64_t lines = 0;
  int64_t files = 0;
  bool badSanity = false;  // an entry before the run's first line is not an index entry
  // The layout (an index of this program's): the run's first entry, which
  // must begin where the run before it ends, the block after its last, and
  // the entry out of place inside it, where the run stops.
  bif_entry_t firstEntry;
  uint64_t endBlock = 0;
  bool outOfPlace = false;
  bif_entry_t misplaced;
  uint64_t misplacedAt = 0, misplacedNext = 0;
  std::vector<std::pair<int64_t, uint32_t>> unknownTypes;  // (line in the run, type)
};

struct listPipeline {
  brix_run_t* run = nullptr;
  int fd = -1;
  uint64_t firstOffset = 0;
  uint64_t runs = 0;
  const std::vector<uint64_t>* ordinals = nullptr;  // -J, else selection by name
  bool everything = false;                          // no selection at all
  bool layout = false;                              // entries checked back to back
  std::vector<listRun> slots;
  std::mutex lock;
  std::condition_variable formatted;  // the writer waits for its next run
  std::condition_variable written;    // formatters wait for their slot
  uint64_t runsWritten = 0;
  bool stop = false;
  std::atomic<uint64_t> nextRun{0};
};

// Only what the selection and the layout check read is put in host order
// for every entry, and what a line shows besides for the entries listed;
// the names are bytes.
void swapCheckedFields(bif_entry_t* e) {
  e->bent_flags = be32toh(e->bent_flags);
  e->bent_blocks = be32toh(e->bent_blocks);
  e->bent_type = be32toh(e->bent_type);
  e->bent_offset = be64toh(e->bent_offset);
  e->bent_fsize = be64toh(e->bent_fsize);
}

void swapShownFields(bif_entry_t* e) {
  e->bent_crc32 = be32toh(e->bent_crc32);
  e->bent_mode = be32toh(e->bent_mode);
  e->bent_mtime = be32toh(e->bent_mtime);
}

// Reads count entries from entry first on; the bytes read, or -1 with the
// error in *err.
ssize_t readEntries(const listPipeline& pl, uint64_t first, uint32_t count, unsigned char* in, int* err) {
  ssize_t got = brix_PreadFull(pl.fd, in, size_t(count) * BIF_ENTRY_SIZE,
                               off_t(pl.firstOffset + first * BIF_ENTRY_SIZE));
  if (got < 0) *err = errno ? errno : EIO;
  return got;
}

void formatRun(const listPipeline& pl, uint64_t number, unsigned char* in, lineCache* when, listRun* r) {
  brix_run_t* run = pl.run;
  uint64_t first = number * kRunEntries;
  r->asked = uint32_t(std::min<uint64_t>(kRunEntries, run->idx.brix_index_entries - first));
  r->entries = 0;
  r->used = 0;
  r->spilled = 0;
  r->lines = 0;
  r->files = 0;
  r->badSanity = false;
  r->outOfPlace = false;
  r->readError = 0;
  r->unknownTypes.clear();
  char* p = r->out;
  char* room = r->out + kSlotBytes - kLineMax;  // past this a line may not fit
  bool spilling = false;
  while (r->entries < r->asked) {
    uint32_t ask = std::min(kReadEntries, r->asked - r->entries);
    ssize_t got = readEntries(pl, first + r->entries, ask, in, &r->readError);
    if (got < 0) {
      r->failedRead = uint32_t(ask * BIF_ENTRY_SIZE);
      break;
    }
    // Only whole entries count; a file that ends early ends the listing.
    uint32_t whole = uint32_t(size_t(got) / BIF_ENTRY_SIZE);
    for (uint32_t i = 0; i < whole; i++) {
      bif_entry_t* e = reinterpret_cast<bif_entry_t*>(in + size_t(i) * BIF_ENTRY_SIZE);
      if (r->lines == 0 && memcmp(e->bent_sanity, "BRIX_IDX", 8) != 0) r->badSanity = true;
      swapCheckedFields(e);
      if (pl.layout) {
        uint64_t at = first + r->entries + i;
        if (at == first) r->firstEntry = *e;
        uint64_t next = at == first ? e->bent_offset : r->endBlock;
        if (!brix_IndexEntryInPlace(next, e)) {
          r->outOfPlace = true;
          r->misplaced = *e;
          r->misplacedAt = at;
          r->misplacedNext = next;
          r->entries += i;
          break;
        }
        r->endBlock = e->bent_offset + e->bent_blocks;
      }
      if (e->bent_flags & BENT_FLAG_PHANTOM) continue;
      uint64_t ordinal = first + r->entries + i;
      if (pl.ordinals ? !selectedByOrdinal(*pl.ordinals, ordinal)
                      : !pl.everything && !brix_IndexEntryWasSelected(run, e))
        continue;
      swapShownFields(e);
      if (unknownType(e->bent_type)) r->unknownTypes.emplace_back(r->lines, uint32_t(e->bent_type));
      if (p > room && !spilling) {
        // Room for every line the run has left.
        size_t need = size_t(r->asked - r->entries - i) * kLineMax;
        if (r->spill.size() < need) r->spill.resize(need);
        r->used = size_t(p - r->out);
        p = r->spill.data();
        spilling = true;
      }
      p = appendLine(run, p, e, when);
      r->lines++;
      if (e->bent_type != BTO_DIRECTORY) r->files++;
    }
    if (r->outOfPlace) break;
    r->entries += whole;
    if (whole < ask) break;
  }
  if (spilling)
    r->spilled = size_t(p - r->spill.data());
  else
    r->used = size_t(p - r->out);
}

// in: room for kReadEntries entries. The buffers are the caller's so that
// no thread unmaps memory while others run (each unmapping interrupts them).
void formatRuns(listPipeline* pl, unsigned char* in) {
  lineCache when;
  for (;;) {
    uint64_t number = pl->nextRun.fetch_add(1);
    if (number >= pl->runs) return;
    listRun& r = pl->slots[number % pl->slots.size()];
    {
      std::unique_lock<std::mutex> g(pl->lock);
      pl->written.wait(g, [&] { return pl->stop || pl->runsWritten + pl->slots.size() > number; });
      if (pl->stop) return;
    }
    formatRun(*pl, number, in, &when, &r);
    {
      std::lock_guard<std::mutex> g(pl->lock);
      r.number = number;
    }
    pl->formatted.notify_one();
  }
}

// The slots and read buffers of a listing, in one block of whole huge pages
// (its size is rounded up): under a hypervisor the first touch of each
// small page costs more than formatting the lines on it. Released when the
// listing ends.
constexpr size_t kHugePage = size_t(2) << 20;

struct freeBlock {
  void operator()(void* p) const { free(p); }
};

std::unique_ptr<char, freeBlock> listingBlock(size_t size) {
  size = (size + kHugePage - 1) & ~(kHugePage - 1);
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, size) != 0) return nullptr;
  madvise(p, size, MADV_HUGEPAGE);
  return std::unique_ptr<char, freeBlock>(static_cast<char*>(p));
}

// How many formatting threads a listing of this many runs gets: no more
// than the cores this process may run on (a program pinned to two gets two
// where three would take turns on them), and past three the copies out of
// the page cache contend for memory: CPU time grows and the output, written
// by one thread, bounds the wall time anyway.
int formatterCount(uint64_t runs) {
  return int(std::min<uint64_t>({3, uint64_t(brix_UsableCpus()), runs}));
}

// Lists a local index with formatting threads; 0, -1 after an error it
// reported, or 1 when no thread could be started (nothing done yet).
// *writeError gets the error that stopped the listing's output.
int listInParallel(brix_run_t* run, int fd, const std::vector<uint64_t>* ordinals, int64_t* files,
                   int64_t* total, int* writeError) {
  listPipeline pl;
  pl.run = run;
  pl.fd = fd;
  pl.firstOffset = BIF_HDR_SIZE + uint64_t(run->idx.brix_annotation_size);
  pl.runs = (uint64_t(run->idx.brix_index_entries) + kRunEntries - 1) / kRunEntries;
  pl.ordinals = ordinals;
  pl.everything = run->mem.brix_FileListEntries == 0 && !(run->opt.brix_option_flags & BRIX_OPT_NORECURSE);
  pl.layout = !(run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX);
  int formatters = formatterCount(pl.runs);
  pl.slots.resize(size_t(formatters) * 3);
  const size_t readBytes = size_t(kReadEntries) * BIF_ENTRY_SIZE;
  std::unique_ptr<char, freeBlock> block = listingBlock(pl.slots.size() * kSlotBytes + size_t(formatters) * readBytes);
  if (!block) return 1;
  for (size_t i = 0; i < pl.slots.size(); i++) pl.slots[i].out = block.get() + i * kSlotBytes;
  unsigned char* in = reinterpret_cast<unsigned char*>(block.get() + pl.slots.size() * kSlotBytes);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::thread> threads;
  for (int i = 0; i < formatters; i++) {
    try {
      threads.emplace_back(formatRuns, &pl, in + size_t(i) * readBytes);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) return 1;
  int result = 0;
  const uint64_t slots = pl.slots.size();
  std::vector<struct iovec> pieces(2 * slots);
  uint64_t layoutEnd = 0;  // where the entries written so far end
  for (uint64_t number = 0; number < pl.runs && result == 0;) {
    // The next run, and every one after it that is already formatted.
    uint64_t end = number + 1;
    {
      std::unique_lock<std::mutex> g(pl.lock);
      pl.formatted.wait(g, [&] { return pl.slots[number % slots].number == number; });
      while (end < pl.runs && end - number < slots && pl.slots[end % slots].number == end) end++;
    }
    int count = 0;
    bool ended = false;
    const listRun* misplaced = nullptr;  // its lines before the entry go out first
    for (uint64_t n = number; n < end && !ended; n++) {
      listRun& r = pl.slots[n % slots];
      if (*total == 0 && r.badSanity) {
        brix_Log(BRIX_MSG_ERROR, "Hmmm- %s does not appear to be a file created by brix.\n", run->idx.brix_index_filename);
        result = -1;
        break;
      }
      if (pl.layout && r.entries + r.outOfPlace > 0 && r.firstEntry.bent_offset != layoutEnd) {
        brix_IndexEntryOutOfPlace(run, layoutEnd, &r.firstEntry, n * kRunEntries);
        result = -1;
        break;
      }
      layoutEnd = r.endBlock;
      for (const auto& u : r.unknownTypes)
        brix_Log(BRIX_MSG_ERROR, "Unknown object type: %d Index Entry %d\n", int(u.second), int(*total + u.first));
      if (r.used > 0) pieces[size_t(count++)] = {r.out, r.used};
      if (r.spilled > 0) pieces[size_t(count++)] = {r.spill.data(), r.spilled};
      *total += r.lines;
      *files += r.files;
      if (r.readError != 0) {
        brix_Log(BRIX_MSG_ERROR, "FATAL: error %d reading %d bytes from index file %s\n", r.readError,
                 int(r.failedRead), run->idx.brix_index_filename ? run->idx.brix_index_filename : "");
        result = -1;
      }
      if (r.outOfPlace) {
        misplaced = &r;
        result = -1;
      }
      ended = r.readError != 0 || r.entries < r.asked;
    }
    if (count > 0 && (*writeError = writeListing(run, pieces.data(), count)) != 0) result = -1;
    if (misplaced) brix_IndexEntryOutOfPlace(run, misplaced->misplacedNext, &misplaced->misplaced, misplaced->misplacedAt);
    {
      std::lock_guard<std::mutex> g(pl.lock);
      pl.runsWritten = end;
    }
    pl.written.notify_all();
    if (ended) break;
    number = end;
  }
  {
    std::lock_guard<std::mutex> g(pl.lock);
    pl.stop = true;
  }
  pl.written.notify_all();
  for (std::thread& t : threads) t.join();
  return result;
}

}  // namespace

int brix_List(brix_run_t* run) {
  BRIX_TRACE_FUNCTION();
  static const char* fn = "brix_List";
  int result = -1;
  int fd = -1;
  int64_t files = 0, total = 0;
  bool lineBuffered = isatty(STDOUT_FILENO) != 0;
  core_ScopeExit atEnd([&] {
    fflush(stdout);
    brix_PrintClosingLine(stdout, result);
    fflush(stdout);
    if (fd >= 0 && brix_CloseFile(fd, brix_IndexLoc(run)) != 0)
      brix_Log(BRIX_MSG_ERROR, "***%s: Error %d closing %s index file %s\n", fn, errno, brix_IndexLoc(run)->name,
               run->idx.brix_index_filename);
  });
  if (run->loc.brix_archive_loc->stream) {
    brix_Log(BRIX_MSG_ERROR, "brix_List: need index file copy code for piped Archive File\n");
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  if (brix_GenFilelist(run) != 0) return -1;
  console_message("Reading Index File from",
                  (std::string(run->loc.brix_archive_loc->listWord) +
                   run->idx.brix_index_filename).c_str());
  brix_SetProgramPhase(BTP_LIST_OPENINDEX);
  fd = brix_OpenRunIndex(run, O_RDONLY);
  if (fd < 0) {
    brix_Log(BRIX_MSG_ERROR, "Fatal error opening index file: %s", run->idx.brix_index_filename);
    return -1;
  }
  if (run->opt.brix_debug_level >= 2) fprintf(stderr, "[debug] successfully opened Index file for reading on FD=%d\n", fd);
  {
    struct stat st;
    if (brix_GetArchiveXAttrs(run, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      brix_Log(BRIX_MSG_ERROR, run->loc.brix_archive_loc->notFileMessage, run->arc.brix_archive);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    uint64_t expected = run->idx.brix_index_hdr.bif_cfinfo.bif_tarsize;
    if (uint64_t(st.st_size) != expected) {
      brix_Log(BRIX_MSG_ERROR, "[FATAL] Inconsistent actual/index files sizes for Archive file %s\n",
               run->arc.brix_archive);
      brix_Log(BRIX_MSG_ERROR, "     Archive file actual size is: %lu\n", (unsigned long)st.st_size);
      brix_Log(BRIX_MSG_ERROR, "     Index file (%s) thinks size should be %lu\n", run->idx.brix_index_filename,
               (unsigned long)expected);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (brix_CheckIndexEntries(run, fd, brix_IndexLoc(run), expected) != 0) return -1;
  }
  {
    std::vector<uint64_t> ordinals;
    bool byOrdinal = (run->opt.brix_option_flags & BRIX_OPT_ORDINALS) && run->mem.brix_FileListEntries > 0;
    if (byOrdinal) {
      // The ordinals extract would take, by its rule: members only.
      bool nonBrix = (run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX) != 0;
      uint64_t entries = std::min<uint64_t>(run->idx.brix_index_hdr.obj_count, run->idx.brix_index_entries);
      std::vector<std::pair<uint64_t, uint64_t>> wanted;
      if (brix_WantedOrdinals(run, nonBrix ? entries : (entries > 0 ? entries - 1 : 0), &wanted) != 0) return -1;
      for (const auto& w : wanted) ordinals.push_back(w.first);
    }
    // Lines go out as they are made on a terminal, in large writes elsewhere.
    // A listing that cannot be written (a reader gone: EPIPE, a full disk)
    // fails the run.
    const size_t kFlushAt = 1u << 20;
    // Made when lines are formatted here, and left uninitialised: a short
    // listing touches only the pages it fills, not a whole megabyte.
    std::unique_ptr<char[]> pending;
    size_t used = 0;
    int writeError = 0;
    lineCache when;
    fflush(stdout);
    auto drain = [&]() {
      struct iovec piece = {pending.get(), used};
      if (used > 0 && !writeError) writeError = writeListing(run, &piece, 1);
      used = 0;
      return writeError == 0;
    };
    brix_SetProgramPhase(BTP_LIST_READINDEX);
    if (brix_IndexReadInit(run) != 0) return -1;
    uint64_t number = 0;
    // A local index is read in batches that stay in cache while their lines
    // are made; one in the store in large reads, each a request. Threads
    // share a long local listing unless its lines go out one by one, its
    // selection has patterns or debug output comes between them; a
    // selection by name has its tables built before they start.
    bool localIndex = brix_IndexLoc(run)->local;
    if (localIndex && !lineBuffered && run->opt.brix_debug_level < 1 && run->idx.brix_index_entries > kRunEntries &&
        (byOrdinal || brix_IndexSelectionReady(run))) {
      int rc = listInParallel(run, fd, byOrdinal ? &ordinals : nullptr, &files, &total, &writeError);
      if (rc < 0 && writeError == 0) return -1;
      if (rc <= 0) number = run->idx.brix_index_entries;
    }
    int batch = localIndex ? int(kReadEntries) : 0;
    if (number < run->idx.brix_index_entries)
      pending = std::make_unique_for_overwrite<char[]>(kFlushAt + kLineMax);
    brix_IndexLayout layout;
    layout.on = !(run->idx.brix_index_hdr.bif_flags & BIF_FLAG_NOT_BRIX);
    for (; number < run->idx.brix_index_entries; number++) {
      bif_entry_t* e = nullptr;
      int endFlag = 0;
      if (brix_IndexFileRead(run, fd, brix_IndexLoc(run), batch, &e, &endFlag) != 0) {
        drain();
        return -1;
      }
      if (endFlag) break;
      if (total == 0 && memcmp(e->bent_sanity, "BRIX_IDX", 8) != 0) {
        brix_Log(BRIX_MSG_ERROR, "Hmmm- %s does not appear to be a file created by brix.\n",
                 run->idx.brix_index_filename);
        drain();
        return -1;
      }
      if (brix_IndexLayoutTake(run, &layout, e, number) != 0) {
        drain();
        return -1;
      }
      if (e->bent_flags & BENT_FLAG_PHANTOM) {
        if (run->opt.brix_debug_level >= 1) fprintf(stderr, "/debug/skipping phantom index entry %d\n", int(total));
        continue;
      }
      if (byOrdinal ? !selectedByOrdinal(ordinals, number) : !brix_IndexEntryWasSelected(run, e)) continue;
      if (unknownType(e->bent_type))
        brix_Log(BRIX_MSG_ERROR, "Unknown object type: %d Index Entry %d\n", int(e->bent_type), int(total));
      used = size_t(appendLine(run, pending.get() + used, e, &when) - pending.get());
      if ((lineBuffered || used >= kFlushAt) && !drain()) break;
      total++;
      if (e->bent_type != BTO_DIRECTORY) files++;
    }
    if (!drain()) {
      // A forced shutdown cut short a write nobody reads: every later line
      // on standard output would block the same way.
      if (writeError == EINTR && run->brix_shutdown_signalled) brix_InterruptibleToEnd();
      if (!run->brix_shutdown_signalled)
        brix_Log(BRIX_MSG_ERROR, "%s: Error %d writing the listing to standard output\n", fn, writeError);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
  }
  {
    char summary[4300];
    snprintf(summary, sizeof summary, "%s: Listing complete for %s, %ld files %ld total objects", "BRIX",
             run->arc.brix_archive, long(files), long(total));
    brix_LogMsg(BRIX_MSG_LOGONLY, BRIX_LOG_SELECT_MSG, summary);
    if ((run->opt.brix_option_flags & (BRIX_OPT_VERBOSE | BRIX_OPT_SLIGHTLY_VERBOSE)) || run->opt.brix_debug_level >= 1)
      fprintf(stdout, "%s\n", summary);
  }
  result = 0;
  return result;
}
