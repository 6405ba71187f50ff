/*
 * Polls a condition against a steady-clock deadline, which wall-clock changes do not move; even a
 * zero budget asks done() once.
 */
#include "event_wait.h"

#include <chrono>
#include <thread>

bool waitUntil(const std::function<bool()>& done, int budgetMs, int pollMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  for (;;) {
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (late) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}
