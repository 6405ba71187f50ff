// A submission ring of the kernel's asynchronous interface, set up by hand:
// many small files are opened, read and closed with one system call per
// batch instead of three per file. Where the kernel refuses a ring, callers
// keep to plain system calls.
#pragma once

#include <linux/io_uring.h>
#include <stddef.h>
#include <stdint.h>

struct brix_uring_t {
  int fd = -1;
  unsigned* sqHead = nullptr;
  unsigned* sqTail = nullptr;
  unsigned* sqMask = nullptr;
  unsigned* sqArray = nullptr;
  unsigned* cqHead = nullptr;
  unsigned* cqTail = nullptr;
  unsigned* cqMask = nullptr;
  io_uring_sqe* sqes = nullptr;
  io_uring_cqe* cqes = nullptr;
  unsigned sqEntries = 0;
  unsigned features = 0;  // IORING_FEAT_* the kernel reported
  unsigned pending = 0;  // prepared, not yet submitted
  void* sqMap = nullptr;
  size_t sqMapLen = 0;
  void* cqMap = nullptr;
  size_t cqMapLen = 0;
  size_t sqeMapLen = 0;
};

// A ring of at least entries submissions with files empty direct-descriptor
// slots: 0, or a negative errno (the ring is then left closed). Direct
// descriptors are asked for only of kernels that know them (older ones
// would open plain descriptors and leave them open): -ENOSYS elsewhere.
int brix_UringInit(brix_uring_t* r, unsigned entries, unsigned files);
void brix_UringClose(brix_uring_t* r);
// The next free submission, zeroed, or nullptr when the ring is full.
io_uring_sqe* brix_UringNext(brix_uring_t* r);
// Submits what is prepared and waits until every one has completed, handing
// each completion to done: 0, or a negative errno (completions already
// handed over stay handed over).
int brix_UringRun(brix_uring_t* r, void (*done)(void* arg, uint64_t userData, int res), void* arg);
