// The test hooks as what tests run sees them: each read from its
// environment variable. Linked only into the test programs, gwsim and the
// test builds of ozu and brix (quor_TestHook in quor_program.h).
#include <stdlib.h>

#include "quor_program.h"

const char* quor_TestHook(int hook) {
  static const char* const names[QUOR_HOOK_COUNT] = {
      "QUOR_TEST_TIMESCALE",     "QUOR_TEST_SAN3P_DIR",           "OZU_TEST_LOCAL_IO_FAULT",
      "OZU_TEST_PUT_SOURCE",     "OZU_TEST_MOVER_ACCEPT_DELAY_MS", "QUOR_TEST_INTERFACES",
      "OZU_TEST_LOCAL_CLOSE_FAULT", "OZU_TEST_MOVERS_FIRST_MS",      "BRIX_TEST_HOLD",
  };
  return hook >= 0 && hook < QUOR_HOOK_COUNT ? getenv(names[hook]) : nullptr;
}
