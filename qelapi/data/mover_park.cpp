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
// without touching their condition.
struct mover_thread {
  pthread_cond_t handed;  // next was set
  bool busy = false;      // next holds a job
  mover_job next;
  size_t stack = 0;  // the stack it was started with
};

struct thread_park {
  pthread_mutex_t lock;
  std::vector<mover_thread*> idle;
  std::atomic<uint64_t> started{0};
};

thread_park* parkOf();

// The park is held across fork(), so that the child finds it consistent;
// the child has none of the parked threads, so it forgets them.
void parkBeforeFork() { pthread_mutex_lock(&parkOf()->lock); }
void parkAfterForkParent() { pthread_mutex_unlock(&parkOf()->lock); }
void parkAfterForkChild() {
  thread_park* park = parkOf();
  for (mover_thread* t : park->idle) delete t;
  park->idle.clear();
  pthread_mutex_init(&park->lock, nullptr);
}

// Never destroyed: parked threads still wait on it while the process exits.
thread_park* parkOf() {
  static thread_park* park = [] {
    auto* p = new thread_park();
    pthread_mutex_init(&p->lock, nullptr);
    pthread_atfork(parkBeforeFork, parkAfterForkParent, parkAfterForkChild);
    return p;
  }();
  return park;
}

size_t stackFor(size_t wanted) { return wanted > 0 ? wanted : ozugw_thread_ssize; }

void* moverThread(void* arg) {
  auto* self = static_cast<mover_thread*>(arg);
  thread_park* park = parkOf();
  // Started ahead of any job (mover_park_ready): it waits in the park.
  pthread_mutex_lock(&park->lock);
  bool ahead = !self->busy;
  bool room = !ahead || park->idle.size() < kMaxParked;
  if (ahead && room) park->idle.push_back(self);
  pthread_mutex_unlock(&park->lock);
  if (!room) {
    pthread_cond_destroy(&self->handed);
    delete self;
    return nullptr;
  }
  for (;;) {
    pthread_mutex_lock(&park->lock);
    while (!self->busy) pthread_cond_wait(&self->handed, &park->lock);
    mover_job job = self->next;
    self->busy = false;
    pthread_mutex_unlock(&park->lock);
    // As if the handing thread had started it.
    pthread_sigmask(SIG_SETMASK, &job.mask, nullptr);
    job.run(job.arg);
    // Parked before the job is let go of, so that whoever waits for it
    // finds the thread there once it may go on.
    pthread_mutex_lock(&park->lock);
    bool room = park->idle.size() < kMaxParked;
    if (room) park->idle.push_back(self);
    pthread_mutex_unlock(&park->lock);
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
  pthread_mutex_lock(&crew->lock);
  crew->running--;
  pthread_cond_broadcast(&crew->changed);
  pthread_mutex_unlock(&crew->lock);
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
  pthread_mutex_lock(&park->lock);
  // The newest idle thread whose stack is large enough: its stack is the
  // one most likely still in the caches.
  for (size_t i = park->idle.size(); i-- > 0;) {
    mover_thread* t = park->idle[i];
    if (t->stack < stack) continue;
    park->idle.erase(park->idle.begin() + long(i));
    t->next = job;
    t->busy = true;
    pthread_cond_signal(&t->handed);
    pthread_mutex_unlock(&park->lock);
    return 0;
  }
  pthread_mutex_unlock(&park->lock);
  auto* t = new mover_thread();
  pthread_cond_init(&t->handed, nullptr);
  t->next = job;
  t->busy = true;
  t->stack = stack;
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
  pthread_mutex_lock(&park->lock);
  int have = 0;
  for (mover_thread* t : park->idle) have += t->stack >= stack;
  pthread_mutex_unlock(&park->lock);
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
      auto* t = new mover_thread();
      pthread_cond_init(&t->handed, nullptr);
      t->stack = stack;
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
  pthread_mutex_lock(&park->lock);
  int n = static_cast<int>(park->idle.size());
  pthread_mutex_unlock(&park->lock);
  return n;
}

void mover_crew_init(mover_crew_t* crew, size_t stackSize) {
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
  pthread_mutex_lock(&crew->lock);
  crew->running++;
  pthread_mutex_unlock(&crew->lock);
  int rc = mover_park_start(crewRun, crewDone, j, crew->stackSize);
  if (rc < 0) {
    delete j;
    pthread_mutex_lock(&crew->lock);
    crew->running--;
    pthread_cond_broadcast(&crew->changed);
    pthread_mutex_unlock(&crew->lock);
  }
  return rc;
}

int mover_crew_running(mover_crew_t* crew) {
  pthread_mutex_lock(&crew->lock);
  int n = crew->running;
  pthread_mutex_unlock(&crew->lock);
  return n;
}

int mover_crew_wait(mover_crew_t* crew, int ms) {
  pthread_mutex_lock(&crew->lock);
  if (ms < 0) {
    while (crew->running > 0) pthread_cond_wait(&crew->changed, &crew->lock);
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
    pthread_cond_timedwait(&crew->changed, &crew->lock, &ts);
  }
  int n = crew->running;
  pthread_mutex_unlock(&crew->lock);
  return n;
}
