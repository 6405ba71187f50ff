/*
 * Runs batches of kernel requests through an io_uring that is mapped and driven with raw system
 * calls. brix_UringInit creates the ring and maps its two queues and the submission entries; a
 * caller then takes entries from brix_UringNext, fills them in and hands the batch over with
 * brix_UringRun, which returns when the batch has completed or on an error. Prepared entries stay
 * private until brix_UringRun publishes the tail. The counters have no lock, so one thread must do
 * the preparing and the running.
 */
#include "brix_uring.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

int ringSetup(unsigned entries, io_uring_params* p) { return int(syscall(__NR_io_uring_setup, entries, p)); }

int ringEnter(int fd, unsigned submit, unsigned wait, unsigned flags) {
  return int(syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
}

}  // namespace

int brix_UringInit(brix_uring_t* r, unsigned entries, unsigned files) {
  *r = brix_uring_t();
  io_uring_params p;
  memset(&p, 0, sizeof p);
  // One thread submits and reaps; completions are run when it waits.
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int fd = ringSetup(entries, &p);
  // Kernels that do not know these flags refuse them with EINVAL; a ring without them works the
  // same way for the code below.
  if (fd < 0 && errno == EINVAL) {
    memset(&p, 0, sizeof p);
    fd = ringSetup(entries, &p);
  }
  if (fd < 0) return -errno;
  // Opens into direct descriptors came a release before completions
  // could be skipped: that feature bit vouches for them.
  if (files > 0 && !(p.features & IORING_FEAT_CQE_SKIP)) {
    close(fd);
    return -ENOSYS;
  }
  r->fd = fd;
  r->features = p.features;
  // The index array comes last in the mapping, so its offset plus its size is the length: 64
  // entries add 256 bytes.
  r->sqMapLen = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  r->cqMapLen = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  r->sqeMapLen = p.sq_entries * sizeof(io_uring_sqe);
  void* sq = mmap(nullptr, r->sqMapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  void* cq = mmap(nullptr, r->cqMapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
  void* sqes = mmap(nullptr, r->sqeMapLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  // Failed mappings become nullptr so that brix_UringClose unmaps just the ones that succeeded.
  r->sqMap = sq == MAP_FAILED ? nullptr : sq;
  r->cqMap = cq == MAP_FAILED ? nullptr : cq;
  r->sqes = sqes == MAP_FAILED ? nullptr : static_cast<io_uring_sqe*>(sqes);
  if (!r->sqMap || !r->cqMap || !r->sqes) {
    // Saved first, since the calls in brix_UringClose may change errno.
    int e = errno;
    brix_UringClose(r);
    return -e;
  }
  char* s = static_cast<char*>(r->sqMap);
  char* c = static_cast<char*>(r->cqMap);
  r->sqHead = reinterpret_cast<unsigned*>(s + p.sq_off.head);
  r->sqTail = reinterpret_cast<unsigned*>(s + p.sq_off.tail);
  r->sqMask = reinterpret_cast<unsigned*>(s + p.sq_off.ring_mask);
  r->sqArray = reinterpret_cast<unsigned*>(s + p.sq_off.array);
  r->cqHead = reinterpret_cast<unsigned*>(c + p.cq_off.head);
  r->cqTail = reinterpret_cast<unsigned*>(c + p.cq_off.tail);
  r->cqMask = reinterpret_cast<unsigned*>(c + p.cq_off.ring_mask);
  r->cqes = reinterpret_cast<io_uring_cqe*>(c + p.cq_off.cqes);
  r->sqEntries = p.sq_entries;
  if (files > 0) {
    std::vector<int> empty(files, -1);
    if (syscall(__NR_io_uring_register, fd, IORING_REGISTER_FILES, empty.data(), files) != 0) {
      int e = errno;
      brix_UringClose(r);
      return -e;
    }
  }
  return 0;
}

void brix_UringClose(brix_uring_t* r) {
  if (r->sqes) munmap(r->sqes, r->sqeMapLen);
  if (r->cqMap) munmap(r->cqMap, r->cqMapLen);
  if (r->sqMap) munmap(r->sqMap, r->sqMapLen);
  if (r->fd >= 0) close(r->fd);
  *r = brix_uring_t();
}

io_uring_sqe* brix_UringNext(brix_uring_t* r) {
  if (r->fd < 0 || r->pending >= r->sqEntries) return nullptr;
  // The slot follows the published tail and what is already prepared: with 8 entries (mask 7),
  // tail 10 and 1 pending, 11 & 7 gives slot 3.
  unsigned tail = *r->sqTail + r->pending;
  unsigned idx = tail & *r->sqMask;
  io_uring_sqe* sqe = &r->sqes[idx];
  memset(sqe, 0, sizeof *sqe);
  r->sqArray[idx] = idx;
  r->pending++;
  return sqe;
}

int brix_UringRun(brix_uring_t* r, void (*done)(void* arg, uint64_t userData, int res), void* arg) {
  unsigned want = r->pending;
  if (want == 0) return 0;
  // Release order makes the filled entries visible to the kernel before the new tail.
  __atomic_store_n(r->sqTail, *r->sqTail + want, __ATOMIC_RELEASE);
  r->pending = 0;
  unsigned toSubmit = want, got = 0;
  unsigned head = *r->cqHead;
  while (got < want) {
    unsigned tail = __atomic_load_n(r->cqTail, __ATOMIC_ACQUIRE);
    // The kernel may take fewer entries than asked, so this enters again until toSubmit is down to
    // 0, even when completions are already waiting.
    if (head == tail || toSubmit > 0) {
      int n = ringEnter(r->fd, toSubmit, want - got, IORING_ENTER_GETEVENTS);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
        return -errno;
      }
      toSubmit -= std::min(toSubmit, unsigned(n));
      continue;
    }
    for (; head != tail; head++) {
      const io_uring_cqe& c = r->cqes[head & *r->cqMask];
      done(arg, c.user_data, c.res);
      got++;
    }
    // Moved after done has been given the entries: the kernel may reuse their slots once it sees
    // the new head.
    __atomic_store_n(r->cqHead, head, __ATOMIC_RELEASE);
  }
  return 0;
}
