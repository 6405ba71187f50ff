/*
 * Starts a child with posix_spawnp, moves its input and output through pipes under a time limit
 * and reaps it; other functions here look at running processes through /proc. A run has two steps:
 * the start leaves the pid and the parent's pipe ends in a RunningProgram, and the finish polls
 * those, closes them and sets the pid to -1. Both steps need the same ProgramLaunch, since the
 * second takes the input, the limits and the time-out from it. The /proc functions take snapshots,
 * in which threads and processes may come and go during the look.
 */
#include "program_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The pointers lead into the strings of words, so words must stay alive and unchanged until the
// spawn has returned. The null at the end is what exec expects of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> p;
  for (std::string& w : words) p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

// Setting fd to -1 makes a second call harmless and takes the descriptor out of the poll loop,
// which tests for >= 0.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A time already past gives 0, never a negative number, which poll would take as waiting without
// end.
int msUntil(std::chrono::steady_clock::time_point t) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : int(left.count());
}

}  // namespace

std::vector<std::string> programEnv(const std::vector<std::string>& drop,
                                    const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool dropped = false;
    for (const std::string& d : drop)
      if (entry.compare(0, d.size(), d) == 0) dropped = true;
    if (!dropped) env.push_back(entry);
  }
  for (const std::string& c : changes) {
    // The "=" belongs to the name compared, so that "TZ" does not hit "TZDIR=...". For a lone "TZ"
    // find gives npos, substr the whole word, and the name is "TZ=" just the same.
    std::string name = c.substr(0, c.find('=')) + "=";
    for (size_t i = 0; i < env.size(); ++i)
      if (env[i].compare(0, name.size(), name) == 0) {
        env.erase(env.begin() + long(i));
        break;
      }
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

RunningProgram startProgram(const ProgramLaunch& prog) {
  RunningProgram r;
  if (prog.argv.empty()) {
    r.startError = "no program given";
    return r;
  }
  // The pipes are close-on-exec, so another program started meanwhile does not inherit them and
  // hold them open. The dup2 actions below give the child copies without that flag.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  bool collectOut = prog.outPath.empty();
  bool collectErr = prog.errPath.empty() && !prog.mergeErr;
  if ((prog.stdinPipe && pipe2(in, O_CLOEXEC) < 0) || (collectOut && pipe2(out, O_CLOEXEC) < 0) ||
      (collectErr && pipe2(err, O_CLOEXEC) < 0)) {
    r.startError = std::string("pipe: ") + strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added: with the directory changed first, a relative
  // outPath or errPath is opened inside cwd.
  if (!prog.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, prog.cwd.c_str());
  if (prog.stdinPipe)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (collectOut)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, prog.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  // This copies descriptor 1 as it stands by then, so it must come after the actions that set up
  // standard output.
  if (prog.mergeErr)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else if (collectErr)
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, prog.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  // Has to be the last action, since the pipe ends copied above are themselves closed by it. It
  // also keeps descriptors that the test holds open from reaching the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets SIGPIPE as usual even though the runner ignores it (a
  // reader that goes away must stop the writer); what else the test set,
  // SIGXFSZ ignored say, it inherits.
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSig);
  short flags = POSIX_SPAWN_SETSIGDEF;
  // A new session brings a new process group with it, so newSession wins when both are set.
  if (prog.newSession)
    flags |= POSIX_SPAWN_SETSID;
  else if (prog.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> args = prog.argv;
  // For uid 1001, gid 100 and groups 4 and 24 the command becomes "setpriv --reuid=1001
  // --regid=100 --groups=4,24 -- program ...". The program spawned is then setpriv, so a target
  // that cannot be run shows as an exit status and not as a startError.
  if (prog.uid != 0) {
    std::string groups;
    for (gid_t g : prog.groups)
      groups += (groups.empty() ? "--groups=" : ",") + std::to_string(g);
    args.insert(args.begin(), {"setpriv", "--reuid=" + std::to_string(prog.uid),
                               "--regid=" + std::to_string(prog.gid), groups.empty() ? "--clear-groups" : groups,
                               "--"});
  }
  std::vector<std::string> env = prog.env;
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  r.started = std::chrono::steady_clock::now();
  // The spawn returns its error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&r.pid, args[0].c_str(), &fa, &attr, argp.data(),
                        prog.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must give up the child's ends: with its own copy of a write end open, the reads in
  // finishProgram would never see the end of the output.
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) close(fd);
  r.inFd = in[1];
  r.outFd = out[0];
  r.errFd = err[0];
  if (rc != 0) {
    r.pid = -1;
    r.startError = "cannot start " + args[0] + ": " + strerror(rc);
    closeFd(r.inFd);
    closeFd(r.outFd);
    closeFd(r.errFd);
  }
  return r;
}

// Works in three stages: it feeds and reads the pipes until both outputs have ended, waits for the
// exit with what is left of the time, then reaps. Output has to be drained first, because a child
// blocked on a full pipe would never exit.
ProgramResult finishProgram(RunningProgram& running, const ProgramLaunch& prog) {
  ProgramResult res;
  if (running.pid <= 0) {
    res.err = running.startError;
    return res;
  }
  // A reader of the child's input that went away must not end the test.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (prog.input.empty())
    closeFd(running.inFd);
  else  // written as the pipe takes it, so that output never waits on input
    fcntl(running.inFd, F_SETFL, fcntl(running.inFd, F_GETFL) | O_NONBLOCK);
  // The time-out counts from this call. Time a caller spent after startProgram is not charged to
  // it, though res.seconds includes it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(prog.timeoutSec);
  bool killed = false;
  while (running.outFd >= 0 || running.errFd >= 0) {
    struct pollfd p[3];
    int n = 0;
    if (running.outFd >= 0) p[n++] = {running.outFd, POLLIN, 0};
    if (running.errFd >= 0) p[n++] = {running.errFd, POLLIN, 0};
    if (running.inFd >= 0) p[n++] = {running.inFd, POLLOUT, 0};
    int left = msUntil(deadline);
    // Reached at most twice: the first expiry kills the child and allows 5 more seconds for
    // reading, the second gives up on pipes that a descendant of the child may still hold.
    if (left == 0) {
      if (killed) break;  // something else holds the pipes open
      kill(running.pid, SIGKILL);
      killed = true;
      res.timedOut = true;
      // What the child wrote is still read; its pipes close as it dies.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      continue;
    }
    // An interrupted poll is no failure: revents were set to 0 above, so the loop below passes
    // over the entries and the next round polls again.
    if (poll(p, nfds_t(n), left) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // Hang-up and error events count as well, not just POLLIN and POLLOUT; the read or write
      // that follows then reports the end or the failure, and the descriptor is closed.
      if (!p[i].revents) continue;
      if (p[i].fd == running.inFd) {
        // A pipe may take only part of the input, so written remembers where to go on. EAGAIN
        // leaves the rest for the next round, while EPIPE, from a child that closed its input,
        // ends the feeding without failing the run.
        ssize_t w = write(running.inFd, prog.input.data() + written, prog.input.size() - written);
        if (w > 0) written += size_t(w);
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == prog.input.size())
          closeFd(running.inFd);
        continue;
      }
      bool isOut = p[i].fd == running.outFd;
      char buf[65536];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& dst = isOut ? res.out : res.err;
        dst.append(buf, size_t(got));
        // Tested after the append, so res.out may be longer than the limit: with a limit of 10,
        // one read can still bring up to 65536 bytes. The child's next write to the closed pipe
        // raises SIGPIPE.
        if (isOut && prog.stopReadingAfter > 0 && res.out.size() >= prog.stopReadingAfter)
          closeFd(running.outFd);
      } else if (got == 0 || errno != EINTR) {
        closeFd(isOut ? running.outFd : running.errFd);
      }
    }
  }
  closeFd(running.inFd);
  closeFd(running.outFd);
  closeFd(running.errFd);
  int st = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  if (!killed) {
    // The output ended; the child still gets its time-out to exit.
    int pfd = int(syscall(SYS_pidfd_open, running.pid, 0));
    // wait4 has no time-out of its own, but a pidfd becomes readable when the child ends and can
    // be polled with one. Polling does not reap, so the child's resource usage is still there for
    // wait4.
    if (pfd >= 0) {
      struct pollfd p = {pfd, POLLIN, 0};
      int n;
      while ((n = poll(&p, 1, msUntil(deadline))) < 0 && errno == EINTR) {
      }
      if (n == 0) {
        kill(running.pid, SIGKILL);
        res.timedOut = true;
      }
      close(pfd);
    }
  }
  // wait4 gives the usage of this child, where getrusage(RUSAGE_CHILDREN) would mix in others
  // reaped before.
  while (wait4(running.pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  res.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - running.started).count();
  res.maxRssKb = ru.ru_maxrss;
  res.minorFaults = ru.ru_minflt;
  res.majorFaults = ru.ru_majflt;
  res.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // A child ended by SIGKILL, signal 9, gives 137.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The pid is free for reuse once reaped; -1 keeps a later call from signalling or waiting for a
  // stranger.
  running.pid = -1;
  return res;
}

// Looks before it checks the time, so a child that has already ended gives its own status even
// with a timeoutMs of 0. A given idle is the only pause between looks and should therefore wait a
// little itself, or the loop spins.
int reapProgram(pid_t pid, int timeoutMs, const std::function<void()>& idle) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (msUntil(deadline) == 0) {
      kill(pid, SIGKILL);
      // The child may have ended by itself just before the kill; st then holds its real exit and
      // not signal 9.
      while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
      break;
    }
    if (idle)
      idle();
    else
      usleep(5000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int shellRun(const std::string& command, std::string* output) {
  ProgramLaunch prog;
  prog.argv = {"/bin/sh", "-c", command};
  prog.mergeErr = true;
  prog.timeoutSec = 600;
  ProgramResult r = runProgram(prog);
  if (output) *output = r.out;
  return r.status;
}

ProgramResult runProgram(const ProgramLaunch& prog) {
  RunningProgram r = startProgram(prog);
  return finishProgram(r, prog);
}

// A vanished process ends the wait early through gone, which turns the result into false. seen
// must not be null; it is emptied at each look, so after a failure it shows the last one.
bool threadWaitsIn(pid_t pid, const std::string& fn, std::string* seen, int timeoutMs) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool gone = false;
  bool found = waitUntil(
      [&] {
        DIR* d = opendir(tasks.c_str());
        if (!d) return gone = true;
        bool any = false;
        seen->clear();
        while (struct dirent* de = readdir(d)) {
          if (de->d_name[0] == '.') continue;
          std::string w;
          int fd = open((tasks + "/" + de->d_name + "/wchan").c_str(), O_RDONLY);
          if (fd >= 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) w.assign(buf, size_t(n));
            close(fd);
          }
          *seen += w + " ";
          if (w.find(fn) != std::string::npos) any = true;  // pipe_write, anon_pipe_write, ... by kernel
        }
        closedir(d);
        return any;
      },
      timeoutMs, 5);
  return found && !gone;
}

// Threads that end during the look are left out, and any makes sure that at least one was really
// read.
bool allThreadsIn(pid_t pid, char state) {
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(taskDir.c_str());
  if (!d) return false;
  bool all = true, any = false;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[512];
    int fd = open((taskDir + "/" + e->d_name + "/stat").c_str(), O_RDONLY);
    if (fd < 0) continue;  // a thread that just ended
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    std::string line(buf, size_t(n));
    // "pid (name) S ...": the name may hold anything, the state follows its last ')'.
    size_t paren = line.rfind(')');
    any = true;
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != state) all = false;
  }
  closedir(d);
  return any && all;
}

namespace {

// Whether the status file at path has sig in one of its pending masks
// (ShdPnd, SigPnd: hex bit masks, signal n at bit n - 1). -1 when it
// cannot be read.
int pendingIn(const std::string& path, int sig) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fd);
  for (const char* key : {"\nShdPnd:", "\nSigPnd:"}) {
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    // strtoull skips the blanks after the key and stops at the line's end. Signal 15 is bit 14,
    // mask 4000 in hex. The newline at the start of each key ties the match to the beginning of a
    // line.
    unsigned long long mask = strtoull(text.c_str() + at + strlen(key), nullptr, 16);
    if (mask & (1ULL << (sig - 1))) return 1;
  }
  return 0;
}

}  // namespace

// A signal that was never sent looks the same as one taken, so this says something only after the
// kill.
bool signalTaken(pid_t pid, int sig) {
  std::string proc = "/proc/" + std::to_string(pid);
  // Here -1 counts as failure too, since it means the process is gone. For a thread below only 1
  // counts: one that has ended has nothing pending.
  if (pendingIn(proc + "/status", sig) != 0) return false;
  DIR* d = opendir((proc + "/task").c_str());
  if (!d) return false;
  bool taken = true;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.' && pendingIn(proc + "/task/" + e->d_name + "/status", sig) == 1) taken = false;
  closedir(d);
  return taken;
}

// Compares device and inode, not names, so a file opened through a hard link or a symbolic link is
// found as well.
bool fileHeldOpen(const std::string& path) {
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return false;
  const std::string self = std::to_string(getpid());
  DIR* procs = opendir("/proc");
  if (!procs) return false;
  bool held = false;
  // held is tested before each readdir, so one hit ends both loops and still passes the closedir
  // calls.
  while (struct dirent* p = !held ? readdir(procs) : nullptr) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name) continue;
    std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    while (struct dirent* f = !held ? readdir(fds) : nullptr) {
      struct stat st;
      if (f->d_name[0] != '.' && stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
          st.st_ino == want.st_ino)
        held = true;
    }
    closedir(fds);
  }
  closedir(procs);
  return held;
}
