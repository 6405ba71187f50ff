/*
 * Launches brix against a private gwsim and gives tests ways to feed, await and observe it. The
 * constructor brings up the server, then the directories and the environment map, which is read
 * again at each launch. run starts and waits in one call, while start hands back a process that
 * the test later passes to finish; both ways end in brixFinish. The FIFO helpers read /proc to
 * learn what the brix process is doing, so they depend on Linux.
 */
#include "brix_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "built_programs.h"
#include "client_env.h"
#include "gwsim_config.h"
#include "temp_dir.h"

namespace {

// Takes the configuration by value and returns its text, so the constructor can use it while
// initializing gw.
std::string withAlice(GwsimConfig config, const std::string& aliceLines) {
  config.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).lines(aliceLines);
  return config.text();
}

}  // namespace

void writeFileAt(const std::string& path, const std::string& data, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, and so flushes it, before chmod. A write that came after
    // could clear the set-id bits, and chmod also gives the exact mode whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
  }
  chmod(path.c_str(), mode_t(mode));
}

std::string shellWords(const std::vector<std::string>& words, bool forTar) {
  std::string out;
  // Single quotes keep spaces and shell characters literal, so a word must not contain a single
  // quote itself. {"-L", "a b"} with forTar gives " '-T' 'a b'".
  for (const std::string& w : words) out += " '" + (forTar && w == "-L" ? std::string("-T") : w) + "'";
  return out;
}

BrixSession::BrixSession(GwsimConfig config, const std::string& aliceLines)
    : gw(withAlice(std::move(config), aliceLines)) {
  // Without a server the paths and env stay empty; tests check ready() before going on.
  if (!gw.running()) return;
  home = gw.dir() + "/home";
  work = gw.dir() + "/work";
  // 40 characters plus the 60 for a name make the 100 bytes of a tar link target.
  if (work.size() > 40) {
    // Room for a member name and a link target of 60 characters below it.
    work = make_short_temp_dir("brw", 60, 100);
    // With an empty path ownWork stays false, so the destructor removes nothing.
    ownWork = !work.empty();
  }
  tmp = gw.dir() + "/tmp";
  for (const std::string& d : {home, work, tmp}) mkdir(d.c_str(), 0755);
  // mkdir leaves a directory that already exists unchanged, so its mode is set separately.
  if (ownWork) chmod(work.c_str(), 0755);
  writeNetrc(home + "/.netrc", loopbackName(), "alice", "wonderland");
  // These are defaults: a test may change entries between launches, and the next process sees the
  // new values.
  env["QUOR_SERVER_HOST"] = "127.0.0.1/" + std::to_string(gw.port());
  env["QUOR_HOSTNAME"] = "localhost";
  env["QUOR_CFG_FILE_PATH"] = gw.dir();
  env["QUOR_USE_NETRC_FILE"] = "1";
  env["QUOR_TEST_TIMESCALE"] = "1000";
  env["HOME"] = home;
  env["TMPDIR"] = tmp;
  env["TZ"] = "UTC";
}

namespace {

ProgramLaunch brixLaunch(const BrixSession& s, const std::vector<std::string>& args, bool withStdin,
                     int timeoutSec) {
  ProgramLaunch prog;
  prog.argv = args;
  prog.argv.insert(prog.argv.begin(), brixProgram());
  prog.env = s.environment();
  prog.cwd = s.cwd.empty() ? s.work : s.cwd;
  prog.stdinPipe = withStdin;
  prog.timeoutSec = timeoutSec;
  return prog;
}

BrixResult brixFinish(BrixRunning& r, const ProgramLaunch& prog) {
  ProgramResult p = finishProgram(r, prog);
  // A non-fatal failure: the test goes on and still gets the status and output collected so far.
  if (p.timedOut) ADD_FAILURE() << "brix did not finish within " << prog.timeoutSec << " s";
  return {p.status, p.out, p.err};
}

}  // namespace

BrixRunning BrixSession::start(const std::vector<std::string>& args, bool withStdin) {
  // The limit is 0 here because the caller sets the real one in finish.
  BrixRunning r = startProgram(brixLaunch(*this, args, withStdin, 0));
  if (r.pid <= 0) ADD_FAILURE() << r.startError;
  return r;
}

BrixResult BrixSession::finish(BrixRunning& r, int timeoutSec) {
  // start has already reported this failure; the default result has status -1.
  if (r.pid <= 0) return BrixResult{};
  ProgramLaunch prog;
  prog.timeoutSec = timeoutSec;
  return brixFinish(r, prog);
}

BrixResult BrixSession::run(const std::vector<std::string>& args, const std::string& stdinText,
                            int timeoutSec) {
  // Empty text means no input pipe at all, not a pipe that ends at once.
  ProgramLaunch prog = brixLaunch(*this, args, !stdinText.empty(), timeoutSec);
  prog.input = stdinText;
  BrixRunning r = startProgram(prog);
  if (r.pid <= 0) {
    ADD_FAILURE() << r.startError;
    return BrixResult{};
  }
  return brixFinish(r, prog);
}

std::unique_ptr<PtyProcess> BrixSession::startOnPty(const std::vector<std::string>& args,
                                                    const std::string& dir, int timeoutSec) const {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), program());
  std::vector<std::string> envp = environment();
  // The lambda captures copies, so it refers neither to the session nor to locals of this call.
  // The directory is dir alone; cwd and work play no part.
  return std::make_unique<PtyProcess>([argv, envp, dir]() -> int { return ptyExec(argv, envp, dir); },
                                      timeoutSec);
}

BrixSession::~BrixSession() {
  if (ownWork) {
    std::error_code ec;
    // The error_code form reports file system errors without throwing, since an exception leaving
    // a destructor would end the test program.
    std::filesystem::remove_all(work, ec);
  }
}

std::vector<std::string> BrixSession::leftoverTempFiles() const {
  std::vector<std::string> found;
  for (const std::string& d : {tmp, work}) {
    DIR* dir = opendir(d.c_str());
    if (!dir) continue;
    while (struct dirent* de = readdir(dir)) {
      std::string n = de->d_name;
      // rfind with position 0 can match only at the start: "brix_a" counts, "my_brix_a" does not.
      // Subdirectories are not searched.
      if (n.rfind("BRIX_", 0) == 0 || n.rfind("brix_", 0) == 0 || n.rfind(".brix-", 0) == 0)
        found.push_back(d + "/" + n);
    }
    closedir(dir);
  }
  return found;
}

std::vector<std::string> BrixSession::environment() const {
  std::vector<std::string> changes;
  for (const auto& [k, v] : env) changes.push_back(k + "=" + v);
  return programEnv({"QUOR_", "BRIX_"}, changes);
}

std::string BrixSession::program() { return brixProgram(); }

// The owner ids match those withAlice gives the user. With stripes of 1 MiB, an archive just over
// 3 MiB already reaches the fourth.
GwsimConfig brixStoreConfig() {
  GwsimConfig c;
  c.dir("/home");
  c.dir("/home/alice").set("Uid", 1001).set("Gid", 100);
  c.cos(11).set("Name", "archive");
  // Small stripes, so that an archive of a few MiB spreads over every mover.
  c.cos(4).set("Name", "wide").set("StripeWidth", 4).set("StripeLength", 1 << 20);
  c.movers().set("Protocol", "mover");
  return c;
}

int openFifoForBrix(pid_t pid, const std::string& fifo) {
  int fd = -1;
  waitUntil([&] {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // ENXIO while nobody reads
    if (fd >= 0) return true;
    // Starts as a zombie, so a process whose /proc entry is gone counts as ended.
    char state = 'Z';
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The program name in parentheses may itself hold spaces or parentheses, so the last ')' is
    // the anchor. In "123 (brix) S" it is at index 9 and the state at 11.
    if (std::getline(st, line) && line.rfind(')') != std::string::npos && line.rfind(')') + 2 < line.size())
      state = line[line.rfind(')') + 2];
    return state == 'Z' || state == 'X';
  }, kEventBudgetMs, 1);
  // Back to blocking mode, so that writes to a full FIFO wait instead of failing with EAGAIN.
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool listFifoDrained(pid_t pid, int writeFd, const std::string& fifo) {
  return waitUntil([&] {
    int pending = -1;
    // An empty FIFO is not enough: brix may still be working on the last names it read. Hence the
    // second check, that it is back in read.
    if (ioctl(writeFd, FIONREAD, &pending) == 0 && pending == 0) {
      int fifoFd = -1;
      std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
      if (DIR* d = opendir(fdDir.c_str())) {
        while (struct dirent* de = readdir(d)) {
          char target[4096];
          ssize_t n = readlink((fdDir + "/" + de->d_name).c_str(), target, sizeof target - 1);
          // readlink adds no terminating null, so the length comes from n. The comparison is
          // textual, so fifo must be the absolute path without symbolic links.
          if (n > 0 && std::string(target, size_t(n)) == fifo) fifoFd = atoi(de->d_name);
        }
        closedir(d);
      }
      std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
      long nr = -1;
      std::string arg;
      sc >> nr >> arg;
      // The file reads like "0 0x7 ..." in a blocked call, but "running" otherwise. Then
      // extraction fails and sets nr to 0, which is SYS_read on x86-64, so the test for an empty
      // arg is what rejects that case.
      if (fifoFd >= 0 && nr == SYS_read && !arg.empty() && std::stol(arg, nullptr, 16) == fifoFd) return true;
    }
    return false;
  }, kEventBudgetMs, 1);
}
