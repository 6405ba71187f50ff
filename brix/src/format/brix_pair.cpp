// The pair at its names: what a run put in place is read again there, the
// index's header and the archive's last member, as -K reads them. Nothing
// keeps a name for one run, so another run may have put its own archive or
// index there meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "brix_index.h"
#include "brix_run.h"
#include "brix_ustar.h"
#include "core_nametext.h"
#include "quor_program.h"

namespace {

// One piece as read at its name.
struct seenPiece {
  int rc = 0;         // 0, or the negative code of the read
  uint64_t size = 0;  // the file's size as it was read
  bool brix = false;  // an index header of brix's, or an archive ending in a consistency member
  bif_hdr_t hdr{};    // the index's header (host order)
  bif_consistency_t cf{};  // the archive's consistency record (host order)
};

void readIndex(const brix_location_t* loc, const char* path, seenPiece* p) {
  unsigned char buf[BIF_HDR_SIZE];
  ssize_t n = loc->peek(path, 0, buf, sizeof buf, &p->size);
  if (n < 0) {
    p->rc = int(n);
    return;
  }
  bif_hdr_t h;
  if (size_t(n) < sizeof h) return;
  memcpy(&h, buf, sizeof h);
  if (memcmp(h.bif_sanity, "BrixIndex", 10) != 0) return;
  brix_SwapIndexHeader(&h);
  p->hdr = h;
  p->brix = true;
}

// The archive's last three blocks: the consistency member's header and
// data, then the zero block.
void readArchive(const brix_location_t* loc, const char* path, seenPiece* p) {
  unsigned char buf[3 * BRIX_BLOCK];
  ssize_t n = loc->peek(path, -int64_t(sizeof buf), buf, sizeof buf, &p->size);
  if (n < 0) {
    p->rc = int(n);
    return;
  }
  if (p->size < sizeof buf || size_t(n) != sizeof buf || !brix_TarHeaderChecksumOk(buf)) return;
  posix_header_t hdr;
  memcpy(&hdr, buf, sizeof hdr);
  uint64_t size = 0;
  bif_consistency_t cf;
  if (brix_TarSizeField(&hdr, &size) != 0 || size != sizeof cf) return;
  memcpy(&cf, buf + BRIX_BLOCK, sizeof cf);
  if (memcmp(cf.bif_inx_sanity, "BRIX_INX", 8) != 0) return;
  brix_SwapConsistency(&cf);
  p->cf = cf;
  p->brix = true;
}

bool hasRecord(const bif_consistency_t& cf) { return memcmp(cf.bif_inx_sanity, "BRIX_INX", 8) == 0; }

// The fields -K compares, but the size, which the caller compares with
// the file's own.
bool sameRecord(const bif_consistency_t& a, const bif_consistency_t& b) {
  return memcmp(a.bif_inx_sanity, b.bif_inx_sanity, 8) == 0 && a.bif_cf_version == b.bif_cf_version &&
         a.bif_cf_rewrite_time == b.bif_cf_rewrite_time && a.bif_brix_filecount == b.bif_brix_filecount;
}

// Whether the archive read is the one own describes: its size, and its
// consistency record where own has one.
bool archiveIsOwn(const seenPiece& a, const bif_consistency_t& own) {
  if (a.rc != 0 || a.size != own.bif_tarsize) return false;
  if (!hasRecord(own)) return !a.brix;
  return a.brix && sameRecord(a.cf, own);
}

// Where and when a record was made, as a person reads it.
std::string madeText(const bif_consistency_t& cf) {
  char when[64] = "?";
  time_t t = time_t(cf.bif_create_time);
  struct tm tmv;
  if (localtime_r(&t, &tmv)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
  return "made on " + core_NameText(cf.bif_chost, sizeof cf.bif_chost) + " at " + when;
}

std::string unreadText(int rc) {
  return rc == -ENOENT ? "gone" : "not to be read (error " + std::to_string(rc) + ")";
}

std::string archiveText(const seenPiece& a, const bif_consistency_t& own, const char* ownText) {
  if (a.rc != 0) return unreadText(a.rc);
  if (archiveIsOwn(a, own)) return ownText;
  if (!a.brix) return "another archive, of " + std::to_string(a.size) + " bytes, without a consistency member";
  return "another run's (" + madeText(a.cf) + ")";
}

std::string indexText(const seenPiece& ix, const bif_consistency_t& own) {
  if (ix.rc != 0) return unreadText(ix.rc);
  if (!ix.brix) return "no index of brix's";
  if (memcmp(&ix.hdr.bif_cfinfo, &own, sizeof own) == 0) return "this run's";
  if (!hasRecord(ix.hdr.bif_cfinfo))
    return "another run's (for an archive of " + std::to_string(ix.hdr.bif_cfinfo.bif_tarsize) + " bytes)";
  return "another run's (for an archive " + madeText(ix.hdr.bif_cfinfo) + ")";
}

// As -K judges a pair: the archive's size is the one the index records,
// and so is its consistency record, where the index has one.
bool pairAgrees(brix_run_t* run, const seenPiece& ix, const seenPiece& ar) {
  if (ix.rc != 0 || ar.rc != 0 || !ix.brix || ar.size != ix.hdr.bif_cfinfo.bif_tarsize) return false;
  if (ix.hdr.bif_flags & BIF_FLAG_NOT_BRIX) return true;
  return ar.brix && brix_CheckConsistency(run, &ix.hdr.bif_cfinfo, &ar.cf) == 1;
}

}  // namespace

int brix_PlacingArchiveIsOwn(brix_run_t* run, const char* fn, const char* archive, const bif_consistency_t* own,
                             const char* ownText) {
  const brix_location_t* loc = run->loc.brix_archive_loc;
  if (!loc->peek) return 1;
  seenPiece ar;
  readArchive(loc, archive, &ar);
  if (ar.rc != 0) return -1;
  if (archiveIsOwn(ar, *own)) return 1;
  brix_Log(BRIX_MSG_ERROR, "%s: Archive file %s is now %s, not %s; this run's Index File is not put beside it\n", fn,
           archive, archiveText(ar, *own, ownText).c_str(), ownText);
  brix_SetExitCode(BRIX_EX_STORAGE);
  return 0;
}

int brix_CheckPlacedPair(brix_run_t* run, const char* fn, const char* archive, const char* index,
                         const bif_consistency_t* own, const char* ownText) {
  const brix_location_t* loc = run->loc.brix_archive_loc;
  if (!loc->peek || !loc->index->peek) return 0;
  seenPiece ix, ar;
  readIndex(loc->index, index, &ix);
  readArchive(loc, archive, &ar);
  if (pairAgrees(run, ix, ar)) return 0;
  // A piece that cannot be read says nothing of the pair: that is told as
  // it is, and the pair is left as it stands.
  bool unread = ix.rc != 0 || ar.rc != 0;
  if (unread)
    brix_Log(BRIX_MSG_ERROR,
             "%s: Index File %s and Archive file %s could not be read back to see that they are one pair\n", fn, index,
             archive);
  else
    brix_Log(BRIX_MSG_ERROR, "%s: Index File %s does not describe Archive file %s: they are no longer one pair\n", fn,
             index, archive);
  brix_Log(BRIX_MSG_ERROR, "%s: the Archive file there is %s; the Index File is %s\n", fn,
           archiveText(ar, *own, ownText).c_str(), indexText(ix, *own).c_str());
  if (!unread) brix_RebuildIndexNote();
  brix_SetExitCode(BRIX_EX_STORAGE);
  return -1;
}

void brix_TestHold(const char* point) {
  const char* hook = quor_TestHook(QUOR_HOOK_BRIX_HOLD);
  const char* space = hook ? strchr(hook, ' ') : nullptr;
  if (!space || std::string(hook, size_t(space - hook)) != point) return;
  int fd = open(space + 1, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  close(fd);
}
