// What the parallel-mover get and put share around their list requests:
// the stripe block, the start of the phase's two threads and the phase's
// end, so that both directions start and end their movers the same way.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "ozu_log.h"
#include "ozu_process.h"
#include "quor_convert.h"
#include "quor_program.h"
#include "xfer_record.h"
#include "xfer_report.h"

uint64_t ozu_StripeBlock(const transfer_t *Ctl)
{
  const bf_sc_attrib_t *l0 = &Ctl->quorFile.attrs.SCAttrib[0];
  if (Ctl->stripeWidth > 1 && l0->StripeWidth != 0 && l0->StripeLength != 0) {
    uint64_t b = l0->StripeLength / l0->StripeWidth;
    if (b <= 0x2000000)
      return b;
  }
  return 0;
}

uint64_t ozu_PhaseBlock(transfer_t *Ctl)
{
  uint64_t block = ozu_StripeBlock(Ctl);
  return block != 0 ? block : uint64_t(Ctl->bufSize);
}

int ozu_OpenPhaseSockets(transfer_t *Ctl, const char *me)
{
  if (ozu_NIO_AllocateListenSockets(Ctl) >= 0)
    return 0;
  xfer_Report(&Ctl->out, OZU_EX_OSERR, OZU_TO_ALL, "*** %s: Error(s) creating %d listen sockets\n", me, Ctl->controlSockCount);
  SET_TRANSFER_ABORTED(Ctl);
  return -1;
}

int ozu_StartPhaseThreads(transfer_t *Ctl, const char *me, void *(*localFileThread)(void *),
                          ozu_phase_t *ph)
{
  if (localFileThread != nullptr && xfer_ThreadCreate(&Ctl->out, &ph->localId, nullptr, localFileThread, Ctl) < 0) {
    xfer_Report(&Ctl->out, OZU_EX_OSERR, OZU_TO_ALL, "*** %s: Unrecoveralbe error launching local file thread. Aborting transfer\n",
               me);
    SET_TRANSFER_ABORTED(Ctl);
    return -1;
  }
  ph->localThread = localFileThread != nullptr;
  ozu_ThreadYield();
  if (ozu_LaunchMvrConnectionsThread(Ctl) < 0) {
    xfer_Report(&Ctl->out, OZU_EX_OSERR, OZU_TO_ALL, "*** %s: failed to launch mover connections thread. aborting transfer", me);
    SET_TRANSFER_ABORTED(Ctl);
    return -1;
  }
  ph->manager = true;
  return 0;
}

void ozu_PlanPhaseThreads(transfer_t *Ctl, const char *me, void *(*localFileThread)(void *), ozu_phase_t *ph)
{
  ph->ctl = Ctl;
  ph->me = me;
  ph->localFileThread = localFileThread;
  ph->planned = true;
}

namespace {

// OZU_TEST_MOVERS_FIRST_MS: the phase's threads start only once a mover
// waits on every listen socket (at most that long), so that a test sees
// movers that came before anything serves them; it says how many did.
// Never set outside tests.
void moversFirst(transfer_t *Ctl)
{
  const char *env = quor_TestHook(QUOR_HOOK_MOVERS_FIRST_MS);
  int ms = env ? atoi(env) : 0;
  if (ms <= 0)
    return;
  std::vector<struct pollfd> fds;
  for (int i = 0; i < Ctl->controlSockCount; ++i)
    fds.push_back({Ctl->controlSockAddr[i].socketFD, POLLIN, 0});
  double until = ozu_GetTimestamp() + ms / 1000.0;
  int waiting = 0;
  for (;;) {
    waiting = 0;
    for (struct pollfd &p : fds)
      waiting += poll(&p, 1, 0) > 0;
    if (waiting == int(fds.size()) || ozu_GetTimestamp() >= until)
      break;
    poll(nullptr, 0, 5);
  }
  char line[128];
  snprintf(line, sizeof line, "test: movers waiting on %d of %d listen sockets before the threads started", waiting,
           int(fds.size()));
  xfer_Line(&Ctl->out, line, OZU_TO_STDERR);
}

}  // namespace

void ozu_PhaseRequestSent(void *arg)
{
  auto *ph = static_cast<ozu_phase_t *>(arg);
  if (!ph->planned)
    return;
  ph->planned = false;
  moversFirst(ph->ctl);
  if (ozu_StartPhaseThreads(ph->ctl, ph->me, ph->localFileThread, ph) < 0) {
    ozu_NIO_CloseListenSockets(ph->ctl);
    return;
  }
  // This thread only waits for the reply now: the movers' threads are made
  // meanwhile, not one by one as their connections are accepted.
  mover_park_ready(ph->ctl->controlSockCount, ozu_ThreadStackSize());
}

void ozu_PhaseListDescriptors(transfer_t *Ctl, quor_IOD_t *iod, iod_srcsinkdesc_t *fileSide,
                              iod_srcsinkdesc_t *netSide, uint64_t fileOffset, uint64_t block,
                              iod_stripe_addr_t *stripes, const char *call, const char *movedWords)
{
  fileSide->Flags = 0;
  fileSide->Offset = 0;
  fileSide->Length = Ctl->requestedBytes;
  fileSide->Next = nullptr;
  fileSide->SrcSinkAddr.Type = CLIENTFILE_ADDRESS;
  fileSide->SrcSinkAddr.Addr_u.ClientFileAddr.FileDes = Ctl->quorFile.quorFD;
  fileSide->SrcSinkAddr.Addr_u.ClientFileAddr.FileOffset = fileOffset;
  ozu_NIO_BuildNetDescriptor(0, Ctl->requestedBytes, Ctl->requestId, Ctl->stripeWidth, block,
                             Ctl->controlSockAddr, Ctl->controlSockCount, stripes, netSide,
                             Ctl->settings.enableSanIo);
  if (Ctl->out.debug >= 3) {
    char a[32], b[32], c[32];
    fprintf(Ctl->out.list, "/debug/issuing %s call for %s bytes.\n", call, u64tostr_r(Ctl->requestedBytes, a));
    fprintf(Ctl->out.list, "       offset: %s%s: %s\n", u64tostr_r(fileOffset, b), movedWords,
            u64tostr_r(Ctl->totalBytesMoved, c));
    ozu_DisplayIOD(Ctl, iod);
  }
}

int ozu_EndPhase(transfer_t *Ctl, ozu_phase_t *ph, int result)
{
  // The connections thread is woken rather than left to notice at the end
  // of its poll's slice, which every transfer would wait out.
  qel_mutex_lock(&Ctl->abortLock);
  Ctl->transfer_active = 0;
  pthread_cond_broadcast(&Ctl->abortCondition);
  ozu_WakeConnections(Ctl);
  qel_mutex_unlock(&Ctl->abortLock);
  if (Ctl->connectionList != nullptr)
    ozu_CleanupTransferThreads(Ctl);
  if (ph->manager)
    pthread_join(Ctl->controlThreadId, nullptr);
  if (ph->localThread) {
    qel_mutex_lock(&Ctl->bufQueueLock);
    pthread_cond_broadcast(&Ctl->bufQueueCondition);
    qel_mutex_unlock(&Ctl->bufQueueLock);
    pthread_join(ph->localId, nullptr);
  }
  ph->manager = ph->localThread = false;
  if (result == 0 && Ctl->abortSignalled > 0)
    result = -1;
  ozu_NIO_CloseListenSockets(Ctl);
  ozu_LogRefusedMovers(Ctl);
  return result;
}
