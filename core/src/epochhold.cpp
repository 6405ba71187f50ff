#include "core_epochhold.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const struct timespec kEpoch[2] = {{0, UTIME_OMIT}, {0, 0}};

// The keeper is a fork of a threaded process: it makes raw system calls
// only, past every library lock and sanitizer hook.
void closeFrom(unsigned from, unsigned to)
{
  if (from > to)
    return;
  if (syscall(SYS_close_range, from, to, 0) == 0)
    return;
  for (unsigned fd = from; fd <= to && fd < 65536; ++fd)
    syscall(SYS_close, fd);
}

[[noreturn]] void keep(int fd, int in)
{
  // Its own session: a Ctrl-C or a kill of the writer's process group
  // leaves it to do its part once the writer is gone.
  syscall(SYS_setsid);
  unsigned lo = unsigned(fd < in ? fd : in), hi = unsigned(fd < in ? in : fd);
  if (lo > 0)
    closeFrom(0, lo - 1);
  closeFrom(lo + 1, hi - 1);
  closeFrom(hi + 1, ~0U);
  char c = 0;
  long n;
  do
    n = syscall(SYS_read, in, &c, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1)
    syscall(SYS_utimensat, fd, nullptr, kEpoch, 0);
  for (;;)
    syscall(SYS_exit_group, 0);
}

}  // namespace

int core_HoldAtEpoch(int fd, core_epoch_hold_t *hold)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -errno;
  if (!S_ISREG(st.st_mode))
    return 0;
  // Only the owner (or root) may give a file a date of its choosing:
  // another user's file keeps the dates of its writes.
  hold->dated = futimens(fd, kEpoch) == 0;
  if (!hold->dated)
    return 0;
  int p[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0)
    return 0;
  // Every signal blocked from the fork on: the keeper runs no handler of
  // the writer's, which would speak on the writer's connections.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0)
    keep(fd, p[0]);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(p[0]);
  if (pid < 0) {
    close(p[1]);
    return 0;
  }
  hold->keeper = pid;
  hold->signalFd = p[1];
  return 0;
}

void core_ReleaseEpoch(core_epoch_hold_t *hold, bool whole)
{
  if (hold->signalFd >= 0) {
    if (whole) {
      char c = 'w';
      ssize_t n;
      do
        n = send(hold->signalFd, &c, 1, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
    }
    close(hold->signalFd);
    hold->signalFd = -1;
  }
  if (hold->keeper > 0) {
    while (waitpid(hold->keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    hold->keeper = -1;
  }
}
