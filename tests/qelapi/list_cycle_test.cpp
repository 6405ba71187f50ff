// The list cycle's own rules, driven through its hooks by a script of
// passes: where each pass starts and what it asks for after a short move, a
// gap, a retried error (-5, -28, end of media) or a program that moves the
// resume point; what is counted when a pass ends the transfer.
#include <gtest/gtest.h>

#include <vector>

#include "list_cycle.h"

namespace {

constexpr int kNone = 99;  // no resume hook answer / no retry
constexpr int kUnscripted = -99;  // begin()'s answer to a pass the script has not

// One scripted pass: what each hook answers.
struct Step {
  int begin = 0;             // 0, QEL_LIST_SKIP or an error
  uint64_t reply = 0;        // the reply's count (exchange)
  int64_t placed = -1;       // settle()'s count; -1: it leaves the pass's
  int64_t credited = -1;     // judge's (or begin's with QEL_LIST_SKIP); -1: as given
  uint64_t skipped = 0;
  int exchange = 0;          // 0 or an error (judge then not called)
  int verdict = QEL_LIST_NEXT;
  int retry = kNone;         // the retry hook's answer after QEL_LIST_RETRY
  int64_t resumeTo = -1;     // the resume hook's answer for this pass
  bool stop = false;         // stopped() says so before this pass
};

struct Script {
  std::vector<Step> steps;
  size_t next = 0;
  bool withRetry = true;
  bool withResume = false;
  // What the cycle asked.
  std::vector<uint64_t> at, requested, exchanged, creditedTotals;
  std::vector<uint64_t> judgedWith;  // the credit each judge was given
  int retries = 0;
  // Past the script the cycle asked for a pass too many: it ends there.
  const Step& cur() const {
    static const Step unscripted = [] {
      Step u;
      u.begin = kUnscripted;
      return u;
    }();
    return next < steps.size() ? steps[next] : unscripted;
  }
};

int stopped(void* ctx) {
  auto* s = static_cast<Script*>(ctx);
  if (s->next >= s->steps.size() || !s->cur().stop) return 0;
  s->next++;
  return 1;
}
uint64_t resume(void* ctx, uint64_t at) {
  auto* s = static_cast<Script*>(ctx);
  return s->cur().resumeTo >= 0 ? uint64_t(s->cur().resumeTo) : at;
}
int begin(void* ctx, qel_list_pass_t* pass) {
  auto* s = static_cast<Script*>(ctx);
  s->at.push_back(pass->at);
  s->requested.push_back(pass->requested);
  const Step& st = s->cur();
  if (st.begin == QEL_LIST_SKIP) {
    pass->credited = st.credited > 0 ? uint64_t(st.credited) : 0;
    pass->skipped = st.skipped;
  }
  if (st.begin != 0) s->next++;
  return st.begin;
}
int exchange(void* ctx, qel_list_pass_t* pass) {
  auto* s = static_cast<Script*>(ctx);
  s->exchanged.push_back(pass->at);
  int rc = s->cur().exchange;
  pass->BytesMoved = s->cur().reply;
  if (rc < 0) s->next++;
  return rc;
}
void settle(void* ctx, qel_list_pass_t* pass) {
  auto* s = static_cast<Script*>(ctx);
  EXPECT_EQ(pass->placed, QEL_LIST_UNCOUNTED) << "the pass has no count before settle()";
  if (s->cur().placed >= 0) pass->placed = uint64_t(s->cur().placed);
}
int judge(void* ctx, qel_list_pass_t* pass) {
  auto* s = static_cast<Script*>(ctx);
  const Step& st = s->cur();
  s->next++;
  s->judgedWith.push_back(pass->credited);
  if (st.credited >= 0) pass->credited = uint64_t(st.credited);
  pass->skipped = st.skipped;
  return st.verdict;
}
void credit(void* ctx, const qel_list_pass_t* pass) {
  static_cast<Script*>(ctx)->creditedTotals.push_back(pass->moved + pass->gaps);
}
int retry(void* ctx, const qel_list_pass_t*) {
  auto* s = static_cast<Script*>(ctx);
  s->retries++;
  return s->steps.at(s->next - 1).retry;
}

struct Case {
  const char* name;
  uint64_t length, limit;
  std::vector<Step> steps;
  bool withRetry, withResume;
  // Expected.
  int result;
  std::vector<uint64_t> at, requested;
  uint64_t moved, gaps;
  uint32_t passes;
  int retries;
  // Where the counts start (a transfer taken up again), and the credit
  // each judge was given when the case names it.
  uint64_t startMoved = 0, startGaps = 0;
  std::vector<uint64_t> judgedWith = {};
};

// A pass whose reply says n bytes moved, credited as the cycle allows.
Step moves(uint64_t n, int verdict = QEL_LIST_NEXT, int retryAnswer = kNone) {
  Step s;
  s.reply = n;
  s.verdict = verdict;
  s.retry = retryAnswer;
  return s;
}

TEST(ListCycle, EachPassStartsPastWhatWasCreditedAndPassedOver) {
  Step gap = moves(20);
  gap.skipped = 30;
  Step again = moves(5);  // the bytes before the gap, asked for again
  again.resumeTo = 15;
  again.skipped = 30;
  Step intoGap = moves(50);
  intoGap.resumeTo = 35;
  Step belowStart = moves(70);
  belowStart.resumeTo = 5;
  Step skipBegin;
  skipBegin.begin = QEL_LIST_SKIP;
  skipBegin.skipped = 10;
  Step back = moves(52);
  back.resumeTo = 48;  // the program took back what it cannot vouch for
  Step stop = moves(0);
  stop.stop = true;
  Step noReply;
  noReply.exchange = -104;
  Step noId;
  noId.begin = -9;
  // The crediting rule: the reply's count against the movers' run.
  auto placedRun = [](uint64_t reply, int64_t placed, int64_t judged = -1, int verdict = QEL_LIST_NEXT,
                      int retryAnswer = kNone) {
    Step s = moves(reply, verdict, retryAnswer);
    s.placed = placed;
    s.credited = judged;
    return s;
  };
  const Case cases[] = {
      {"a short move: the next pass asks for the rest", 100, 0, {moves(40), moves(60)}, true, false,
       0, {0, 40}, {100, 60}, 100, 0, 2, 0},
      {"the limit bounds each pass", 100, 30, {moves(30), moves(30), moves(30), moves(10)}, true, false,
       0, {0, 30, 60, 90}, {30, 30, 30, 10}, 100, 0, 4, 0},
      {"a -5 retried resumes where the credited bytes end", 100, 0,
       {moves(10, QEL_LIST_RETRY, 0), moves(90)}, true, false, 0, {0, 10}, {100, 90}, 100, 0, 2, 1},
      {"a -28 whose wait gives up ends with it, the bytes before it kept", 100, 0,
       {moves(5, QEL_LIST_RETRY, -28)}, true, false, -28, {0}, {100}, 5, 0, 1, 1},
      {"a retry with no policy ends with -5", 100, 0, {moves(0, QEL_LIST_RETRY)}, false, false, -5, {0}, {100}, 0,
       0, 1, 0},
      {"a gap is passed over, not asked for again", 100, 0, {gap, moves(50)}, true, false, 0, {0, 50}, {100, 50}, 70,
       30, 2, 0},
      {"a gap passed over with no request counts no pass", 100, 0, {skipBegin, moves(90)}, true, false, 0, {0, 10},
       {100, 90}, 90, 10, 1, 0},
      {"a pass that fails keeps what it credited", 100, 0, {moves(25, -5)}, true, false, -5, {0}, {100}, 25, 0, 1,
       0},
      {"end of media: the program moves the resume point back", 100, 0, {moves(52, QEL_LIST_RETRY, 0), back},
       true, true, 0, {0, 48}, {100, 52}, 100, 0, 2, 1},
      {"stopped before a pass ends the cycle", 100, 0, {moves(40), stop}, true, false, QEL_LIST_STOPPED, {0}, {100},
       40, 0, 1, 0},
      {"done ends it early with success", 100, 0, {moves(0, QEL_LIST_DONE)}, true, false, 0, {0}, {100}, 0, 0, 1,
       0},
      {"no reply: the cycle ends with the error, nothing counted", 100, 0, {moves(30), noReply}, true, false, -104,
       {0, 30}, {100, 70}, 30, 0, 2, 0},
      {"no request id: nothing sent", 100, 0, {noId}, true, false, -9, {0}, {100}, 0, 0, 0, 0},
      // Bytes taken back below a gap are asked for again, and the gap
      // is met anew past them; a start inside a gap moves to its end.
      {"a resume below a gap passed over asks again from there", 100, 0, {gap, again, moves(50)}, true, true, 0,
       {0, 15, 50}, {100, 85, 50}, 70, 30, 3, 0},
      {"a resume into a gap passed over goes on from its end", 100, 0, {gap, intoGap}, true, true, 0, {0, 50},
       {100, 50}, 70, 30, 2, 0},
      {"no resume below where a cycle with gaps began", 100, 0, {belowStart}, true, true, 0, {30}, {70}, 80, 20, 1,
       0, 10, 20},
      // What a pass credits is the cycle's: the smaller of the reply's
      // count and the movers' run, at most what was asked.
      {"the reply claims more than the movers placed: their run counts", 100, 0,
       {placedRun(60, 40), placedRun(60, 60)}, true, false, 0, {0, 40}, {100, 60}, 100, 0, 2, 0, 0, 0, {40, 60}},
      {"the movers placed more than the reply says: the reply's count", 100, 0,
       {placedRun(30, 70), placedRun(70, 70)}, true, false, 0, {0, 30}, {100, 70}, 100, 0, 2, 0, 0, 0, {30, 70}},
      {"a reply past what was asked counts what was asked", 100, 40, {moves(55), moves(40), moves(20)}, true, false,
       0, {0, 40, 80}, {40, 40, 20}, 100, 0, 3, 0, 0, 0, {40, 40, 20}},
      {"a judge keeps less, never more", 100, 0,
       {placedRun(30, 50, 0, QEL_LIST_RETRY, 0), placedRun(80, 60, 90), placedRun(40, -1)}, true, false, 0,
       {0, 0, 60}, {100, 100, 40}, 100, 0, 3, 1, 0, 0, {30, 60, 40}},
      // Nothing is left to ask for: the retry (a 30 s wait, a resync at
      // the end) is not made, and the transfer is whole.
      {"a retried error after every byte moved ends whole", 100, 0, {moves(100, QEL_LIST_RETRY, -28)}, true, false,
       0, {0}, {100}, 100, 0, 1, 0},
      {"a retried error before the end still retries", 100, 0, {moves(99, QEL_LIST_RETRY, -28)}, true, false, -28,
       {0}, {100}, 99, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.steps = c.steps;
    qel_list_hooks_t h{};
    h.ctx = &s;
    h.stopped = stopped;
    h.resume = c.withResume ? resume : nullptr;
    h.begin = begin;
    h.exchange = exchange;
    h.judge = judge;
    h.credit = credit;
    h.retry = c.withRetry ? retry : nullptr;
    h.settle = settle;
    qel_list_cycle_t cy{};
    cy.length = c.length;
    cy.limit = c.limit;
    cy.moved = c.startMoved;
    cy.gaps = c.startGaps;
    EXPECT_EQ(qel_list_cycle(&cy, &h), c.result);
    EXPECT_EQ(s.at, c.at);
    EXPECT_EQ(s.requested, c.requested);
    EXPECT_EQ(cy.moved, c.moved);
    EXPECT_EQ(cy.gaps, c.gaps);
    EXPECT_EQ(cy.passes, c.passes);
    EXPECT_EQ(s.retries, c.retries);
    EXPECT_EQ(s.next, c.steps.size()) << "every scripted pass was used";
    if (!c.judgedWith.empty()) {
      EXPECT_EQ(s.judgedWith, c.judgedWith);
    }
    // credit() saw the running totals, ending with the cycle's.
    if (!s.creditedTotals.empty()) {
      EXPECT_EQ(s.creditedTotals.back(), cy.moved + cy.gaps);
    }
  }
}

}  // namespace
