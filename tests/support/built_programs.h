// The programs the end-to-end tests run. By default this build's; a test
// program started by another build's launcher (tests/launcher) runs that
// build's instead: OZU_TEST_OZU, OZU_TEST_BRIX and OZU_TEST_BUILD_DIR name
// them, and OZU_TEST_SANITIZER says how they were instrumented. The gateway
// is the one OZU_TEST_GWSIM names (the sanitizer stages name an
// uninstrumented one), else this build's.
#ifndef TESTS_SUPPORT_BUILT_PROGRAMS_H
#define TESTS_SUPPORT_BUILT_PROGRAMS_H

#include <string>

std::string ozuProgram();
std::string gwsimProgram();
// This build's gwsim whatever OZU_TEST_GWSIM says, for gwsim's own tests.
std::string ownGwsimProgram();
std::string brixProgram();
// The build directory the programs came from (scripts/ozu-demo takes ozu
// and gwsim from it).
std::string programsBuildDir();
// Whether the programs run under ThreadSanitizer, which slows their signal
// handling down (a test may then give a keystroke a second chance).
bool programsUnderThreadSanitizer();

#endif
