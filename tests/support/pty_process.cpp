/*
 * Runs a function in a forked child that has a pseudo terminal as its controlling terminal, and
 * gathers what it writes there and on its standard output and error in three separate strings. All
 * reading goes through pump, which the waiting, typing and finishing methods call in their loops,
 * so the child does not stall on a full buffer while the test waits. Text arrives only during
 * those calls, as there is no reader thread. After the child is reaped, what remains is drained
 * and the descriptors are closed.
 */
#include "pty_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "program_run.h"

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Reads what fd has now into out. False at end of data (the fd is closed).
bool drainFd(int* fd, std::string* out) {
  // Needs a non-blocking fd: the loop ends on EAGAIN, and a blocking read would hang here once the
  // data ran out.
  char buf[4096];
  for (;;) {
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    // End of file, or EIO on the master once the child's side is gone.
    closeFd(fd);
    return false;
  }
}

// Exit code 125 means that the terminal or the standard descriptors could not be set up and body
// never ran. Standard input is /dev/null, so body reaches the typed text only by opening the
// terminal.
[[noreturn]] void runChild(const char* slaveName, int master, int outW, int errW,
                           const std::function<int()>& body, int timeoutSec) {
  close(master);
  // A new session without a terminal; the first terminal it opens becomes
  // its controlling one.
  setsid();
  int slave = open(slaveName, O_RDWR);
  if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(125);
  int null = open("/dev/null", O_RDONLY);
  if (null < 0 || dup2(null, 0) < 0 || dup2(outW, 1) < 0 || dup2(errW, 2) < 0) _exit(125);
  close(null);
  close(outW);
  close(errW);
  // slave stays open, so the terminal lives while the code under test opens
  // and closes "/dev/tty".
  alarm(unsigned(timeoutSec));
  int failures = body();
  fflush(stdout);
  fflush(stderr);
  // An exit status keeps 8 bits, so 256 failures would read as 0; the cap prevents that and keeps
  // 125 apart. _exit skips the exit handlers copied from the parent, and the stdio flushing with
  // them, hence the two fflush calls.
  _exit(failures > 100 ? 100 : failures);
}

}  // namespace

PtyProcess::PtyProcess(const std::function<int()>& body, int timeoutSec) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return;
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return;
  }
  int outP[2], errP[2];
  if (pipe2(outP, O_CLOEXEC) != 0) {
    close(master);
    return;
  }
  if (pipe2(errP, O_CLOEXEC) != 0) {
    close(master);
    close(outP[0]);
    close(outP[1]);
    return;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) runChild(name, master, outP[1], errP[1], body, timeoutSec);
  // Without this the parent's own write ends would keep the pipes from ever reaching their end.
  close(outP[1]);
  close(errP[1]);
  if (pid < 0) {
    close(master);
    close(outP[0]);
    close(errP[0]);
    return;
  }
  pid_ = pid;
  master_ = master;
  outFd_ = outP[0];
  errFd_ = errP[0];
  for (int fd : {master_, outFd_, errFd_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Waiting after the kill leaves no zombie behind when a test ends without calling finish.
PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  closeFd(&master_);
  closeFd(&outFd_);
  closeFd(&errFd_);
}

// False means that all three descriptors are closed and the call did not wait; a time-out with
// nothing to read gives true. Callers rely on this to stop or to sleep by themselves.
bool PtyProcess::pump(int timeoutMs) {
  struct pollfd pfd[3];
  std::string* sinks[3];
  int* fds[3];
  int n = 0;
  for (auto [fd, sink] : {std::pair<int*, std::string*>{&master_, &screen},
                          {&outFd_, &outText},
                          {&errFd_, &errText}}) {
    if (*fd < 0) continue;
    pfd[n] = {*fd, POLLIN, 0};
    sinks[n] = sink;
    fds[n] = fd;
    n++;
  }
  if (n == 0) return false;
  int ready = poll(pfd, nfds_t(n), timeoutMs);
  if (ready <= 0) return true;
  for (int i = 0; i < n; i++)
    if (pfd[i].revents) drainFd(fds[i], sinks[i]);
  return true;
}

// The search starts behind the last match, so successive calls follow the order of the screen. On
// "a> b> " two waits for "> " move mark_ to 3 and then to 6; a failed wait leaves it where it was.
bool PtyProcess::waitFor(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t at = screen.find(text, mark_);
    if (at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    int left = msLeft(deadline);
    if (left == 0 || !pump(left < 50 ? left : 50)) return false;
  }
}

bool PtyProcess::waitUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The clock is read before done is asked, so a condition that came true during the last pump
    // is still noticed after the deadline.
    bool late = msLeft(deadline) == 0;
    if (done()) return true;
    if (late) return false;
    // With all the child's output read there is nothing to read meanwhile.
    if (!pump(2)) usleep(2000);
  }
}

bool PtyProcess::type(const std::string& text) {
  if (master_ < 0) return false;
  size_t done = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(kEventBudgetMs);
  while (done < text.size()) {
    ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (msLeft(deadline) == 0) return false;
    // The terminal's input is full: let the child read some.
    pump(10);
  }
  return true;
}

// Opens the child's side of the terminal, where FIONREAD tells how many typed bytes wait to be
// read. O_NOCTTY keeps it from becoming the test's own controlling terminal.
bool PtyProcess::waitTypedRead(int timeoutMs) {
  if (master_ < 0) return false;
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return false;
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  bool read = waitUntil(
      [slave] {
        int n = 0;
        return ioctl(slave, FIONREAD, &n) == 0 && n == 0;
      },
      timeoutMs);
  close(slave);
  return read;
}

int PtyProcess::finish(int timeoutMs) {
  // A repeated call returns the status stored by the first.
  if (pid_ <= 0) return status_;
  // Keep reading, so a child writing much never blocks on a full pipe.
  status_ = reapProgram(pid_, timeoutMs, [this] {
    if (!pump(10)) usleep(10000);
  });
  pid_ = -1;
  // The child is gone: what it wrote is all there, up to the end of each.
  if (master_ >= 0) drainFd(&master_, &screen);
  closeFd(&master_);
  // Bounded, because a process the child left behind may hold the pipes open with no end in sight.
  auto end = Clock::now() + std::chrono::seconds(2);
  while ((outFd_ >= 0 || errFd_ >= 0) && msLeft(end) > 0) pump(50);
  closeFd(&outFd_);
  closeFd(&errFd_);
  return status_;
}

// Returns only on failure, since execve replaces the process. It needs a controlling terminal for
// /dev/tty, and argv[0] must be a path because PATH is not searched.
int ptyExec(std::vector<std::string> argv, std::vector<std::string> env, const std::string& dir) {
  int tty = open("/dev/tty", O_RDWR);
  if (tty < 0 || (!dir.empty() && chdir(dir.c_str()) != 0)) return 99;
  dup2(tty, 0);
  dup2(tty, 1);
  dup2(tty, 2);
  // A tty that was itself given number 0, 1 or 2 is one of the standard descriptors and must stay
  // open.
  if (tty > 2) close(tty);
  std::vector<char*> a, e;
  for (std::string& s : argv) a.push_back(s.data());
  for (std::string& s : env) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);
  execve(a[0], a.data(), e.data());
  return 127;
}

// Replays carriage returns as overwriting: "abc\rX\n" gives "Xbc\n". Since column never passes the
// line's length, a character either replaces one or is appended.
std::string shownLines(const std::string& screen) {
  std::string shown, line;
  size_t column = 0;
  for (char c : screen) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // For a line of blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the whole
      // line is erased.
      line.erase(line.find_last_not_of(' ') + 1);
      shown += line + "\n";
      line.clear();
      column = 0;
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      column++;
    }
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return shown + line;
}
