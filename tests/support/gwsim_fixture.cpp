#include "gwsim_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "built_programs.h"
#include "temp_dir.h"
#include "program_run.h"

static std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads gwsim's first line from fd: its port, or 0 when it did not come
// within the time limit or gwsim closed standard output first.
static int read_port(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBudgetMs);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    int n = poll(&pfd, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    char buf[128];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return 0;
    line.append(buf, size_t(got));
  }
  int port = 0;
  if (sscanf(line.c_str(), "gwsim listening on port %d", &port) != 1) return 0;
  return port;
}

GwsimFixture::GwsimFixture(const std::string& configText, const std::string& binaryPath)
    : bin_(binaryPath) {
  init(configText);
}

GwsimFixture::GwsimFixture(const std::string& configText) { init(configText); }

void GwsimFixture::init(const std::string& configText) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/gwsim-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  dir_ = buf.data();

  std::string text = configText;
  if (text.find("@SHORTDIR@") != std::string::npos) {
    // Room for a name of 23 characters within the 64 bytes.
    if (dir_.size() <= 40) {
      shortDir_ = dir_;
    } else {
      shortDir_ = make_short_temp_dir("gws", 24);
      if (shortDir_.empty()) return;
      ownShortDir_ = true;
      struct stat st;
      if (stat(dir_.c_str(), &st) == 0) chmod(shortDir_.c_str(), st.st_mode & 07777);
    }
    for (size_t at = text.find("@SHORTDIR@"); at != std::string::npos; at = text.find("@SHORTDIR@", at))
      text.replace(at, 10, shortDir_);
  }
  for (size_t at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at))
    text.replace(at, 5, dir_);
  std::string cfgPath = dir_ + "/gwsim.conf";
  {
    std::ofstream out(cfgPath);
    out << text;
  }
  std::string root = rootDir();
  if (mkdir(root.c_str(), 0755) < 0) ADD_FAILURE() << "mkdir " << root << ": " << strerror(errno);
  // The test site's QUOR.conf: a network options section that covers no
  // address, so that no socket is changed and the library, which warns
  // about a site without the section, has nothing to say.
  std::ofstream(dir_ + "/QUOR.conf") << "Network Options = {\n  Default Write Size = 32768\n}\n";
  start();
}

// The client programs' tests may run against a gwsim built elsewhere: the
// sanitizer builds point OZU_TEST_GWSIM at an uninstrumented one, which
// spares them most of each test's CPU (gwsim's own tests keep ownBinary()).
std::string GwsimFixture::binary() { return gwsimProgram(); }

std::string GwsimFixture::ownBinary() { return ownGwsimProgram(); }

bool GwsimFixture::pause() const {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  return waitUntil([this] { return allThreadsIn(pid_, 'T'); }, kEventBudgetMs, 1);
}

long GwsimFixture::unreadBytes() const {
  // Lines of /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", the
  // addresses as hex "ADDR:PORT"; 01 is an established connection.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  long unread = 0;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    char local[64], remote[64];
    unsigned st = 0;
    unsigned long txq = 0, rxq = 0;
    if (sscanf(line.c_str(), "%*s %63s %63s %x %lx:%lx", local, remote, &st, &txq, &rxq) != 5) continue;
    const char* colon = strchr(local, ':');
    if (st == 1 && colon && strtol(colon + 1, nullptr, 16) == port_) unread += long(rxq);
  }
  return unread;
}

void GwsimFixture::resume() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void GwsimFixture::releaseDelays() const {
  if (pid_ > 0) kill(pid_, SIGUSR1);
}

int GwsimFixture::killHard() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGKILL);
  status_ = reapProgram(pid_, 10000);
  pid_ = -1;
  killedHard_ = status_ == 128 + SIGKILL;
  return status_;
}

bool GwsimFixture::restart() {
  int st = stop();
  bool killed = killedHard_;
  killedHard_ = false;
  if (st != 0 && !killed) {
    ADD_FAILURE() << "gwsim exited with status " << st << "; its standard error:\n" << stderrText();
    return false;
  }
  start();
  return running();
}

bool GwsimFixture::startAgain() {
  if (pid_ > 0 || port_ <= 0) return false;
  killedHard_ = false;
  start(port_);
  return running();
}

// A free port, bound with address reuse but not listening: gwsim, which
// binds with address reuse too, can listen there, and the kernel gives the
// port to no other socket while fd stays open. 0 when none could be had.
static int holdPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return 0;
  int one = 1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof sa;
  if (setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(*fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(*fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
    close(*fd);
    *fd = -1;
    return 0;
  }
  return ntohs(sa.sin_port);
}

void GwsimFixture::start(int port) {
  if (port == 0) {
    int fd = -1;
    port = holdPort(&fd);
    if (port == 0) {
      ADD_FAILURE() << "no port to hold for gwsim: " << strerror(errno);
      return;
    }
    heldPorts_.push_back(fd);
  }
  std::string cfgPath = dir_ + "/gwsim.conf";
  std::string errPath = dir_ + "/stderr";
  std::string journal = journalPath();
  ProgramLaunch prog;
  prog.argv = {bin_,     "--config",           cfgPath,  "--journal", journal,
               "--port", std::to_string(port), "--root", rootDir(), "--parent", std::to_string(getpid())};
  prog.errPath = errPath;
  prog.ownGroup = true;  // tests stop it with SIGSTOP
  RunningProgram run = startProgram(prog);
  if (run.pid <= 0) {
    ADD_FAILURE() << run.startError;
    return;
  }
  pid_ = run.pid;
  status_ = -1;
  port_ = read_port(run.outFd);
  close(run.outFd);
  if (port_ == 0) {
    stop();
    port_ = 0;
  }
}

GwsimFixture::~GwsimFixture() {
  bool wasRunning = running();
  int st = stop();
  if (wasRunning && st != 0)
    ADD_FAILURE() << "gwsim exited with status " << st << "; its standard error:\n" << stderrText();
  for (int fd : heldPorts_) close(fd);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (ownShortDir_) {
    std::error_code ec;
    std::filesystem::remove_all(shortDir_, ec);
  }
}

int GwsimFixture::stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  status_ = reapProgram(pid_, kEventBudgetMs);
  pid_ = -1;
  return status_;
}

std::vector<std::string> GwsimFixture::journalLines() const {
  std::vector<std::string> lines;
  std::ifstream in(journalPath());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool GwsimFixture::waitForJournal(const std::string& text, int count, int timeoutMs) const {
  return waitUntil(
      [&] {
        int seen = 0;
        for (const std::string& l : journalLines())
          if (l.find(text) != std::string::npos) seen++;
        return seen >= count;
      },
      timeoutMs, 10);
}

std::string GwsimFixture::stderrText() const {
  return dir_.empty() ? "" : read_file(dir_ + "/stderr");
}
