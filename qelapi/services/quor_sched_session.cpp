// The stage scheduler's start-up, its sessions and the hand-over of staged
// files. See quor_scheduler.h for the calls and quor_sched_internal.h for
// the state and the one lock order every path keeps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quor_api_internal.h"
#include "quor_sched_internal.h"

// Holds the state shared between the command thread and the scheduling thread, and moves a queue
// through its life. A caller empties the queue with quorex_SchedInitQueue, adds and perhaps sorts
// files, then opens a session with quorex_SchedInitBGStage. That call puts files already on disk
// on the ready list at once and leaves tape files for the scheduling thread, which takes volumes
// from currentSchedVV into request slots. Finished files of a foreground session come back through
// readyQueue to quorex_GetNextStagedFile. A session ends when sched_FreeAllLocked clears
// everything, run directly or by the thread.
pthread_mutex_t controlVarLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t schedQueueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t requestQueueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t stageQueueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t readyQueueLock = PTHREAD_MUTEX_INITIALIZER;
// Used with controlVarLock. It is broadcast when a session starts and when a background one has
// been cleaned up, and the scheduling thread also broadcasts it on its rounds, so a wakeup alone
// proves nothing.
pthread_cond_t controlVarCondition = PTHREAD_COND_INITIALIZER;

// This list owns the volume entries; vvHashTable and currentSchedVV only point at them.
quor_vv_queue_ent_t *schedQueue = nullptr, *schedQueueTail = nullptr;
vv_hash_queue_t* vvHashTable = nullptr;
int vvHashTableCount = 0;
// The next volume to be given a request slot, or null once none is left to give out.
quor_vv_queue_ent_t* currentSchedVV = nullptr;
// A vvsToStage of -1 means no limit on the number of volumes.
int vvsToStage = -1, vvsStaged = 0;
vv_request_queue_t* requestQueue = nullptr;
// The table's allocated size, which never shrinks. requestSlotsInUse is the part the current
// session uses.
int requestQueueSize = 0;
int requestSlotsInUse = 0;
int sessionInProgress = 0;
int bgStageFlags = 0;
// The caller's stream: it is forgotten when the queue is freed, not closed.
FILE* bgMessageFD = nullptr;
int stageMax = 15;
int maxConcurrentVVs = 1;
int stageCount = 0;
// Set when a stage request is answered busy while others are outstanding, and cleared when one of
// those ends. While set, no new requests are issued.
int quor_BusyWaitForCompletion = 0;
// The lists run through the entries' own next and prev fields, so an entry can be on just one list
// at a time.
quor_file_queue_ent_t *stageQueue = nullptr, *stageQueueTail = nullptr;
quor_file_queue_ent_t *readyQueue = nullptr, *readyQueueTail = nullptr;
int schedDebug = 0;
// Atomic because the calls test it without taking startLock.
std::atomic<int> schedStarted{0};

namespace {

pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;

// Start-up, once per process; a failed one may be tried again later.
int quor_SchedInitLib(void) {
  // Held for the whole start-up, so a second caller waits for the outcome and cannot start another
  // thread.
  pthread_mutex_lock(&startLock);
  int rc = 0;
  if (!schedStarted) {
    const char* d = getenv("OZU_DEBUG_AUTOSCHEDULER");
    schedDebug = d ? atoi(d) : 0;
    // The callback socket is bound to the library's control-host address.
    rc = qel_LibInit() == 0 ? sched_StartThread() : -1;
    if (rc == 0) {
      ozugw_ThreadYield();
      // Set last, so a call that sees it finds the thread already launched.
      schedStarted = 1;
    }
  }
  pthread_mutex_unlock(&startLock);
  return rc;
}

// Takes the first ready file: 0, -2 when there is none, -12 when its path
// cannot be copied (it then stays first). readyQueueLock held.
int takeReady(char** pathptr, quor_sched_handle_t* handle) {
  quor_file_queue_ent_t* e = readyQueue;
  if (!e) return -2;
  // The caller gets its own copy to free. The entry keeps its path, so the handle can still be
  // looked up after the file has been taken.
  char* copy = strdup(e->path);
  if (!copy) return -12;
  // Unlinking also resets listState, so a later status query on a file already handed out reports
  // -2.
  sched_UnlinkQent(&readyQueue, &readyQueueTail, e, nullptr);
  *pathptr = copy;
  *handle = e->handle;
  return 0;
}

// Looks at the whole table, not just the slots in use; unused ones were zeroed when the session
// was set up. requestQueueLock held.
bool anySlotBusy(void) {
  for (int i = 0; i < requestQueueSize; i++)
    if (requestQueue[i].currentVV) return true;
  return false;
}

}  // namespace

// The order here is the rule for any code that holds several of these locks. Taking a subset is
// fine as long as it follows the same sequence; taking two the other way round can deadlock
// against this function.
void sched_LockAll(void) {
  pthread_mutex_lock(&schedQueueLock);
  pthread_mutex_lock(&requestQueueLock);
  pthread_mutex_lock(&controlVarLock);
  pthread_mutex_lock(&stageQueueLock);
  pthread_mutex_lock(&readyQueueLock);
}

void sched_UnlockAll(void) {
  pthread_mutex_unlock(&readyQueueLock);
  pthread_mutex_unlock(&stageQueueLock);
  pthread_mutex_unlock(&controlVarLock);
  pthread_mutex_unlock(&requestQueueLock);
  pthread_mutex_unlock(&schedQueueLock);
}

// Appends at the tail. The entry must not be on a list already, because its links are overwritten
// without a look at the old neighbours. The caller holds the lock of the list, and of the counter
// if one is given.
void sched_LinkQent(quor_file_queue_ent_t** head, quor_file_queue_ent_t** tail,
                    quor_file_queue_ent_t* ent, int* counter, int state) {
  ent->next = nullptr;
  ent->prev = *tail;
  if (*tail) (*tail)->next = ent;
  else *head = ent;
  *tail = ent;
  ent->listState = state;
  if (counter) (*counter)++;
}

// The entry must really be on the list given. With a null prev the head is replaced by ent->next,
// so passing an entry that is on no list would drop the whole list.
void sched_UnlinkQent(quor_file_queue_ent_t** head, quor_file_queue_ent_t** tail,
                      quor_file_queue_ent_t* ent, int* counter) {
  if (ent->prev) ent->prev->next = ent->next;
  else *head = ent->next;
  if (ent->next) ent->next->prev = ent->prev;
  else *tail = ent->prev;
  ent->next = ent->prev = nullptr;
  ent->listState = SCHED_LIST_NONE;
  if (counter) (*counter)--;
}

// Inserts before the first entry whose position and offset are not lower, so a file put back goes
// ahead of its equals. With positions 10, 20, 20 and equal offsets, a returning 20 lands in front
// of the first 20. This keeps equal positions adjacent in a sorted list, which group counting
// depends on.
void sched_LinkQentByPosition(quor_file_queue_ent_t** head, quor_file_queue_ent_t** tail,
                              quor_file_queue_ent_t* ent, int state) {
  quor_file_queue_ent_t* at = *head;
  while (at && !(at->RelPosition > ent->RelPosition ||
                 (at->RelPosition == ent->RelPosition &&
                  at->RelPositionOffset >= ent->RelPositionOffset)))
    at = at->next;
  // Reached for an empty list, or when the file lies beyond all the others.
  if (!at) {
    sched_LinkQent(head, tail, ent, nullptr, state);
    return;
  }
  ent->next = at;
  ent->prev = at->prev;
  if (at->prev) at->prev->next = ent;
  else *head = ent;
  at->prev = ent;
  ent->listState = state;
}

// Needs all five locks. The lists are emptied first because unlinking writes into neighbouring
// entries, and those live in the arrays freed further down.
void sched_FreeAllLocked(void) {
  while (readyQueue) sched_UnlinkQent(&readyQueue, &readyQueueTail, readyQueue, nullptr);
  while (stageQueue) sched_UnlinkQent(&stageQueue, &stageQueueTail, stageQueue, nullptr);
  for (int i = 0; i < requestQueueSize; i++) {
    vv_request_queue_t& s = requestQueue[i];
    while (s.queueListHead) sched_UnlinkQent(&s.queueListHead, &s.queueListTail, s.queueListHead, nullptr);
    free(s.stageGroupList);
    // The slot table itself is kept for the next session, so each slot goes back to zero and gets
    // its index again.
    memset(&s, 0, sizeof s);
    s.reqQueueInx = i;
  }
  requestSlotsInUse = 0;
  for (quor_vv_queue_ent_t* v = schedQueue; v;) {
    quor_vv_queue_ent_t* next = v->next;
    // The path may already be null after a background stage, which free accepts.
    for (int i = 0; i < v->filecount; i++) free(v->queueList[i].path);
    free(v->queueList);
    free(v);
    v = next;
  }
  schedQueue = schedQueueTail = nullptr;
  free(vvHashTable);
  vvHashTable = nullptr;
  vvHashTableCount = 0;
  currentSchedVV = nullptr;
  vvsToStage = -1;
  vvsStaged = 0;
  // This is what ends a session. Threads blocked in quorex_SchedInitQueue wait for it, so the
  // scheduling thread broadcasts after calling here.
  sessionInProgress = 0;
  bgStageFlags = 0;
  bgMessageFD = nullptr;
  stageCount = 0;
  quor_BusyWaitForCompletion = 0;
}

// Waits for a background session to finish, but answers -6005 for a foreground one, which does not
// end until its owner frees the queue.
int quorex_SchedInitQueue(int flags) {
  QEL_TRACE_ENTRY();
  (void)flags;
  if (quor_SchedInitLib() != 0) return -1;
  pthread_mutex_lock(&controlVarLock);
  if (sessionInProgress && (bgStageFlags & QUOR_SCHED_BACKGROUND) && schedDebug)
    fprintf(stderr, "/debug/%s: blocking until previous scheduling session completes\n",
            __func__);
  // The condition is tested again after each wakeup because the broadcast serves other purposes
  // too. Waiting releases controlVarLock, which the scheduling thread needs for its clean-up.
  while (sessionInProgress && (bgStageFlags & QUOR_SCHED_BACKGROUND)) {
    pthread_cond_wait(&controlVarCondition, &controlVarLock);
    if (schedDebug) fprintf(stderr, "/debug/%s: received wakeup from scheduler thread\n", __func__);
  }
  int foreground = sessionInProgress;
  // Must be released before sched_LockAll, which takes this same lock after two others.
  pthread_mutex_unlock(&controlVarLock);
  if (foreground) return -6005;
  sched_LockAll();
  // Only this thread starts sessions, so none has begun meanwhile.
  if (!sessionInProgress) sched_FreeAllLocked();
  sched_UnlockAll();
  return 0;
}

// Returns without waiting in either case. With a session running it becomes a background one:
// files that finish from then on are discarded and not handed over, and the next
// quorex_SchedInitQueue blocks until the last is in.
int quorex_SchedFreeQueue(void) {
  QEL_TRACE_ENTRY();
  if (!schedStarted) return 0;
  sched_LockAll();
  if (sessionInProgress) {
    // The scheduling thread frees everything once the last stage is in: it
    // may be holding entries this very moment.
    bgStageFlags |= QUOR_SCHED_BACKGROUND;
  } else {
    sched_FreeAllLocked();
  }
  sched_UnlockAll();
  return 0;
}

int quorex_SchedInitBGStage(int Flags, int maxStages, int maxVVStages, const quoroid_t* VVID,
                            FILE* messageFd, int* retQueuedCount, int* retReadyCount) {
  QEL_TRACE_ENTRY();
  if (retQueuedCount) *retQueuedCount = 0;
  if (retReadyCount) *retReadyCount = 0;
  if (!schedStarted) return -22;
  int conHandle = -1;
  if (VVID) {
    qelapi_tcontext_t* ctx = qelapi_GetThreadContext();
    if (ctx) {
      qelapi_BindThreadCurrent(ctx);
      conHandle = quorex_GetThreadConHandle(ctx);
    }
  }
  // All locks are held until the session is complete, so the scheduling thread cannot pick up
  // volumes from a half-built one.
  sched_LockAll();
  if (sessionInProgress) {
    sched_UnlockAll();
    return -16;
  }
  int slots = maxVVStages > 0 ? maxVVStages : 1;
  // The table only grows. realloc may move it, which does no harm because files refer to their
  // slot by index and not by pointer.
  if (requestQueueSize < slots) {
    if (schedDebug)
      fprintf(stderr, "[%s]resizing request queue table - new count=%d prev count=%d\n", __func__,
              slots, requestQueueSize);
    auto* t = static_cast<vv_request_queue_t*>(
        realloc(requestQueue, sizeof(vv_request_queue_t) * size_t(slots)));
    if (!t) {
      sched_UnlockAll();
      return -12;
    }
    // New slots must start as zeros: the reset loop below walks their lists and frees their group
    // arrays.
    memset(&t[requestQueueSize], 0, sizeof(vv_request_queue_t) * size_t(slots - requestQueueSize));
    requestQueue = t;
    requestQueueSize = slots;
  }
  quor_vv_queue_ent_t* first = schedQueue;
  // A volume that was never queued from this connection gives -2, before any session setting has
  // changed.
  if (VVID && quorex_SchedFindVV(VVID, conHandle, 0, &first) != 0) {
    sched_UnlockAll();
    return -2;
  }
  quor_BusyWaitForCompletion = 0;
  bgStageFlags = Flags;
  bgMessageFD = messageFd;
  stageMax = maxStages > 0 ? maxStages : 15;
  // One named volume needs a single slot, whatever maxVVStages asks for.
  maxConcurrentVVs = VVID ? 1 : slots;
  // Only as many slots as this session asks for take part, whatever the
  // table kept from an earlier one.
  requestSlotsInUse = maxConcurrentVVs;
  for (int i = 0; i < requestQueueSize; i++) {
    while (requestQueue[i].queueListHead)
      sched_UnlinkQent(&requestQueue[i].queueListHead, &requestQueue[i].queueListTail,
                       requestQueue[i].queueListHead, nullptr);
    free(requestQueue[i].stageGroupList);
    memset(&requestQueue[i], 0, sizeof requestQueue[i]);
    requestQueue[i].reqQueueInx = i;
  }
  vvsToStage = VVID ? 1 : -1;
  vvsStaged = 0;
  currentSchedVV = first;

  int queued = 0, ready = 0;
  for (quor_vv_queue_ent_t* v = first; v; v = VVID ? nullptr : v->next) {
    v->entriesToStage = 0;
    v->maxStages = stageMax;
    int groups = 0;
    quor_file_queue_ent_t* prevTape = nullptr;
    for (int i = 0; i < v->filecount; i++) {
      quor_file_queue_ent_t* e = &v->queueList[i];
      // Set now, when the arrays can no longer move. The ping and the group lookup in the
      // scheduling thread follow this pointer.
      e->vvEntryAddr = v;
      if (e->Flags & SCHED_ON_TAPE) {
        e->listState = SCHED_LIST_WAITING;
        v->entriesToStage++;
        queued++;
        // Compares each tape file with the tape file before it, so this relies on sorted order.
        // Positions 5, 5, 5, 7 give one group: the second file starts it, the third finds its
        // predecessor already marked, and the last stays unmarked. The count is used for the debug
        // line only.
        if (prevTape && prevTape->RelPosition == e->RelPosition) {
          if (!(prevTape->Flags & SCHED_SAME_POSITION)) groups++;
          prevTape->Flags |= SCHED_SAME_POSITION;
          e->Flags |= SCHED_SAME_POSITION;
        }
        prevTape = e;
      } else {
        // A file already on disk needs no stage and can be fetched as soon as the call returns.
        sched_LinkQent(&readyQueue, &readyQueueTail, e, nullptr, SCHED_LIST_READY);
        ready++;
      }
    }
    if (schedDebug)
      fprintf(stderr, "[%s] Scanned entries for VV %8.8s - staging %d files in %d aggregates\n",
              __func__, v->PV1.Name, v->entriesToStage, groups);
  }
  // A background session is started even with nothing to stage, so that the scheduling thread
  // finds it finished and frees the queue.
  if (queued > 0 || (Flags & QUOR_SCHED_BACKGROUND)) {
    sessionInProgress = 1;
    pthread_cond_broadcast(&controlVarCondition);
  } else {
    // Nothing to stage: no volume is left to pass over either.
    sessionInProgress = 0;
    currentSchedVV = nullptr;
  }
  sched_UnlockAll();
  if (retQueuedCount) *retQueuedCount = queued;
  if (retReadyCount) *retReadyCount = ready;
  return 0;
}

// Returns 0 with a file, -11 when more may come and the caller should ask again, -2 when nothing
// is left, or -12 when the path cannot be copied. The caller frees the path.
int quorex_GetNextStagedFile(char** pathptr, quor_sched_handle_t* handle) {
  QEL_TRACE_ENTRY();
  if (pathptr) *pathptr = nullptr;
  if (handle) memset(handle, 0, sizeof *handle);
  if (!schedStarted) return -22;
  if (!pathptr || !handle) return -14;
  pthread_mutex_lock(&readyQueueLock);
  int rc = takeReady(pathptr, handle);
  pthread_mutex_unlock(&readyQueueLock);
  if (rc != -2) return rc;
  // readyQueueLock had to be let go first, as it comes last in the lock order.
  pthread_mutex_lock(&requestQueueLock);
  pthread_mutex_lock(&controlVarLock);
  // Without a session nothing more can become ready.
  bool pending = sessionInProgress && (stageCount > 0 || currentSchedVV || anySlotBusy());
  // A file may have become ready after the first try, and may have been the last one. The thread
  // moves files to the ready list with requestQueueLock held, so this second look under the same
  // lock cannot miss it.
  if (!pending) {
    pthread_mutex_lock(&readyQueueLock);
    rc = takeReady(pathptr, handle);
    pthread_mutex_unlock(&readyQueueLock);
  }
  pthread_mutex_unlock(&controlVarLock);
  pthread_mutex_unlock(&requestQueueLock);
  return pending ? -11 : rc;
}

int quorex_SchedQueryFileStatus(const quor_sched_handle_t* handle, int* status, char** pathptr) {
  QEL_TRACE_ENTRY();
  if (!schedStarted) return -22;
  if (!handle || !status || !pathptr) return -14;
  *pathptr = nullptr;
  *status = -2;
  // Kept to the end, since the entry found must not be freed while its state and path are read.
  pthread_mutex_lock(&schedQueueLock);
  quor_file_queue_ent_t* e = nullptr;
  if (sched_LookupHandleLocked(handle, nullptr, &e) != 0) {
    pthread_mutex_unlock(&schedQueueLock);
    return -1;
  }
  // A file moves between lists under requestQueueLock, so holding it keeps the query from seeing
  // one that is on neither. controlVarLock is left out, as no session variable is read.
  pthread_mutex_lock(&requestQueueLock);
  pthread_mutex_lock(&stageQueueLock);
  pthread_mutex_lock(&readyQueueLock);
  switch (e->listState) {
    case SCHED_LIST_READY: *status = 2; break;
    case SCHED_LIST_STAGE: *status = 3; break;
    case SCHED_LIST_REQUEST:
    // A file not yet in a slot and one queued in a slot look the same to the caller: both report
    // 1.
    case SCHED_LIST_WAITING: *status = 1; break;
    default: *status = -2; break;
  }
  *pathptr = strdup(e->path);
  pthread_mutex_unlock(&readyQueueLock);
  pthread_mutex_unlock(&stageQueueLock);
  pthread_mutex_unlock(&requestQueueLock);
  pthread_mutex_unlock(&schedQueueLock);
  // The path is a copy for the caller to free. On -12 the status has still been set.
  return *pathptr ? 0 : -12;
}

// A foreground session stays active even after its last file has been taken, until the queue is
// freed. The answer is a snapshot and may be out of date on return.
int quorex_SchedSessionIsActive(void) {
  if (!schedStarted) return 0;
  pthread_mutex_lock(&controlVarLock);
  int active = sessionInProgress;
  pthread_mutex_unlock(&controlVarLock);
  return active;
}

void sched_GetStats(sched_stats_t* st) {
  memset(st, 0, sizeof *st);
  // All locks at once, so that the counts belong to one moment and can be checked against each
  // other.
  sched_LockAll();
  st->volumes = vvHashTableCount;
  for (quor_vv_queue_ent_t* v = schedQueue; v; v = v->next) st->files += v->filecount;
  for (quor_file_queue_ent_t* e = readyQueue; e; e = e->next) st->readyCount++;
  for (quor_file_queue_ent_t* e = stageQueue; e; e = e->next) st->stageListCount++;
  for (int i = 0; i < requestQueueSize; i++) {
    if (requestQueue[i].currentVV) st->slotsBusy++;
    for (quor_file_queue_ent_t* e = requestQueue[i].queueListHead; e; e = e->next)
      st->requestListCount++;
  }
  // The running counter, reported beside stageListCount, which was counted from the list itself.
  st->stageCount = stageCount;
  st->sessionInProgress = sessionInProgress;
  st->busyWait = quor_BusyWaitForCompletion;
  sched_UnlockAll();
}
