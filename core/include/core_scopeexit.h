// Runs an action when the scope it stands in ends, by any return: the
// clean-up all of a function's ends share, in the shell and the archiver.
#ifndef CORE_SCOPEEXIT_H
#define CORE_SCOPEEXIT_H

template <class F>
struct core_ScopeExit {
  F action;
  explicit core_ScopeExit(F f) : action(f) {}
  ~core_ScopeExit() { action(); }
  core_ScopeExit(const core_ScopeExit &) = delete;
  core_ScopeExit &operator=(const core_ScopeExit &) = delete;
};

#endif
