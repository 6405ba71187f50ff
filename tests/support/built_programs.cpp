/*
 * Picks the programs and build directory the end-to-end tests use: a variable that is set and not
 * empty wins, else the path compiled in. Nothing is cached, so a setenv changes what the next call
 * returns.
 */
#include "built_programs.h"

#include <stdlib.h>
#include <string.h>

#if !defined(OZU_PATH) || !defined(BRIX_PATH) || !defined(GWSIM_PATH) || !defined(OZU_BUILD_DIR)
#error "OZU_PATH, BRIX_PATH, GWSIM_PATH and OZU_BUILD_DIR must name this build's programs and directory"
#endif

namespace {

std::string fromEnv(const char* name, const char* ours) {
  const char* other = getenv(name);
  return other && *other ? other : ours;
}

}  // namespace

std::string ozuProgram() { return fromEnv("OZU_TEST_OZU", OZU_PATH); }
std::string gwsimProgram() { return fromEnv("OZU_TEST_GWSIM", GWSIM_PATH); }
std::string ownGwsimProgram() { return GWSIM_PATH; }
std::string brixProgram() { return fromEnv("OZU_TEST_BRIX", BRIX_PATH); }
std::string programsBuildDir() { return fromEnv("OZU_TEST_BUILD_DIR", OZU_BUILD_DIR); }

bool programsUnderThreadSanitizer() {
  const char* other = getenv("OZU_TEST_SANITIZER");
  // A named sanitizer decides alone: "address" gives false even when this code was itself built
  // with ThreadSanitizer.
  if (other && *other) return strcmp(other, "thread") == 0;
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}
