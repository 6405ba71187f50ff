// The list-transfer cycle (list_cycle.h): the passes' loop and their counts.
#include "list_cycle.h"

#include <string.h>

#include "quor_api.h"
#include "quor_data_io.h"

int qel_list_cycle(qel_list_cycle_t* cycle, const qel_list_hooks_t* hooks) {
  void* ctx = hooks->ctx;
  while (cycle->moved + cycle->gaps < cycle->length) {
    if (hooks->stopped != nullptr && hooks->stopped(ctx)) return QEL_LIST_STOPPED;
    qel_list_pass_t pass;
    memset(&pass, 0, sizeof pass);
    pass.number = cycle->passes;
    pass.at = cycle->moved + cycle->gaps;
    if (hooks->resume != nullptr) {
      // The program may take back bytes or move past them, never below a
      // gap already passed over.
      uint64_t at = hooks->resume(ctx, pass.at);
      if (at < cycle->gaps) at = cycle->gaps;
      cycle->moved = at - cycle->gaps;
      pass.at = at;
      if (at >= cycle->length) break;
    }
    pass.requested = cycle->length - pass.at;
    if (cycle->limit != 0 && pass.requested > cycle->limit) pass.requested = cycle->limit;
    int rc = hooks->begin(ctx, &pass);
    int verdict = QEL_LIST_NEXT;
    if (rc == QEL_LIST_SKIP) {
      verdict = QEL_LIST_SKIP;
    } else if (rc < 0) {
      return rc;
    } else {
      cycle->passes++;
      rc = hooks->exchange(ctx, &pass);
      if (rc < 0) return rc;
      verdict = hooks->judge(ctx, &pass);
    }
    cycle->moved += pass.credited;
    cycle->gaps += pass.skipped;
    pass.moved = cycle->moved;
    pass.gaps = cycle->gaps;
    if (hooks->credit != nullptr) hooks->credit(ctx, &pass);
    if (verdict < 0) return verdict;
    if (verdict == QEL_LIST_DONE) return 0;
    if (verdict == QEL_LIST_RETRY) {
      rc = hooks->retry != nullptr ? hooks->retry(ctx, &pass) : -5;
      if (rc < 0) return rc;
    }
  }
  return 0;
}

int qel_list_call(quor_IOD_t* IOD, uint32_t Flags, qel_list_pass_t* pass) {
  return qel_list_call_sent(IOD, Flags, pass, nullptr, nullptr);
}

int qel_list_call_sent(quor_IOD_t* IOD, uint32_t Flags, qel_list_pass_t* pass, void (*sent)(void* ctx),
                       void* ctx) {
  quor_IOR_t ior;
  memset(&ior, 0, sizeof ior);
  int rc;
  if (sent != nullptr)
    rc = qelapi_ListCallSent(IOD, Flags, &ior, sent, ctx);
  else
    rc = IOD->Function == QUOR_IOD_READ ? quor_ReadList(IOD, Flags, &ior) : quor_WriteList(IOD, Flags, &ior);
  pass->rc = rc;
  pass->Status = ior.Status;
  pass->Flags = ior.Flags;
  pass->sinkReply = ior.SinkReplyList != nullptr;
  pass->sinkStatus = ior.SinkReplyList != nullptr ? ior.SinkReplyList->Status : 0;
  pass->BytesMoved = ior.SinkReplyList != nullptr ? ior.SinkReplyList->BytesMoved : 0;
  pass->gapReported = (ior.Flags & QUOR_IOR_GAPINFO) && ior.ReqSpecReply != nullptr;
  if (pass->gapReported) {
    pass->gapType = ior.ReqSpecReply->ReqReply_s.ReqReplyType;
    pass->gapOffset = ior.ReqSpecReply->ReqReply_s.Reply_u.GapInfo.Offset;
    pass->gapLength = ior.ReqSpecReply->ReqReply_s.Reply_u.GapInfo.Length;
  }
  free_quor_ior_mem(&ior);
  return rc;
}
