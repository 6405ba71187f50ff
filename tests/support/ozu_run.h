// Runs the built ozu against a gwsim of a test. The environment is the
// test's own: HOME is "<gwsim dir>/home" (made here, with a .netrc holding
// the user's password for 127.0.0.1, read because QUOR_USE_NETRC_FILE is
// set), QUOR_CFG_FILE_PATH is the gwsim directory (where a test may put an
// "ozurc"), the long waits are shortened by QUOR_TEST_TIMESCALE, and no
// other QUOR_ or OZU_ setting of the caller leaks in.
//
// ozuHome        the HOME directory; writeFile writes a file there (or
//                anywhere, for an absolute path).
// aliceLfxHome   alice's home on the gateway's own file system (a gateway
//                whose Lfx Root is "@DIR@/lfx"), made and made hers (uid
//                1001, gid 100); its path, or "" when it could not be.
// ozuArgs        "-h 127.0.0.1 -p PORT -l USER" followed by more.
// runOzu         runs ozu with args, standard input from text (closed at its
//                end), standard output and error collected; killed after
//                timeoutSec. extraEnv entries are NAME=VALUE (a lone NAME
//                unsets it). With stopReadingAfter, standard output is
//                closed once that many bytes came (a reader that goes away).
// runOzuInto     runOzu with standard output going to a path instead.
// startOzu       starts what runOzu runs (nothing on its input) and
//                returns at once, while the test watches it (its pid);
//                finishOzu then collects it as runOzu would.
// runOzuAs       the same as the user uid, gid and the supplementary
//                groups given (the test runs as root): HOME and its .netrc
//                become that user's.
// startOzuOnPty  runs ozu with a new pseudo terminal as its controlling
//                terminal and as its standard input, output and error
//                (what it writes shows on PtyProcess::screen). With a
//                pipeTo shell command, ozu's standard output is a pipe into
//                that command instead, and its exit code is written to
//                statusPath (the shell between them ignores Ctrl-C).
// afterBanner    out without ozu's log-in banner line ("Username: ..."),
//                which names the version and ids no test pins; empty when
//                the banner is the last, unfinished line.
// interruptReported  types one Ctrl-C on p and waits for the shell to
//                report it ("*** interrupted ***"). ThreadSanitizer's
//                runtime takes a signal for the thread it lands on and
//                hands it on only when that thread next enters the
//                runtime, which a thread blocked for good never does: under
//                it alone, a Ctrl-C still unreported after a long while is
//                typed once more.
// The gateway alice logs in to: aliceConfig() of gwsim_config.h.
#ifndef TESTS_SUPPORT_OZU_RUN_H
#define TESTS_SUPPORT_OZU_RUN_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "program_run.h"
#include "pty_process.h"

struct OzuResult {
  int status;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  long maxRssKb = 0;  // ozu's peak resident memory
  long minorFaults = 0;  // its page faults served without I/O
};

std::string ozuHome(const GwsimFixture& gw, const std::string& user = "alice",
                    const std::string& password = "wonderland");
void writeFile(const GwsimFixture& gw, const std::string& path, const std::string& text);
std::string aliceLfxHome(const GwsimFixture& gw);
std::vector<std::string> ozuArgs(const GwsimFixture& gw, const std::vector<std::string>& more,
                                 const std::string& user = "alice");
OzuResult runOzu(const GwsimFixture& gw, const std::vector<std::string>& args,
                 const std::string& input = "", const std::vector<std::string>& extraEnv = {},
                 int timeoutSec = kRunBudgetSec, size_t stopReadingAfter = 0);
// runOzu with standard output written to outPath (a file or a device).
OzuResult runOzuInto(const GwsimFixture& gw, const std::vector<std::string>& args, const std::string& outPath);
RunningProgram startOzu(const GwsimFixture& gw, const std::vector<std::string>& args,
                        const std::vector<std::string>& extraEnv = {});
OzuResult finishOzu(RunningProgram& running);
OzuResult runOzuAs(const GwsimFixture& gw, uid_t uid, gid_t gid, const std::vector<std::string>& args,
                   const std::string& input = "", const std::vector<gid_t>& groups = {});
std::string afterBanner(const std::string& out);
// The number of listen sockets a transfer's threads found movers waiting on,
// and how many it had, from the test hook's line in err; -1 without it.
std::pair<int, int> moversBeforeThreads(const std::string& err);
bool interruptReported(PtyProcess& p);
std::unique_ptr<PtyProcess> startOzuOnPty(const GwsimFixture& gw,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& extraEnv = {});
std::unique_ptr<PtyProcess> startOzuOnPtyInto(const GwsimFixture& gw, const std::vector<std::string>& args,
                                              const std::string& pipeTo, const std::string& statusPath,
                                              const std::vector<std::string>& extraEnv = {});

#endif
