// The library's answer to every test hook: none is given. What tests run
// links qelapi/testseam/quor_test_hooks.cpp, whose definition takes the
// place of this one.
#include "quor_program.h"

__attribute__((weak)) const char* quor_TestHook(int) { return nullptr; }
