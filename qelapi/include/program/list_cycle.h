// The list-transfer cycle: the one loop every list read and write of the
// library and the programs runs through. A transfer moves a range of
// `length` bytes in passes; each pass takes a request id and a place for the
// movers to meet (begin), sends one list request and waits for its reply
// (exchange), and has the bytes it moved judged (judge): what counts as
// moved (credited), what a gap let it pass over (skipped), and whether the
// next pass goes on, tries again after the program's retry policy, or the
// transfer ends. The cycle keeps the counts and says where each pass starts:
// after everything credited and every gap passed over, so no byte is asked
// for twice and none is skipped.
//
// What a pass credits is the cycle's one rule: what the reply says moved
// (BytesMoved), never more than the program's movers placed or took as one
// run from the pass's start (settle), nor more than the pass asked for. The
// judge sees that count and may keep less (a failed pass), never more. The
// bytes past it are asked for again by the next pass, so a program never
// waits for them once the reply is in.
//
// What differs between callers (where bytes come from and go to, what the
// movers' side confirms, the retry waits, the messages) is in the hooks,
// each called with the caller's ctx and never with a lock of the cycle's
// held (it holds none). The cycle starts no thread; every hook runs on the
// caller's.
//
// One pass, in order:
//   stopped()  nonzero ends the cycle (QEL_LIST_STOPPED).
//   resume()   where the pass starts, when the program moved it (optional).
//   begin()    0 sends the pass; QEL_LIST_SKIP counts pass->credited and
//              pass->skipped without a request; negative ends the cycle.
//   exchange() sends the request and waits for the reply: 0, or negative
//              when no reply was judged and the cycle ends with it.
//   settle()   ends the pass's movers and says what they placed (optional).
//   judge()    sees credited set by the rule above, may lower it, sets
//              skipped; returns a QEL_LIST_ verdict or an error.
//   the cycle counts credited and skipped, then credit() (optional).
//   retry()    after QEL_LIST_RETRY: 0 goes on, negative ends (optional:
//              without it a retry ends the cycle with -5). Not called when
//              every byte is counted: the cycle ends with 0, as nothing is
//              left to ask for.
//
// resume() may move a pass's start back or on. A start inside a gap passed
// over moves to the gap's end; a gap passed over at or past the start no
// longer counts, as the passes from there meet it again. Gaps counted
// before the cycle was called lie below where it began: no pass resumes
// below that.
//
// qel_list_cycle   runs passes until moved + gaps reaches length, a hook
//                  ends it, or stopped() says so: 0 (range done, or a pass
//                  said QEL_LIST_DONE), QEL_LIST_STOPPED, or the error a hook
//                  ended it with. cycle->moved, ->gaps and ->passes hold the
//                  counts whatever the end; a caller takes its transfer as
//                  whole on 0 with moved + gaps = length (or a pass's
//                  QEL_LIST_DONE), and on nothing else.
// qel_list_call    a program's exchange step: quor_ReadList (QUOR_IOD_READ)
//                  or quor_WriteList on IOD, the reply's facts put in pass
//                  and the reply freed. Returns the call's result.
// qel_list_call_sent qel_list_call, with sent(ctx) (may be null) run on the
//                  calling thread once the request is on its way and
//                  before its reply is awaited (never when the request was
//                  refused or its send failed): what serves the movers can
//                  be readied while the gateway works. sent() makes no
//                  gateway call on this thread.
//
// This is the interface to build on: later changes add hooks or fields, and
// rename or remove none.
#ifndef LIST_CYCLE_H
#define LIST_CYCLE_H

// Programs reach this header through quor_program.h; the library and its
// tests (QELAPI_INTERNAL) include it by name.
#if !defined(QUOR_PROGRAM_H) && !defined(QELAPI_INTERNAL)
#error "a program includes quor_program.h, not the engine headers beside it"
#endif

#include <stdint.h>

#include "quor_iod_clnt.h"

#ifdef __cplusplus
extern "C" {
#endif

// Verdicts of judge() (and QEL_LIST_SKIP of begin()); negative is an error.
enum {
  QEL_LIST_NEXT = 0,     // counted; the next pass goes on from past it
  QEL_LIST_RETRY = 1,    // counted; retry() decides whether to go on
  QEL_LIST_DONE = 2,     // counted; the transfer ends with success
  QEL_LIST_SKIP = 3,     // begin(): no request this pass, only its counts
  QEL_LIST_STOPPED = 4,  // qel_list_cycle(): stopped() ended it
};

// A pass's placed count when the program keeps none: the reply's stands.
#define QEL_LIST_UNCOUNTED UINT64_MAX

typedef struct qel_list_pass {
  // Set by the cycle before begin().
  uint32_t number;     // passes sent before this one
  uint64_t at;         // where it starts, from the range's start
  uint64_t requested;  // bytes it asks for: the rest, at most the limit
  // Set by exchange() (qel_list_call sets them all).
  int rc;               // the call's result (0 or negative)
  int32_t Status;       // the reply's status
  int32_t sinkStatus;   // its first sink piece's status (0: none)
  uint32_t Flags;       // the reply's flags
  uint64_t BytesMoved;  // its first sink piece's count (0: none)
  int gapReported;      // QUOR_IOR_GAPINFO with a request-specific reply
  int32_t gapType;      // that reply's type
  uint64_t gapOffset;   // the gap's offset and length, when reported
  uint64_t gapLength;
  // Set by judge() (or begin() with QEL_LIST_SKIP); zero before it.
  uint64_t credited;  // bytes that count as moved
  uint64_t skipped;   // gap bytes passed over
  // Set by the cycle before credit(): the totals with this pass counted.
  uint64_t moved;
  uint64_t gaps;
  // Set by exchange() (qel_list_call): the reply has a sink piece.
  int sinkReply;
  // Set by settle(): the bytes the movers placed (reads) or took (writes)
  // as one run from the pass's start; QEL_LIST_UNCOUNTED before it.
  uint64_t placed;
} qel_list_pass_t;

typedef struct qel_list_hooks {
  void* ctx;
  // Before each pass: nonzero when the transfer stops (aborted,
  // interrupted). Optional.
  int (*stopped)(void* ctx);
  // The offset the pass starts at, given the cycle's (moved + gaps); the
  // cycle then counts as moved what lies below it, less the gaps. A
  // program that takes back uncertain bytes or moves on past bytes its
  // consumer holds says so here. Optional.
  uint64_t (*resume)(void* ctx, uint64_t at);
  // Readies the pass (request id, listen socket, descriptor) and whatever
  // the program does before a request: 0 to send it, QEL_LIST_SKIP to
  // count pass->credited and pass->skipped with no request, or negative to
  // end the cycle with that error.
  int (*begin)(void* ctx, qel_list_pass_t* pass);
  // Sends the list request, waits for its reply and fills pass's reply
  // fields: 0 to have it judged, negative to end the cycle with it.
  int (*exchange)(void* ctx, qel_list_pass_t* pass);
  // After settle(): pass->credited holds what the cycle's rule allows; the
  // judge may lower it (never raise it), sets pass->skipped, and returns a
  // verdict, or negative to end the cycle with that error after counting
  // them.
  int (*judge)(void* ctx, qel_list_pass_t* pass);
  // After the cycle counted the pass (pass->moved, pass->gaps are the new
  // totals): the program mirrors them and moves its buffers on. Optional.
  void (*credit)(void* ctx, const qel_list_pass_t* pass);
  // After QEL_LIST_RETRY: the program's wait or resynchronisation; 0 to
  // go on, negative to end the cycle with it. Optional.
  int (*retry)(void* ctx, const qel_list_pass_t* pass);
  // After exchange(): the program's movers of the pass end (those still
  // waiting for bytes past the reply's count stop waiting), and
  // pass->placed is set to what they placed or took as one run from the
  // pass's start. Optional: without it the reply's count stands alone.
  void (*settle)(void* ctx, qel_list_pass_t* pass);
} qel_list_hooks_t;

typedef struct qel_list_cycle {
  uint64_t length;  // bytes of the range
  uint64_t limit;   // most bytes one pass asks for; 0: no limit
  // Counts, kept by the cycle (start them at 0, or where a transfer left).
  uint64_t moved;   // bytes credited
  uint64_t gaps;    // gap bytes passed over
  uint32_t passes;  // requests sent
} qel_list_cycle_t;

int qel_list_cycle(qel_list_cycle_t* cycle, const qel_list_hooks_t* hooks);
int qel_list_call(quor_IOD_t* IOD, uint32_t Flags, qel_list_pass_t* pass);
int qel_list_call_sent(quor_IOD_t* IOD, uint32_t Flags, qel_list_pass_t* pass, void (*sent)(void* ctx),
                       void* ctx);

#ifdef __cplusplus
}
#endif

#endif
