// The threads that serve mover connections, for the whole process: the
// library's loops, the shell's and brix's transfers. A thread whose
// connection is done waits in the park, holding no descriptor, until the
// next connection is handed to it, so that a transfer of many cycles or
// files does not map and fault in a new stack for every mover. See
// mover_engine.h.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "mover_engine.h"
#include "qel_threads.h"
#include "quor_api_internal.h"

namespace {

// The park's lock: a leaf, never held while a job runs or done() is called.
// Outside any record, so that a thread's own record can name it; a plain
// pthread mutex, never destroyed.
qel_mutex_t parkLock = PTHREAD_MUTEX_INITIALIZER;

// Beyond this many idle threads a thread ends instead of waiting.
constexpr size_t kMaxParked = 64;

struct mover_job {
  void (*run)(void* arg);
  void (*done)(void* arg);
  void* arg;
  sigset_t mask;  // the signals the handing thread blocks
};

// A thread's own record, freed by the thread when it ends. Trivially
// destructible: a forked child frees those of threads it does not have
// without touching their condition. busy and next are handed over under
// the park's lock; stack is set before the thread starts, read-only after.
struct mover_thread {
  pthread_cond_t handed;  // next was set
  bool busy QEL_GUARDED_BY(parkLock) = false;  // next holds a job
  mover_job next QEL_GUARDED_BY(parkLock);
  size_t stack = 0;  // the stack it was started with
};

struct thread_park {
  std::vector<mover_thread*> idle QEL_GUARDED_BY(parkLock);
  std::atomic<uint64_t> started{0};
};

thread_park* parkOf();

// The park is held across fork(), so that the child finds it consistent;
// the child has none of the parked threads, so it forgets them.
void parkBeforeFork() QEL_ACQUIRE(parkLock) { qel_mutex_lock(&parkLock); }
void parkAfterForkParent() QEL_RELEASE(parkLock) { qel_mutex_unlock(&parkLock); }
// The child's only thread holds the lock it inherited from the fork.
void parkAfterForkChild() QEL_REQUIRES(parkLock) {
  thread_park* park = parkOf();
  for (mover_thread* t : park->idle) delete t;
  park->idle.clear();
  pthread_mutex_init(&parkLock, nullptr);
}

// Never destroyed: parked threads still wait on it while the process exits.
thread_park* parkOf() {
  static thread_park* park = [] {
    auto* p = new thread_park();
    pthread_atfork(parkBeforeFork, parkAfterForkParent, parkAfterForkChild);
    return p;
  }();
  return park;
}

size_t stackFor(size_t wanted) { return wanted > 0 ? wanted : ozugw_thread_ssize; }

// A new thread's record, with its first job (null: none) handed over
// before the thread starts.
mover_thread* newThread(size_t stack, const mover_job* job) {
  auto* t = new mover_thread{{}, job != nullptr, job != nullptr ? *job : mover_job{}, stack};
  pthread_cond_init(&t->handed, nullptr);
  return t;
}

void* moverThread(void* arg) {
  auto* self = static_cast<mover_thread*>(arg);
  thread_park* park = parkOf();
  // Started ahead of any job (mover_park_ready): it waits in the park.
  qel_mutex_lock(&parkLock);
  bool ahead = !self->busy;
  bool room = !ahead || park->idle.size() < kMaxParked;
  if (ahead && room) park->idle.push_back(self);
  qel_mutex_unlock(&parkLock);
  if (!room) {
    pthread_cond_destroy(&self->handed);
    delete self;
    return nullptr;
  }
  for (;;) {
    qel_mutex_lock(&parkLock);
    while (!self->busy) qel_cond_wait(&self->handed, &parkLock);
    mover_job job = self->next;
    self->busy = false;
    qel_mutex_unlock(&parkLock);
    // As if the handing thread had started it.
    pthread_sigmask(SIG_SETMASK, &job.mask, nullptr);
    job.run(job.arg);
    // Parked before the job is let go of, so that whoever waits for it
    // finds the thread there once it may go on.
    qel_mutex_lock(&parkLock);
    bool room = park->idle.size() < kMaxParked;
    if (room) park->idle.push_back(self);
    qel_mutex_unlock(&parkLock);
    if (job.done) job.done(job.arg);
    if (!room) break;
  }
  pthread_cond_destroy(&self->handed);
  delete self;
  return nullptr;
}

// ---- crews ----

struct crew_job {
  mover_crew_t* crew;
  void (*run)(void*);
  void* arg;
};

void crewRun(void* arg) {
  auto* j = static_cast<crew_job*>(arg);
  j->run(j->arg);
}

void crewDone(void* arg) {
  auto* j = static_cast<crew_job*>(arg);
  mover_crew_t* crew = j->crew;
  delete j;
  qel_mutex_lock(&crew->lock);
  crew->running--;
  pthread_cond_broadcast(&crew->changed);
  qel_mutex_unlock(&crew->lock);
}

}  // namespace

int mover_park_start(void (*run)(void*), void (*done)(void*), void* arg, size_t stackSize) {
  mover_job job;
  job.run = run;
  job.done = done;
  job.arg = arg;
  pthread_sigmask(SIG_BLOCK, nullptr, &job.mask);
  size_t stack = stackFor(stackSize);
  thread_park* park = parkOf();
  qel_mutex_lock(&parkLock);
  // The newest idle thread whose stack is large enough: its stack is the
  // one most likely still in the caches.
  for (size_t i = park->idle.size(); i-- > 0;) {
    mover_thread* t = park->idle[i];
    if (t->stack < stack) continue;
    park->idle.erase(park->idle.begin() + long(i));
    t->next = job;
    t->busy = true;
    pthread_cond_signal(&t->handed);
    qel_mutex_unlock(&parkLock);
    return 0;
  }
  qel_mutex_unlock(&parkLock);
  mover_thread* t = newThread(stack, &job);
  pthread_attr_t attr;
  if (ozugw_ThreadAttrInit(&attr) != 0 || pthread_attr_setstacksize(&attr, stack) != 0) {
    pthread_cond_destroy(&t->handed);
    delete t;
    return -11;
  }
  // Nobody joins it: whoever waits for a job waits for its done().
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int rc = ozugw_ThreadCreate(&id, &attr, moverThread, t);
  pthread_attr_destroy(&attr);
  if (rc < 0) {
    pthread_cond_destroy(&t->handed);
    delete t;
    return -11;
  }
  park->started.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int mover_park_ready(int count, size_t stackSize) {
  size_t stack = stackFor(stackSize);
  thread_park* park = parkOf();
  qel_mutex_lock(&parkLock);
  int have = 0;
  for (mover_thread* t : park->idle) have += t->stack >= stack;
  qel_mutex_unlock(&parkLock);
  int want = std::min(count, int(kMaxParked)) - have, started = 0;
  // Only ahead of need: a thread that cannot start now is not waited or
  // asked for again; the connection that needs it starts its own.
  pthread_attr_t attr;
  if (want <= 0 || pthread_attr_init(&attr) != 0) return 0;
  // Until its job gives it the handing thread's mask it takes no signal.
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  if (pthread_attr_setstacksize(&attr, stack) == 0 &&
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
    for (; started < want; started++) {
      mover_thread* t = newThread(stack, nullptr);
      pthread_t id;
      if (pthread_create(&id, &attr, moverThread, t) != 0) {
        pthread_cond_destroy(&t->handed);
        delete t;
        break;
      }
      park->started.fetch_add(1, std::memory_order_relaxed);
    }
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

uint64_t mover_threads_started(void) { return parkOf()->started.load(std::memory_order_relaxed); }

int mover_threads_parked(void) {
  thread_park* park = parkOf();
  qel_mutex_lock(&parkLock);
  int n = static_cast<int>(park->idle.size());
  qel_mutex_unlock(&parkLock);
  return n;
}

// The crew is not shared before this returns.
void mover_crew_init(mover_crew_t* crew, size_t stackSize) QEL_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_init(&crew->lock, nullptr);
  pthread_cond_init(&crew->changed, nullptr);
  crew->running = 0;
  crew->stackSize = stackSize;
}

void mover_crew_destroy(mover_crew_t* crew) {
  mover_crew_wait(crew, -1);
  pthread_cond_destroy(&crew->changed);
  pthread_mutex_destroy(&crew->lock);
}

int mover_crew_start(mover_crew_t* crew, void (*run)(void*), void* arg) {
  auto* j = new crew_job{crew, run, arg};
  qel_mutex_lock(&crew->lock);
  crew->running++;
  qel_mutex_unlock(&crew->lock);
  int rc = mover_park_start(crewRun, crewDone, j, crew->stackSize);
  if (rc < 0) {
    delete j;
    qel_mutex_lock(&crew->lock);
    crew->running--;
    pthread_cond_broadcast(&crew->changed);
    qel_mutex_unlock(&crew->lock);
  }
  return rc;
}

int mover_crew_running(mover_crew_t* crew) {
  qel_mutex_lock(&crew->lock);
  int n = crew->running;
  qel_mutex_unlock(&crew->lock);
  return n;
}

int mover_crew_wait(mover_crew_t* crew, int ms) {
  qel_mutex_lock(&crew->lock);
  if (ms < 0) {
    while (crew->running > 0) qel_cond_wait(&crew->changed, &crew->lock);
  } else {
    // With none running none can end: the wait is then a plain one.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000L;
    }
    qel_cond_timedwait(&crew->changed, &crew->lock, &ts);
  }
  int n = crew->running;
  qel_mutex_unlock(&crew->lock);
  return n;
}
