// The list cycle's own rules, driven through its hooks by a script of
// passes: where each pass starts and what it asks for after a short move, a
// gap, a retried error (-5, -28, end of media) or a program that moves the
// resume point; what is counted when a pass ends the transfer.
#include <gtest/gtest.h>

#include <vector>

#include "list_cycle.h"

namespace {

constexpr int kNone = 99;  // no resume hook answer / no retry

// One scripted pass: what each hook answers.
struct Step {
  int begin = 0;             // 0, QEL_LIST_SKIP or an error
  uint64_t credited = 0;     // set by judge (or begin with QEL_LIST_SKIP)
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
  int retries = 0;
  const Step& cur() const { return steps.at(next); }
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
    pass->credited = st.credited;
    pass->skipped = st.skipped;
  }
  if (st.begin != 0) s->next++;
  return st.begin;
}
int exchange(void* ctx, qel_list_pass_t* pass) {
  auto* s = static_cast<Script*>(ctx);
  s->exchanged.push_back(pass->at);
  int rc = s->cur().exchange;
  if (rc < 0) s->next++;
  return rc;
}
int judge(void* ctx, qel_list_pass_t* pass) {
  auto* s = static_cast<Script*>(ctx);
  const Step& st = s->steps.at(s->next++);
  pass->credited = st.credited;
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
};

Step moves(uint64_t n, int verdict = QEL_LIST_NEXT, int retryAnswer = kNone) {
  Step s;
  s.credited = n;
  s.verdict = verdict;
  s.retry = retryAnswer;
  return s;
}

TEST(ListCycle, EachPassStartsPastWhatWasCreditedAndPassedOver) {
  Step gap = moves(20);
  gap.skipped = 30;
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
    qel_list_cycle_t cy{};
    cy.length = c.length;
    cy.limit = c.limit;
    EXPECT_EQ(qel_list_cycle(&cy, &h), c.result);
    EXPECT_EQ(s.at, c.at);
    EXPECT_EQ(s.requested, c.requested);
    EXPECT_EQ(cy.moved, c.moved);
    EXPECT_EQ(cy.gaps, c.gaps);
    EXPECT_EQ(cy.passes, c.passes);
    EXPECT_EQ(s.retries, c.retries);
    EXPECT_EQ(s.next, c.steps.size()) << "every scripted pass was used";
    // credit() saw the running totals, ending with the cycle's.
    if (!s.creditedTotals.empty()) {
      EXPECT_EQ(s.creditedTotals.back(), cy.moved + cy.gaps);
    }
  }
}

}  // namespace
