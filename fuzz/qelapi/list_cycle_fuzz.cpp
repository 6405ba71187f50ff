// The list-transfer cycle (qel_list_cycle) with hooks that do what the
// input says, pass by pass: stop, resume elsewhere (take back bytes, or
// move past some), skip a pass, fail, and judge a reply: what it credits
// and what a gap lets it pass over (within what the pass asked for, as a
// judge must), and the verdict. The cycle reads nothing but its hooks: the
// input stands for every reply the programs' judges see.
//
// What the cycle promises, checked pass by pass:
// - a pass starts where the last one ended (everything credited and every
//   gap passed over), or where the program resumed it; it asks for the
//   rest of the range, at most the limit, and never nothing;
// - passes are numbered by the requests sent before them;
// - credit() sees the totals with the pass counted, and the cycle ends
//   with them: 0 once the range is covered or a judge said done, the
//   stop, or the error a hook ended it with.
// Resumes stay at or past the end of the last gap passed over: where one
// below it goes is the cycle's own rule.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_plan.h"
#include "fuzz_support.h"
#include "list_cycle.h"

namespace {

// What the hooks saw and were told; the one place the target uses the
// hooks' interface.
struct Script {
  fuzz_plan* in;
  const qel_list_cycle_t* cycle;
  uint64_t length, limit;
  uint64_t expectAt = 0;   // where the next pass must start
  uint64_t gapEnd = 0;     // end of the last gap passed over
  uint32_t passes = 0;     // requests sent
  uint64_t moved = 0, gaps = 0;  // the totals as the hooks count them
  uint64_t lastAt = 0, lastRequested = 0;
  bool sent = false;       // begin() said to send this pass
  int ended = 0;           // the error a hook ended the cycle with
  bool stopped = false, done = false;
};

int stoppedHook(void* ctx) {
  Script* s = static_cast<Script*>(ctx);
  if (s->in->left() == 0 || (s->in->u8() & 0x1f) == 0) {
    s->stopped = true;
    return 1;
  }
  return 0;
}

uint64_t resumeHook(void* ctx, uint64_t at) {
  Script* s = static_cast<Script*>(ctx);
  FUZZ_CHECK(at == s->expectAt);
  FUZZ_CHECK(at == s->cycle->moved + s->cycle->gaps);
  uint8_t how = s->in->u8();
  uint64_t v = s->in->u16();
  uint64_t to = at;
  if (how % 3 == 1 && at > s->gapEnd) to = at - v % (at - s->gapEnd + 1);  // take bytes back
  if (how % 3 == 2) to = at + v % (s->length - std::min(at, s->length) + 1);  // move past some
  // The cycle counts as moved what lies below the new start, less the gaps.
  s->moved = to - s->gaps;
  s->expectAt = to;
  return to;
}

int beginHook(void* ctx, qel_list_pass_t* pass) {
  Script* s = static_cast<Script*>(ctx);
  FUZZ_CHECK(pass->at == s->expectAt);
  FUZZ_CHECK(pass->number == s->passes);
  FUZZ_CHECK(pass->at < s->length);
  uint64_t rest = s->length - pass->at;
  FUZZ_CHECK(pass->requested == (s->limit != 0 ? std::min(rest, s->limit) : rest));
  FUZZ_CHECK(pass->requested > 0);
  s->lastAt = pass->at;
  s->lastRequested = pass->requested;
  uint8_t how = s->in->u8();
  s->sent = false;
  // The input ends the cycle once it is used up.
  if (how % 8 == 7 || s->in->left() == 0) {
    s->ended = -5;
    return -5;
  }
  if (how % 8 == 6) {
    // No request this pass: it only counts what the program had.
    uint64_t c = s->in->u16() % (pass->requested + 1);
    pass->credited = c;
    pass->skipped = s->in->u16() % (pass->requested - c + 1);
    return QEL_LIST_SKIP;
  }
  s->sent = true;
  s->passes++;
  return 0;
}

int exchangeHook(void* ctx, qel_list_pass_t*) {
  Script* s = static_cast<Script*>(ctx);
  if (s->in->u8() % 16 == 15) {
    s->ended = -50;
    return -50;
  }
  return 0;
}

int judgeHook(void* ctx, qel_list_pass_t* pass) {
  Script* s = static_cast<Script*>(ctx);
  uint64_t c = s->in->u16() % (pass->requested + 1);
  uint64_t k = s->in->u16() % 4 == 0 ? s->in->u16() % (pass->requested - c + 1) : 0;
  pass->credited = c;
  pass->skipped = k;
  uint8_t v = s->in->u8() % 8;
  if (v == 7) return s->ended = -22;
  if (v == 6) return QEL_LIST_RETRY;
  if (v == 5) return QEL_LIST_DONE;
  return QEL_LIST_NEXT;
}

void creditHook(void* ctx, const qel_list_pass_t* pass) {
  Script* s = static_cast<Script*>(ctx);
  s->moved += pass->credited;
  s->gaps += pass->skipped;
  if (pass->skipped > 0) s->gapEnd = pass->at + pass->credited + pass->skipped;
  FUZZ_CHECK(pass->moved == s->moved && pass->gaps == s->gaps);
  FUZZ_CHECK(pass->at == s->lastAt && pass->requested == s->lastRequested);
  s->expectAt = pass->at + pass->credited + pass->skipped;
}

int retryHook(void* ctx, const qel_list_pass_t*) {
  Script* s = static_cast<Script*>(ctx);
  if (s->in->u8() % 4 == 3) return s->ended = -11;
  return 0;
}

std::vector<std::pair<std::string, std::string>> seeds();

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_plan_seeds(seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  fuzz_plan in(data, size);
  uint8_t setup = in.u8();
  qel_list_cycle_t cycle;
  memset(&cycle, 0, sizeof cycle);
  cycle.length = in.u32() % (1u << 24);
  cycle.limit = (setup & 1) ? in.u16() : 0;
  Script s;
  s.in = &in;
  s.cycle = &cycle;
  s.length = cycle.length;
  s.limit = cycle.limit;
  qel_list_hooks_t hooks;
  memset(&hooks, 0, sizeof hooks);
  hooks.ctx = &s;
  hooks.begin = beginHook;
  hooks.exchange = exchangeHook;
  hooks.judge = judgeHook;
  hooks.credit = creditHook;
  if (setup & 2) hooks.stopped = stoppedHook;
  if (setup & 4) hooks.resume = resumeHook;
  if (setup & 8) hooks.retry = retryHook;

  int rc = qel_list_cycle(&cycle, &hooks);

  FUZZ_CHECK(cycle.moved == s.moved && cycle.gaps == s.gaps && cycle.passes == s.passes);
  if (s.stopped) {
    FUZZ_CHECK(rc == QEL_LIST_STOPPED);
  } else if (s.ended != 0) {
    FUZZ_CHECK(rc == s.ended);
  } else if (rc == -5) {
    // A retry without a retry hook.
    FUZZ_CHECK(hooks.retry == nullptr);
  } else {
    FUZZ_CHECK(rc == 0);
  }
  return 0;
}

namespace {

// A pass as the seeds spell it: begin's choice, then the judge's credit,
// gap and verdict (0 next, 5 done, 6 retry).
fuzz_plan_out& pass(fuzz_plan_out& o, uint16_t credited, uint16_t gap, uint8_t verdict) {
  o.u8(0).u8(0).u16(credited);
  if (gap == 0) return o.u16(1).u8(verdict);
  return o.u16(0).u16(gap).u8(verdict);
}

std::vector<std::pair<std::string, std::string>> seeds() {
  fuzz_plan_out whole, limited, gap, retried, resumed, skipped, stopped;
  pass(whole.u8(0).u32(5000), 5000, 0, 0);
  // A limit of 2000: three passes, the last one short.
  pass(pass(pass(limited.u8(1).u32(5000).u16(2000), 2000, 0, 0), 2000, 0, 0), 1000, 0, 0);
  // 3000 credited, then a gap of 1000, then the rest.
  pass(pass(gap.u8(0).u32(5000), 3000, 1000, 0), 1000, 0, 0);
  // A retry that goes on, then done.
  pass(pass(retried.u8(8).u32(5000), 1000, 0, 6).u8(0), 100, 0, 5);
  // The program takes 500 bytes back before the second pass.
  pass(resumed.u8(4).u32(5000).u8(0).u16(0), 3000, 0, 0).u8(1).u16(500);
  pass(resumed, 2500, 0, 0);
  // A pass with no request, counting 1000 bytes the program had.
  pass(skipped.u8(0).u32(5000).u8(6).u16(1000).u16(0), 4000, 0, 0);
  pass(stopped.u8(2).u32(5000).u8(1), 1000, 0, 0).u8(0);
  return {{"whole", whole.str()},     {"limited", limited.str()}, {"gap", gap.str()},
          {"retried", retried.str()}, {"resumed", resumed.str()}, {"skipped", skipped.str()},
          {"stopped", stopped.str()}};
}

}  // namespace
