// brix creating archives in gwsim's store against a plain loopback TCP
// program written as a user would write it: each of as many streams as the
// archive's class has stripes allocates one 1 MiB buffer and reads its own
// range of the same files (one after the other, as one source, its start
// again for the bytes an archive adds: headers and index) with pread,
// sending each piece as it is read.
//
//   big    sets of COUNT files of MiB each (16x64 and 64x64: 1 GiB and
//          4 GiB), in a directory beside the benchmark (the build's file
//          system unless OZU_BENCH_DIR says otherwise), in the page cache;
//   small  FILES files of 1 KiB (100,000), TCP sending from memory.
//
//   bench_brix_store_create big [SETS [ROUNDS [GEOMETRIES [WIDTHS [THREADS [brix...]]]]]]
//   bench_brix_store_create small [FILES [ROUNDS [GEOMETRIES [WIDTHS [THREADS [brix...]]]]]]
//       SETS        COUNTxMiB, comma-separated (16x64,64x64)
//       ROUNDS      (5)
//       GEOMETRIES  default (gwsim's), site (4 MiB blocks and packets)
//       WIDTHS      1,4,8,16: the archive goes into class W of W stripes
//       THREADS     brix -T values, comma-separated; "default" for none
//       brix        the programs measured instead of the one built here
//                   (another build's, to set them side by side)
//
// Every side is a whole process (brix starts, logs in, creates and quits;
// the TCP client starts, connects, sends and waits for its peer's answer),
// its CPU time (user and system) beside its wall time. TCP sends what brix
// stored, the archive and its index, as their sizes in the store show after
// a first create made before the rounds. The movers keep nothing (the
// memory store), so the figures are brix's and the network's, not the host
// file system's. Each round runs every side in turn, a different one first
// each round, each run after a pause (OZU_BENCH_PAUSE seconds, 3), every
// create into a new name removed after it, outside the clocks. Printed: the
// medians per width (beside brix's wall time its own transfer time, from
// its first mover to the last reply), then per geometry the table of
// ratios, TCP's time over brix's as min/median, then the goals' lines.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

constexpr size_t kTcpBuffer = size_t(1) << 20;

GwsimConfig config(const std::vector<int>& widths, const std::string& geometry) {
  GwsimConfig c;
  c.dir("/home");
  c.dir("/home/alice").set("Uid", 1001).set("Gid", 100);
  c.movers().set("Protocol", "mover");
  return benchStriped(c, geometry, widths);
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

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// brix -c of `what` (in src) with -T threads (0: brix's default) into class
// width, as `name`; the archive is removed after, outside the clock. *stored
// gets what the store held of it.
BenchRun create(const BrixSession& s, const std::string& brix, const std::string& src, const std::string& what,
                int threads, int width, const std::string& name, uint64_t* stored = nullptr) {
  // The memory store keeps no bytes to read the new pair back by.
  std::vector<std::string> args = {brix, "-c", "-H", "nocfchk", "-f", "/home/alice/" + name,
                                   "-Y", std::to_string(width)};
  if (threads > 0) args.insert(args.end(), {"-T", std::to_string(threads)});
  args.push_back(what);
  std::string archive = s.gw.rootDir() + "/home/alice/" + name;
  TimedRun t = timedRun(args, s.environment(), src);
  if (t.status != 0) {
    fprintf(stderr, "brix -c into class %d failed with status %d\n", width, t.status);
    exit(1);
  }
  if (stored) *stored = fileSize(archive) + fileSize(archive + ".idx");
  unlink(archive.c_str());
  unlink((archive + ".idx").c_str());
  BenchRun r;
  r.status = t.status;
  r.seconds = t.seconds;
  r.cpu = t.cpuSeconds;
  r.maxRssKb = t.maxRssKb;
  return r;
}

struct Set {
  std::string label, what;            // what brix archives (in src)
  std::vector<std::string> files;     // the same bytes for TCP, in brix's order; none: from memory
};

void runSet(const std::vector<std::string>& programs, const std::string& src, const Set& set, int rounds,
            const std::vector<std::string>& geometries, const std::vector<int>& widths,
            const std::vector<int>& threadsList) {
  for (const std::string& geoName : geometries) {
    BrixSession s(config(widths, geoName));
    if (!s.ready()) {
      fprintf(stderr, "gwsim did not start\n");
      exit(1);
    }
    uint64_t bytes = 0;
    // The first create warms the caches and says what goes over the wire.
    create(s, programs[0], src, set.what, threadsList[0], widths[0], "first.tar", &bytes);
    printf("\n%s, geometry %s: brix stores %llu bytes (archive and index), which TCP sends (%s)\n",
           set.label.c_str(), geoName.c_str(), (unsigned long long)bytes, benchLoad().c_str());
    printf("%6s %3s %-10s %8s %8s %6s %8s %6s %7s\n", "width", "-T", "program", "brix s", "xfer s", "cpu", "tcp s",
           "cpu", "tcp/brix");
    fflush(stdout);
    BenchTable table;
    std::vector<BenchGoal> goals;
    int serial = 0;
    for (int width : widths) {
      BenchTcp t;
      t.mode = "put";
      t.streams = width;
      t.bytes = bytes;
      t.buffer = kTcpBuffer;
      t.plain = true;
      t.files = set.files;
      for (int threads : threadsList) {
        size_t n = programs.size();
        std::vector<BenchSide> q(n);
        std::vector<std::vector<double>> transfer(n);
        BenchSide m;
        for (int i = 0; i < rounds; i++) {
          std::vector<std::function<void()>> sides;
          for (size_t p = 0; p < n; p++)
            sides.push_back([&, p] {
              benchPause();
              q[p].add(create(s, programs[p], src, set.what, threads, width, "b" + std::to_string(serial++) + ".tar"),
                       false);
              transfer[p].push_back(lastTransferTime(s));
            });
          sides.push_back([&] {
            benchPause();
            BenchRun r = benchTcp(t);
            if (r.status != 0) {
              fprintf(stderr, "tcp failed with status %d\n%s", r.status, r.err.c_str());
              exit(1);
            }
            m.add(r, false);
          });
          benchTurns(i, sides);
        }
        std::string tName = threads > 0 ? std::to_string(threads) : "-";
        for (size_t p = 0; p < n; p++) {
          std::vector<double> ratio = benchRatios(m, q[p]);
          std::string prog = n > 1 ? programs[p].substr(programs[p].rfind('/') + 1) : "brix";
          printf("%6d %3s %-10s %8.3f %8.3f %6.3f %8.3f %6.3f %7s\n", width, tName.c_str(), prog.c_str(),
                 benchMedian(q[p].wall), benchMedian(transfer[p]), benchMedian(q[p].cpu), benchMedian(m.wall),
                 benchMedian(m.cpu), benchCell(ratio).c_str());
          std::string row = (n > 1 ? "[" + programs[p] + "] " : std::string()) + "brix -c into the store, " +
                            set.label + (threads > 0 ? ", -T " + tName : std::string());
          table.set(row, width, ratio);
          goals.push_back({row + " at width " + std::to_string(width) + ", " + geoName +
                               " geometry, TCP over brix (whole runs)",
                           ">= 0.9", ratio});
        }
        fflush(stdout);
      }
    }
    table.print("TCP time over brix time, min/median (geometry " + geoName + ")", widths);
    benchGoals(goals);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "big";
  if (which != "big" && which != "small") {
    fprintf(stderr, "bench_brix_store_create big|small [SETS|FILES [ROUNDS [GEOMETRIES [WIDTHS [THREADS "
                    "[brix...]]]]]]\n");
    return 2;
  }
  std::string sets = argc > 2 ? argv[2] : (which == "big" ? "16x64,64x64" : "100000");
  int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
  std::vector<std::string> geometries = benchWords(argc > 4 ? argv[4] : "default,site");
  std::vector<int> widths = benchInts(argc > 5 ? argv[5] : "1,4,8,16");
  std::vector<int> threadsList = benchInts(argc > 6 ? argv[6] : "default");
  if (threadsList.empty()) threadsList.push_back(0);
  std::vector<std::string> programs;
  for (int i = 7; i < argc; i++) programs.push_back(argv[i]);
  if (programs.empty()) programs.push_back(BrixSession::program());
  const std::string dir = benchLocalDir();
  std::string src = dir + "/bench_brix_store_create." + std::to_string(getpid());
  shellRun("mkdir -p " + src);
  printf("brix -c into gwsim's memory store against plain TCP (1 MiB buffer per stream, each reading its own "
         "range), %d rounds, %.1f s between runs, files in %s (%s)\n",
         rounds, benchPauseSeconds(), dir.c_str(), benchFsType(dir).c_str());
  if (which == "big") {
    for (const std::string& word : benchWords(sets)) {
      int count = 0, mib = 0;
      if (sscanf(word.c_str(), "%dx%d", &count, &mib) != 2 || count <= 0 || mib <= 0) {
        fprintf(stderr, "a set is COUNTxMiB, not %s\n", word.c_str());
        return 2;
      }
      Set set;
      set.what = "big";
      shellRun("rm -rf " + src + "/big && mkdir -p " + src + "/big");
      // Random bytes, so that nothing on the way can make less of them.
      std::vector<char> block(1 << 20);
      std::mt19937 rng(7);
      for (char& c : block) c = char(rng());
      for (int f = 0; f < count; f++) {
        char name[32];
        snprintf(name, sizeof name, "/big/f%04d", f);
        int fd = open((src + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < mib; i++) {
          block[0] = char(i);
          block[1] = char(f);
          if (write(fd, block.data(), block.size()) != ssize_t(block.size())) return 2;
        }
        fsync(fd);
        close(fd);
        set.files.push_back(src + name);
      }
      set.label = std::to_string(count) + " x " + std::to_string(mib) + " MiB";
      runSet(programs, src, set, rounds, geometries, widths, threadsList);
    }
  } else {
    long files = atol(sets.c_str());
    std::string small = src + "/small";
    std::string kib(1024, 'k');
    for (long i = 0; i < files; i++) {
      std::string sub = small + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) shellRun("mkdir -p " + sub);
      kib[0] = char('a' + i % 26);
      writeFileAt(sub + "/f" + std::to_string(i), kib);
    }
    Set set;
    set.what = "small";
    set.label = std::to_string(files) + " files of 1 KiB";
    runSet(programs, src, set, rounds, geometries, widths, threadsList);
  }
  shellRun("rm -rf " + src);
  return 0;
}
