// The create-side reader pool: a manager walks the temporary index and cuts
// the archive into pieces (a header, a whole small file, one buffer's worth
// of a large one); reader threads write each piece straight into its place
// in a transfer buffer. Buffers fill in archive order and go to the ready
// queue when full. After a failed list write the manager also repositions
// archive and member file so the transfer resumes at a block boundary.
//
// One member is read by one reader, piece after piece; the manager moves on
// to the next entry only when every block of the current one is handed out.
// For a local archive, runs of small members that fit whole in the fill
// buffer go to one reader as one batch (headers built by the reader, files
// read through its ring), so the hand-over is not paid per member; what
// each member's reading showed is kept for the archive's writer to tell.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brix_reader_pool.h"
#include "brix_run.h"
#include "brix_store_files.h"
#include "brix_uring.h"
#include "brix_ustar.h"
#include "ozu_nametext.h"
#include "quor_program.h"

// The pool of one transfer (brix_transfer_t's pool), from brix_InitThreadPool to
// brix_EndThreadPool.
struct lfw_pool_t {
  // Lock order: lfwLock before a reader's threadMutex, never the other way
  // (a thread holding a reader's threadMutex lets it go before taking
  // lfwLock); neither is held while the transfer record's locks are taken.
  qel_mutex_t lfwLock QEL_ACQUIRED_AFTER(brix_transfer_t::bufQueueLock, brix_transfer_t::controlLock)
      QEL_ACQUIRED_BEFORE(lfw_ctl_t::threadMutex) = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t lfwCondition = PTHREAD_COND_INITIALIZER;
  lfw_ctl_t* lfwThreadTable = nullptr;
  int lfwThreadCount = 0;
  // Readers are started as the manager needs them, up to the table's size.
  int lfwThreadCapacity = 0;
  size_t lfwStackSize = 0;
  lfw_ctl_t* lfwCompletedTasks QEL_GUARDED_BY(lfwLock) = nullptr;
  int lfwCompletionCount QEL_GUARDED_BY(lfwLock) = 0;
  int lfwActiveThreads QEL_GUARDED_BY(lfwLock) = 0;
  int lfwThreadHighWater = 0;  // under lfwLock while the readers run
  // What the buffers go to, set before the readers start.
  lfw_sink_t lfwSink = {};
  // Archives whose writer tells the members: member records in archive
  // order. The manager appends, readers fill the ones their task names, the
  // writer takes them once their blocks are out. A record taken goes back to
  // the free ones, so the few thousand in flight are used again, in cache,
  // rather than allocated member by member.
  qel_std_mutex_t lfwMemberLock QEL_ACQUIRED_AFTER(lfwLock, lfw_ctl_t::threadMutex);
  std::deque<lfw_member_t*> lfwMembers QEL_GUARDED_BY(lfwMemberLock);
  std::vector<lfw_member_t*> lfwFreeMembers QEL_GUARDED_BY(lfwMemberLock);
  std::vector<std::unique_ptr<lfw_member_t[]>> lfwMemberBlocks QEL_GUARDED_BY(lfwMemberLock);
  std::atomic<bool> lfwAllHanded{false};
  uint64_t lfwHandedBytes = 0;
  int64_t lfwHandedEntries = 0;
  // Batches being read (the manager alone counts them).
  int lfwBatchesActive = 0;
};

namespace {

const char* const fnThread = "brix_LFW_Thread";
const char* const fnMgr = "brix_LocalFileMgrThread";

bool crcOn(const brix_run_t* run) { return (run->opt.brix_option_flags & BRIX_OPT_CRC) != 0; }

constexpr size_t LFW_MEMBER_BLOCK = 256;

// Every member record gone: none is in a task or waiting for the writer.
void dropMembers(lfw_pool_t* P) QEL_REQUIRES(P->lfwMemberLock) {
  P->lfwMembers.clear();
  P->lfwFreeMembers.clear();
  P->lfwMemberBlocks.clear();
}

// Members up to this size are read whole, in batches.
constexpr uint64_t LFW_BATCH_FILE = 256 * 1024;
// Batches read at once. Small members come mostly from one directory: more
// readers in it cost CPU in the kernel's locks and in wakes without making
// the archive sooner. The manager alone counts them.
constexpr int LFW_BATCH_READERS = 2;
// Readers started with the pool; the others as the manager needs them.
constexpr int LFW_READERS_AT_START = LFW_BATCH_READERS + 1;

// Large members of a local archive without CRCs: copied by the kernel from
// their files into the archive, which holds address 0 at the sink's
// copyBase.
constexpr uint64_t LFW_KERNEL_COPY = 1u << 20;

// Archives in the storage service without CRCs: the data of members this
// large stay in their files and go from there to the movers, in pieces of
// at least LFW_FILE_PIECE (smaller ones are not worth a range of their own).
constexpr uint64_t LFW_FROM_FILE = 1u << 20;
constexpr uint64_t LFW_FILE_PIECE = 64u << 10;

bool isDataType(uint32_t type) { return type == BTO_FILE || type == BTO_HARDLINK; }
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
void checksumMember(const brix_run_t* run, lfw_member_t* m, const unsigned char* data) {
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
void readWholeMember(const brix_run_t* run, lfw_member_t* m, unsigned char* at, dirCache& dirs, const char* path) {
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
    lfw_member_t* m = task->members[k];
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
    lfw_member_t* m = task->members[k];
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
const char* formPath(const brix_run_t* run, batchTools& t, int k, const lfw_member_t* m) {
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
    lfw_member_t* m = task->members[k];
    formPath(run, t, k, m);
    if (!t.ringOk || !isDataType(m->inxEntry.bent_type) || !t.dirs.hold(t.paths[k])) {
      readWholeMember(run, m, buf + m->bufOffset, t.dirs, t.paths[k]);
      k++;
      continue;
    }
    int end = k + 1;
    for (; end < task->memberCount; end++) {
      lfw_member_t* n = task->members[end];
      if (!isDataType(n->inxEntry.bent_type)) break;
      if (!t.dirs.holds(formPath(run, t, end, n))) break;
    }
    readDirBatch(run, t, task, k, end);
    k = end;
  }
  task->rplyBlocks = task->reqBlocks;
  task->bufOffset = task->reqOffset + task->reqBlocks * 512;
}

void abortXfer(brix_transfer_t* X, int line) { brix_SetXferAborted(X, fnMgr, __FILE__, line); }

int startReader(brix_transfer_t* X, bool tell);

// With every reader started busy, one more is started, at the place the
// next waiting one would have had (the manager alone starts them; P is X's
// pool). Small members want two or three readers, not the fifty a large
// one can use: each costs a stack and its start.
void readerAtHand(brix_transfer_t* X, lfw_pool_t* P) QEL_REQUIRES(P->lfwLock) {
  if (P->lfwActiveThreads >= P->lfwThreadCount && P->lfwThreadCount < P->lfwThreadCapacity) startReader(X, false);
}

void completeTask(lfw_ctl_t* s, bool quitting) {
  lfw_pool_t* P = s->xfer->pool;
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

// Copies up to data bytes of the member from offset T straight to the
// piece's place in the archive; the bytes copied. It stops at the file's
// end, a read error or where the kernel or the file systems refuse: the
// caller reads the rest into the buffer, which tells those apart.
uint64_t copyInKernel(const lfw_sink_t* sink, int fd, lfw_task_t* t, uint64_t T, uint64_t data) {
  io_buffer_t* b = t->reqBuffer;
  brix_buffer_t* ext = brix_BufExt(b);
  int slot = -1;
  qel_mutex_lock(&b->bufLock);
  if (ext->kernelCopied < int(sizeof ext->kernelAt / sizeof ext->kernelAt[0])) {
    slot = ext->kernelCopied++;
    ext->kernelAt[slot] = uint32_t(t->bufOffset);
    ext->kernelLen[slot] = 0;
  }
  qel_mutex_unlock(&b->bufLock);
  if (slot < 0) return 0;
  loff_t in = loff_t(T);
  loff_t to = loff_t(sink->copyBase + b->fileOffset + uint64_t(t->bufOffset));
  uint64_t done = 0;
  while (done < data) {
    ssize_t n = copy_file_range(fd, &in, sink->copyFd, &to, size_t(data - done), 0);
    if (n > 0) {
      done += uint64_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  qel_mutex_lock(&b->bufLock);
  ext->kernelLen[slot] = uint32_t(done);
  qel_mutex_unlock(&b->bufLock);
  return done;
}

// Whether fd's file holds its first size bytes now (a file cut shorter is
// read, so that its end shows where and as it always did).
bool fileHolds(int fd, uint64_t size) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= size;
}

// The writer's sink: a large member's data copied into the archive.
uint64_t takeIntoArchive(const lfw_sink_t* sink, lfw_task_t* t, int fd, const char*, uint64_t Z, uint64_t T,
                         uint64_t data, uint64_t done) {
  if (sink->copyFd < 0 || t->memberCount != 1 || Z < LFW_KERNEL_COPY || done >= data) return 0;
  uint64_t n = copyInKernel(sink, fd, t, T, data);
  t->members[0]->got += n;
  return n;
}

// The movers' sink: a large member's data left in its file, to be sent
// from there.
uint64_t leaveInFile(const lfw_sink_t*, lfw_task_t* t, int fd, const char* path, uint64_t Z, uint64_t T,
                     uint64_t data, uint64_t done) {
  if (Z < LFW_FROM_FILE || done != 0 || data < LFW_FILE_PIECE || !fileHolds(fd, T + data)) return 0;
  return brix_BufLeaveInFile(t->reqBuffer, uint32_t(t->bufOffset), uint32_t(data), fd, T, path) ? data : 0;
}

// Reads the rest of the piece's data from fd; T counts the member's bytes done.
int readLocalFile(brix_transfer_t* X, int fd, const char* path, lfw_task_t* t, uint64_t Z, uint64_t* T) {
  lfw_pool_t* P = X->pool;
  unsigned char* buf = t->reqBuffer->buffer;
  uint64_t want = uint64_t(t->reqBlocks - t->rplyBlocks) * 512;
  uint64_t left = Z > *T ? Z - *T : 0;
  uint64_t data = std::min(want, left);
  uint64_t done = 0;
  lfw_member_t* m = P->lfwSink.writerTells && t->memberCount == 1 ? t->members[0] : nullptr;
  if (t->eofHit || t->fileNotOpened) {
    if (X->run->opt.brix_debug_level > 0)
      brix_Log(BRIX_MSG_LOGONLY, "%s: premature EOF or file not opened (%s)- zero-filling %d bytes\n", fnThread,
               ozu_NameText(path).c_str(), int(data));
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
               ozu_NameText(path).c_str(),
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
               ozu_NameText(path).c_str(),
               int(data - done));
      if (X->run->opt.brix_debug_level > 1)
        fprintf(stderr, "/debug/%s: premature EOF reached on %s - %d bytes left\n", fnThread,
                ozu_NameText(path).c_str(), int(data - done));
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
void noteReadState(lfw_member_t* m, int fd) {
  m->haveAfter = fstat(fd, &m->afterRead) == 0;
  if (m->haveAfter) m->changed = !sameStatus(m->before, m->afterRead);
}

// Moves fd past K data blocks of a member being written again after a
// failed list write; the CRC is rebuilt from the data before that point.
int positionLocalFile(brix_run_t* run, int fd, const char* path, lfw_task_t* t, int64_t K, uint64_t Z) {
  brix_Log(BRIX_MSG_LOGONLY,
           "EIO_RECOVERY (%s) index ordinal: %ld Seek Offset (blocks): %lld Seek Offset (bytes): %lld\n",
               ozu_NameText(path).c_str(),
           t->indexEntryNumber, (long long)K, (long long)(K * 512));
  uint64_t target = uint64_t(K) * 512;
  if (target > Z) {
    brix_SetExitCode(BRIX_EX_STORAGE);
    brix_Log(BRIX_MSG_WARNING, "%s: File %s was truncated to %lld bytes- seeking to EOF", fnThread,
             ozu_NameText(path).c_str(),
             (long long)Z);
    t->eofHit = 1;
    if (lseek(fd, off_t(Z), SEEK_SET) < 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: Error %d positioning member file %s to end of file (pos=%lld)", fnThread, errno,
               ozu_NameText(path).c_str(), (long long)Z);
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
             ozu_NameText(path).c_str(),
             long(target));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  return 0;
}

void* lfwThread(void* arg) {
  auto* s = static_cast<lfw_ctl_t*>(arg);
  brix_run_t* run = s->xfer->run;
  lfw_pool_t* P = s->xfer->pool;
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
        lfw_member_t* m = P->lfwSink.writerTells && t->memberCount == 1 ? t->members[0] : nullptr;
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
                      ozu_NameText(path).c_str());
            else
              fprintf(stderr, "Error %d opening local file %s\n", errno, ozu_NameText(path).c_str());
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
                     ozu_NameText(path).c_str());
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
                       __LINE__, s->tableInx, ozu_NameText(path).c_str(), (unsigned long)Z, (unsigned long)st.st_size);
            } else {
              brix_Log(BRIX_MSG_ERROR, "%s:  (line %d) file size changed for %s\n", fnThread, __LINE__,
                       ozu_NameText(path).c_str());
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
                       ozu_NameText(path).c_str(),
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

void sendRequest(lfw_ctl_t* s, int request, int state) {
  qel_mutex_lock(&s->threadMutex);
  s->task.request = request;
  s->threadState = state;
  pthread_cond_signal(&s->threadCond);
  qel_mutex_unlock(&s->threadMutex);
}

void quiesceAll(const brix_run_t* run, lfw_pool_t* P) {
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/ waiting for all LFW threads to complete\n");
  for (int i = 0; i < P->lfwThreadCount; i++) {
    lfw_ctl_t* s = &P->lfwThreadTable[i];
    bool sent = false;
    for (;;) {
      qel_mutex_lock(&s->threadMutex);
      int st = s->threadState;
      if (st == LFW_WAITING) {
        qel_mutex_unlock(&s->threadMutex);
        break;
      }
      if (st == LFW_CMD_COMPLETE && sent) {
        s->threadState = LFW_WAITING;
        qel_mutex_unlock(&s->threadMutex);
        break;
      }
      if ((st == LFW_ASSIGNED || st == LFW_CMD_COMPLETE) && !sent) {
        s->task.request = LFW_GO_IDLE;
        s->threadState = LFW_ASSIGNED;
        sent = true;
      }
      if (s->threadState == LFW_ASSIGNED) pthread_cond_signal(&s->threadCond);
      qel_mutex_unlock(&s->threadMutex);
      usleep(10000);
    }
  }
  qel_mutex_lock(&P->lfwLock);
  for (int i = 0; i < P->lfwThreadCount; i++) P->lfwThreadTable[i].next = nullptr;
  P->lfwActiveThreads = 0;
  P->lfwBatchesActive = 0;
  P->lfwCompletedTasks = nullptr;
  P->lfwCompletionCount = 0;
  qel_mutex_unlock(&P->lfwLock);
}

// Moves a filled buffer to the ready queue and wakes the movers waiting for it.
void fillQueueToReadyQueue(brix_transfer_t* X, io_buffer_t* b) {
  brix_buffer_t* ext = brix_BufExt(b);
  b->state = IOB_STATE_FILLED;
  b->dataLength = uint32_t(ext->bufBlocksFilled) * 512;
  if (X->run->opt.brix_debug_level > 1) {
    fprintf(stderr, "/debug/%s Moving buffer @%p to Ready Queue. Buffer blocks. %d Allocated: %d Filled: %d \n", fnMgr,
            static_cast<void*>(b), ext->bufSizeBlocks, ext->bufBlocksAllocated, ext->bufBlocksFilled);
    fprintf(stderr, "/debug/   DataLength: %d FileOffset: %lu\n", int(b->dataLength), (unsigned long)b->fileOffset);
  }
  qel_mutex_lock(&X->bufQueueLock);
  io_buffer_t** at = &X->bufFillQueue;
  io_buffer_t* prev = nullptr;
  while (*at && *at != b) {
    prev = *at;
    at = &(*at)->next;
  }
  if (*at) {
    *at = b->next;
    if (X->bufFillQueueTail == b) X->bufFillQueueTail = prev;
  } else {
    brix_Log(BRIX_MSG_ERROR, "Error: Fill Buffer @%p (local addr %ld, block=%d) not in queue\n", static_cast<void*>(b),
             long(b->fileOffset), int(b->fileOffset / 512));
  }
  b->next = nullptr;
  brix_InsertReadyQueue(X, b);
  ozu_IoReqPostRange(&X->requestQueue, b->fileOffset, b->fileOffset + b->dataLength);
  pthread_cond_broadcast(&X->bufQueueCondition);
  qel_mutex_unlock(&X->bufQueueLock);
}

// The next empty buffer, now the one being filled from archive address N;
// null when all are in use.
io_buffer_t* takeFillBuffer(brix_transfer_t* X, uint64_t N) {
  qel_mutex_lock(&X->bufQueueLock);
  io_buffer_t* fill = X->bufEmptyQueue;
  if (fill) {
    brix_buffer_t* ext = brix_BufExt(fill);
    X->bufEmptyQueue = fill->next;
    fill->next = nullptr;
    if (X->bufFillQueueTail) X->bufFillQueueTail->next = fill;
    else X->bufFillQueue = fill;
    X->bufFillQueueTail = fill;
    ext->bufBlocksAllocated = ext->bufBlocksFilled = fill->ioCount = 0;
    ext->dataRemaining = fill->dataMoved = fill->dataLength = 0;
    fill->fileOffset = N;
    ext->kernelCopied = 0;
    brix_BufDropFiles(fill);
    fill->iodOffset = 0;
    fill->state = IOB_STATE_READING;
  }
  qel_mutex_unlock(&X->bufQueueLock);
  return fill;
}

// Hands the next piece of R's member to a waiting reader when it is not the
// member's last (R reads that and closes the descriptor) and a buffer has
// room; true when one was handed out. Only the manager touches R's counts.
bool assignMiddlePiece(brix_transfer_t* X, lfw_ctl_t* R, int memberFd, long ordinal, const bif_entry_t& cur,
                       io_buffer_t** fill, uint64_t* N) {
  lfw_pool_t* P = X->pool;
  lfw_task_t& m = R->task;
  int64_t needed = m.totalBlocks - m.blocksAssigned;
  if (needed <= 1) return false;
  qel_mutex_lock(&P->lfwLock);
  lfw_ctl_t* H = nullptr;
  readerAtHand(X, P);
  if (P->lfwActiveThreads < P->lfwThreadCount)
    for (int i = 0; i < P->lfwThreadCount && !H; i++) {
      lfw_ctl_t* c = &P->lfwThreadTable[i];
      qel_mutex_lock(&c->threadMutex);
      if (c->threadState == LFW_WAITING) H = c;
      qel_mutex_unlock(&c->threadMutex);
    }
  qel_mutex_unlock(&P->lfwLock);
  if (!H) return false;
  if (!*fill) *fill = takeFillBuffer(X, *N);
  io_buffer_t* b = *fill;
  if (!b) return false;
  brix_buffer_t* ext = brix_BufExt(b);
  int64_t take = std::min<int64_t>(ext->bufSizeBlocks - ext->bufBlocksAllocated, needed);
  if (take >= needed) return false;
  int fd = fcntl(memberFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  qel_mutex_lock(&P->lfwLock);
  qel_mutex_lock(&H->threadMutex);
  lfw_task_t& t = H->task;
  H->threadState = LFW_ASSIGNED;
  t.helper = 1;
  t.memberFd = fd;
  t.indexEntryNumber = ordinal;
  t.inxEntry = cur;
  t.totalBlocks = t.blocksAssigned = take;
  t.blocksToSkip = 0;
  t.reqBlocks = int(take);
  t.reqBuffer = b;
  t.reqOffset = ext->bufBlocksAllocated * 512;
  t.dataOffset = uint64_t(m.blocksAssigned - 1) * 512;
  qel_mutex_unlock(&H->threadMutex);
  P->lfwActiveThreads++;
  P->lfwThreadHighWater = std::max(P->lfwThreadHighWater, H->tableInx);
  qel_mutex_unlock(&P->lfwLock);
  m.blocksAssigned += take;
  *N += uint64_t(take) * 512;
  ext->bufBlocksAllocated += int(take);
  if (ext->bufBlocksAllocated >= ext->bufSizeBlocks) *fill = nullptr;
  sendRequest(H, LFW_READ_PART, LFW_ACTIVE);
  return true;
}

// The entry holding archive address A; the index is left at the entry after it.
int getIndexEntryForOffset(brix_run_t* run, int fd, uint64_t A, int64_t* ordinal, bif_entry_t* out) {
  static const char* fn = "getIndexEntryForOffset";
  size_t bufSize = 0, capacity = 0;
  brix_GetIndexBufSize(&bufSize, &capacity);
  int64_t step = std::clamp<int64_t>(int64_t(capacity), 1, 200);
  if (run->opt.brix_debug_level > 0)
    fprintf(stderr, "%s: [error recovery] Searching for index entry for offset=%lu\n", fn, (unsigned long)A);
  // The walk may have passed the last entry (the closing block).
  int64_t ord = std::clamp<int64_t>(*ordinal, 0, std::max<int64_t>(int64_t(run->idx.brix_index_entries) - 1, 0));
  bif_entry_t e;
  for (;;) {
    if (brix_IndexReadRandomEntry(run, fd, brix_LocationOf(BRIX_LOCAL_FILE), uint64_t(ord), &e) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: fatal error reading index entry ordinal %ld\n", fn, long(ord));
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    if (e.bent_offset * 512 <= A || ord == 0) break;
    ord = std::max<int64_t>(ord - step, 0);
  }
  if (e.bent_offset * 512 > A) {
    brix_Log(BRIX_MSG_ERROR, "%s: Internal error searching for index entry. Current index ordinal=%ld", fn, long(ord));
    brix_SetExitCode(BRIX_EX_STORAGE);
    return -1;
  }
  if (brix_IndexFileSkipTo(run, fd, brix_LocationOf(BRIX_LOCAL_FILE), uint64_t(ord + 1)) != 0) return -1;
  while (A >= (e.bent_offset + e.bent_blocks) * 512) {
    bif_entry_t* next = nullptr;
    int end = 0;
    if (brix_IndexFileRead(run, fd, brix_LocationOf(BRIX_LOCAL_FILE), int(step), &next, &end) != 0 || end) {
      brix_Log(BRIX_MSG_ERROR,
               end ? "%s: EOF reached while searching for index entry for offset=%lu. Current index ordinal=%ld"
                   : "%s: I/O error searching for index entry for offset=%lu. Current index ordinal=%ld",
               fn, (unsigned long)A, long(ord));
      brix_SetExitCode(BRIX_EX_STORAGE);
      return -1;
    }
    ord++;
    e = *next;
  }
  *ordinal = ord;
  *out = e;
  return 0;
}

// A new member record at the end of the list, in archive order.
// Fills a member record for the entry. Only what every member needs is set:
// the two status records, a third of it, are written where -H rmlocal takes
// them, so the thousands in flight cost fewer cache lines to hand between
// the manager, a reader and the writer.
void setMember(lfw_member_t* m, long ordinal, const bif_entry_t& e, int bufOffset) {
  m->indexEntryNumber = ordinal;
  m->inxEntry = e;
  m->bufOffset = bufOffset;
  m->openErr = m->statErr = m->readErr = 0;
  m->readErrOffset = m->curSize = m->got = 0;
  m->changed = m->haveAfter = 0;
  m->before.st_size = -1;
  m->fileCRC = 0;
}

// Free records moved to out.
void takeFree(lfw_pool_t* P, lfw_member_t** out, int n) QEL_REQUIRES(P->lfwMemberLock) {
  for (int i = 0; i < n; i++) {
    if (P->lfwFreeMembers.empty()) {
      P->lfwMemberBlocks.emplace_back(new lfw_member_t[LFW_MEMBER_BLOCK]);
      lfw_member_t* block = P->lfwMemberBlocks.back().get();
      for (size_t k = LFW_MEMBER_BLOCK; k > 0; k--) P->lfwFreeMembers.push_back(&block[k - 1]);
    }
    out[i] = P->lfwFreeMembers.back();
    P->lfwFreeMembers.pop_back();
  }
}

lfw_member_t* newMember(lfw_pool_t* P, long ordinal, const bif_entry_t& e, int bufOffset) {
  lfw_member_t* m;
  // Filled before it is queued: the writer reads a queued record's entry.
  qel_guard_t g(P->lfwMemberLock);
  takeFree(P, &m, 1);
  setMember(m, ordinal, e, bufOffset);
  P->lfwMembers.push_back(m);
  return m;
}

enum { BATCH_WAIT = 0, BATCH_HANDED = 1, BATCH_NOT_FOR_IT = 2 };

bool batchable(const bif_entry_t& e) {
  if (e.bent_type == BTO_INDEXEOF) return false;
  return !isDataType(e.bent_type) || e.bent_fsize <= LFW_BATCH_FILE;
}

// Hands *cur and the members after it that fit whole in the fill buffer to
// one free reader as one task: one hand-over for many small members. The
// first entry that does not go with them is left in *cur for the next pass.
int assignBatch(brix_transfer_t* X, bif_entry_t* cur, int64_t* ordinal, io_buffer_t** fill, uint64_t* N, int* state) {
  lfw_pool_t* P = X->pool;
  if (!batchable(*cur)) return BATCH_NOT_FOR_IT;
  if (!*fill) *fill = takeFillBuffer(X, *N);
  io_buffer_t* b = *fill;
  if (!b) return BATCH_WAIT;
  brix_buffer_t* ext = brix_BufExt(b);
  if (int64_t(cur->bent_blocks) > ext->bufSizeBlocks - ext->bufBlocksAllocated) return BATCH_NOT_FOR_IT;
  if (P->lfwBatchesActive >= LFW_BATCH_READERS) return BATCH_WAIT;
  lfw_ctl_t* R = nullptr;
  qel_mutex_lock(&P->lfwLock);
  readerAtHand(X, P);
  if (P->lfwActiveThreads < P->lfwThreadCount)
    for (int i = 0; i < P->lfwThreadCount && !R; i++) {
      lfw_ctl_t* c = &P->lfwThreadTable[i];
      qel_mutex_lock(&c->threadMutex);
      if (c->threadState == LFW_WAITING) {
        R = c;
        c->threadState = LFW_ASSIGNED;
        // A reader waking now reads its request under this lock.
        R->task.request = LFW_IDLE;
      }
      qel_mutex_unlock(&c->threadMutex);
    }
  if (R) {
    P->lfwActiveThreads++;
    P->lfwThreadHighWater = std::max(P->lfwThreadHighWater, R->tableInx);
  }
  qel_mutex_unlock(&P->lfwLock);
  if (!R) return BATCH_WAIT;
  lfw_task_t& t = R->task;
  t.indexEntryNumber = long(*ordinal);
  t.inxEntry = *cur;
  t.reqBuffer = b;
  t.reqOffset = ext->bufBlocksAllocated * 512;
  t.memberCount = 0;
  t.blocksToSkip = 0;
  t.helper = 0;
  t.memberFd = -1;
  t.fileNotOpened = t.eofHit = 0;
  int64_t blocks = 0;
  *state = IX_READ_ENTRY;
  // The batch's records are had and queued for the writer under one hold
  // of the lock each, not one per member; those left over go back.
  lfw_member_t* spare[LFW_BATCH_MAX];
  {
    qel_guard_t g(P->lfwMemberLock);
    takeFree(P, spare, LFW_BATCH_MAX);
  }
  for (;;) {
    int64_t n = int64_t(cur->bent_blocks);
    lfw_member_t* rec = spare[t.memberCount];
    setMember(rec, long(*ordinal), *cur, ext->bufBlocksAllocated * 512);
    t.members[t.memberCount++] = rec;
    ext->bufBlocksAllocated += int(n);
    blocks += n;
    *N += uint64_t(n) * 512;
    if (t.memberCount == LFW_BATCH_MAX || ext->bufBlocksAllocated >= ext->bufSizeBlocks) break;
    bif_entry_t* e = nullptr;
    int end = 0;
    if (brix_IndexFileRead(X->run, X->run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e, &end) != 0) {
      brix_Log(BRIX_MSG_ERROR, "Error %d reading index entry %ld - aborting\n", -1, long(*ordinal + 1));
      abortXfer(X, __LINE__);
      break;
    }
    ++*ordinal;
    *state = IX_ASSIGN_TASK;
  if (end) {
      memset(cur, 0, sizeof *cur);
      cur->bent_blocks = 1;
      cur->bent_type = BTO_INDEXEOF;
      break;
    }
    *cur = *e;
    if (!batchable(*cur) || int64_t(cur->bent_blocks) > ext->bufSizeBlocks - ext->bufBlocksAllocated) break;
    *state = IX_READ_ENTRY;
  }
  {
    qel_guard_t g(P->lfwMemberLock);
    P->lfwMembers.insert(P->lfwMembers.end(), spare, spare + t.memberCount);
    // Back in the order they were taken, so the next batch has them again.
    for (int k = LFW_BATCH_MAX; k > t.memberCount; k--) P->lfwFreeMembers.push_back(spare[k - 1]);
  }
  t.totalBlocks = t.blocksAssigned = blocks;
  t.reqBlocks = int(blocks);
  if (ext->bufBlocksAllocated >= ext->bufSizeBlocks) *fill = nullptr;
  P->lfwBatchesActive++;
  sendRequest(R, LFW_READ_BATCH, LFW_ACTIVE);
  return BATCH_HANDED;
}

void resetPool(lfw_pool_t* P) {
  P->lfwThreadHighWater = 0;
  qel_mutex_lock(&P->lfwLock);
  P->lfwCompletedTasks = nullptr;
  P->lfwCompletionCount = 0;
  P->lfwActiveThreads = 0;
  qel_mutex_unlock(&P->lfwLock);
  P->lfwAllHanded.store(false);
  P->lfwBatchesActive = 0;
  P->lfwHandedBytes = 0;
  P->lfwHandedEntries = 0;
  qel_guard_t g(P->lfwMemberLock);
  dropMembers(P);
}

}  // namespace

namespace {
int startPool(brix_transfer_t* X);
}

lfw_sink_t brix_LfwSendSink(bool fromFiles) {
  lfw_sink_t sink = {};
  sink.sharedPieces = true;
  sink.takeData = fromFiles ? leaveInFile : nullptr;
  sink.copyFd = -1;
  return sink;
}

uint64_t brix_LfwBytesInBuffers(const brix_run_t* run, uint64_t bufferBytes) {
  uint64_t all = run->arc.brix_archive_filesize;
  if (crcOn(run)) return all;
  const uint64_t least = std::max(LFW_FROM_FILE, bufferBytes);
  uint64_t inFiles = 0;
  for (int64_t i = 0; i < run->mem.brix_FileListEntries; i++) {
    const brix_FileItem_t& m = run->mem.brix_FileList[i];
    if (m.objectType == BTO_FILE && !m.notArchived && m.size >= least) inFiles += m.size;
  }
  return all - std::min(all, inFiles);
}

lfw_sink_t brix_LfwWriterSink(int archiveFd, uint64_t base) {
  lfw_sink_t sink = {};
  sink.writerTells = true;
  sink.takeData = archiveFd >= 0 ? takeIntoArchive : nullptr;
  sink.copyFd = archiveFd;
  sink.copyBase = base;
  return sink;
}

int brix_InitThreadPool(brix_transfer_t* X, const lfw_sink_t* sink) {
  X->pool = new (std::nothrow) lfw_pool_t();
  if (!X->pool) {
    brix_MallocError("brix_InitThreadPool", "new", sizeof(lfw_pool_t), __FILE__, __LINE__);
    return -1;
  }
  X->pool->lfwSink = *sink;
  return startPool(X);
}

int brix_LfwTakeMembers(brix_transfer_t* X, uint64_t end, lfw_member_t** out, int max) {
  lfw_pool_t* P = X->pool;
  qel_guard_t g(P->lfwMemberLock);
  int n = 0;
  while (n < max && !P->lfwMembers.empty()) {
    lfw_member_t* m = P->lfwMembers.front();
    if ((uint64_t(m->inxEntry.bent_offset) + uint64_t(m->inxEntry.bent_blocks)) * 512 > end) break;
    P->lfwMembers.pop_front();
    out[n++] = m;
  }
  return n;
}

void brix_LfwGiveBackMembers(brix_transfer_t* X, lfw_member_t* const* done, int n) {
  lfw_pool_t* P = X->pool;
  qel_guard_t g(P->lfwMemberLock);
  for (int i = n; i > 0; i--) P->lfwFreeMembers.push_back(done[i - 1]);
}

bool brix_LfwHandedAll(brix_transfer_t* X, uint64_t* bytes, int64_t* entries) {
  lfw_pool_t* P = X->pool;
  if (!P->lfwAllHanded.load()) return false;
  *bytes = P->lfwHandedBytes;
  *entries = P->lfwHandedEntries;
  return true;
}

namespace {
// Starts the reader at the table's next place: 0, or -1 (said when tell).
int startReader(brix_transfer_t* X, bool tell) {
  lfw_pool_t* P = X->pool;
  int i = P->lfwThreadCount;
  lfw_ctl_t* s = &P->lfwThreadTable[i];
  s->tableInx = i;
  s->xfer = X;
  int rc = pthread_mutex_init(&s->threadMutex, nullptr);
  if (rc == 0) {
    rc = pthread_cond_init(&s->threadCond, nullptr);
    if (rc != 0) pthread_mutex_destroy(&s->threadMutex);
  }
  if (rc == 0) {
    qel_mutex_lock(&s->threadMutex);
    s->threadState = LFW_WAITING;
    qel_mutex_unlock(&s->threadMutex);
  }
  if (rc != 0) {
    if (tell) {
      brix_Log(BRIX_MSG_ERROR, "[brix_InitThreadPool] Thread entry %d - pthread_mutex_init/pthread_cond_init error %d at line %d\n",
               i, rc, __LINE__);
      brix_SetExitCode(BRIX_EX_OSERR);
    }
    return -1;
  }
  pthread_attr_t attr;
  bool attrOk = pthread_attr_init(&attr) == 0;
  if (attrOk && pthread_attr_setstacksize(&attr, P->lfwStackSize) == 0 &&
      ozugw_ThreadCreate(&s->threadID, &attr, lfwThread, s) == 0) {
    pthread_attr_destroy(&attr);
    P->lfwThreadCount = i + 1;
    return 0;
  }
  if (tell) brix_Log(BRIX_MSG_ERROR, "***Errno=%d - failed to create thread[%d]at line %d\n", errno, i, __LINE__);
  if (attrOk) pthread_attr_destroy(&attr);
  pthread_cond_destroy(&s->threadCond);
  pthread_mutex_destroy(&s->threadMutex);
  return -1;
}

int startPool(brix_transfer_t* X) {
  lfw_pool_t* P = X->pool;
  if (X->run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Entering ", "brix_InitThreadPool", "", 0, __FILE__, __LINE__);
  resetPool(P);
  int count = X->run->opt.brix_max_threads > 0 ? X->run->opt.brix_max_threads : 1;
  P->lfwThreadTable = static_cast<lfw_ctl_t*>(BRIX_CALLOC(size_t(count), sizeof(lfw_ctl_t)));
  if (!P->lfwThreadTable) return -1;
  P->lfwThreadCount = 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, size_t(std::max<long>(X->run->opt.brix_thread_stacksize, 65536))) != 0) {
    brix_Log(BRIX_MSG_ERROR, "[brix_InitThreadPool] Thread entry %d - pthread_mutex_init/pthread_cond_init error %d at line %d\n",
             0, errno, __LINE__);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  pthread_attr_destroy(&attr);
  P->lfwThreadCapacity = count;
  P->lfwStackSize = size_t(std::max<long>(X->run->opt.brix_thread_stacksize, 65536));
  int result = 0;
  for (int i = 0; i < std::min(count, LFW_READERS_AT_START); i++) {
    if (startReader(X, true) != 0) {
      result = -1;
      break;
    }
    sched_yield();
  }
  return result;
}

// The time ns nanoseconds from now, for a timed wait.
struct timespec deadlineIn(long ns) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_nsec += ns;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

// Where the manager's walk of the temporary index stands.
struct mgrState {
  uint64_t N = 0;  // archive bytes handed to readers so far
  int64_t resumeBlocks = 0;
  int64_t ordinal = -1;
  brix_transfer_t* X = nullptr;
  int state = IX_READ_ENTRY;
  io_buffer_t* fill = nullptr;
  lfw_ctl_t* R = nullptr;
  // The member reader's descriptor once its first piece is in, while its
  // middle pieces may go to idle readers (-1: none may).
  int helpFd = -1;
  bif_entry_t cur;
  uint64_t bytesHanded = 0;
};

// After a failed storage request: the movers and readers stopped, every
// buffer back on the empty queue, and the walk resumed at the index entry
// and block that hold the first byte the archive lacks, the archive
// positioned there.
void resyncAfterError(brix_transfer_t* X, mgrState* m) {
  brix_Log(BRIX_MSG_LOGONLY, "%s: Error recovery initiated", fnMgr);
  brix_Log(BRIX_MSG_LOGONLY, "%s: signalling any mover threads on request queue", fnMgr);
  qel_mutex_lock(&X->bufQueueLock);
  X->requestQueue = nullptr;
  qel_mutex_unlock(&X->bufQueueLock);
  brix_ReqQueueSignalAll(X->connectionList, X->connectListSize);
  brix_Log(BRIX_MSG_LOGONLY, "%s: shutting down transfer threads", fnMgr);
  brix_ShutdownTransferThreads(X);
  brix_Log(BRIX_MSG_LOGONLY, "%s: quiescing local file threads", fnMgr);
  quiesceAll(X->run, X->pool);
  brix_Log(BRIX_MSG_LOGONLY, "%s: moving buffers to empty queue", fnMgr);
  brix_MoveBuffersToEmptyQueue(X);
  m->fill = nullptr;
  m->R = nullptr;
  m->helpFd = -1;
  uint64_t A = X->srcOffset + X->totalBytesMoved;
  m->N = A;
  bif_entry_t found;
  int64_t ord = m->ordinal;
  if (getIndexEntryForOffset(X->run, X->run->idx.brix_tmpIndexFD, A, &ord, &found) != 0) {
    X->abortSignalled = 1;
  } else {
    char path[4200];
    brix_FormIxEntryPathname(&found, path);
    brix_Log(BRIX_MSG_LOGONLY, "%s: resyncing at index entry %ld (%s)", fnMgr, long(ord),
             ozu_NameText(path).c_str());
    uint64_t start = found.bent_offset * 512;
    if (A < start || A >= start + found.bent_blocks * 512) {
      brix_Log(BRIX_MSG_ERROR, "%s: Internal Error at line %d - for recovery offset of %lu, index entry %ld was chosen.",
               fnMgr, __LINE__, (unsigned long)A, long(ord));
      X->abortSignalled = 1;
    } else {
      m->resumeBlocks = int64_t((A - start) / 512);
      uint64_t sinkAt = X->sinkOffset + X->totalBytesMoved;
      brix_Log(BRIX_MSG_LOGONLY, "Repositioning sink file to address %lu", (unsigned long)sinkAt);
      if (X->run->opt.brix_debug_level > 1) fprintf(stderr, "Repositioning sink file to address %lu\n", (unsigned long)sinkAt);
      if (brix_PositionFile(X->run, X->archive_fd, brix_LocationOf(BRIX_QUOR_FILE), sinkAt, SEEK_SET, 0, nullptr) != 0) {
        X->abortSignalled = 1;
        brix_Log(BRIX_MSG_LOGONLY, "%s: error(s) repositiong sink file - setting <abort>\n", fnMgr);
      }
      m->ordinal = ord;
      m->cur = found;
      m->state = IX_ASSIGN_TASK;
    }
  }
  brix_Log(BRIX_MSG_LOGONLY, "%s: error recovery complete. abort flag=%d", fnMgr, int(X->abortSignalled));
  qel_mutex_lock(&X->controlLock);
  X->errorResyncFlag = 0;
  pthread_cond_broadcast(&X->localFileCond);
  qel_mutex_unlock(&X->controlLock);
}

// The next entry of the temporary index (past its end, the zero block
// that ends the archive) becomes the current task: 0, or -1 (transfer
// aborted).
int readNextEntry(mgrState* m) {
  brix_run_t* run = m->X->run;
  m->ordinal++;
  if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/%s - reading next Index Entry\n", fnMgr);
  bif_entry_t* e = nullptr;
  int end = 0;
  if (brix_IndexFileRead(run, run->idx.brix_tmpIndexFD, brix_LocationOf(BRIX_LOCAL_FILE), 0, &e, &end) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d reading index entry %ld - aborting\n", -1, long(m->ordinal));
    abortXfer(m->X, __LINE__);
    return -1;
  }
  if (end) {
    if (run->opt.brix_debug_level > 0)
      fprintf(stderr, "/debug/%s - EOF reached on Index File - %ld entries\n", fnMgr, long(m->ordinal));
    memset(&m->cur, 0, sizeof m->cur);
    m->cur.bent_blocks = 1;
    m->cur.bent_type = BTO_INDEXEOF;
    m->state = IX_ASSIGN_TASK;
  } else {
    m->cur = *e;
    m->state = IX_ASSIGN_TASK;
  }
  return 0;
}

// The current task to a waiting reader, when fewer than all are busy: 1
// when one took it, 0 when none was free, -1 (transfer aborted) when the
// count of busy readers was wrong.
int assignTask(mgrState* m) {
  lfw_pool_t* P = m->X->pool;
  int assigned = 0;
  qel_mutex_lock(&P->lfwLock);
  readerAtHand(m->X, P);
  if (P->lfwActiveThreads < P->lfwThreadCount) {
    lfw_ctl_t* free = nullptr;
    for (int i = 0; i < P->lfwThreadCount && !free; i++) {
      lfw_ctl_t* c = &P->lfwThreadTable[i];
      qel_mutex_lock(&c->threadMutex);
      if (c->threadState == LFW_WAITING) {
        free = c;
        c->threadState = LFW_ASSIGNED;
        lfw_task_t& t = free->task;
        t.request = LFW_IDLE;
        t.indexEntryNumber = long(m->ordinal);
        t.inxEntry = m->cur;
        t.totalBlocks = int64_t(m->cur.bent_blocks);
        t.blocksAssigned = 0;
        t.blocksToSkip = m->resumeBlocks;
        t.reqBuffer = m->fill;
        t.fileNotOpened = 0;
        t.eofHit = 0;
        t.helper = 0;
        t.memberFd = -1;
        t.dataOffset = 0;
        t.memberCount = 0;
        if (P->lfwSink.writerTells && m->cur.bent_type != BTO_INDEXEOF) {
          t.members[0] = newMember(P, long(m->ordinal), m->cur, 0);
          t.memberCount = 1;
        }
        m->resumeBlocks = 0;
      }
      qel_mutex_unlock(&c->threadMutex);
    }
    if (!free) {
      brix_Log(BRIX_MSG_ERROR, "%s: Internal Error at line %d - active threads=%d,max=%d but no waiting thread found\n",
               fnMgr, __LINE__, P->lfwActiveThreads, P->lfwThreadCount);
      qel_mutex_unlock(&P->lfwLock);
      abortXfer(m->X, __LINE__);
      return -1;
    }
    P->lfwActiveThreads++;
    P->lfwThreadHighWater = std::max(P->lfwThreadHighWater, free->tableInx);
    m->R = free;
    m->helpFd = -1;
    m->state = IX_ASSIGN_BUFFERS;
    assigned = 1;
  }
  qel_mutex_unlock(&P->lfwLock);
  return assigned;
}

// The busy reader's next piece of its member (or its header, link or the
// end block) put into the fill buffer: whether a request went out.
bool assignBuffers(brix_transfer_t* X, mgrState* m) {
  lfw_pool_t* P = X->pool;
  bool assigned = false;
  qel_mutex_lock(&m->R->threadMutex);
  bool ready = m->R->threadState == LFW_ASSIGNED;
  qel_mutex_unlock(&m->R->threadMutex);
  if (ready && !m->fill) m->fill = takeFillBuffer(X, m->N);
  if (ready && m->fill) {
    brix_buffer_t* ext = brix_BufExt(m->fill);
    lfw_task_t& t = m->R->task;
    int64_t avail = ext->bufSizeBlocks - ext->bufBlocksAllocated;
    int64_t needed = t.totalBlocks - t.blocksToSkip - t.blocksAssigned;
    t.reqBlocks = int(std::min(avail, needed));
    int request = LFW_IDLE;
    if (t.blocksAssigned > 0) {
      request = t.blocksAssigned + t.reqBlocks >= t.totalBlocks ? LFW_READ_LAST : LFW_READ_CONT;
      t.dataOffset = uint64_t(t.blocksAssigned - 1) * 512;
      // Its last piece closes the descriptor the others duplicate.
      if (request == LFW_READ_LAST) m->helpFd = -1;
    } else {
      switch (m->cur.bent_type) {
        case BTO_INDEXEOF: request = LFW_ZERO_BLK; break;
        case BTO_SYMLINK:
        case BTO_DIRECTORY: request = LFW_TAR_HDR; break;
        case BTO_FILE:
        case BTO_HARDLINK:
          request = t.reqBlocks == t.totalBlocks - t.blocksToSkip ? LFW_READ_FILE : LFW_READ_FIRST;
          if (crcOn(X->run) && t.blocksToSkip == 0) brix_ChecksumInit(&t.fileCRC);
          break;
        default: request = LFW_TAR_HDR; break;
      }
    }
    t.reqBuffer = m->fill;
    t.reqOffset = ext->bufBlocksAllocated * 512;
    t.blocksAssigned += t.blocksToSkip + t.reqBlocks;
    if (t.blocksAssigned >= t.totalBlocks) {
      bool eoi = m->cur.bent_type == BTO_INDEXEOF;
      m->state = eoi ? IX_EOF_REACHED : IX_READ_ENTRY;
      if (!P->lfwSink.writerTells && (m->cur.bent_type == BTO_FILE || m->cur.bent_type == BTO_HARDLINK)) {
        m->bytesHanded += m->cur.bent_fsize;
        if (X->run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO)
          brix_StatusMsg(0, "Bytes: %lu  Index Entries: %ld", (unsigned long)m->bytesHanded, long(m->ordinal + 1));
      }
      if (!eoi && !P->lfwSink.writerTells && (X->run->opt.brix_option_flags & BRIX_OPT_VERBOSE)) {
        console_message("", "");
        char path[4200];
        brix_FormIxEntryPathname(&m->cur, path);
        fprintf(stdout, "%s: a   %s%s\n", "BRIX", ozu_NameText(path).c_str(),
                m->cur.bent_type == BTO_DIRECTORY ? "/" : "");
        fflush(stdout);
      }
    }
    m->N += uint64_t(t.reqBlocks) * 512;
    ext->bufBlocksAllocated += t.reqBlocks;
    if (ext->bufBlocksAllocated >= ext->bufSizeBlocks) {
      if (X->run->opt.brix_debug_level > 2)
        fprintf(stderr, "/debug/Fill Buffer @%p full [size=%d,now allocated=%d]\n", static_cast<void*>(m->fill),
                ext->bufSizeBlocks, ext->bufBlocksAllocated);
      m->fill = nullptr;
    }
    sendRequest(m->R, request, LFW_ACTIVE);
    assigned = true;
  }
  return assigned;
}

// Past the index's end: waits for the readers, hands the last fill buffer
// over and then waits for the transfer to end or to resynchronise. -1 to
// leave, 1 to go round again, 0 to collect completions.
int atIndexEnd(brix_transfer_t* X, mgrState* m) {
  lfw_pool_t* P = X->pool;
  qel_mutex_lock(&P->lfwLock);
  if (P->lfwCompletionCount == 0 && P->lfwActiveThreads > 0) {
    qel_cond_wait(&P->lfwCondition, &P->lfwLock);
    qel_mutex_unlock(&P->lfwLock);
    if (brix_GetXferAborted(X) || !brix_GetXferActive(X)) return -1;
  } else if (P->lfwCompletionCount == 0 && P->lfwActiveThreads == 0) {
    qel_mutex_unlock(&P->lfwLock);
    if (X->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/EOF on index file and all LFW threads complete.\n");
    for (;;) {
      qel_mutex_lock(&X->bufQueueLock);
      io_buffer_t* last = X->bufFillQueue;
      qel_mutex_unlock(&X->bufQueueLock);
      if (!last || brix_BufExt(last)->bufBlocksFilled <= 0) break;
      if (X->run->opt.brix_debug_level > 0)
        fprintf(stderr, "/debug/enqueuing last Fill Buffer (blocks=%d)\n", brix_BufExt(last)->bufBlocksFilled);
      fillQueueToReadyQueue(X, last);
    }
    m->fill = nullptr;
    if (!P->lfwAllHanded.load()) {
      P->lfwHandedBytes = m->N;
      P->lfwHandedEntries = m->ordinal;
      P->lfwAllHanded.store(true);
      qel_mutex_lock(&X->bufQueueLock);
      pthread_cond_broadcast(&X->bufQueueCondition);
      qel_mutex_unlock(&X->bufQueueLock);
    }
    bool leave = false;
    qel_mutex_lock(&X->bufQueueLock);
    while (brix_GetXferActive(X)) {
      qel_cond_wait(&X->bufQueueCondition, &X->bufQueueLock);
      if (X->errorResyncFlag) break;
      if (brix_GetXferAborted(X)) {
        leave = true;
        break;
      }
    }
    if (!brix_GetXferActive(X)) leave = true;
    qel_mutex_unlock(&X->bufQueueLock);
    return leave ? -1 : 1;
  } else {
    qel_mutex_unlock(&P->lfwLock);
  }
  return 0;
}

// A reader whose task ended waits for the next; the member's own reader
// stops being the busy one.
void readerDone(lfw_ctl_t* Q, mgrState* m) QEL_RELEASE(Q->threadMutex) {
  lfw_pool_t* P = Q->xfer->pool;
  Q->threadState = LFW_WAITING;
  if (m && m->R == Q) m->R = nullptr;
  qel_mutex_unlock(&Q->threadMutex);
  qel_mutex_lock(&P->lfwLock);
  P->lfwActiveThreads--;
  qel_mutex_unlock(&P->lfwLock);
}

// Takes in what the readers finished: members accounted for, readers back
// to waiting, filled buffers on the ready queue. Whether any finished.
bool collectCompletions(brix_transfer_t* X, mgrState* m) {
  lfw_pool_t* P = X->pool;
  bool any = false;
  for (;;) {
    qel_mutex_lock(&P->lfwLock);
    lfw_ctl_t* Q = P->lfwCompletedTasks;
    if (Q) {
      P->lfwCompletedTasks = Q->next;
      Q->next = nullptr;
      P->lfwCompletionCount--;
    }
    qel_mutex_unlock(&P->lfwLock);
    if (!Q) break;
    any = true;
    lfw_task_t& t = Q->task;
    io_buffer_t* B = t.reqBuffer;
    if (X->run->opt.brix_debug_level > 1)
      fprintf(stderr, "/debug/Thread %d completed task. Result=%d blocks=%d of %d\n", Q->tableInx, t.response,
              t.rplyBlocks, t.reqBlocks);
    if (t.response != 0) {
      char path[4200];
      brix_FormIxEntryPathname(&t.inxEntry, path);
      brix_Log(BRIX_MSG_ERROR, "Detected task error return (%d) for LFW thread %d file %s\n", t.response,
               Q->tableInx, ozu_NameText(path).c_str());
      abortXfer(X, __LINE__);
    }
    qel_mutex_lock(&Q->threadMutex);
    if (t.helper) {
      // A middle piece: the member's own reader accounts for the member.
      readerDone(Q, nullptr);
    } else if (t.blocksAssigned >= t.totalBlocks && P->lfwSink.writerTells) {
      // The writer tells the members once their blocks are written.
      if (t.request == LFW_READ_BATCH) P->lfwBatchesActive--;
      else if (t.memberCount == 1) t.members[0]->fileCRC = t.fileCRC;
      readerDone(Q, m);
    } else if (t.blocksAssigned >= t.totalBlocks) {
      int type = t.inxEntry.bent_type;
      if (type == BTO_FILE || type == BTO_HARDLINK || type == BTO_SYMLINK) {
        if (t.fileNotOpened) {
          char path[4200];
          brix_FormIxEntryPathname(&t.inxEntry, path);
          brix_Log(BRIX_MSG_WARNING,
                   "Index entry %ld, Local file %s was missing or inaccessible and could not be copied to the archive\n",
                   t.indexEntryNumber, ozu_NameText(path).c_str());
          brix_SetMissingMemberFile(X->run, t.indexEntryNumber);
          brix_SetMemberFileXferSuccess(X->run, t.indexEntryNumber, 0);
          brix_SetExitCode(BRIX_EX_STORAGE);
        } else {
          brix_SetMemberFileXferSuccess(X->run, t.indexEntryNumber, 1);
        }
        if ((type == BTO_FILE || type == BTO_HARDLINK) && crcOn(X->run)) {
          brix_ChecksumFinalize(&t.fileCRC);
          brix_SetMemberFileXferCRC(X->run, t.indexEntryNumber, t.fileCRC);
        }
      } else if (type != BTO_INDEXEOF) {
        brix_SetMemberFileXferSuccess(X->run, t.indexEntryNumber, 1);
      }
      readerDone(Q, m);
    } else {
      Q->threadState = LFW_ASSIGNED;
      if (Q == m->R && t.response == 0 && t.memberFd >= 0 && !t.gpfsFile && !t.streamFile && !t.fileNotOpened &&
          (t.request == LFW_READ_FIRST || t.request == LFW_READ_CONT))
        m->helpFd = t.memberFd;
      qel_mutex_unlock(&Q->threadMutex);
    }
    if (B) {
      brix_buffer_t* ext = brix_BufExt(B);
      ext->bufBlocksFilled += t.rplyBlocks;
      if (ext->bufBlocksFilled > ext->bufSizeBlocks) {
        brix_Log(BRIX_MSG_ERROR, "buffer @%p overflowed. Size=%d Allocated=%d Filled=%d\n", static_cast<void*>(B),
                 ext->bufSizeBlocks, ext->bufBlocksAllocated, ext->bufBlocksFilled);
        abortXfer(X, __LINE__);
      } else if (ext->bufBlocksFilled == ext->bufSizeBlocks ||
                 B->fileOffset + uint64_t(ext->bufBlocksFilled) * 512 >= X->transferLength) {
        fillQueueToReadyQueue(X, B);
        if (m->fill == B) m->fill = nullptr;
      }
    }
  }
  return any;
}

}  // namespace

int brix_EndThreadPool(brix_transfer_t* X) {
  lfw_pool_t* P = X->pool;
  if (!P) return 0;
  for (int i = 0; i < P->lfwThreadCount; i++) sendRequest(&P->lfwThreadTable[i], LFW_QUIT, LFW_ASSIGNED);
  for (int i = 0; i < P->lfwThreadCount; i++) {
    pthread_join(P->lfwThreadTable[i].threadID, nullptr);
    pthread_cond_destroy(&P->lfwThreadTable[i].threadCond);
    pthread_mutex_destroy(&P->lfwThreadTable[i].threadMutex);
  }
  free(P->lfwThreadTable);
  int used = P->lfwThreadHighWater + 1;
  {
    qel_guard_t g(P->lfwMemberLock);
    dropMembers(P);
  }
  X->pool = nullptr;
  delete P;
  return used;
}

// The record's locks are taken where they were made: without them nothing
// else reaches the record, which the analysis cannot follow.
int brix_StopPoolTransfer(brix_transfer_t* X, int result, pthread_t mgr, bool mgrStarted, bool poolStarted)
    QEL_NO_THREAD_SAFETY_ANALYSIS {
  if (X->ctlMutexCreated) qel_mutex_lock(&X->controlLock);
  X->transfer_active = 0;
  if (result != 0) X->abortSignalled++;
  if (X->ctlMutexCreated) qel_mutex_unlock(&X->controlLock);
  if (X->bufQueueLockCreated) {
    qel_mutex_lock(&X->bufQueueLock);
    pthread_cond_broadcast(&X->bufQueueCondition);
    qel_mutex_unlock(&X->bufQueueLock);
  }
  brix_LfwBroadcastCondition(X);
  if (mgrStarted) pthread_join(mgr, nullptr);
  return poolStarted ? brix_EndThreadPool(X) : 0;
}

void brix_LfwBroadcastCondition(brix_transfer_t* X) {
  lfw_pool_t* P = X->pool;
  if (!P) return;
  qel_mutex_lock(&P->lfwLock);
  pthread_cond_broadcast(&P->lfwCondition);
  qel_mutex_unlock(&P->lfwLock);
}

void brix_LfwSignalCondition(brix_transfer_t* X) {
  lfw_pool_t* P = X->pool;
  if (!P) return;
  qel_mutex_lock(&P->lfwLock);
  pthread_cond_signal(&P->lfwCondition);
  qel_mutex_unlock(&P->lfwLock);
}

void* brix_LocalFileMgrThread(void* arg) {
  auto* X = static_cast<brix_transfer_t*>(arg);
  lfw_pool_t* P = X->pool;
  if (X->run->opt.brix_debug_level > 3) brix_FuncTraceMessage("Entering ", fnMgr, "", 0, __FILE__, __LINE__);
  brix_SetProgramPhase(BTP_CREATE_WRITEARCHIVE);
  mgrState st;
  mgrState* m = &st;
  m->X = X;
  memset(&m->cur, 0, sizeof m->cur);
  qel_mutex_lock(&P->lfwLock);
  P->lfwCompletionCount = P->lfwActiveThreads = 0;
  qel_mutex_unlock(&P->lfwLock);
  if (brix_IndexReadInit(X->run) != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d reading index entry %ld - aborting\n", -1, 0L);
    abortXfer(X, __LINE__);
  }
  while (!brix_GetXferAborted(X)) {
    bool work = false;
    if (X->run->brix_shutdown_signalled) {
      abortXfer(X, __LINE__);
      break;
    }
    qel_mutex_lock(&X->controlLock);
    if (X->errorResyncFlag) {
      if (X->run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) brix_StatusMsg(1, "ERROR_RECOVERY");
      qel_mutex_unlock(&X->controlLock);
      resyncAfterError(X, m);
      if (brix_GetXferAborted(X)) break;
      continue;
    }
    qel_mutex_unlock(&X->controlLock);

    if (m->state == IX_READ_ENTRY) {
      if (readNextEntry(m) != 0) break;
      work = true;
    }
    int batch = BATCH_NOT_FOR_IT;
    if (m->state == IX_ASSIGN_TASK && P->lfwSink.writerTells && m->resumeBlocks == 0) {
      batch = assignBatch(X, &m->cur, &m->ordinal, &m->fill, &m->N, &m->state);
      if (batch == BATCH_HANDED) work = true;
    }
    if (m->state == IX_ASSIGN_TASK && batch == BATCH_NOT_FOR_IT) {
      int rc = assignTask(m);
      if (rc < 0) break;
      if (rc > 0) work = true;
    }
    if (m->state == IX_ASSIGN_BUFFERS && m->R && assignBuffers(X, m)) work = true;
    // While the member's reader is busy, an idle reader reads its next
    // middle piece through a duplicate of the member's descriptor: one large
    // member is then read by as many threads as there are, not by one. Not
    // with -H crc, whose checksum takes the bytes in order.
    if (m->state == IX_ASSIGN_BUFFERS && m->R && m->helpFd >= 0 && !crcOn(X->run) && P->lfwSink.sharedPieces) {
      if (assignMiddlePiece(X, m->R, m->helpFd, long(m->ordinal), m->cur, &m->fill, &m->N)) work = true;
    }
    if (m->state == IX_EOF_REACHED) {
      int rc = atIndexEnd(X, m);
      if (rc < 0) break;
      if (rc > 0) continue;
    }

    // Collect completions.
    qel_mutex_lock(&P->lfwLock);
    int active = P->lfwActiveThreads;
    qel_mutex_unlock(&P->lfwLock);
    if (active == 0) {
      if ((m->state == IX_ASSIGN_BUFFERS || m->state == IX_ASSIGN_TASK) && !work) {
        qel_mutex_lock(&X->bufQueueLock);
        if (!X->bufEmptyQueue && !X->errorResyncFlag && brix_GetXferActive(X) && !brix_GetXferAborted(X)) {
          struct timespec ts = deadlineIn(50000000);
          qel_cond_timedwait(&X->bufQueueCondition, &X->bufQueueLock, &ts);
        }
        qel_mutex_unlock(&X->bufQueueLock);
        if (!brix_GetXferActive(X)) break;
      }
      continue;
    }
    if (collectCompletions(X, m)) work = true;
    if (brix_GetXferAborted(X)) break;
    if (!work) {
      qel_mutex_lock(&P->lfwLock);
      if (P->lfwCompletionCount == 0) {
        struct timespec ts = deadlineIn(10000000);
        qel_cond_timedwait(&P->lfwCondition, &P->lfwLock, &ts);
      }
      qel_mutex_unlock(&P->lfwLock);
    }
  }
  // A resynchronisation asked for as it leaves (a forced shutdown seen
  // first) is answered with the abort: nobody else answers it, and its
  // driver would wait for ever.
  qel_mutex_lock(&X->controlLock);
  if (X->errorResyncFlag) {
    X->abortSignalled = 1;
    X->errorResyncFlag = 0;
    pthread_cond_broadcast(&X->localFileCond);
  }
  qel_mutex_unlock(&X->controlLock);
  brix_ReqQueueSignalAll(X->connectionList, X->connectListSize);
  qel_mutex_lock(&X->bufQueueLock);
  pthread_cond_broadcast(&X->bufQueueCondition);
  qel_mutex_unlock(&X->bufQueueLock);
  quiesceAll(X->run, P);
  if (X->run->opt.brix_debug_level > 0) fprintf(stderr, "/debug/brix_LocalFileMgrThread exiting\n");
  return nullptr;
}
