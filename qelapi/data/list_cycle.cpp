// The list-transfer cycle (list_cycle.h): the passes' loop and their counts.
#include "list_cycle.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "quor_api.h"
#include "quor_data_io.h"

namespace {

// A gap passed over in this cycle: where it starts and ends in the range.
struct gap_run {
  uint64_t start;
  uint64_t end;
};

// The one crediting rule: what the reply says moved, never more than the
// movers placed (or took) as one run from the pass's start, nor more than
// the pass asked for.
uint64_t creditRule(const qel_list_pass_t* pass) {
  return std::min({pass->BytesMoved, pass->placed, pass->requested});
}

}  // namespace

int qel_list_cycle(qel_list_cycle_t* cycle, const qel_list_hooks_t* hooks) {
  void* ctx = hooks->ctx;
  // Gaps counted before this call lie somewhere below where it begins: no
  // pass resumes below that. Those passed over here are kept by place.
  const uint64_t earlierGaps = cycle->gaps;
  const uint64_t floor = earlierGaps != 0 ? cycle->moved + cycle->gaps : 0;
  std::vector<gap_run> passedOver;
  while (cycle->moved + cycle->gaps < cycle->length) {
    if (hooks->stopped != nullptr && hooks->stopped(ctx)) return QEL_LIST_STOPPED;
    qel_list_pass_t pass;
    memset(&pass, 0, sizeof pass);
    pass.number = cycle->passes;
    pass.at = cycle->moved + cycle->gaps;
    if (hooks->resume != nullptr) {
      // The program may take back bytes or move past them. A start inside
      // a gap passed over moves to its end; a gap at or past the start is
      // met again by the passes from there, so it no longer counts.
      uint64_t at = std::max(hooks->resume(ctx, pass.at), floor);
      for (const gap_run& g : passedOver)
        if (at > g.start && at < g.end) at = g.end;
      std::erase_if(passedOver, [at](const gap_run& g) { return g.start >= at; });
      uint64_t below = earlierGaps;
      for (const gap_run& g : passedOver) below += g.end - g.start;
      cycle->gaps = below;
      cycle->moved = at - below;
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
      pass.placed = QEL_LIST_UNCOUNTED;
      if (hooks->settle != nullptr) hooks->settle(ctx, &pass);
      const uint64_t allowed = creditRule(&pass);
      pass.credited = allowed;
      verdict = hooks->judge(ctx, &pass);
      // A judge keeps less (a failed pass), never more.
      if (pass.credited > allowed) pass.credited = allowed;
    }
    if (pass.skipped != 0) {
      uint64_t start = pass.at + pass.credited;
      passedOver.push_back({start, start + pass.skipped});
    }
    cycle->moved += pass.credited;
    cycle->gaps += pass.skipped;
    pass.moved = cycle->moved;
    pass.gaps = cycle->gaps;
    if (hooks->credit != nullptr) hooks->credit(ctx, &pass);
    if (verdict < 0) return verdict;
    if (verdict == QEL_LIST_DONE) return 0;
    if (verdict == QEL_LIST_RETRY) {
      // Every byte counted: a retry would have nothing left to ask for.
      if (cycle->moved + cycle->gaps >= cycle->length) return 0;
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
