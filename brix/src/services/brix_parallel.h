// Parallel loops over many small, independent system calls (the status of a
// large directory's entries).
//
// brix_ParallelFor(helpers, n, grain, fn) calls fn(from, to) over [0, n) in
// chunks of grain, on the calling thread and on a few helper threads: those
// *helpers holds, made by the first call when it is null and kept from then
// on (never freed: they may still wait at exit). One thread calls it for a
// given *helpers. Chunks are claimed one at a time, so a helper the system
// is slow to run holds up at most the chunk it took; the call returns once
// every chunk is done. fn must not call brix_ParallelFor itself.
//
// brix_UsableCpus() is the number of processors this process may run on: a
// run held to two of eight gains nothing from a third thread and pays for
// its turns.
#ifndef BRIX_BRIX_PARALLEL_H
#define BRIX_BRIX_PARALLEL_H

#include <stddef.h>

#include <functional>

struct brix_helpers_t;
void brix_ParallelFor(brix_helpers_t** helpers, size_t n, size_t grain,
                      const std::function<void(size_t, size_t)>& fn);
int brix_UsableCpus(void);

#endif
