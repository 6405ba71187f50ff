// Runs another build's program_tests against this build's ozu, brix and
// scripts/ozu-demo build directory, with its arguments (ctest's listing
// and filters) passed through.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  if (setenv("OZU_TEST_OZU", OZU_PATH, 1) != 0 || setenv("OZU_TEST_BRIX", BRIX_PATH, 1) != 0 ||
      setenv("OZU_TEST_BUILD_DIR", OZU_BUILD_DIR, 1) != 0 ||
      setenv("OZU_TEST_SANITIZER", OZU_SANITIZER, 1) != 0) {
    perror("program_tests launcher: setenv");
    return 127;
  }
  argv[0] = const_cast<char*>(PROGRAM_TESTS);
  execv(PROGRAM_TESTS, argv);
  perror("program_tests launcher: " PROGRAM_TESTS);
  return 127;
}
