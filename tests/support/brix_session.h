// Runs the built brix as a real process against a gwsim of its own.
//
// BrixSession starts gwsim with the configuration given (gwsim_config.h),
// to which it adds the user alice (password "wonderland", uid 1001, gid
// 100, and any extra lines of her block: "Home = /home/alice"), and
// prepares, inside gwsim's temporary directory: a home directory
// whose .netrc logs alice in, a work directory (the brix process's current
// directory) and a TMPDIR. All of it goes when the session ends.
//
// run      starts brix with args (program name excluded) and waits for it:
//          exit status (or 128 + signal) and what it wrote on standard
//          output and standard error. stdinText, when given, is its input.
// start    starts brix and returns at once; finish waits for it. The
//          archive bytes of a piped create come back in out.
// cwd      brix's current directory, when not the work directory.
// env      extra environment for brix (QUOR_TEST_TIMESCALE defaults to
//          1000; a test may override it).
// startOnPty starts brix in dir with a new pseudo terminal as its
//          controlling terminal and its standard input, output and error
//          (console lines show on PtyProcess::screen).
#ifndef TESTS_SUPPORT_BRIX_SESSION_H
#define TESTS_SUPPORT_BRIX_SESSION_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "program_run.h"
#include "pty_process.h"

struct BrixResult {
  int status = -1;
  std::string out;
  std::string err;
};

// pid, and the read ends of brix's standard output (outFd) and error
// (errFd), the write end of its input (inFd, -1 when not asked for).
using BrixRunning = RunningProgram;

struct BrixSession {
  explicit BrixSession(GwsimConfig config = GwsimConfig(), const std::string& aliceLines = "");
  ~BrixSession();
  BrixSession(const BrixSession&) = delete;
  BrixSession& operator=(const BrixSession&) = delete;
  GwsimFixture gw;
  std::string home;
  // Short wherever the clone lies: members name it in link targets, which
  // a tar header holds in 100 bytes.
  std::string work;
  bool ownWork = false;
  std::string tmp;
  std::map<std::string, std::string> env;
  std::string cwd;  // brix's current directory when set, else work

  bool ready() const { return gw.running(); }
  BrixResult run(const std::vector<std::string>& args, const std::string& stdinText = "",
                 int timeoutSec = kRunBudgetSec);
  BrixRunning start(const std::vector<std::string>& args, bool withStdin = false);
  BrixResult finish(BrixRunning& r, int timeoutSec = kRunBudgetSec);
  std::unique_ptr<PtyProcess> startOnPty(const std::vector<std::string>& args, const std::string& dir,
                                         int timeoutSec = kRunBudgetSec) const;
  // brix's environment as "NAME=value" entries, and its program path.
  std::vector<std::string> environment() const;
  static std::string program();
  // The entries of TMPDIR and of the work directory whose names begin with
  // one of the temporary-file prefixes brix uses.
  std::vector<std::string> leftoverTempFiles() const;
};

// A store for brix archives: alice's home /home/alice (uid 1001, gid 100),
// the classes 11 "archive" and 4 "wide" (four stripes), and movers that
// speak the mover protocol. Callers add classes and mover rules.
GwsimConfig brixStoreConfig();

// True once brix (pid) has taken everything written to the list FIFO
// through writeFd and waits in read on it again: every name written so far
// is listed, and files changed now change after their listing.
bool listFifoDrained(pid_t pid, int writeFd, const std::string& fifo);

// The FIFO opened for (blocking) writes once brix (pid) opens it to read;
// -1 when brix ends first, so that a brix that fails early fails the test
// instead of leaving it waiting in open.
int openFifoForBrix(pid_t pid, const std::string& fifo);

// Writes a file (parents created), with an optional mode.
void writeFileAt(const std::string& path, const std::string& data, int mode = 0644);

// Words quoted for a shell command line, each after a space; with forTar
// each -L of brix becomes the -T of GNU tar.
std::string shellWords(const std::vector<std::string>& words, bool forTar);

#endif
