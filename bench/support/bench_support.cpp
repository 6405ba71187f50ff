#include "bench_support.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace {

double tcpSecondsHere(uint64_t size, int streams, size_t block)
{
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  listen(lfd, 64);
  uint64_t share = size / uint64_t(streams);
  // The streams' buffers are made resident before the clock starts, as a
  // process that sends much already has them.
  std::vector<std::vector<char>> bufs(size_t(2 * streams), std::vector<char>(block, 'x'));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
      std::vector<char> &buf = bufs[size_t(2 * i)];
      for (uint64_t sent = 0; sent < share;) {
        ssize_t n = send(fd, buf.data(), std::min<uint64_t>(block, share - sent), 0);
        if (n <= 0)
          break;
        sent += uint64_t(n);
      }
      close(fd);
    });
    threads.emplace_back([&, i] {
      int fd = accept(lfd, nullptr, nullptr);
      std::vector<char> &buf = bufs[size_t(2 * i + 1)];
      while (recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
      close(fd);
    });
  }
  for (std::thread &t : threads)
    t.join();
  close(lfd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// In a child process of its own: a process's peak memory passes to the
// programs it starts afterwards (the kernel carries it across exec), so
// the streams' buffers made here would show as the peak of every ozu run
// measured after them.
double benchTcpSeconds(uint64_t size, int streams, size_t block)
{
  int p[2];
  if (pipe(p) != 0)
    return tcpSecondsHere(size, streams, block);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    double s = tcpSecondsHere(size, streams, block);
    ssize_t n = write(p[1], &s, sizeof s);
    _exit(n == ssize_t(sizeof s) ? 0 : 1);
  }
  close(p[1]);
  double s = 0;
  ssize_t n = pid > 0 ? read(p[0], &s, sizeof s) : -1;
  close(p[0]);
  if (pid > 0)
    waitpid(pid, nullptr, 0);
  return n == ssize_t(sizeof s) ? s : tcpSecondsHere(size, streams, block);
}

double benchMedian(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double benchOwnRate(const std::string &out)
{
  size_t at = out.find(" bytes, ");
  return at == std::string::npos ? 0 : strtod(out.c_str() + at + 8, nullptr) / 1000.0;
}

std::vector<std::string> benchWrapped(const char *path)
{
  std::vector<std::string> argv;
  if (const char *wrap = getenv("OZU_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;)
      argv.push_back(w);
  }
  argv.push_back(path);
  return argv;
}
