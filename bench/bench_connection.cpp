// Round trips on one gateway connection with 1 and 16 threads, the CPU each
// call costs (waiting threads must sleep, not spin), and the time of a whole
// log-in with the 2048-bit key exchange, against the simulator on loopback.
// Beside them, in the same run, the bare loopback ping-pong of messages of
// the same sizes between two threads: the floor a single caller could
// reach. The round trips run twice: on the machine as it is, then with one
// spinning process per core beside them, so that a busy machine shows how
// the threads fare when every wake-up competes for a core. The summary at
// the end gives the ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "quor_api.h"
#include "quor_api_internal.h"

namespace {

std::unique_ptr<GwsimFixture> gw;

// Calls per second of each benchmark run, for the summary.
std::mutex ratesLock;
std::map<std::string, double> rates;

void recordRate(const std::string& name, double perSecond) {
  std::lock_guard<std::mutex> hold(ratesLock);
  rates[name] = perSecond;
}

double cpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the simulator has used.
double gatewayCpuSeconds() { return gw ? benchProcessCpu(gw->pid()) : 0; }

// Seconds the threads of a process have waited for a core after they
// became runnable (schedstat's run delay), summed over its threads. On a
// busy machine this is where a call's time goes that no CPU figure shows.
double runDelaySeconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  unsigned long long total = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run = 0, delay = 0;
    if (fscanf(f, "%llu %llu", &run, &delay) == 2) total += delay;
    fclose(f);
  }
  closedir(d);
  return double(total) / 1e9;
}

// One spinning child process per online core while a busy run lasts.
std::vector<pid_t> spinners;
size_t spinnerCount = 0;

void startSpinners(const benchmark::State&) {
  if (!spinners.empty()) return;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < (cores > 0 ? cores : 1); i++) {
    pid_t pid = fork();
    if (pid == 0) {
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    }
    if (pid > 0) spinners.push_back(pid);
  }
  spinnerCount = spinners.size();
}

void stopSpinners(const benchmark::State&) {
  for (pid_t pid : spinners) kill(pid, SIGKILL);
  for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
  spinners.clear();
}

void startGateway() {
  if (gw) return;
  GwsimConfig cfg;
  cfg.user("alice", "wonderland").set("Home", "/home/alice");
  gw = std::make_unique<GwsimFixture>(cfg.text());
  if (!gw->running()) {
    fprintf(stderr, "gwsim did not start: %s\n", gw->stderrText().c_str());
    exit(1);
  }
  std::string server = "127.0.0.1/" + std::to_string(gw->port());
  setenv("QUOR_SERVER_HOST", server.c_str(), 1);
  setenv("QUOR_HOSTNAME", "localhost", 1);
  setenv("QUOR_CFG_FILE_PATH", gw->dir().c_str(), 1);
  quor_SetCombo("alice", "wonderland");
  qelapi_tcontext_t* ts = nullptr;
  if (qelapi_init(&ts) != 0) exit(1);
}

// The wire sizes of the home-directory lookup below: a 36-byte header and
// "alice" out, "/home/alice" back.
const size_t kRequestBytes = 36 + 4 + 8;
const size_t kReplyBytes = 36 + 4 + 12;

bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

// One thread sends a request-sized message over loopback TCP and waits for
// a reply-sized one from an echoing thread: no library, no gateway.
void BM_LoopbackPingPong(benchmark::State& state) {
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lsock, 1) != 0 ||
      getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    state.SkipWithError("no listen socket");
    close(lsock);
    return;
  }
  std::thread echo([lsock] {
    int s = accept(lsock, nullptr, nullptr);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char in[kRequestBytes], out[kReplyBytes] = {};
    while (readAll(s, in, sizeof in) && writeAll(s, out, sizeof out)) {
    }
    close(s);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect");
  char req[kRequestBytes] = {}, rep[kReplyBytes];
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!writeAll(c, req, sizeof req) || !readAll(c, rep, sizeof rep)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  recordRate("ping-pong", double(state.iterations()) / secs);
  state.SetItemsProcessed(int64_t(state.iterations()));
  close(c);
  echo.join();
  close(lsock);
}
BENCHMARK(BM_LoopbackPingPong)->UseRealTime();

// One storage call (the home-directory lookup) per iteration, as a program
// makes it: start-up check, request, reply. Argument 1: every core busy.
void BM_RoundTrip(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  if (state.thread_index() == 0) startGateway();
  double cpu0 = 0, gwCpu0 = 0, delay0 = 0, gwDelay0 = 0;
  if (state.thread_index() == 0) {
    cpu0 = cpuSeconds();
    gwCpu0 = gatewayCpuSeconds();
    delay0 = runDelaySeconds(getpid());
    gwDelay0 = runDelaySeconds(gw->pid());
  }
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    char* home = quor_LookupHomeDir("alice");
    if (home == nullptr) {
      state.SkipWithError("lookup failed");
      break;
    }
    free(home);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (state.thread_index() == 0) {
    // Process CPU (client threads only; gwsim is another process) per call
    // of all threads, estimated from this thread's share.
    double calls = double(state.iterations()) * state.threads();
    state.counters["client_cpu_us_per_call"] = (cpuSeconds() - cpu0) * 1e6 / calls;
    // The simulator serves a connection on one thread: near 1e6 / rate it
    // is what limits the run.
    state.counters["gwsim_cpu_us_per_call"] = (gatewayCpuSeconds() - gwCpu0) * 1e6 / calls;
    // Waiting for a core, summed over threads: with sixteen callers it
    // overlaps, so it is compared between runs, not with the time per call.
    state.counters["client_cpu_wait_us_per_call"] =
        (runDelaySeconds(getpid()) - delay0) * 1e6 / calls;
    state.counters["gwsim_cpu_wait_us_per_call"] =
        (runDelaySeconds(gw->pid()) - gwDelay0) * 1e6 / calls;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    recordRate(std::string(busy ? "busy " : "") + std::to_string(state.threads()) + " threads",
               calls / secs);
  }
}

void BM_LogIn(benchmark::State& state) {
  startGateway();
  for (auto _ : state) {
    int h = -1;
    quor_SetCombo(nullptr, "wonderland");
    if (quorex_SetupConnection("127.0.0.1", nullptr, gw->port(), 0, 0, &h) != 0 ||
        quorex_OpenConnection(h) != 0) {
      state.SkipWithError("log-in failed");
      break;
    }
    quorex_CloseConnection(h);
  }
}

// The round trips, idle and busy, then the log-in. BENCH_CONNECTION_CALLS
// fixes the calls per thread, so that system calls counted from outside
// (perf stat) divide into calls exactly.
void registerRuns() {
  const char* fixed = getenv("BENCH_CONNECTION_CALLS");
  long calls = fixed != nullptr ? atol(fixed) : 0;
  for (int busy = 0; busy <= 1; busy++) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark("BM_RoundTrip", BM_RoundTrip);
    b->ArgName("busy")->Arg(busy)->Threads(1)->Threads(16)->UseRealTime();
    if (busy) b->Setup(startSpinners)->Teardown(stopSpinners);
    if (calls > 0) b->Iterations(calls);
  }
  benchmark::RegisterBenchmark("BM_LogIn", BM_LogIn)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void printSummary() {
  std::lock_guard<std::mutex> hold(ratesLock);
  auto get = [](const char* k) {
    auto it = rates.find(k);
    return it == rates.end() ? 0.0 : it->second;
  };
  double ping = get("ping-pong"), one = get("1 threads"), many = get("16 threads");
  double busyOne = get("busy 1 threads"), busyMany = get("busy 16 threads");
  if (ping == 0 && one == 0 && many == 0 && busyOne == 0 && busyMany == 0) return;
  printf("\nround trips per second: loopback ping-pong %.0f, 1 thread %.0f, 16 threads %.0f\n",
         ping, one, many);
  if (one > 0) printf("16 threads / 1 thread: %.2f\n", many / one);
  if (ping > 0) printf("1 thread / ping-pong: %.2f\n", one / ping);
  if (busyOne > 0 || busyMany > 0) {
    printf("every core busy (%zu spinning processes): 1 thread %.0f, 16 threads %.0f\n",
           spinnerCount, busyOne, busyMany);
    if (busyOne > 0) printf("busy: 16 threads / 1 thread: %.2f\n", busyMany / busyOne);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerRuns();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  gw.reset();
  return 0;
}
