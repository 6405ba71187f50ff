// A run's few helper threads, and the chunked loop that shares work with
// them.
#include "brix_parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Three helpers and the caller stat a large directory four times sooner;
// more cost CPU in wakes and contended kernel locks for little time saved.
constexpr int HELPERS_MAX = 3;

struct parallelJob {
  const std::function<void(size_t, size_t)>* fn;
  size_t n;
  size_t grain;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
};

}  // namespace

// The helpers live as long as the process and may still wait on these at
// exit, so they are never destroyed.
struct brix_helpers_t {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable left;
  parallelJob* current = nullptr;
  unsigned long generation = 0;
  int inJob = 0;
  bool started = false;
  int helperCount = 0;
};

namespace {

// Claims and runs chunks until none is left.
void runChunks(parallelJob& job) {
  for (;;) {
    size_t from = job.next.fetch_add(job.grain);
    if (from >= job.n) return;
    size_t to = std::min(job.n, from + job.grain);
    (*job.fn)(from, to);
    job.done.fetch_add(to - from);
  }
}

void helper(brix_helpers_t& pool) {
  unsigned long seen = 0;
  std::unique_lock<std::mutex> g(pool.lock);
  for (;;) {
    pool.wake.wait(g, [&] { return pool.current && pool.generation != seen; });
    seen = pool.generation;
    parallelJob* job = pool.current;
    pool.inJob++;
    g.unlock();
    runChunks(*job);
    g.lock();
    if (--pool.inJob == 0) pool.left.notify_all();
  }
}

void startHelpers(brix_helpers_t& pool) {
  pool.started = true;
  int cpus = brix_UsableCpus();
  int want = std::min(HELPERS_MAX, cpus > 1 ? cpus - 1 : 0);
  for (int i = 0; i < want; i++) {
    try {
      std::thread(helper, std::ref(pool)).detach();
      pool.helperCount++;
    } catch (const std::system_error&) {
      break;
    }
  }
}

}  // namespace

int brix_UsableCpus(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, int(std::thread::hardware_concurrency()));
}

void brix_ParallelFor(brix_helpers_t** helpers, size_t n, size_t grain,
                      const std::function<void(size_t, size_t)>& fn) {
  if (grain == 0) grain = 1;
  if (*helpers == nullptr) *helpers = new brix_helpers_t;
  brix_helpers_t& pool = **helpers;
  {
    std::lock_guard<std::mutex> g(pool.lock);
    if (!pool.started) startHelpers(pool);
  }
  if (pool.helperCount == 0 || n <= grain) {
    fn(0, n);
    return;
  }
  parallelJob job;
  job.fn = &fn;
  job.n = n;
  job.grain = grain;
  {
    std::lock_guard<std::mutex> g(pool.lock);
    pool.current = &job;
    pool.generation++;
  }
  pool.wake.notify_all();
  runChunks(job);
  // Chunks others took may still be running; helpers that have not joined
  // yet are kept out, and those inside are waited for.
  std::unique_lock<std::mutex> g(pool.lock);
  pool.current = nullptr;
  pool.left.wait(g, [&] { return pool.inJob == 0; });
}
