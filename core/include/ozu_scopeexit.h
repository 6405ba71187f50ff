// Runs an action when the scope it stands in ends, by any return: the
// clean-up all of a function's ends share, in the shell and the archiver.
#ifndef OZU_SCOPEEXIT_H
#define OZU_SCOPEEXIT_H

template <class F>
struct ozu_ScopeExit {
  F action;
  explicit ozu_ScopeExit(F f) : action(f) {}
  ~ozu_ScopeExit() { action(); }
  ozu_ScopeExit(const ozu_ScopeExit &) = delete;
  ozu_ScopeExit &operator=(const ozu_ScopeExit &) = delete;
};

#endif
