// The test hooks as what tests run sees them: each read from its
// environment variable. Linked only into the test programs, gwsim and the
// test builds of ozu and brix (quor_TestHook in quor_program.h).
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "quor_program.h"

namespace {

// A hook whose first word is an errno is handed on with that word as its
// number: a name (ENOSPC) is taken as well as a number, and anything else
// ends the program, as a seam set wrong must not silently do nothing.
std::string errnoFirst(const char* name, const char* text) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  const char* word = p;
  while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  std::string w(word, size_t(p - word));
  bool digits = !w.empty() && w.size() < 5 && w.find_first_not_of("0123456789") == std::string::npos;
  if (digits) return w + p;
  for (int e = 1; e < 4096; ++e) {
    const char* en = strerrorname_np(e);
    if (en != nullptr && w == en) return std::to_string(e) + p;
  }
  fprintf(stderr, "*** %s=\"%s\": \"%s\" is no errno number or name (such as 28 or ENOSPC)\n", name, text,
          w.c_str());
  fflush(stderr);
  _exit(70);
}

}  // namespace

const char* quor_TestHook(int hook) {
  static const char* const names[QUOR_HOOK_COUNT] = {
      "QUOR_TEST_TIMESCALE",     "QUOR_TEST_SAN3P_DIR",           "OZU_TEST_LOCAL_IO_FAULT",
      "OZU_TEST_PUT_SOURCE",     "OZU_TEST_MOVER_ACCEPT_DELAY_MS", "QUOR_TEST_INTERFACES",
      "OZU_TEST_LOCAL_CLOSE_FAULT", "OZU_TEST_MOVERS_FIRST_MS",      "BRIX_TEST_HOLD",
  };
  if (hook < 0 || hook >= QUOR_HOOK_COUNT) return nullptr;
  const char* value = getenv(names[hook]);
  if (value == nullptr || (hook != QUOR_HOOK_LOCAL_IO_FAULT && hook != QUOR_HOOK_LOCAL_CLOSE_FAULT))
    return value;
  // Read once each, and kept: callers hold on to what they are given.
  static std::string read[2];
  static std::once_flag once[2];
  int i = hook == QUOR_HOOK_LOCAL_IO_FAULT ? 0 : 1;
  std::call_once(once[i], [&] { read[i] = errnoFirst(names[hook], value); });
  return read[i].c_str();
}
