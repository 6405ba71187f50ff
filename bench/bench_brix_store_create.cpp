// Creating archives in gwsim's store with brix, in the same run as the
// baselines:
//
//   big    one file of MiB bytes (default 4096) with -T 1, 4 and 8 into
//          classes of width 1, 4, 8 and 16, beside the same create with -E
//          (a local archive) and beside a TCP client (bench_tcp_peer)
//          sending the same bytes over W loopback streams in brix's pieces
//          (8 MiB), once reading them from the same file through its
//          buffers and once from memory;
//   small  FILES files of 1 KiB (default 100,000) the same way, TCP from
//          memory.
//
//   bench_brix_store_create [big|small|all] [MiB] [FILES] [PACKET] [brix...]
//
// PACKET: the most a mover asks for at a time (default 8388608). brix: the
// programs measured instead of the one built here (another build's, to
// compare them in the same conditions).
//
// Every side is a whole process (brix starts, logs in, creates and quits;
// the TCP client starts, connects, sends and waits for its peer's answer),
// its CPU time (user and system) beside its wall time. TCP sends what brix
// stored: the archive and its index, as their sizes in the store show
// after a first create made before the rounds. The movers keep nothing
// (the memory store), so the figures are brix's and the network's, not the
// host file system's: the local file is read from the page cache, the -E
// archive goes to the session's directory. Each round runs every side in
// turn, a different one first each round, every store create into a new
// name and every output removed outside the clocks; printed are the
// medians of 3 rounds (beside a store create's wall time, brix's own
// transfer time, from its first mover to the last reply), then the goals'
// ratios (TCP's time over brix's) with their least and median and the
// load.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brix_session.h"
#include "timed_run.h"

namespace {

GwsimConfig config(long packet) {
  GwsimConfig c = brixStoreConfig();
  c.cos(8).set("Name", "wider").set("StripeWidth", 8);
  c.cos(16).set("Name", "widest").set("StripeWidth", 16);
  c.movers().set("Store", "memory").set("PacketSize", std::to_string(packet));
  return c;
}

void check(const TimedRun& r, const char* what) {
  if (r.status != 0) {
    fprintf(stderr, "%s failed with status %d\n", what, r.status);
    exit(1);
  }
}

// The transfer time of brix's last create, from its log line in the
// journal; -1 when none is there.
double lastTransferTime(const BrixSession& s) {
  const std::string key = "Transfer time: ";
  double t = -1;
  for (const std::string& line : s.gw.journalLines()) {
    size_t at = line.find(key);
    if (at != std::string::npos) t = atof(line.c_str() + at + key.size());
  }
  return t;
}

constexpr size_t kBuffer = 8u << 20;

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// brix -c of `what` (in src) with -T threads, into the store (its class
// of that width, as `name`) or locally with -E; outputs go before and
// after, outside the clock. *stored gets what the store holds of it.
TimedRun create(const BrixSession& s, const std::string& brix, const std::string& src, const std::string& what,
                int threads, int width, bool local, const std::string& name, uint64_t* stored = nullptr) {
  std::vector<std::string> args = {brix, "-c", "-T", std::to_string(threads)};
  std::string archive = local ? s.work + "/local.tar" : s.gw.rootDir() + "/home/alice/" + name;
  unlink(archive.c_str());
  unlink((archive + ".idx").c_str());
  if (local) {
    args.insert(args.end(), {"-E", "-f", archive});
  } else {
    args.insert(args.end(), {"-f", "/home/alice/" + name});
    if (width > 1) args.insert(args.end(), {"-Y", std::to_string(width)});
  }
  args.push_back(what);
  TimedRun r = timedRun(args, s.environment(), src);
  check(r, local ? "brix -c -E" : "brix -c");
  if (stored) *stored = fileSize(archive) + fileSize(archive + ".idx");
  unlink(archive.c_str());
  unlink((archive + ".idx").c_str());
  return r;
}

BenchRun tcp(const BenchTcp& t) {
  BenchRun r = benchTcp(t);
  if (r.status != 0) {
    fprintf(stderr, "tcp failed with status %d\n%s", r.status, r.err.c_str());
    exit(1);
  }
  return r;
}

// file: the file TCP also reads the bytes from ("" : memory only).
void runSet(const BrixSession& s, const std::vector<std::string>& programs, const std::string& src,
            const std::string& what, const std::string& file, const char* label) {
  const int runs = 3;
  int serial = 0;
  uint64_t bytes = 0;
  // The first create warms the caches and says what goes over the wire.
  create(s, programs[0], src, what, 1, 1, false, "first.tar", &bytes);
  printf("%s: brix stores %llu bytes (archive and index), which TCP sends\n", label, (unsigned long long)bytes);
  fflush(stdout);
  struct Goal {
    std::string what, goal;
    std::vector<double> v;
  };
  std::vector<Goal> goals;
  for (int width : {1, 4, 8, 16}) {
    BenchTcp t;
    t.mode = "put";
    t.streams = width;
    t.bytes = bytes;
    t.buffer = kBuffer;
    for (int threads : {1, 4, 8}) {
      size_t n = programs.size();
      std::vector<std::vector<TimedRun>> es(n), qs(n);
      std::vector<std::vector<double>> transfer(n), memRatio(n), fileRatio(n), localRatio(n);
      std::vector<double> memRate, memCpu, fileRate, fileCpu;
      for (int i = 0; i < runs; i++) {
        std::vector<TimedRun> e(n), q(n);
        std::vector<double> tr(n);
        BenchRun m, f;
        std::vector<std::function<void()>> sides;
        for (size_t p = 0; p < n; p++) {
          sides.push_back([&, p] { e[p] = create(s, programs[p], src, what, threads, width, true, ""); });
          sides.push_back([&, p] {
            q[p] = create(s, programs[p], src, what, threads, width, false, "b" + std::to_string(serial++) + ".tar");
            tr[p] = lastTransferTime(s);
          });
        }
        sides.push_back([&] {
          t.file.clear();
          m = tcp(t);
        });
        if (!file.empty())
          sides.push_back([&] {
            t.file = file;
            f = tcp(t);
          });
        benchTurns(i, sides);
        memRate.push_back(double(bytes) / m.seconds / 1e6);
        memCpu.push_back(m.cpu);
        if (!file.empty()) {
          fileRate.push_back(double(bytes) / f.seconds / 1e6);
          fileCpu.push_back(f.cpu);
        }
        for (size_t p = 0; p < n; p++) {
          es[p].push_back(e[p]);
          qs[p].push_back(q[p]);
          transfer[p].push_back(tr[p]);
          memRatio[p].push_back(m.seconds / q[p].seconds);
          if (!file.empty()) fileRatio[p].push_back(f.seconds / q[p].seconds);
          localRatio[p].push_back(q[p].seconds / e[p].seconds);
        }
      }
      for (size_t p = 0; p < n; p++) {
        std::vector<double> qw, qc, ew, ec;
        for (const TimedRun& r : qs[p]) {
          qw.push_back(r.seconds);
          qc.push_back(r.cpuSeconds);
        }
        for (const TimedRun& r : es[p]) {
          ew.push_back(r.seconds);
          ec.push_back(r.cpuSeconds);
        }
        double q = benchMedian(qw);
        if (n > 1) printf("[%s] ", programs[p].c_str());
        printf("%s width %d -T %d: store %.3f s wall (transfer %.3f s) %.3f s CPU (%.0f MB/s), -E %.3f s wall %.3f s "
               "CPU; TCP %d stream(s) from memory %.0f MB/s %.3f s CPU",
               label, width, threads, q, benchMedian(transfer[p]), benchMedian(qc), double(bytes) / q / 1e6,
               benchMedian(ew), benchMedian(ec), width, benchMedian(memRate), benchMedian(memCpu));
        if (!file.empty())
          printf(", reading the file %.0f MB/s %.3f s CPU", benchMedian(fileRate), benchMedian(fileCpu));
        printf("; ratio TCP/store: memory %.2f", benchMedian(memRatio[p]));
        if (!file.empty()) printf(", file %.2f", benchMedian(fileRatio[p]));
        printf("; store / -E %.2f\n", benchMedian(localRatio[p]));
        std::string tag = (n > 1 ? "[" + programs[p] + "] " : std::string()) + "brix -c into the store of " + label +
                          " at width " + std::to_string(width) + " -T " + std::to_string(threads);
        if (!file.empty()) goals.push_back({tag + ", TCP reading the same file over brix (whole runs)", ">= 0.9",
                                            fileRatio[p]});
        goals.push_back({tag + ", TCP from memory over brix", "", memRatio[p]});
      }
      fflush(stdout);
    }
  }
  for (const Goal& g : goals) {
    if (g.goal.empty())
      benchBeside(g.what, g.v, "no goal names it");
    else
      benchGoal(g.what, g.v, g.goal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "all";
  uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 4096;
  long files = argc > 3 ? strtol(argv[3], nullptr, 10) : 100000;
  long packet = argc > 4 ? strtol(argv[4], nullptr, 10) : 8388608;
  if (packet <= 0) {
    fprintf(stderr, "PACKET must be a positive byte count\n");
    return 2;
  }
  std::vector<std::string> programs;
  for (int i = 5; i < argc; i++) programs.push_back(argv[i]);
  if (programs.empty()) programs.push_back(BrixSession::program());
  BrixSession s(config(packet));
  printf("movers ask for up to %ld bytes at a time (%s)\n", packet, benchLoad().c_str());
  if (!s.ready()) {
    fprintf(stderr, "gwsim did not start\n");
    return 1;
  }
  std::string src = s.work + "/src";
  shellRun("mkdir -p " + src);

  if (which == "big" || which == "all") {
    shellRun("mkdir -p " + src + "/big");
    int fd = open((src + "/big/data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    std::mt19937 rng(7);
    for (char& c : block) c = char(rng());
    for (uint64_t i = 0; i < mib; i++) {
      block[0] = char(i);
      if (write(fd, block.data(), block.size()) != ssize_t(block.size())) return 2;
    }
    close(fd);
    char label[64];
    snprintf(label, sizeof label, "one %llu MiB file", (unsigned long long)mib);
    runSet(s, programs, src, "big", src + "/big/data", label);
    unlink((src + "/big/data").c_str());
  }

  if (which == "small" || which == "all") {
    std::string dir = src + "/small";
    std::string kib(1024, 'k');
    for (long i = 0; i < files; i++) {
      std::string sub = dir + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) shellRun("mkdir -p " + sub);
      kib[0] = char('a' + i % 26);
      writeFileAt(sub + "/f" + std::to_string(i), kib);
    }
    char label[64];
    snprintf(label, sizeof label, "%ld files of 1 KiB", files);
    runSet(s, programs, src, "small", "", label);
  }
  return 0;
}
