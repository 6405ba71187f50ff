/*
 * Runs the ozu client against a test's gwsim, either through pipes or on a pseudo-terminal, and
 * picks facts out of what it printed. Every start builds its environment with childEnv, which puts
 * HOME in the fixture's directory, so a test that logs in from .netrc calls ozuHome first. The
 * piped runs share ozuLaunch and differ in what they change on its result; startOzu and finishOzu
 * split one such run in two, so that a test can act while ozu runs.
 */
#include "ozu_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "built_programs.h"
#include "client_env.h"
#include "program_run.h"

namespace {

// The environment of an ozu child: none of the caller's client settings.
std::vector<std::string> childEnv(const GwsimFixture& gw, const std::vector<std::string>& extra) {
  // The configuration path is the fixture's directory, where its QUOR.conf lies.
  std::vector<std::string> changes = {"HOME=" + gw.dir() + "/home", "QUOR_USE_NETRC_FILE=1",
                                      "QUOR_CFG_FILE_PATH=" + gw.dir(), "QUOR_HOSTNAME=localhost",
                                      "QUOR_TEST_TIMESCALE=1000"};
  changes.insert(changes.end(), extra.begin(), extra.end());
  return programEnv({"QUOR_", "OZU_", "HOME=", "ENVIRONMENT=", "KRB5CCNAME="}, changes);
}

}  // namespace

std::string ozuHome(const GwsimFixture& gw, const std::string& user, const std::string& password) {
  std::string home = gw.dir() + "/home";
  mkdir(home.c_str(), 0700);
  writeNetrc(home + "/.netrc", "127.0.0.1", user, password);
  return home;
}

// A relative path lands in the child's home, which must exist already. A file that can't be opened
// is skipped without a report.
void writeFile(const GwsimFixture& gw, const std::string& path, const std::string& text) {
  std::string full = path[0] == '/' ? path : gw.dir() + "/home/" + path;
  FILE* f = fopen(full.c_str(), "w");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
}

std::string aliceLfxHome(const GwsimFixture& gw) {
  const std::string home = gw.dir() + "/lfx/home/alice";
  // Parents come first, since mkdir makes one level at a time. The owner set below is alice's uid
  // and gid from aliceConfig; giving a directory away normally needs root, and "" tells the caller
  // it failed.
  for (const std::string& d : {gw.dir() + "/lfx", gw.dir() + "/lfx/home", home}) mkdir(d.c_str(), 0755);
  return chown(home.c_str(), 1001, 100) == 0 ? home : "";
}

std::vector<std::string> ozuArgs(const GwsimFixture& gw, const std::vector<std::string>& more,
                                 const std::string& user) {
  std::vector<std::string> a = {"-h", "127.0.0.1", "-p", std::to_string(gw.port()), "-l", user};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

namespace {

ProgramLaunch ozuLaunch(const GwsimFixture& gw, const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& extraEnv, int timeoutSec, size_t stopReadingAfter) {
  ProgramLaunch prog;
  prog.argv = args;
  // Callers pass arguments without the program name; it is put in front here.
  prog.argv.insert(prog.argv.begin(), ozuProgram());
  prog.env = childEnv(gw, extraEnv);
  prog.stdinPipe = true;
  prog.input = input;
  prog.newSession = true;  // no controlling terminal: nothing may prompt on /dev/tty
  prog.timeoutSec = timeoutSec;
  prog.stopReadingAfter = stopReadingAfter;
  return prog;
}

}  // namespace

OzuResult runOzu(const GwsimFixture& gw, const std::vector<std::string>& args,
                 const std::string& input, const std::vector<std::string>& extraEnv,
                 int timeoutSec, size_t stopReadingAfter) {
  ProgramResult r = runProgram(ozuLaunch(gw, args, input, extraEnv, timeoutSec, stopReadingAfter));
  return {r.status, r.out, r.err, r.maxRssKb, r.minorFaults};
}

OzuResult runOzuInto(const GwsimFixture& gw, const std::vector<std::string>& args, const std::string& outPath) {
  ProgramLaunch prog = ozuLaunch(gw, args, "", {}, kRunBudgetSec, 0);
  prog.outPath = outPath;
  ProgramResult r = runProgram(prog);
  return {r.status, r.out, r.err, r.maxRssKb, r.minorFaults};
}

RunningProgram startOzu(const GwsimFixture& gw, const std::vector<std::string>& args,
                        const std::vector<std::string>& extraEnv) {
  return startProgram(ozuLaunch(gw, args, "", extraEnv, kRunBudgetSec, 0));
}

OzuResult finishOzu(RunningProgram& running) {
  // The launch that startOzu used is gone by now, so a new one carries the time limit for the
  // wait.
  ProgramLaunch prog;
  prog.timeoutSec = kRunBudgetSec;
  ProgramResult r = finishProgram(running, prog);
  return {r.status, r.out, r.err, r.maxRssKb};
}

OzuResult runOzuAs(const GwsimFixture& gw, uid_t uid, gid_t gid, const std::vector<std::string>& args,
                   const std::string& input, const std::vector<gid_t>& groups) {
  // ozuHome must have run before: without the home or its .netrc, chown fails and the result is
  // status -1 with ozu never started. The chmod is needed because mkdtemp makes the directory with
  // mode 0700, which shuts other users out.
  std::string home = gw.dir() + "/home";
  // The user reaches the test's directory, and owns its home and .netrc.
  chmod(gw.dir().c_str(), 0755);
  for (const std::string& p : {home, home + "/.netrc"})
    if (chown(p.c_str(), uid, gid) != 0) return {-1, "", "cannot give " + p + " to the user"};
  ProgramLaunch prog = ozuLaunch(gw, args, input, {}, kRunBudgetSec, 0);
  prog.uid = uid;
  prog.gid = gid;
  prog.groups = groups;
  ProgramResult r = runProgram(prog);
  return {r.status, r.out, r.err, r.maxRssKb, r.minorFaults};
}

// Cuts from "Username: " through the end of that line: "Hi\nUsername: bob\nls\n" becomes
// "Hi\nls\n". Without the marker the text comes back whole; if its line has no end yet, the result
// is empty.
std::string afterBanner(const std::string& out) {
  size_t at = out.find("Username: ");
  if (at == std::string::npos) return out;
  size_t nl = out.find('\n', at);
  return nl == std::string::npos ? "" : out.substr(0, at) + out.substr(nl + 1);
}

std::unique_ptr<PtyProcess> startOzuOnPty(const GwsimFixture& gw,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = childEnv(gw, extraEnv);
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), ozuProgram());
  return std::make_unique<PtyProcess>([argv, env]() -> int { return ptyExec(argv, env); }, kRunBudgetSec);
}

std::unique_ptr<PtyProcess> startOzuOnPtyInto(const GwsimFixture& gw, const std::vector<std::string>& args,
                                              const std::string& pipeTo, const std::string& statusPath,
                                              const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = childEnv(gw, extraEnv);
  // The shell ignores the interrupt, and so does pipeTo, which inherits that; the inner subshell
  // restores the default before exec, so Ctrl-C reaches ozu alone. ozu's path becomes $0 and args
  // become "$@", so they need no quoting. Its status goes to a file because a pipeline returns
  // that of its last command. statusPath stands in single quotes and must hold none; pipeTo is
  // read as shell text.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "trap '' INT; { (trap - INT; exec \"$0\" \"$@\"); echo $? > '" + statusPath + "'; } | " + pipeTo, ozuProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<PtyProcess>([argv, env]() -> int { return ptyExec(argv, env); }, kRunBudgetSec);
}

bool interruptReported(PtyProcess& p) {
  // Far longer than any report takes, so that a slow one is never taken for
  // a lost one and counted twice (three within three seconds end the shell).
  constexpr int kLostAfterMs = 30000;
  // Byte 3 is the terminal's usual interrupt character. Only with programs under the thread
  // sanitizer is it typed again, and at most once.
  p.type("\x03");
  if (!programsUnderThreadSanitizer()) return p.waitFor("*** interrupted ***");
  if (p.waitFor("*** interrupted ***", kLostAfterMs)) return true;
  p.type("\x03");
  return p.waitFor("*** interrupted ***");
}

std::pair<int, int> moversBeforeThreads(const std::string& err) {
  // Both stay -1 when the line is missing; "test: movers waiting on 3 of 4" gives {3, 4}. Only the
  // first such line is read.
  int waiting = -1, sockets = -1;
  size_t at = err.find("test: movers waiting on ");
  if (at != std::string::npos) sscanf(err.c_str() + at, "test: movers waiting on %d of %d", &waiting, &sockets);
  return {waiting, sockets};
}
