// Waiting for the event a test means (a file appearing, a journal line, a
// process state, a count reached), never for a fixed time.
//
// kEventBudgetMs  the budget of one such wait: only a broken program uses
//                 it up. The suites run under sanitizers on a busy
//                 two-core machine, where a step that takes milliseconds
//                 alone can take tens of seconds.
// kRunBudgetSec   the budget of a whole program run or child session,
//                 after which the runners kill it.
// waitUntil       asks done() every pollMs until it holds: true then,
//                 false once budgetMs passed (done() is asked once more at
//                 the end, so a slow poll never loses the event).
#ifndef TESTS_SUPPORT_EVENT_WAIT_H
#define TESTS_SUPPORT_EVENT_WAIT_H

#include <functional>

constexpr int kEventBudgetMs = 120000;
constexpr int kRunBudgetSec = 600;

bool waitUntil(const std::function<bool()>& done, int budgetMs = kEventBudgetMs, int pollMs = 2);

#endif
