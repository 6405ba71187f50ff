// Archives kept in the storage service: their attributes, the stripe values
// the read pipeline sizes itself by, opening them (waiting out busy answers
// and recalls) and positioning them.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brix_lfx.h"
#include "brix_store_file.h"
#include "ozu_util.h"
#include "ozu_xfercore.h"
#include "qel_threads.h"
#include "quor_api.h"
#include "quor_convert.h"

int brix_QuorGetArchiveXAttrs(struct stat* st) { return brix_GetArchiveXAttrs(BRIX_QUOR_FILE, st); }

// The length put into st is not used here; the call is made for the attributes, and a failure
// there skips the stripe values.
int brix_ReadArchiveStripes(void) {
  struct stat st;
  if (brix_QuorGetArchiveXAttrs(&st) != 0) return -1;
  return brix_GetArchiveStripeInfo((brix_option_flags & BRIX_OPT_NOSTAGE) ? 1 : 0, &brix_archive_xattr);
}

// Checks the archive's existence and type before opening it, and reads its extended attributes
// afterwards. Callers need only test for a negative result.
int brix_QuorOpenArchiveFile(int flags, struct stat* st) {
  double start = double_time();
  quor_Attrs_t attrs;
  memset(&attrs, 0, sizeof attrs);
  int rc = quor_GetListAttrs(brix_archive, &attrs);
  if (rc != 0) {
    if (rc == -2) brix_Log(BRIX_MSG_ERROR, "[FATAL] no such QUOR archive file: %s\n", brix_archive);
    else brix_Log(BRIX_MSG_ERROR, "[FATAL] error %d opening QUOR archive file %s\n", rc, brix_archive);
    brix_SetExitCode(72);
    // A positive error code becomes -1, so that it cannot be taken for a descriptor: 5 gives -1,
    // while -2 is passed on.
    return rc < 0 ? rc : -1;
  }
  if (attrs.Type != 129 && attrs.Type != 130 && attrs.Type != 131) {
    brix_Log(BRIX_MSG_ERROR, "[FATAL] Archive file %s is a directory or junction\n", brix_archive);
    brix_SetExitCode(72);
    return -1;
  }
  if (brix_option_flags & BRIX_OPT_NOSTAGE) flags |= O_NONBLOCK;
  int fd;
  // A busy or still recalling archive is waited for as long as it lasts.
  while ((fd = quor_Open(brix_archive, flags, 0666, nullptr, nullptr, nullptr)) == -11 || fd == -6005 ||
         fd == -1411) {
    // On shutdown fd still holds the negative busy result, so the code below reports it as a
    // failed open.
    if (brix_shutdown_signalled) break;
    ozugw_ThreadSleep(10, 0);
  }
  // The time runs from before the attribute query and includes every wait; it is printed for a
  // failed open too.
  brix_StatusMsg(0, "ArchiveFile Open Time %.3f seconds", double_time() - start);
  if (fd < 0) {
    if (fd == -2) brix_Log(BRIX_MSG_ERROR, "[FATAL] no such QUOR archive file: %s\n", brix_archive);
    else if (fd == -21) brix_Log(BRIX_MSG_ERROR, "[FATAL] QUOR archive file is a directory: %s\n", brix_archive);
    else if (fd == -13) brix_Log(BRIX_MSG_ERROR, "[FATAL] no permission to open QUOR archive file: %s\n", brix_archive);
    else brix_Log(BRIX_MSG_ERROR, "[FATAL] error %d opening QUOR archive file %s\n", fd, brix_archive);
    brix_SetExitCode(72);
    return -1;
  }
  // Without the attributes the open counts as failed, so the descriptor is closed here and the
  // caller has nothing to release.
  if (brix_QuorGetArchiveXAttrs(st) != 0) {
    quor_Close(fd);
    return -1;
  }
  return fd;
}

// Only result -28 is tried again; any other error ends the call at once. newOffset may be null and
// is written only on success.
int brix_QuorPositionFile(int fd, uint64_t offset, int origin, int direction, uint64_t* newOffset) {
  uint64_t out = 0;
  int nospace = 0;
  for (;;) {
    int rc = quor_SetFileOffset(fd, offset, origin, direction, &out);
    if (rc == 0) break;
    if (rc == -28) {
      brix_Log(BRIX_MSG_WARNING, "\"No Space\" error seeking on QUOR-resident file - delaying/retrying");
      // The first five refusals each wait 30 seconds and the sixth gives up, so a call can last
      // about 150 seconds before it returns -1.
      if (++nospace > 5) return -1;
      ozugw_ThreadSleep(30, 0);
      continue;
    }
    brix_Log(BRIX_MSG_ERROR, "Error %d seeking on QUOR-resident file. Type=%s Dir=%s Offset=%s\n", rc,
             posToString(origin), directionToString(direction), u64tostrwc(offset));
    return -1;
  }
  if (brix_debug_level >= 2) {
    char t[32];
    fprintf(stderr, "/debug/ returned offset from quor_SetFileOffset = %s\n", u64tostr_r(out, t));
  }
  if (newOffset) *newOffset = out;
  return 0;
}

int brix_ReadArchiveRange(int archiveFd, uint64_t startAddr, uint64_t bytesToRead,
                          io_buffer_callback_t callback, double* xferTime) {
  if (brix_filetype == BRIX_QUOR_FILE)
    return brix_CopyFromQUORArchive(archiveFd, startAddr, bytesToRead, callback, xferTime);
  if (brix_filetype == BRIX_REMOTE_FILE)
    return brix_CopyFromRemoteArchive(archiveFd, startAddr, bytesToRead, callback, xferTime);
  // Every residency other than the two tested above is read as a local file.
  return brix_CopyFromLocalArchive(archiveFd, startAddr, bytesToRead, callback, xferTime);
}

void brix_NoteTapeFetch(void) {
  if (brix_filetype == BRIX_QUOR_FILE && brix_archive_is_tape)
    console_message("Fetching Archive file from tape - this may take a while", "");
}

// A residency that was set explicitly wins. Otherwise only a stored archive has its index in
// storage; a remote archive's index counts as local here, since it is read from the fetched copy.
int brix_IndexResidency(void) {
  if (brix_index_residency >= 0) return brix_index_residency;
  return brix_filetype == BRIX_QUOR_FILE ? BRIX_QUOR_FILE : BRIX_LOCAL_FILE;
}

int brix_IndexOpenResidency(void) {
  // This differs from brix_IndexResidency only for a remote archive while no residency is set;
  // once one is set, both give the same answer.
  if (brix_index_residency < 0 && brix_filetype == BRIX_REMOTE_FILE) return BRIX_REMOTE_FILE;
  return brix_IndexResidency();
}

// The residency must be the one fd was opened with, because it alone decides which close is
// called; remote descriptors go through quor_Close as well.
int brix_CloseFile(int fd, int residency) {
  if (residency == BRIX_QUOR_FILE || residency == BRIX_REMOTE_FILE) return quor_Close(fd);
  return close(fd);
}

// Any negative value counts as unset in the tests above, so a residency stored here must be zero
// or more.
int brix_index_residency = -1;
