// The reader pool's readers: each waits for a task from the manager and
// writes its piece straight into its place in a transfer buffer: a header,
// a whole member, a member's first, middle or last piece, the end block, or
// (local archives) a batch of whole small members read through the
// reader's ring.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "brix_pool_internal.h"
#include "brix_uring.h"
#include "brix_ustar.h"
#include "core_nametext.h"
#include "quor_program.h"
#include "brix_members.h"

namespace brix_pool {
namespace {

const char* const fnThread = "brix_LFW_Thread";

bool isKnownType(uint32_t type) { return type != BTO_UNKNOWN && type < BTO_BAD_TYPE && type != BTO_INDEXEOF; }

// Whether a file's status shows no change between two looks.
bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size >= 0 && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Members come in directory order: a reader keeps the directory of the last
// member it opened, so most opens look up one name instead of a path.
struct dirCache {
  std::string dir;
  int fd = -1;
  ~dirCache() {
    if (fd >= 0) close(fd);
  }
  // Opens path's directory here: false when path has none or it fails.
  bool hold(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash || slash == path || slash[1] == '\0') return false;
    size_t dirLen = size_t(slash - path);
    if (fd >= 0 && dir.size() == dirLen && dir.compare(0, dirLen, path, dirLen) == 0) return true;
    if (fd >= 0) close(fd);
    dir.assign(path, dirLen);
    fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0;
  }
  bool holds(const char* path) const {
    const char* slash = strrchr(path, '/');
    return fd >= 0 && slash && slash[1] != '\0' && size_t(slash - path) == dir.size() &&
           dir.compare(0, dir.size(), path, dir.size()) == 0;
  }
};

int openMember(const brix_run_t* run, dirCache& cache, const char* path) {
  int flags = brix_MemberOpenFlags(run->opt.brix_option_flags);
  if (!cache.hold(path)) return open(path, flags);
  return openat(cache.fd, strrchr(path, '/') + 1, flags);
}

// A reader's means for batches: its directory and, where the kernel gives
// one, a ring through which the members of one directory are opened, read
// and closed with one system call.
struct batchTools {
  dirCache dirs;
  brix_uring_t ring;
  bool ringTried = false;
  bool ringOk = false;
  // The batch's member paths, one after another in room for the longest:
  // only the pages they fill are ever touched.
  std::unique_ptr<char[]> pathText{new char[size_t(LFW_BATCH_MAX) * BRIX_LOCAL_PATH_MAX]};
  char* paths[LFW_BATCH_MAX];
  int openRes[LFW_BATCH_MAX];
  int readRes[LFW_BATCH_MAX];
  int tailRes[LFW_BATCH_MAX];
  unsigned char tail[LFW_BATCH_MAX];
  ~batchTools() {
    if (ringOk) brix_UringClose(&ring);
  }
};

// The CRC of a member's data as archived: the bytes read, then zeros.
void checksumMember(const brix_run_t* run, brix_pool_member_t* m, const unsigned char* data) {
  if (!crcOn(run) || !isDataType(m->inxEntry.bent_type)) return;
  brix_ChecksumInit(&m->fileCRC);
  brix_ChecksumBuffer(data, size_t(m->got), &m->fileCRC);
  brix_ChecksumBuffer(data + m->got, size_t(m->inxEntry.bent_fsize - m->got), &m->fileCRC);
}

// The header of a member that cannot be archived as listed: its planned
// size under the name "/dev/null", so every later member stays in place.
void placeholderHeader(const bif_entry_t* e, unsigned char* at, bool unknownType) {
  bif_entry_t ph = *e;
  memset(ph.bent_prefix, 0, sizeof ph.bent_prefix);
  memset(ph.bent_name, 0, sizeof ph.bent_name);
  strcpy(ph.bent_name, "/dev/null");
  if (unknownType) {
    ph.bent_type = BTO_FILE;
    ph.bent_fsize = e->bent_blocks > 0 ? uint64_t(e->bent_blocks - 1) * 512 : 0;
    memset(ph.bent_linkname, 0, sizeof ph.bent_linkname);
  }
  brix_BuildPosixHeader(&ph, at);
}

// Reads one whole member into its blocks at `at` with plain system calls:
// header, data, zeros to the end of its blocks.
void readWholeMember(const brix_run_t* run, brix_pool_member_t* m, unsigned char* at, dirCache& dirs, const char* path) {
  const bif_entry_t* e = &m->inxEntry;
  uint64_t span = e->bent_blocks > 0 ? uint64_t(e->bent_blocks - 1) * 512 : 0;
  unsigned char* data = at + 512;
  if (!isKnownType(e->bent_type)) {
    placeholderHeader(e, at, true);
    memset(data, 0, span);
    return;
  }
  if (!isDataType(e->bent_type)) {
    brix_BuildPosixHeader(e, at);
    memset(data, 0, span);
    return;
  }
  uint64_t size = e->bent_fsize;
  int fd = openMember(run, dirs, path);
  if (fd < 0) {
    m->openErr = errno;
    placeholderHeader(e, at, false);
    memset(data, 0, span);
    checksumMember(run, m, data);
    return;
  }
  brix_BuildPosixHeader(e, at);
  bool rmlocal = (run->opt.brix_option_flags & BRIX_OPT_RMLOCAL) != 0;
  if (rmlocal && fstat(fd, &m->before) != 0) m->before.st_size = -1;
  uint64_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, data + got, size_t(size - got), off_t(got));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      m->readErr = errno;
      m->readErrOffset = got;
      break;
    }
    if (n == 0) break;
    got += uint64_t(n);
  }
  // One byte past the index size shows a file that grew.
  bool grew = false;
  if (m->readErr == 0 && got == size) {
    unsigned char b;
    ssize_t n;
    do n = pread(fd, &b, 1, off_t(size));
    while (n < 0 && (errno == EINTR || errno == EAGAIN));
    grew = n > 0;
  }
  m->curSize = got;
  if ((got != size || grew) && m->readErr == 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) m->statErr = errno;
    else m->curSize = uint64_t(st.st_size);
  }
  if (rmlocal) {
    m->haveAfter = fstat(fd, &m->afterRead) == 0;
    if (m->haveAfter) m->changed = !sameStatus(m->before, m->afterRead);
  }
  close(fd);
  // A file whose size cannot be had is not trusted at all: its data are zeros.
  if (m->statErr != 0) got = 0;
  m->got = got;
  memset(data + got, 0, span - got);
  checksumMember(run, m, data);
}

constexpr int NO_RESULT = -1000000;

void batchDone(void* arg, uint64_t userData, int res) {
  batchTools& t = *static_cast<batchTools*>(arg);
  unsigned k = unsigned(userData >> 2);
  if (k >= unsigned(LFW_BATCH_MAX)) return;
  switch (userData & 3) {
    case 0: t.openRes[k] = res; break;
    case 1: t.readRes[k] = res; break;
    case 2: t.tailRes[k] = res; break;
    default: break;
  }
}

// Members [first, end) of the batch, whole files of the directory t.dirs
// holds, through the ring. The read asks for one byte more than the index
// size, to see a file that grew: into the member's own padding where it
// has some, else onto the first byte of the next member's header, which is
// built only after the ring is done; the batch's last member, with neither,
// reads that byte apart. A member whose open or read does
// not go as planned is read again by the plain path, which tells the cases
// apart.
void readDirBatch(const brix_run_t* run, batchTools& t, lfw_task_t* task, int first, int end) {
  unsigned char* buf = task->reqBuffer->buffer;
  int sent = first;
  for (int k = first; k < end; k++) {
    brix_pool_member_t* m = task->members[k];
    uint64_t size = m->inxEntry.bent_fsize;
    bool inPad = size % 512 != 0 || k + 1 < task->memberCount;
    t.openRes[k] = t.readRes[k] = t.tailRes[k] = NO_RESULT;
    io_uring_sqe* o = brix_UringNext(&t.ring);
    io_uring_sqe* r = brix_UringNext(&t.ring);
    io_uring_sqe* x = inPad ? nullptr : brix_UringNext(&t.ring);
    io_uring_sqe* c = brix_UringNext(&t.ring);
    if (!o || !r || !c || (!inPad && !x)) break;  // cannot happen: the ring holds a whole batch
    sent = k + 1;
    o->opcode = IORING_OP_OPENAT;
    o->fd = t.dirs.fd;
    o->addr = uint64_t(uintptr_t(strrchr(t.paths[k], '/') + 1));
    // The kernel refuses O_CLOEXEC for a direct descriptor (EINVAL).
    o->open_flags = uint32_t(brix_MemberOpenFlags(run->opt.brix_option_flags) & ~O_CLOEXEC);
    o->file_index = unsigned(k) + 1;
    o->flags = IOSQE_IO_LINK;
    o->user_data = uint64_t(k) << 2;
    r->opcode = IORING_OP_READ;
    r->fd = k;
    r->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    r->addr = uint64_t(uintptr_t(buf + m->bufOffset + 512));
    r->len = unsigned(size + (inPad ? 1 : 0));
    r->off = 0;
    r->user_data = (uint64_t(k) << 2) | 1;
    if (x) {
      x->opcode = IORING_OP_READ;
      x->fd = k;
      x->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      x->addr = uint64_t(uintptr_t(&t.tail[k]));
      x->len = 1;
      x->off = size;
      x->user_data = (uint64_t(k) << 2) | 2;
    }
    c->opcode = IORING_OP_CLOSE;
    c->file_index = unsigned(k) + 1;
    c->user_data = (uint64_t(k) << 2) | 3;
  }
  if (brix_UringRun(&t.ring, batchDone, &t) != 0) {
    // The ring is no longer trusted; what it did not finish is read again.
    brix_UringClose(&t.ring);
    t.ringOk = false;
  }
  for (int k = first; k < end; k++) {
    brix_pool_member_t* m = task->members[k];
    unsigned char* at = buf + m->bufOffset;
    uint64_t size = m->inxEntry.bent_fsize;
    bool inPad = size % 512 != 0 || k + 1 < task->memberCount;
    bool asPlanned = k < sent && t.openRes[k] >= 0 && t.readRes[k] >= 0 && uint64_t(t.readRes[k]) == size &&
                     (inPad || t.tailRes[k] == 0);
    if (!asPlanned) {
      readWholeMember(run, m, at, t.dirs, t.paths[k]);
      continue;
    }
    m->curSize = m->got = size;
    brix_BuildPosixHeader(&m->inxEntry, at);
    memset(at + 512 + size, 0, size_t(uint64_t(m->inxEntry.bent_blocks - 1) * 512 - size));
    checksumMember(run, m, at + 512);
  }
}

// Forms member k's path after member k - 1's (paths are formed in order,
// each at most once more, in the same place).
const char* formPath(const brix_run_t* run, batchTools& t, int k, const brix_pool_member_t* m) {
  t.paths[k] = k == 0 ? t.pathText.get() : t.paths[k - 1] + strlen(t.paths[k - 1]) + 1;
  brix_MemberLocalPath(run, m->indexEntryNumber, &m->inxEntry, t.paths[k]);
  return t.paths[k];
}

// A batch: whole members one after another from the task's offset.
void readBatch(const brix_run_t* run, lfw_task_t* task, batchTools& t) {
  // The status before and after each read that rmlocal needs is taken by
  // the plain path.
  if (!t.ringTried && !(run->opt.brix_option_flags & BRIX_OPT_RMLOCAL)) {
    t.ringTried = true;
    t.ringOk = brix_UringInit(&t.ring, 4 * LFW_BATCH_MAX, LFW_BATCH_MAX) == 0;
  }
  unsigned char* buf = task->reqBuffer->buffer;
  int k = 0;
  while (k < task->memberCount) {
    brix_pool_member_t* m = task->members[k];
    formPath(run, t, k, m);
    if (!t.ringOk || !isDataType(m->inxEntry.bent_type) || !t.dirs.hold(t.paths[k])) {
      readWholeMember(run, m, buf + m->bufOffset, t.dirs, t.paths[k]);
      k++;
      continue;
    }
    int end = k + 1;
    for (; end < task->memberCount; end++) {
      brix_pool_member_t* n = task->members[end];
      if (!isDataType(n->inxEntry.bent_type)) break;
      if (!t.dirs.holds(formPath(run, t, end, n))) break;
    }
    readDirBatch(run, t, task, k, end);
    k = end;
  }
  task->rplyBlocks = task->reqBlocks;
  task->bufOffset = task->reqOffset + task->reqBlocks * 512;
}

void completeTask(lfw_ctl_t* s, bool quitting) {
  brix_pool_t* P = s->xfer->pool;
  qel_mutex_lock(&P->lfwLock);
  P->lfwCompletionCount++;
  qel_mutex_lock(&s->threadMutex);
  s->threadState = LFW_CMD_COMPLETE;
  if (quitting) pthread_cond_signal(&s->threadCond);
  qel_mutex_unlock(&s->threadMutex);
  s->next = P->lfwCompletedTasks;
  P->lfwCompletedTasks = s;
  if (quitting) pthread_cond_broadcast(&P->lfwCondition);
  else pthread_cond_signal(&P->lfwCondition);
  qel_mutex_unlock(&P->lfwLock);
}

void createTarHeader(lfw_task_t* t) {
  unsigned char* at = t->reqBuffer->buffer + t->bufOffset;
  if (t->fileNotOpened) {
    // A member that cannot be read keeps its planned size and attributes,
    // so every later member stays where the index says.
    bif_entry_t copy = t->inxEntry;
    memset(copy.bent_prefix, 0, sizeof copy.bent_prefix);
    memset(copy.bent_name, 0, sizeof copy.bent_name);
    strcpy(copy.bent_name, "/dev/null");
    brix_BuildPosixHeader(&copy, at);
  } else {
    brix_BuildPosixHeader(&t->inxEntry, at);
  }
  t->rplyBlocks++;
  t->bufOffset += 512;
}

// Reads the rest of the piece's data from fd; T counts the member's bytes done.
int readLocalFile(brix_transfer_t* X, int fd, const char* path, lfw_task_t* t, uint64_t Z, uint64_t* T) {
  brix_pool_t* P = X->pool;
  unsigned char* buf = t->reqBuffer->buffer;
  uint64_t want = uint64_t(t->reqBlocks - t->rplyBlocks) * 512;
  uint64_t left = Z > *T ? Z - *T : 0;
  uint64_t data = std::min(want, left);
  uint64_t done = 0;
  brix_pool_member_t* m = P->lfwSink.writerTells && t->memberCount == 1 ? t->members[0] : nullptr;
  if (t->eofHit || t->fileNotOpened) {
    if (X->run->opt.brix_debug_level > 0)
      brix_Log(BRIX_MSG_LOGONLY, "%s: premature EOF or file not opened (%s)- zero-filling %d bytes\n", fnThread,
               core_NameText(path).c_str(), int(data));
    memset(buf + t->bufOffset, 0, data);
    if (crcOn(X->run)) brix_ChecksumBuffer(buf + t->bufOffset, data, &t->fileCRC);
    done = data;
  }
  // The sink may take the data some other way; a checksum takes the bytes.
  if (P->lfwSink.takeData && !crcOn(X->run) && !t->gpfsFile && !t->streamFile)
    done += P->lfwSink.takeData(&P->lfwSink, t, fd, path, Z, *T, data, done);
  while (done < data) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    struct timeval tv = {0, 250000};
    int s = select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (s <= 0) {
      // A member that never becomes readable (a FIFO) must not outlast a
      // forced shutdown: the movers wait for its bytes, not the flag.
      if (brix_GetXferAborted(X) || !brix_GetXferActive(X) || X->run->brix_shutdown_signalled) return -1;
      if (s == 0 || errno == EINTR) continue;
      if (X->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/error %d on select() - exiting accept loop\n", errno);
      return -1;
    }
    // At the member's own offset: other readers may take the pieces between.
    ssize_t n = t->gpfsFile     ? gpfs_read(fd, buf + t->bufOffset + done, data - done)
                : t->streamFile ? read(fd, buf + t->bufOffset + done, data - done)
                                : pread(fd, buf + t->bufOffset + done, data - done, off_t(*T + done));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      t->readError = 1;
      if (m) {
        // A local archive keeps going: the rest of the member is zeros and
        // the writer tells the failure.
        m->readErr = errno;
        m->readErrOffset = *T + done;
        t->eofHit = 1;
        memset(buf + t->bufOffset + done, 0, data - done);
        done = data;
        break;
      }
      brix_Log(BRIX_MSG_ERROR, "I/O error %d on local file %s while trying to read %d bytes\n", errno,
               core_NameText(path).c_str(),
               int(data - done));
      return -1;
    }
    if (n == 0) {
      t->eofHit = 1;
      if (m) {
        memset(buf + t->bufOffset + done, 0, data - done);
        if (crcOn(X->run)) brix_ChecksumBuffer(buf + t->bufOffset + done, data - done, &t->fileCRC);
        done = data;
        break;
      }
      brix_Log(BRIX_MSG_LOGONLY, "%s: premature EOF reached on %s - %d bytes left\n", fnThread,
               core_NameText(path).c_str(),
               int(data - done));
      if (X->run->opt.brix_debug_level > 1)
        fprintf(stderr, "/debug/%s: premature EOF reached on %s - %d bytes left\n", fnThread,
                core_NameText(path).c_str(), int(data - done));
      memset(buf + t->bufOffset + done, 0, data - done);
      if (crcOn(X->run)) brix_ChecksumBuffer(buf + t->bufOffset + done, data - done, &t->fileCRC);
      done = data;
      break;
    }
    if (crcOn(X->run)) brix_ChecksumBuffer(buf + t->bufOffset + done, size_t(n), &t->fileCRC);
    done += uint64_t(n);
    if (m) m->got += uint64_t(n);
  }
  *T += data;
  memset(buf + t->bufOffset + data, 0, want - data);
  t->bufOffset += int(want);
  t->rplyBlocks = t->reqBlocks;
  return 0;
}

// The status of a member file once read, for the writer.
void noteReadState(brix_pool_member_t* m, int fd) {
  m->haveAfter = fstat(fd, &m->afterRead) == 0;
  if (m->haveAfter) m->changed = !sameStatus(m->before, m->afterRead);
}

// Moves fd past K data blocks of a member being written again after a
// failed list write; the CRC is rebuilt from the data before that point.
int positionLocalFile(brix_run_t* run, int fd, const char* path, lfw_task_t* t, int64_t K, uint64_t Z) {
  brix_Log(BRIX_MSG_LOGONLY,
           "EIO_RECOVERY (%s) index ordinal: %ld Seek Offset (blocks): %lld Seek Offset (bytes): %lld\n",
               core_NameText(path).c_str(),
           t->indexEntryNumber, (long long)K, (long long)(K * 512));
  uint64_t target = uint64_t(K) * 512;
  if (target > Z) {
    brix_SetExitCode(BRIX_EX_STORAGE);
    brix_Log(BRIX_MSG_WARNING, "%s: File %s was truncated to %lld bytes- seeking to EOF", fnThread,
             core_NameText(path).c_str(),
             (long long)Z);
    t->eofHit = 1;
    if (lseek(fd, off_t(Z), SEEK_SET) < 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d positioning member file %s to end of file (pos=%lld)", fnThread, errno,
               core_NameText(path).c_str(), (long long)Z);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    return 0;
  }
  if (crcOn(run)) {
    console_message("Error recovery: Regenerating CRC for member file ", path);
    brix_ChecksumInit(&t->fileCRC);
    constexpr size_t chunk = 4194304;
    unsigned char* b = static_cast<unsigned char*>(malloc(chunk));
    if (!b) {
      brix_SetExitCode(BRIX_EX_NOMEM);
      return -1;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
      free(b);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    uint64_t got = 0;
    while (got < target) {
      size_t take = size_t(std::min<uint64_t>(chunk, target - got));
      ssize_t n = brix_BlockRead(run, fd, path, brix_LocationOf(BRIX_LOCAL_FILE), take, b);
      if (n <= 0) {
        free(b);
        brix_SetExitCode(BRIX_EX_STORAGE);
        console_message("", "");
        return -1;
      }
      brix_ChecksumBuffer(b, size_t(n), &t->fileCRC);
      got += uint64_t(n);
    }
    free(b);
    console_message("", "");
    return 0;
  }
  if (lseek(fd, off_t(target), SEEK_SET) < 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Error %d positioning member file %s to offset %ld", fnThread, errno,
             core_NameText(path).c_str(),
             long(target));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return 0;
}

}  // namespace

void* lfwThread(void* arg) {
  auto* s = static_cast<lfw_ctl_t*>(arg);
  brix_run_t* run = s->xfer->run;
  brix_pool_t* P = s->xfer->pool;
  lfw_task_t* t = &s->task;
  int F = -1;
  uint64_t T = 0;
  char path[BRIX_LOCAL_PATH_MAX];
  std::unique_ptr<batchTools> tools;
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/LFW thread %d starting\n", s->tableInx);
  for (;;) {
    qel_mutex_lock(&s->threadMutex);
    // Only a control request wakes an assigned reader; the request of its
    // last piece is still there and must not run twice.
    while (!(s->threadState == LFW_ACTIVE ||
             (s->threadState == LFW_ASSIGNED && (t->request == LFW_QUIT || t->request == LFW_GO_IDLE))))
      qel_cond_wait(&s->threadCond, &s->threadMutex);
    int request = t->request;
    qel_mutex_unlock(&s->threadMutex);
    t->rplyBlocks = 0;
    t->response = 0;
    t->bufOffset = t->reqOffset;
    if (run->opt.brix_debug_level > 3) fprintf(stderr, "/debug/LFW thread %d found new task ->%d\n", s->tableInx, request);
    switch (request) {
      case LFW_QUIT:
        if (F >= 0) close(F);
        if (run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/ LFW thread %d exiting\n", s->tableInx);
        completeTask(s, true);
        return nullptr;
      case LFW_GO_IDLE:
        if (F >= 0) close(F);
        F = -1;
        t->memberFd = -1;
        break;
      case LFW_TAR_HDR:
        t->fileNotOpened = 0;
        t->eofHit = 0;
        createTarHeader(t);
        break;
      case LFW_ZERO_BLK:
        memset(t->reqBuffer->buffer + t->bufOffset, 0, 512);
        t->rplyBlocks++;
        t->bufOffset += 512;
        break;
      case LFW_READ_FILE:
      case LFW_READ_FIRST: {
        if (F >= 0) {
          brix_Log(BRIX_MSG_ERROR, "%s: Internal state error at line %d\n", fnThread, __LINE__);
          t->response = -1;
          break;
        }
        brix_pool_member_t* m = P->lfwSink.writerTells && t->memberCount == 1 ? t->members[0] : nullptr;
        // Every residency reads the file where it was named: a name that
        // lost its "../", one named before a later -C.
        brix_MemberLocalPath(run, t->indexEntryNumber, &t->inxEntry, path);
        uint64_t Z = t->inxEntry.bent_fsize;
        T = 0;
        t->fileSizeChanged = 0;
        F = open(path, brix_MemberOpenFlags(run->opt.brix_option_flags));
        if (F < 0 && m) m->openErr = errno;
        if (F < 0) {
          t->fileNotOpened = 1;
          t->eofHit = 1;
          if (run->opt.brix_debug_level > 0) {
            if (request == LFW_READ_FILE)
              fprintf(stderr, "Index entry %ld: Error %d opening local file %s\n", t->indexEntryNumber, errno,
                      core_NameText(path).c_str());
            else
              fprintf(stderr, "Error %d opening local file %s\n", errno, core_NameText(path).c_str());
          }
        } else {
          t->fileNotOpened = 0;
          struct stat st;
          if (m && fstat(F, &st) != 0) {
            // Its data are zeros then, and the writer tells why.
            m->statErr = errno;
            close(F);
            F = -1;
            t->eofHit = 1;
            createTarHeader(t);
            t->response = readLocalFile(s->xfer, F, path, t, Z, &T);
            break;
          }
          if (m) {
            m->curSize = uint64_t(st.st_size);
            m->before = st;
            t->eofHit = 0;
            t->gpfsFile = check_gpfs_file(F);
            t->streamFile = !S_ISREG(st.st_mode);
            createTarHeader(t);
            t->response = readLocalFile(s->xfer, F, path, t, Z, &T);
            if (request == LFW_READ_FILE) {
              noteReadState(m, F);
              close(F);
              F = -1;
            }
            t->memberFd = F;
            break;
          }
          if (fstat(F, &st) != 0) {
            int e = errno;
            brix_Log(BRIX_MSG_ERROR, "%s: STAT_SYSCALL error %d at line %d [file %s]\n", fnThread, e, __LINE__,
                     core_NameText(path).c_str());
            if (request == LFW_READ_FILE) {
              t->response = -1;
              brix_SetExitCode(BRIX_EX_OSERR);
            } else {
              t->response = -e;
            }
            close(F);
            F = -1;
            break;
          }
          // With rmlocal, the status the file had when its reading began:
          // any change after that keeps it from being removed. A member
          // opened again to resume keeps the status of its first opening.
          if (t->blocksToSkip == 0 && (run->opt.brix_option_flags & BRIX_OPT_RMLOCAL))
            brix_SetMemberFileReadState(run, t->indexEntryNumber, &st);
          if (uint64_t(st.st_size) != Z) {
            if (request == LFW_READ_FILE) {
              brix_Log(BRIX_MSG_ERROR, "%s: (line %d,lfwthread %d) file %s:size changed from %lu to %lu\n", fnThread,
                       __LINE__, s->tableInx, core_NameText(path).c_str(), (unsigned long)Z, (unsigned long)st.st_size);
            } else {
              brix_Log(BRIX_MSG_ERROR, "%s:  (line %d) file size changed for %s\n", fnThread, __LINE__,
                       core_NameText(path).c_str());
              brix_Log(BRIX_MSG_ERROR, "Index size:        %lu\n", (unsigned long)Z);
              brix_Log(BRIX_MSG_ERROR, "Current file size: %lu\n", (unsigned long)st.st_size);
            }
            brix_SetExitCode(BRIX_EX_STORAGE);
            t->fileSizeChanged = 1;
          }
          t->eofHit = 0;
          t->gpfsFile = check_gpfs_file(F);
          // Whatever took a regular file's place is read as a stream, by its
          // own reader only.
          t->streamFile = !S_ISREG(st.st_mode);
          if (t->blocksToSkip > 0) {
            if (positionLocalFile(run, F, path, t, t->blocksToSkip - 1, uint64_t(st.st_size)) != 0) {
              brix_Log(BRIX_MSG_ERROR, "%s: error repositioning local file %s to block %lld\n", fnThread,
                       core_NameText(path).c_str(),
                       (long long)t->blocksToSkip);
              t->response = -1;
              close(F);
              F = -1;
              break;
            }
            T = uint64_t(t->blocksToSkip - 1) * 512;
          }
        }
        if (t->blocksToSkip == 0) createTarHeader(t);
        t->response = readLocalFile(s->xfer, F, path, t, Z, &T);
        if (request == LFW_READ_FILE && F >= 0) {
          close(F);
          F = -1;
        }
        t->memberFd = F;
        t->blocksToSkip = 0;
        break;
      }
      case LFW_READ_CONT:
      case LFW_READ_LAST:
        if (F < 0 && !t->fileNotOpened && !(P->lfwSink.writerTells && t->eofHit)) {
          brix_Log(BRIX_MSG_ERROR, "%s: Internal state error at line %d\n", fnThread, __LINE__);
          t->response = -1;
          break;
        }
        brix_FormIxEntryPathname(&t->inxEntry, path);
        if (!t->gpfsFile && !t->streamFile) T = t->dataOffset;
        t->response = readLocalFile(s->xfer, F, path, t, t->inxEntry.bent_fsize, &T);
        if (request == LFW_READ_LAST && F >= 0) {
          if (P->lfwSink.writerTells && t->memberCount == 1) noteReadState(t->members[0], F);
          close(F);
          F = -1;
          t->memberFd = -1;
        }
        break;
      case LFW_READ_BATCH:
        if (!tools) tools.reset(new batchTools);
        readBatch(run, t, *tools);
        break;
      case LFW_READ_PART: {
        brix_FormIxEntryPathname(&t->inxEntry, path);
        uint64_t at = t->dataOffset;
        t->eofHit = 0;
        t->fileNotOpened = 0;
        t->gpfsFile = 0;
        t->streamFile = 0;
        t->response = readLocalFile(s->xfer, t->memberFd, path, t, t->inxEntry.bent_fsize, &at);
        close(t->memberFd);
        t->memberFd = -1;
        break;
      }
      default:
        brix_Log(BRIX_MSG_ERROR, "%s: Internal error - unknown request (%d) at line %d\n", fnThread, request,
                 __LINE__);
        t->response = -1;
        break;
    }
    if (run->opt.brix_debug_level > 3)
      fprintf(stderr, "/debug/ LFW thread %d Request complete. Req: %d Resp: %d Blks Req/Rply=%d %d\n", s->tableInx,
              request, t->response, t->reqBlocks, t->rplyBlocks);
    completeTask(s, false);
  }
}

}  // namespace brix_pool
