// The transfer record, the process-wide table of live records, the buffer
// pool and the small operations the drivers share.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "ozu_connect.h"
#include "ozu_context_rec.h"
#include "core_errors.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_misc.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "xfer_record.h"
#include "xfer_report.h"
#include "xfer_sink.h"

transfer_t *ozu_XferTable = nullptr, *ozu_XferTableTail = nullptr;
int ozu_ActiveTransfers = 0, ozu_QueuedTransfers = 0, ozu_CompletedXfers = 0,
    ozu_FailedXfers = 0;
int ozu_XferQueueDepth = 500;
static int xferSerialCounter = 0;

transfer_t *getTransferEntry(void)
{
  transfer_t *ctl = new (std::nothrow) transfer_t();
  if (ctl == nullptr) {
    return nullptr;
  }
  ctl->busystate = TRANSFER_ENTRY_RESERVED;
  ctl->localFile.localFD = -1;
  ctl->quorFile.quorFD = -1;
  ozu_XferTableLock();
  ctl->xferSerialNumber = ++xferSerialCounter;
  if (ozu_XferTable == nullptr)
    ozu_XferTable = ctl;
  else
    ozu_XferTableTail->next = ctl;
  ozu_XferTableTail = ctl;
  ozu_XferTableUnlock();
  return ctl;
}

void freeXferCtl(transfer_t *ctl)
{
  if (ctl == nullptr)
    return;
  ozu_XferTableLock();
  ozu_CompletedXfers++;
  transfer_t *prev = nullptr, *cur = ozu_XferTable;
  while (cur != nullptr && cur != ctl) {
    prev = cur;
    cur = cur->next;
  }
  if (cur == nullptr) {
    char msg[512];
    snprintf(msg, sizeof msg,
             "***%s: OZU Internal error: cannot find transfer entry %p on linked list\n"
             "transfer table=%p curEntry after linked list scan=%p\n",
             "freeXferCtl", static_cast<void *>(ctl), static_cast<void *>(ozu_XferTable),
             static_cast<void *>(cur));
    xfer_ReportLine(&ctl->out, OZU_EX_SOFTWARE, msg, OZU_TO_ALL);
    ozu_XferTableUnlock();
    ozu_Abort();
  }
  if (prev == nullptr)
    ozu_XferTable = ctl->next;
  else
    prev->next = ctl->next;
  if (ozu_XferTableTail == ctl)
    ozu_XferTableTail = prev;
  ozu_XferTableSignal();
  ozu_XferTableUnlock();
  if (ctl->out.debug >= 2)
    fprintf(ctl->out.list, "/debug/unlinking xfer table entry %p. Current active I/O count=%d\n",
            static_cast<void *>(ctl), ozu_ActiveTransfers);

  free(ctl->quorFile.quorPath);
  ctl->quorFile.quorPath = nullptr;
  free(ctl->localFile.localPath);
  ctl->localFile.localPath = nullptr;
  if (ctl->connectionList != nullptr)
    ozu_CleanConnectionList(ctl);
  free(ctl->backupPath);
  ctl->backupPath = nullptr;
  // A hold the driver did not end as whole ends as not.
  core_ReleaseEpoch(&ctl->sinkHold, false);
  free(ctl->sinkTemp);
  ctl->sinkTemp = nullptr;
  free(ctl->sinkTarget);
  ctl->sinkTarget = nullptr;
  free(ctl->quor2ndFile);
  ctl->quor2ndFile = nullptr;
  ozu_FreeXferLocks(ctl);
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[1]);
  ozu_clean_rw_buf(ctl, &ctl->rwbuf[0]);
  ozu_CleanupIoBuffers(ctl);
  if (ctl->hashInfo.theHash != nullptr)
    quor_HashDelete(ctl->hashInfo.theHash);
  free(ctl->hashInfo.hashValue);
  free(ctl->fileHashInfo.hashValue);
  delete ctl;
}

int ozu_GetStripeWidth(const quor_xfileattr_t *attrs, int operation, int keysetWidth)
{
  int width = 0;
  if (keysetWidth > 0)
    width = keysetWidth;
  if (attrs != nullptr) {
    if (operation == IOP_GET) {
      int fileWidth = 0;
      for (int i = 0; i < QUOR_MAX_LEVELS; ++i)
        if (attrs->SCAttrib[i].Flags & 0x4) {
          fileWidth = int(attrs->SCAttrib[i].StripeWidth);
          break;
        }
      width = std::max(width, fileWidth);
    } else if (int(attrs->SCAttrib[0].StripeWidth) > width) {
      width = int(attrs->SCAttrib[0].StripeWidth);
    }
  }
  if (width <= 0)
    width = 8;
  if (width > OZU_CONNECT_SLOTS)
    width = OZU_CONNECT_SLOTS;
  return width;
}

int ozu_InitXferStructure(transfer_t *ctl, int operation)
{
  ctl->busystate = TRANSFER_ENTRY_ACTIVE;
  ctl->xferOperation = operation;
  ctl->ctlMutexCreated = 0;
  ctl->controlSockCount = 0;
  ctl->controlSockAddr = nullptr;
  ctl->stripeWidth = ozu_GetStripeWidth(&ctl->quorFile.attrs, operation, ctl->settings.stripeWidth);
  ctl->connectListSize = OZU_CONNECT_SLOTS;
  ctl->connectionList =
      static_cast<connection_info_t *>(calloc(OZU_CONNECT_SLOTS, sizeof(connection_info_t)));
  if (ctl->connectionList == nullptr) {
    xfer_MallocError(&ctl->out, long(OZU_CONNECT_SLOTS * sizeof(connection_info_t)), "ozu_InitXferStructure",
                    __FILE__, __LINE__);
    return -1;
  }
  for (int i = 0; i < OZU_CONNECT_SLOTS; ++i) {
    connection_info_t *s = &ctl->connectionList[i];
    s->conInx = i;
    s->ctl = ctl;
    mover_conn_init(&s->conn, -1, MOVER_RECEIVE, 0);
    if (ozu_InitConReqEntry(ctl, &s->ioRequest) < 0) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: error(s) initializing connection locks\n", "ozu_InitXferStructure");
      return -1;
    }
  }
  if (ozu_InitXferLocks(ctl) < 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** %s: error(s) initializing transfer locks\n", "ozu_InitXferStructure");
    return -1;
  }
  qel_mutex_lock(&ctl->bufQueueLock);
  ctl->bufEmptyQueue = ctl->bufReadyQueue = nullptr;
  ctl->requestQueue = nullptr;
  qel_mutex_unlock(&ctl->bufQueueLock);
  if (ozu_AllocateIoBuffers(ctl) < 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** Error(s) creating I/O buffers (%s)\n",
            ctl->quorFile.quorPath ? ctl->quorFile.quorPath : "");
    SET_TRANSFER_ABORTED(ctl);
    return -1;
  }
  return 0;
}

void ozu_PoolSize(uint64_t fileSize, int stripeWidth, uint64_t stripeBlock, uint32_t keysetBufSize,
                  int configBufSize, long pageSize, uint64_t poolLimit, int32_t *bufSize, int32_t *bufCount)
{
  uint64_t page = pageSize > 0 ? uint64_t(pageSize) : 4096;
  uint64_t size;
  if (keysetBufSize != 0) {
    size = keysetBufSize;
  } else {
    size = configBufSize > 0 ? uint64_t(configBufSize) : 8u << 20;
    if (fileSize < (uint64_t(1) << 32)) {
      uint64_t rounded = (fileSize + page - 1) / page * page;
      if (rounded < size)
        size = rounded;
    }
  }
  // A non-empty transfer of a file recorded as empty still needs a buffer.
  if (size == 0)
    size = page;
  uint64_t limit = uint64_t(2 * stripeWidth);
  auto countFor = [&](uint64_t s) {
    uint64_t q = (fileSize + s - 1) / s;
    if (q == 0)
      q = 1;
    return q > limit || q >= (uint64_t(1) << 32) ? limit : q;
  };
  uint64_t q = countFor(size);
  // Over the bound, the buffers shrink rather than lose their number: every
  // stripe keeps two to fill. Sizes of a huge page or more stay whole huge
  // pages; the count grows back only while the file still needs it.
  constexpr uint64_t huge = uint64_t(2) << 20;
  while (poolLimit > 0 && size * q > poolLimit && size > page) {
    uint64_t s = poolLimit / q;
    s = s >= huge ? s / huge * huge : s / page * page;
    if (s < page)
      s = page;
    if (s >= size)
      break;
    size = s;
    q = countFor(size);
  }
  // The buffers are armed in address order, and the movers fill a stripe
  // row side by side, each in its own block: buffers smaller than a block
  // must span a whole row, with a spare per stripe, or only the movers of
  // the row's first blocks have a buffer to fill while the others wait.
  // More buffers of the same size, within the bound and the file's need.
  if (stripeWidth > 1 && stripeBlock > size) {
    uint64_t span = (uint64_t(stripeWidth) * stripeBlock + size - 1) / size + uint64_t(stripeWidth);
    uint64_t need = (fileSize + size - 1) / size;
    if (poolLimit > 0)
      span = std::min(span, std::max(q, poolLimit / size));
    span = std::min({span, need, uint64_t(128)});
    q = std::max(q, span);
  }
  *bufSize = int32_t(size);
  *bufCount = int32_t(q);
}

uint64_t ozu_PoolLimit(const xfer_output_t *out)
{
  static std::once_flag once;
  static uint64_t limit = OZU_POOL_LIMIT;
  std::call_once(once, [out] {
    const char *env = getenv("QUOR_IO_POOLSIZE");
    if (env == nullptr)
      return;
    int err = 0;
    int64_t v = atobytesll(env, &err);
    if (err == 0 && v > 0)
      limit = uint64_t(v);
    else
      xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR,
                 "*** %s: WARNING: bad setting for QUOR_IO_POOLSIZE ignored\n", "ozu_PoolLimit");
  });
  return limit;
}

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// A file sink's buffers when the user set no size.
constexpr int kFileSinkBufSize = 1 << 20;

// Pools below this size (a small file's one buffer) are made resident in
// one call as they are mapped. A larger pool is left to the movers: each
// page is cleared by the kernel when the thread that first fills it
// touches it, so a wide transfer clears its pool on as many cores as it has
// connections, beside the data, instead of one thread clearing it all
// (25 ms for 256 MiB) while the transfer starts and holding the address
// space's map lock against every thread that starts meanwhile.
constexpr size_t kPoolResidentBelow = size_t(8) << 20;

// The pool's one mapping of len bytes. A huge pool (len whole huge pages)
// starts on a huge-page boundary and its pages are offered to the kernel
// as such, whatever its buffers' size: the movers copy every byte in and
// out, and on small pages the address translations and first-touch faults
// (dear under a hypervisor: a width-16 get of 1 MiB buffers spent a sixth
// of its time in them) cost more than the copy. One
// mapping is unmapped in one call: a munmap per buffer flushed every
// core's address translations once per buffer, 20 ms for a width-16 pool
// on a guest.
unsigned char *mapPool(size_t len, bool huge)
{
  size_t slack = huge ? kHugePage : 0;
  void *p = mmap(nullptr, len + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  unsigned char *base = static_cast<unsigned char *>(p);
  // Small pages even where the kernel would make huge ones unasked.
  if (!huge) {
    madvise(base, len, MADV_NOHUGEPAGE);
  } else {
    uintptr_t at = reinterpret_cast<uintptr_t>(base);
    uintptr_t aligned = (at + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    size_t head = size_t(aligned - at);
    if (head != 0)
      munmap(base, head);
    if (slack - head != 0)
      munmap(reinterpret_cast<unsigned char *>(aligned) + len, slack - head);
    base = reinterpret_cast<unsigned char *>(aligned);
    madvise(base, len, MADV_HUGEPAGE);
  }
  return base;
}

// Pools that finished transfers gave back, kept for the next ones: the
// kernel clears a fresh page at its first touch, and a put of many files
// took as many fresh pages for its pools as it moved bytes (clearing them
// was nearly half of its CPU). A kept pool's pages go back lazily: the
// kernel takes them when it needs memory, and a pool that still has them
// is filled over what they held.
constexpr size_t kSparePools = 8;

struct spare_pool_t {
  unsigned char *base;
  size_t len;
  bool huge;
};

// Plain data, so that a run that moves nothing pays nothing at its start.
std::mutex spareLock;
spare_pool_t spares[kSparePools];
size_t spareCount = 0;

// The smallest kept pool of at least len bytes of this page kind, or null.
unsigned char *takeSpare(size_t len, bool huge, size_t *gotLen)
{
  std::lock_guard<std::mutex> hold(spareLock);
  size_t best = spareCount;
  for (size_t i = 0; i < spareCount; ++i)
    if (spares[i].huge == huge && spares[i].len >= len && (best == spareCount || spares[i].len < spares[best].len))
      best = i;
  if (best == spareCount)
    return nullptr;
  unsigned char *base = spares[best].base;
  *gotLen = spares[best].len;
  spares[best] = spares[--spareCount];
  return base;
}

void giveSpare(unsigned char *base, size_t len, bool huge)
{
  madvise(base, len, MADV_FREE);
  {
    std::lock_guard<std::mutex> hold(spareLock);
    if (spareCount < kSparePools) {
      spares[spareCount++] = {base, len, huge};
      return;
    }
  }
  munmap(base, len);
}

int initRwBuf(transfer_t *ctl, ozu_buffer_t *ext, int memType, bool resident);
int initBufLocks(const transfer_t *ctl, io_buffer_t *buf);

}  // namespace

// The pool is made before any thread of the transfer is started.
int ozu_AllocateIoBuffers(transfer_t *ctl) QEL_NO_THREAD_SAFETY_ANALYSIS
{
  int memType = 0;
  const char *env = getenv("QUOR_IO_MEMTYPE");
  if (env != nullptr && strcmp(env, "shared") == 0 && ctl->settings.enableSharedMem)
    memType = 1;
  uint64_t size = ctl->xferOperation == IOP_GET ? ctl->quorFile.attrs.Attrs.DataLength
                                                : ctl->localFile.localSize;
  // A put sent from its file needs no pool, so no bound: its size still
  // sets the stripe block and the pieces.
  bool noPool = ctl->xferOperation == IOP_PUT && ctl->directSend;
  // A get into a regular file: the page cache takes 1 MiB buffers several
  // times faster than 8 MiB ones.
  const bool fileSink = ozu_SinkIsFile(ctl);
  int configSize = ctl->settings.siteBufSize > 0 ? ctl->settings.siteBufSize : 8 << 20;
  if (fileSink)
    configSize = std::min(configSize, kFileSinkBufSize);
  // Bytes that may land in any order and feed no digest need no buffers
  // spanning a stripe row: sized as for one stripe, then armed in each
  // stripe's order when the block is a whole number of those buffers.
  ctl->armAnyOrder = ctl->xferOperation == IOP_GET && ozu_SinkSeeks(ctl) && !(ctl->Flags & FX_CKSUM_ENABLED);
  uint64_t block = ozu_StripeBlock(ctl);
  uint64_t limit = noPool ? 0 : ozu_PoolLimit(&ctl->out);
  ozu_PoolSize(size, ctl->stripeWidth, ctl->armAnyOrder ? 0 : block, ctl->settings.iobufSize, configSize,
               sysPageSize, limit, &ctl->bufSize, &ctl->bufCount);
  if (ctl->armAnyOrder && block > uint64_t(ctl->bufSize) && block % uint64_t(ctl->bufSize) != 0) {
    ctl->armAnyOrder = false;
    ozu_PoolSize(size, ctl->stripeWidth, block, ctl->settings.iobufSize, configSize, sysPageSize, limit,
                 &ctl->bufSize, &ctl->bufCount);
  }
  // Armed in each stripe's order, a buffer is written by the connection
  // that filled it and armed again for its stripe at once: the second
  // buffer of a stripe is held in reserve, its pages untouched.
  int active = ctl->bufCount;
  if (ctl->armAnyOrder && ctl->stripeWidth > 1 && block >= uint64_t(ctl->bufSize) &&
      block % uint64_t(ctl->bufSize) == 0 && ctl->bufCount > ctl->stripeWidth)
    active = ctl->stripeWidth;
  ctl->poolReserveAt = nullptr;
  if (noPool)
    return 0;
  if (ctl->out.debug >= 3)
    fprintf(ctl->out.list, "/debug/allocating %d buffers for xfer\n", ctl->bufCount);
  if (memType != 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** Internal error in ozu_InitRwBuf - invalid memory type!\n");
    return -1;
  }
  if (ctl->poolBase != nullptr)
    ozu_CleanupIoBuffers(ctl);
  size_t page = sysPageSize > 0 ? size_t(sysPageSize) : 4096;
  size_t stride = (size_t(ctl->bufSize) + page - 1) / page * page;
  size_t len = stride * size_t(ctl->bufCount);
  // On whole huge pages as a buffer of its size would be: at most one huge
  // page more than its buffers.
  const bool huge = quor_XferBufHuge(len) != 0;
  if (huge)
    len = (len + kHugePage - 1) & ~(kHugePage - 1);
  unsigned char *base = takeSpare(len, huge, &len);
  for (int attempts = 0; base == nullptr && (base = mapPool(len, huge)) == nullptr;) {
    if (++attempts >= 500) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [init_rw_buf] allocation error (%d bytes), type=%s\n", ctl->bufSize,
              "LOCAL");
      return -1;
    }
    ozugw_ThreadSleep(0, 100000);
  }
  // Made resident in one call rather than a fault per page as the bytes
  // arrive (a no-op where the kernel lacks it).
  size_t activeLen = stride * size_t(active);
  if (activeLen < kPoolResidentBelow)
    madvise(base, activeLen, MADV_POPULATE_WRITE);
  ctl->poolBase = base;
  ctl->poolReserveAt = active < ctl->bufCount ? base + activeLen : nullptr;
  ctl->poolLen = len;
  ctl->poolHuge = huge;
  io_buffer_t *tail = nullptr;
  for (int i = 0; i < ctl->bufCount; ++i) {
    auto *ext = static_cast<ozu_buffer_t *>(calloc(1, sizeof(ozu_buffer_t)));
    if (ext == nullptr) {
      xfer_MallocError(&ctl->out, long(sizeof(ozu_buffer_t)), "ozu_AllocateIoBuffers", __FILE__, __LINE__);
      return -1;
    }
    io_buffer_t *b = &ext->core;
    b->bufSize = ext->bufSizeSave = ctl->bufSize;
    b->memType = memType;
    ext->iobuf = b->buffer = ext->bufferSave = base + size_t(i) * stride;
    if (tail == nullptr)
      ctl->bufEmptyQueue = b;
    else
      tail->next = b;
    tail = b;
    if (initBufLocks(ctl, b) < 0)
      return -1;
  }
  return 0;
}

static const char *memTypeName(int t)
{
  return t == 0 ? "LOCAL" : t == 1 ? "SHARED MEMORY" : "[unknown memtype] BUFFER";
}

int ozu_InitRwBuf(transfer_t *ctl, ozu_buffer_t *buf, int memType)
{
  return initRwBuf(ctl, buf, memType, true);
}

namespace {

int initRwBuf(transfer_t *ctl, ozu_buffer_t *ext, int memType, bool resident)
{
  io_buffer_t *buf = &ext->core;
  if (ext->iobuf != nullptr) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** OZU: [internal error] non-null buffer in init_rw_buf\n");
    xfer_Line(&ctl->out, "reallocating....", OZU_TO_ERRFILE);
    ozu_clean_rw_buf(ctl, ext);
  }
  memset(static_cast<void *>(ext), 0, sizeof *ext);
  const xfer_settings_t &set = ctl->settings;
  int32_t size = set.iobufSize  ? int32_t(set.iobufSize)
                 : ctl->bufSize ? ctl->bufSize
                                : (set.siteBufSize > 0 ? set.siteBufSize : 8 << 20);
  // A copy's two buffers need not outgrow its file: for many small files
  // the memory made resident for each would cost more than the copy.
  if (ctl->xferOperation == IOP_COPY && ctl->transferLength > 0 && uint64_t(size) > ctl->transferLength) {
    uint64_t page = 4096;
    size = int32_t((ctl->transferLength + page - 1) / page * page);
  }
  buf->bufSize = size;
  buf->memType = memType;
  if (memType != 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** Internal error in ozu_InitRwBuf - invalid memory type!\n");
    return -1;
  }
  void *raw = nullptr, *aligned = nullptr;
  int attempts = 0;
  while (quor_XferBufAlloc(size_t(size), &raw, &aligned) != 0 || aligned == nullptr) {
    if (++attempts >= 500) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [init_rw_buf] allocation error (%d bytes), type=%s\n", size,
              memTypeName(memType));
      return -1;
    }
    ozugw_ThreadSleep(0, 100000);
  }
  // Made resident in one call rather than a fault per page as the bytes
  // arrive (a no-op where the kernel lacks it).
  if (resident)
    madvise(aligned, size_t(size) & ~size_t(4095), MADV_POPULATE_WRITE);
  ext->iobuf = static_cast<unsigned char *>(raw);
  buf->buffer = static_cast<unsigned char *>(aligned);
  ext->bufferSave = buf->buffer;
  ext->bufSizeSave = size;
  if (initBufLocks(ctl, buf) < 0)
    return -1;
  if (ctl->out.debug >= 3)
    fprintf(ctl->out.list, "/debug/allocated I/O buffer. Type=%s size=%d addr=@%p\n", memTypeName(memType),
            size, static_cast<void *>(buf->buffer));
  return 0;
}

int initBufLocks(const transfer_t *ctl, io_buffer_t *buf)
{
  int step = 0;
  int rc = core_IoBufInitLocks(buf, &step);
  if (rc != 0)
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [init_rw_buf] %s error %d\n",
            step == 1 ? "pthread_mutex_init" : "pthread_cond_init", rc);
  return rc != 0 ? -1 : 0;
}

}  // namespace

int ozu_clean_rw_buf(transfer_t *ctl, ozu_buffer_t *ext)
{
  io_buffer_t *buf = &ext->core;
  core_IoBufFreeLocks(buf);
  if (ext->iobuf == nullptr)
    return 0;
  if (buf->memType != 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** Internal error in ozu_clean_rw_buf - invalid memory type!\n");
    return -1;
  }
  // The pool's buffers go with its mapping.
  bool pooled = ctl != nullptr && ctl->poolBase != nullptr && ext->iobuf >= ctl->poolBase &&
                ext->iobuf < ctl->poolBase + ctl->poolLen;
  if (!pooled)
    free(ext->iobuf);
  if (ctl->out.debug >= 3)
    fprintf(ctl->out.list, "/debug/deallocated I/O buffer. Type=%s size=%d addr=@%p\n", "LOCAL",
            buf->bufSize, static_cast<void *>(buf->buffer));
  buf->buffer = nullptr;
  ext->iobuf = nullptr;
  return 0;
}

static void freeChain(transfer_t *ctl, io_buffer_t *b)
{
  while (b != nullptr) {
    io_buffer_t *next = b->next;
    ozu_clean_rw_buf(ctl, ozu_BufExt(b));
    free(ozu_BufExt(b));
    b = next;
  }
}

// The queue lock is taken when it was made: without it nothing else can
// reach the record, which the analysis cannot follow.
int ozu_CleanupIoBuffers(transfer_t *ctl) QEL_NO_THREAD_SAFETY_ANALYSIS
{
  bool locked = ctl->bufQueueLockCreated;
  if (locked)
    qel_mutex_lock(&ctl->bufQueueLock);
  io_buffer_t *e = ctl->bufEmptyQueue, *r = ctl->bufReadyQueue;
  ctl->bufEmptyQueue = ctl->bufReadyQueue = nullptr;
  if (locked)
    qel_mutex_unlock(&ctl->bufQueueLock);
  freeChain(ctl, e);
  freeChain(ctl, r);
  if (ctl->poolBase != nullptr)
    giveSpare(ctl->poolBase, ctl->poolLen, ctl->poolHuge);
  ctl->poolBase = nullptr;
  ctl->poolReserveAt = nullptr;
  ctl->poolLen = 0;
  return 0;
}

int ozu_InitXferLocks(transfer_t *ctl)
{
  int bad = 0;
  auto mutex = [&](int32_t &made, pthread_mutex_t &m, int line) {
    if (made)
      return;
    int rc = pthread_mutex_init(&m, nullptr);
    if (rc != 0) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [ozu_InitXferLocks] pthread_mutex_init/pthread_cond_init error %d at line %d\n", rc, line);
      bad++;
    } else {
      made = 1;
    }
  };
  auto cond = [&](int32_t &made, pthread_cond_t &c, int line) {
    if (made)
      return;
    int rc = pthread_cond_init(&c, nullptr);
    if (rc != 0) {
      xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [ozu_InitXferLocks] pthread_mutex_init/pthread_cond_init error %d at line %d\n", rc, line);
      bad++;
    } else {
      made = 1;
    }
  };
  mutex(ctl->abortMutexCreated, ctl->abortLock, 1);
  cond(ctl->abortConditionCreated, ctl->abortCondition, 2);
  mutex(ctl->ctlMutexCreated, ctl->controlLock, 3);
  cond(ctl->localFileCondCreated, ctl->localFileCond, 4);
  mutex(ctl->bufQueueLockCreated, ctl->bufQueueLock, 5);
  cond(ctl->bufQueueCondCreated, ctl->bufQueueCondition, 6);
  if (!ctl->moverCrewCreated) {
    mover_crew_init(&ctl->moverCrew, ozu_ThreadStackSize());
    ctl->moverCrewCreated = 1;
  }
  if (!ctl->connWakeCreated) {
    ctl->connWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ctl->connWakeFd >= 0)
      ctl->connWakeCreated = 1;
    else
      bad++;
  }
  return bad ? -1 : 0;
}

void ozu_FreeXferLocks(transfer_t *ctl)
{
  if (ctl->moverCrewCreated)
    mover_crew_destroy(&ctl->moverCrew);
  ctl->moverCrewCreated = 0;
  if (ctl->abortMutexCreated)
    pthread_mutex_destroy(&ctl->abortLock);
  if (ctl->abortConditionCreated)
    pthread_cond_destroy(&ctl->abortCondition);
  if (ctl->ctlMutexCreated)
    pthread_mutex_destroy(&ctl->controlLock);
  if (ctl->localFileCondCreated)
    pthread_cond_destroy(&ctl->localFileCond);
  if (ctl->bufQueueLockCreated)
    pthread_mutex_destroy(&ctl->bufQueueLock);
  if (ctl->bufQueueCondCreated)
    pthread_cond_destroy(&ctl->bufQueueCondition);
  if (ctl->connWakeCreated)
    close(ctl->connWakeFd);
  ctl->connWakeCreated = 0;
  ctl->abortMutexCreated = ctl->abortConditionCreated = ctl->ctlMutexCreated = 0;
  ctl->localFileCondCreated = ctl->bufQueueLockCreated = ctl->bufQueueCondCreated = 0;
}

int ozu_InitConReqEntry(const transfer_t *ctl, io_bufreq_t *req)
{
  int step = 0;
  int rc = core_IoReqInit(req, &step);
  if (rc != 0) {
    xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_ERRFILE, "*** [ozu_InitConReqEntry] pthread_mutex_init/pthread_cond_init error %d at line %d\n", rc, step);
    return -1;
  }
  return 0;
}

int ozu_CleanReqQueueEntry(io_bufreq_t *req)
{
  core_IoReqFree(req);
  return 0;
}

void ozu_CleanConnectionList(transfer_t *ctl)
{
  if (ctl->connectionList != nullptr) {
    for (int i = 0; i < ctl->connectListSize; ++i)
      ozu_CleanReqQueueEntry(&ctl->connectionList[i].ioRequest);
    free(ctl->connectionList);
  }
  ctl->connectionList = nullptr;
  ctl->connectListSize = 0;
  ctl->connectionCount = 0;
}

void ozu_ReqQueueSignalAll(transfer_t *ctl)
{
  if (ctl->connectionList == nullptr)
    return;
  for (int i = 0; i < ctl->connectListSize; ++i)
    if (ctl->connectionList[i].ioRequest.reqCondCreated)
      pthread_cond_signal(&ctl->connectionList[i].ioRequest.reqCond);
}

void ozu_CleanupTransferThreads(transfer_t *ctl)
{
  if (ctl->connectionList == nullptr)
    return;
  for (int i = 0; i < ctl->connectListSize; ++i) {
    bool traced = false;
    qel_mutex_lock(&ctl->abortLock);
    while (ctl->connectionList[i].isactive) {
      if (ctl->out.debug >= 3 && !traced) {
        fprintf(ctl->out.list, "/debug/ - waiting on thread entry %d to complete...\n", i);
        traced = true;
      }
      // Every slot is let go with a signal; the slice only bounds a wait
      // that a lost wake-up would make endless.
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      ts.tv_nsec += 20000000L;
      ts.tv_sec += ts.tv_nsec / 1000000000L;
      ts.tv_nsec %= 1000000000L;
      qel_cond_timedwait(&ctl->abortCondition, &ctl->abortLock, &ts);
    }
    qel_mutex_unlock(&ctl->abortLock);
  }
}

int ozu_CloseFiles(transfer_t *ctl)
{
  int bad = 0;
  local_file_info_t *lf = &ctl->localFile;
  if (lf->fileOpen) {
    int rc = 0;
    lf->closeErrno = 0;
    if (!lf->pipedFile) {
      rc = core_LocalClose(lf->localFD);
      if (rc != 0)
        lf->closeErrno = errno;
    } else if (!lf->stdinoutFlag && lf->localFileStruct != nullptr) {
      ctl->waitingForCommand = 1;
      rc = lf->pipeStatus = pclose(lf->localFileStruct);
      ctl->waitingForCommand = 0;
    } else if ((!lf->stdinoutFlag || lf->ownStdio) && lf->localFD >= 0) {
      rc = close(lf->localFD);
    }
    if (rc != 0) {
      bad++;
      if (ctl->out.debug >= 2)
        xfer_Report(&ctl->out, OZU_EX_OK, OZU_TO_LISTING, "*** Error %d on close of local file '%s'\n", errno,
                core_NameText(lf->localPath).c_str());
    }
    lf->fileOpen = 0;
    lf->localFileStruct = nullptr;
    lf->localFD = -1;
    lf->ownStdio = 0;
  }
  auto closeQuor = [&](quor_file_info_t *q) {
    if (q == nullptr || !q->fileOpen)
      return;
    // A gateway given up on holds the file in a session that is gone.
    if (ctl->abandoned) {
      q->fileOpen = 0;
      return;
    }
    int fd = q->quorFD;
    int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Close(fd); });
    if (rc < 0) {
      xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, "quor_Close", "[ozu_CloseFiles]");
      bad++;
    }
    q->fileOpen = 0;
  };
  closeQuor(&ctl->quorFile);
  closeQuor(ctl->quor2ndFile);
  return bad ? -1 : 0;
}

int ozu_PipeCommandFailed(const transfer_t *ctl, const char *role, const char *after)
{
  const char *word = ctl->out.verb;
  const local_file_info_t *lf = &ctl->localFile;
  int st = lf->pipeStatus;
  if (!lf->pipedFile || lf->stdinoutFlag || lf->localPath == nullptr || lf->localPath[0] != '|' ||
      st == -1 || st == 0)
    return 0;  // no command, or a status that could not be had
  const char *cmd = lf->localPath + 1;
  const char *sep = after[0] != '\0' ? " - " : "";
  if (WIFSIGNALED(st))
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** %s: %s command '%s' was killed by signal %d%s%s", word, role,
                   core_NameText(cmd).c_str(),
                   WTERMSIG(st), sep, after);
  else
    xfer_ReportExit(&ctl->out, OZU_EX_IOERR, "*** %s: %s command '%s' exited with status %d%s%s", word, role,
                   core_NameText(cmd).c_str(),
                   WIFEXITED(st) ? WEXITSTATUS(st) : st, sep, after);
  return -1;
}

void ozu_SetTransferAborted(transfer_t *ctl, int place)
{
  if (ctl->abortMutexCreated) {
    qel_mutex_lock(&ctl->abortLock);
    ctl->abortSignalled++;
    pthread_cond_broadcast(&ctl->abortCondition);
    ozu_WakeConnections(ctl);
    qel_mutex_unlock(&ctl->abortLock);
  } else {
    ctl->abortSignalled++;
  }
  fprintf(ctl->out.list, "SET_TRANSFER_ABORTED called at line %d\n", place);
}

void ozu_StopTransfer(transfer_t *ctl)
{
  qel_mutex_lock(&ctl->abortLock);
  ctl->transfer_active = 0;
  ctl->abortSignalled = 1;
  pthread_cond_broadcast(&ctl->abortCondition);
  ozu_WakeConnections(ctl);
  qel_mutex_unlock(&ctl->abortLock);
}

void ozu_WakeConnections(transfer_t *ctl)
{
  if (!ctl->connWakeCreated)
    return;
  uint64_t one = 1;
  ssize_t n = write(ctl->connWakeFd, &one, sizeof one);
  (void)n;  // a full counter is already a wake-up
}

int ozu_ShouldAbortTransfer(const char *prompt, const char *otherInfo)
{
  if (!isatty2 || ttyIn == nullptr || ttyOut == nullptr)
    return -1;
  char line[8192];
  for (;;) {
    fprintf(ttyOut, "[%s]%s Abort Transfer'? ([Y]es,[N]o ", prompt ? prompt : "",
            otherInfo ? otherInfo : "");
    fflush(ttyOut);
    if (fgets(line, sizeof line, ttyIn) == nullptr)
      return -1;
    int c = toupper(static_cast<unsigned char>(line[0]));
    if (c == 'Y')
      return 0;
    if (c == 'N')
      return 2;
  }
}

int ozu_PositionLocalFile(const transfer_t *ctl, int fd, uint64_t offset, const char *name)
{
  if (lseek(fd, off_t(offset), SEEK_SET) < 0) {
    char msg[4200];
    snprintf(msg, sizeof msg, "*** Error %d positioning local file %s to offset %llu\n", errno,
             core_NameText(name).c_str(), static_cast<unsigned long long>(offset));
    xfer_ReportLine(&ctl->out, OZU_EX_SOFTWARE, msg, OZU_TO_ALL);
    return -1;
  }
  return 0;
}

int ozu_SetFamilyID(const transfer_t *ctl, const char *path, int familyId)
{
  if (ctl->out.debug >= 2)
    fprintf(ctl->out.list, "/debug/setting family ID for %s to %d\n", path, familyId);
  quor_fileattr_t in, out;
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  in.Attrs.FamilyId = decltype(in.Attrs.FamilyId)(familyId);
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_FileSetAttributes(path, quor_fileattrbits_t(1) << 52, &in, &out); });
  if (rc != 0)
    xfer_StorageError(&ctl->out, OZU_EX_IOERR, rc, ctl->out.verb, path);
  return rc;
}

uint32_t ozu_GetIODProtocolType(const xfer_output_t *out)
{
  static std::once_flag once;
  static uint32_t value = 0x4000;
  std::call_once(once, [out] {
    const char *env = getenv("QUOR_API_TRANSFER_TYPE");
    if (env == nullptr || strcasecmp(env, "MVRSELECT") == 0)
      value = 0x4000;
    else if (strcasecmp(env, "TCP") == 0)
      value = 0;
    else if (strcasecmp(env, "MVRPROT") == 0)
      value = 8;
    else {
      xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR,
                 "*** %s: WARNING: bad setting for QUOR_API_TRANSFER_TYPE ignored\n",
                 "ozu_GetIODProtocolType");
      value = 0x4000;
    }
  });
  return value;
}

double ozu_GetTimestamp(void)
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

void ozu_SinkOwner(const transfer_t *ctl, uint32_t uid, uint32_t gid, uid_t *outUid, gid_t *outGid)
{
  if (ctl->Flags & FX_PRESERVE_OWNER) {
    *outUid = uid;
    *outGid = gid;
  } else if (getuid() != 0) {
    *outUid = getuid();
    *outGid = getgid();
  } else {
    *outUid = 0;
    *outGid = getegid();
  }
}

uint64_t ozu_FileSizeToU64(const struct stat *st) { return uint64_t(st->st_size); }

char *ozu_UnquotePath(const char *path)
{
  size_t n = 0;
  for (const char *p = path; *p; ++p)
    if (*p != '\\')
      n++;
  char *out = static_cast<char *>(malloc(n + 1));
  if (out == nullptr)
    return nullptr;
  char *o = out;
  for (const char *p = path; *p; ++p)
    if (*p != '\\')
      *o++ = *p;
  *o = '\0';
  return out;
}

void ozu_DisplayXferProgress(uint64_t, uint64_t) {}

ozu_context_t *ozu_XferContext(const transfer_t *ctl) { return ctl->conn.ctx; }

transfer_t *ozu_JobRecord(const xfer_job_t *job, int operation, int sizeClass)
{
  transfer_t *ctl = getTransferEntry();
  if (ctl == nullptr) {
    xfer_MallocError(&job->out, long(sizeof(transfer_t)), "getTransferEntry", __FILE__, __LINE__);
    return nullptr;
  }
  ctl->xferOperation = operation;
  ctl->xferSizeIndex = sizeClass;
  ctl->Flags = job->flags;
  ctl->settings = job->settings;
  ctl->out = job->out;
  ctl->conn = job->conn;
  ctl->sinkConn = job->sinkConn;
  ctl->quorFile.conHandle = job->conn.handle;
  ctl->srcOffset = job->srcOffset;
  ctl->sinkOffset = job->sinkOffset;
  ctl->transferLength = job->length;
  ozu_context_t *ctx = job->conn.ctx;
  ctl->serverRunmode = ctx && ctx->siteInfo.server_runmode ? int(ctx->siteInfo.server_runmode) : 1;
  ctl->quorFile.quorPath = strdup(job->quorPath.c_str());
  ctl->localFile.localPath = job->localPath.empty() ? nullptr : strdup(job->localPath.c_str());
  ctl->localFile.noFollow = job->localNoFollow;
  if (ctl->quorFile.quorPath == nullptr || (!job->localPath.empty() && ctl->localFile.localPath == nullptr)) {
    xfer_MallocError(&ctl->out, long(job->quorPath.size() + job->localPath.size() + 2), "ozu_JobRecord", __FILE__, __LINE__);
    freeXferCtl(ctl);
    return nullptr;
  }
  return ctl;
}
