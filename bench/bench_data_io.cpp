// File data through gwsim's movers against plain loopback TCP, in the same
// run: quor_Write and quor_Read calls of one buffer size through 1, 4, 8 and
// 16 movers, beside a TCP client (bench_tcp_peer) with as many streams
// moving the same bytes in calls of the same size; the ratio of the two.
// The movers run against gwsim's memory store (bytes from memory, written
// bytes dropped), as the TCP peer sends from memory and drops what it
// gets, so that the ratio measures the client and the protocol; the same
// run against the file store says whether the store limits it. Both sides
// are timed in their processes once they are ready (the library logged in
// and the file open; the TCP client started), each in a process of its own
// against a peer in another (gwsim; bench_tcp_peer serving), and use the
// same pieces: the movers ask for 1 MiB (their packet) and the client
// without a QUOR.conf sends each piece whole, as the TCP client sends 1 MiB
// pieces from its part of the caller's buffer and its peer sends 1 MiB;
// each stream receives into its part of the buffer. Each quor call may
// connect its movers anew, so TCP is timed twice: connecting per call
// inside the clock, and connecting once and asking per call. Rounds take
// turns, a different side first each round. Then the goal's case: 1 GiB
// (MiB) in 8 MiB calls through one mover (its packet 8 MiB) against TCP
// with the same 8 MiB chunk on one connection; the peak memory of a
// process that reads the file, and the cost of one transfer cycle of a
// 4 KiB read.
//
//   bench_data_io [MiB [buffer-MiB [rounds]]]     (defaults 1024, 64 and 3)
//   bench_data_io goal [MiB [rounds]]             (the goal's case alone; 1024, 5)
//   bench_data_io cycles                          (the cost of one cycle alone)
//
// Each measurement of the library runs in a child process of its own, since
// the library starts once per process. CPU figures are seconds per GB of
// the client process, the TCP client's alike.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "quor_api.h"
#include "quor_api_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// The gateways of the measurement running now; a failure stops them (and
// removes their directories) before the program ends.
std::vector<std::unique_ptr<GwsimFixture>> gateways;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  gateways.clear();
  exit(1);
}

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

GwsimFixture* startGateway(int movers, bool memory, long packet = 1048576) {
  GwsimConfig cfg;
  cfg.user("alice", "wonderland").set("Uid", 1001);
  cfg.dir("/").set("Uid", 1001).set("Mode", "0755");
  cfg.movers().set("PerAddress", movers).set("PacketSize", (long long)packet);
  if (memory) cfg.movers().set("Store", "memory");
  gateways.push_back(std::make_unique<GwsimFixture>(cfg.text()));
  if (!gateways.back()->running()) {
    fprintf(stderr, "%s", gateways.back()->stderrText().c_str());
    fail("gwsim did not start");
  }
  return gateways.back().get();
}

void clientSetup(const GwsimFixture& gw) {
  std::string server = "127.0.0.1/" + std::to_string(gw.port());
  setenv("QUOR_SERVER_HOST", server.c_str(), 1);
  setenv("QUOR_HOSTNAME", "localhost", 1);
  setenv("QUOR_CFG_FILE_PATH", gw.dir().c_str(), 1);
  quor_SetCombo("alice", "wonderland");
  qelapi_tcontext_t* ts = nullptr;
  if (qelapi_init(&ts) != 0) _exit(3);
}

// Runs body in a child; its doubles come back through a pipe. The child's
// peak RSS in KiB goes to *rssKb when given.
std::vector<double> inChild(const std::function<std::vector<double>()>& body, long* rssKb = nullptr) {
  int p[2];
  if (pipe(p) != 0) fail("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::vector<double> out = body();
    ssize_t n = write(p[1], out.data(), out.size() * sizeof(double));
    (void)n;
    _exit(0);
  }
  close(p[1]);
  std::vector<double> out(16);
  ssize_t n = read(p[0], out.data(), out.size() * sizeof(double));
  close(p[0]);
  int status = 0;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  if (rssKb) *rssKb = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0) fail("measurement failed");
  out.resize(size_t(n) / sizeof(double));
  return out;
}

// Writes a new file, writes it over, then reads it, total bytes in chunks
// of buf through the movers: {write MB/s, read MB/s, new-file write MB/s}.
// The figure set against TCP is the overwrite: a new file also pays for the
// gateway's storage taking fresh pages, which a TCP receiver never does.
double cpuNow(int who) {
  struct rusage r;
  getrusage(who, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The memory store reads a file's bytes only where the stored file has
// data: the host file is filled with real blocks before the reads.
void fillHostFile(const GwsimFixture& gw, uint64_t total) {
  int fd = open((gw.rootDir() + "/big").c_str(), O_WRONLY);
  if (fd < 0) _exit(9);
  std::vector<char> block(1 << 20, 'b');
  for (uint64_t at = 0; at < total; at += block.size())
    if (pwrite(fd, block.data(), size_t(std::min<uint64_t>(block.size(), total - at)), off_t(at)) < 0)
      _exit(9);
  close(fd);
}

// Writes a new file, writes it over, then reads it, total bytes in chunks
// of buf through the movers: {write MB/s, read MB/s, new-file write MB/s,
// write CPU-s/GB, read CPU-s/GB}. The figure set against TCP is the
// overwrite: a new file also pays for the store taking fresh pages, which a
// TCP receiver never does.
std::vector<double> moverRun(const GwsimFixture& gw, uint64_t total, size_t buf, bool memory) {
  clientSetup(gw);
  std::vector<char> chunk(buf);
  for (size_t i = 0; i < buf; i++) chunk[i] = char(i * 131);
  int fd = quor_Open("/big", O_RDWR | O_CREAT | O_TRUNC, 0644, nullptr, nullptr, nullptr);
  if (fd < 0) _exit(4);
  double w = 0, wNew = 0, wCpu = 0;
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1 && memory) fillHostFile(gw, total);
    if (quor_Lseek(fd, 0, SEEK_SET) != 0) _exit(6);
    double c0 = cpuNow(RUSAGE_SELF);
    auto t0 = Clock::now();
    for (uint64_t done = 0; done < total;) {
      size_t n = size_t(std::min<uint64_t>(buf, total - done));
      if (quor_Write(fd, chunk.data(), n) != ssize_t(n)) _exit(5);
      done += n;
    }
    (pass == 0 ? wNew : w) = seconds(t0);
    wCpu = cpuNow(RUSAGE_SELF) - c0;
  }
  if (quor_Lseek(fd, 0, SEEK_SET) != 0) _exit(6);
  double c0 = cpuNow(RUSAGE_SELF);
  auto t0 = Clock::now();
  for (uint64_t done = 0; done < total;) {
    ssize_t n = quor_Read(fd, chunk.data(), buf);
    if (n <= 0) _exit(7);
    done += uint64_t(n);
  }
  double r = seconds(t0);
  double rCpu = cpuNow(RUSAGE_SELF) - c0;
  quor_Close(fd);
  double gb = double(total) / 1e9;
  return {double(total) / w / 1e6, double(total) / r / 1e6, double(total) / wNew / 1e6, wCpu / gb,
          rCpu / gb};
}

// Only the read, for its peak memory.
std::vector<double> readOnly(const GwsimFixture& gw, uint64_t total, size_t buf) {
  clientSetup(gw);
  std::vector<char> chunk(buf);
  int fd = quor_Open("/big", O_RDONLY, 0, nullptr, nullptr, nullptr);
  uint64_t done = 0;
  while (done < total) {
    ssize_t n = quor_Read(fd, chunk.data(), buf);
    if (n <= 0) break;
    done += uint64_t(n);
  }
  quor_Close(fd);
  return {double(done)};
}

// Per-cycle cost of small reads: {wall and client CPU microseconds per
// 4 KiB quor_Read}.
std::vector<double> smallReads(const GwsimFixture& gw) {
  clientSetup(gw);
  const int kCalls = 2000;
  char buf[4096];
  int fd = quor_Open("/big", O_RDONLY, 0, nullptr, nullptr, nullptr);
  for (int i = 0; i < 50; i++) quor_Read(fd, buf, sizeof buf);  // warm
  struct rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; i++)
    if (quor_Read(fd, buf, sizeof buf) != ssize_t(sizeof buf)) _exit(8);
  double s = seconds(t0);
  getrusage(RUSAGE_SELF, &r1);
  auto us = [](const struct timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  double cpu = us(r1.ru_utime) - us(r0.ru_utime) + us(r1.ru_stime) - us(r0.ru_stime);
  quor_Close(fd);
  return {s / kCalls * 1e6, cpu / kCalls};
}

// total bytes in calls of buf through `streams` TCP streams, as a quor call
// moves them: each stream's part of the buffer (buf / streams) sent in
// pieces of `piece` or received whole; with perCall the connections made
// anew for every call inside the clock. The TCP client's own span.
BenchRun tcpRun(int streams, uint64_t total, size_t buf, size_t piece, bool perCall, bool asRead) {
  BenchTcp t;
  t.mode = asRead ? "get" : "put";
  t.streams = streams;
  t.bytes = total;
  t.buffer = buf / size_t(streams);
  t.piece = asRead ? 0 : piece;
  t.call = buf;
  t.reconnect = perCall;
  BenchRun r = benchTcp(t);
  if (r.status != 0) {
    fprintf(stderr, "%s", r.err.c_str());
    fail("tcp failed");
  }
  return r;
}

double mbs(uint64_t total, double s) { return double(total) / s / 1e6; }

// The goal's case: 8 MiB calls at one stream, the mover's packet 8 MiB
// (so that the client sends and receives 8 MiB pieces), against TCP
// moving the same 8 MiB chunks over one kept connection.
void goalCase(uint64_t mib, int rounds) {
  uint64_t total = mib << 20;
  double gb = double(total) / 1e9;
  const size_t chunk = 8u << 20;
  GwsimFixture* one = startGateway(1, true, long(chunk));
  std::vector<double> qw, qr, qwc, qrc, tw, tr, twc, trc, wGoal, rGoal;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> m;
    BenchRun w, r;
    BenchTcp t;
    t.bytes = total;
    t.buffer = chunk;
    benchTurns(round, {[&] { m = inChild([&] { return moverRun(*one, total, chunk, true); }); },
                       [&] {
                         t.mode = "put";
                         w = benchTcp(t);
                       },
                       [&] {
                         t.mode = "get";
                         r = benchTcp(t);
                       }});
    if (w.status != 0 || r.status != 0) fail("tcp failed");
    qw.push_back(m[0]);
    qr.push_back(m[1]);
    qwc.push_back(m[3]);
    qrc.push_back(m[4]);
    tw.push_back(mbs(total, w.spanSeconds));
    tr.push_back(mbs(total, r.spanSeconds));
    twc.push_back(w.spanCpu / gb);
    trc.push_back(r.spanCpu / gb);
    wGoal.push_back(m[0] / tw.back());
    rGoal.push_back(m[1] / tr.back());
  }
  gateways.clear();
  printf("%llu MiB in 8 MiB calls through one mover: quor_Write %.0f MB/s (CPU %.2f s/GB), TCP with the same chunk "
         "%.0f MB/s (CPU %.2f s/GB); quor_Read %.0f MB/s (CPU %.2f s/GB), TCP %.0f MB/s (CPU %.2f s/GB) (medians of "
         "%d, in turn)\n",
         (unsigned long long)mib, benchMedian(qw), benchMedian(qwc), benchMedian(tw), benchMedian(twc), benchMedian(qr),
         benchMedian(qrc), benchMedian(tr), benchMedian(trc), rounds);
  char what[128];
  snprintf(what, sizeof what, "quor_Write of %llu MiB in 8 MiB calls at one stream over TCP with the same chunk",
           (unsigned long long)mib);
  benchGoal(what, wGoal, ">= 0.9");
  snprintf(what, sizeof what, "quor_Read of %llu MiB in 8 MiB calls at one stream over TCP with the same chunk",
           (unsigned long long)mib);
  benchGoal(what, rGoal, ">= 0.9");
}

}  // namespace

int main(int argc, char** argv) {
  // The gateway's files live in memory, so that disk speed stays out of
  // the figures.
  if (getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  if (argc > 1 && strcmp(argv[1], "cycles") == 0) {
    GwsimFixture* gw = startGateway(1, false);
    inChild([&] { return moverRun(*gw, 16 << 20, 1 << 20, false); });
    std::vector<double> c = inChild([&] { return smallReads(*gw); });
    printf("one transfer cycle of a 4 KiB quor_Read: %.0f us (client CPU %.0f us)\n", c[0], c[1]);
    gateways.clear();
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "goal") == 0) {
    goalCase(argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024, argc > 3 ? std::max(1, atoi(argv[3])) : 5);
    return 0;
  }
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  size_t bufMib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 64;
  int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
  uint64_t total = mib << 20;
  size_t buf = bufMib << 20;
  const size_t piece = 1u << 20;
  double gb = double(total) / 1e9;
  printf("%llu MiB in quor_Write/quor_Read calls of %zu MiB, against gwsim's memory store; a TCP client\n"
         "with the same streams, calls and buffer, in a process of its own (medians of %d rounds in turn; %s)\n",
         (unsigned long long)mib, bufMib, rounds, benchLoad().c_str());
  printf("tcp+s: connections made per %zu MiB call inside the clock, as a call may make them; tcp:\n"
         "made once, a request per call. tcp-w sends 1 MiB pieces, as a write sends what a mover asks for;\n"
         "tcp-r receives what its peer sends in 1 MiB pieces into its part of the buffer, as a read\n",
         bufMib);
  printf("file store: the same calls against the file store (overwrite, then a new file)\n");
  printf("CPU: seconds per GB of the client process; of the TCP client (tcp-w, tcp-r)\n");
  printf("MB/s:\n%6s | %6s %6s | %7s %7s %6s %6s | %10s %6s %6s | %5s %5s %5s %5s | %5s %5s %5s %5s | %s\n",
         "movers", "write", "read", "tcp-w+s", "tcp-r+s", "tcp-w", "tcp-r", "file:write", "read", "new",
         "w/t+s", "r/t+s", "w/tcp", "r/tcp", "cpu:w", "r", "tcp-w", "tcp-r", "limit");
  struct Beside {
    int movers;
    std::vector<double> w, r;
  };
  std::vector<Beside> besides;
  for (int movers : {1, 4, 8, 16}) {
    GwsimFixture* mem = startGateway(movers, true);
    GwsimFixture* file = startGateway(movers, false);
    std::vector<double> mw, mr, mwc, mrc, fw, fr, fn, ws, rs, wk, rk, wkc, rkc, wRatio, rRatio, wsRatio, rsRatio;
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> m, f;
      BenchRun wSet, rSet, w, r;
      benchTurns(round, {[&] { m = inChild([&] { return moverRun(*mem, total, buf, true); }); },
                         [&] { wSet = tcpRun(movers, total, buf, piece, true, false); },
                         [&] { rSet = tcpRun(movers, total, buf, piece, true, true); },
                         [&] { w = tcpRun(movers, total, buf, piece, false, false); },
                         [&] { r = tcpRun(movers, total, buf, piece, false, true); },
                         [&] { f = inChild([&] { return moverRun(*file, total, buf, false); }); }});
      mw.push_back(m[0]);
      mr.push_back(m[1]);
      mwc.push_back(m[3]);
      mrc.push_back(m[4]);
      fw.push_back(f[0]);
      fr.push_back(f[1]);
      fn.push_back(f[2]);
      ws.push_back(mbs(total, wSet.spanSeconds));
      rs.push_back(mbs(total, rSet.spanSeconds));
      wk.push_back(mbs(total, w.spanSeconds));
      rk.push_back(mbs(total, r.spanSeconds));
      wkc.push_back(w.spanCpu / gb);
      rkc.push_back(r.spanCpu / gb);
      wsRatio.push_back(m[0] / ws.back());
      rsRatio.push_back(m[1] / rs.back());
      wRatio.push_back(m[0] / wk.back());
      rRatio.push_back(m[1] / rk.back());
    }
    // The store limits a run when the file store is clearly slower than
    // the memory store with the same client.
    bool store = benchMedian(fw) < 0.9 * benchMedian(mw) || benchMedian(fr) < 0.9 * benchMedian(mr);
    printf("%6d | %6.0f %6.0f | %7.0f %7.0f %6.0f %6.0f | %10.0f %6.0f %6.0f | %5.2f %5.2f %5.2f %5.2f | "
           "%5.2f %5.2f %5.2f %5.2f | %s\n",
           movers, benchMedian(mw), benchMedian(mr), benchMedian(ws), benchMedian(rs), benchMedian(wk),
           benchMedian(rk), benchMedian(fw), benchMedian(fr), benchMedian(fn), benchMedian(wsRatio),
           benchMedian(rsRatio), benchMedian(wRatio), benchMedian(rRatio), benchMedian(mwc), benchMedian(mrc),
           benchMedian(wkc), benchMedian(rkc), store ? "file store (gateway)" : "client and protocol");
    fflush(stdout);
    besides.push_back({movers, wRatio, rRatio});
    if (movers == 1) {
      long rss = 0;
      inChild([&] { return readOnly(*file, total, buf); }, &rss);
      printf("peak RSS of a process reading %llu MiB in %zu MiB calls: %ld KiB (buffer %zu KiB)\n",
             (unsigned long long)mib, bufMib, rss, buf >> 10);
      std::vector<double> c = inChild([&] { return smallReads(*file); });
      printf("one transfer cycle of a 4 KiB quor_Read: %.0f us (client CPU %.0f us)\n", c[0], c[1]);
      fflush(stdout);
    }
    gateways.clear();
  }
  for (const Beside& b : besides) {
    char what[128];
    snprintf(what, sizeof what, "quor_Write through %d mover(s) in %zu MiB calls over TCP asking per call", b.movers,
             bufMib);
    benchBeside(what, b.w, "no goal names it");
    snprintf(what, sizeof what, "quor_Read through %d mover(s) in %zu MiB calls over TCP asking per call", b.movers,
             bufMib);
    benchBeside(what, b.r, "no goal names it");
  }

  goalCase(mib, rounds);
  return 0;
}
