// Reading archives kept in gwsim's store with brix, in the same run as the
// baselines:
//
//   one   one 1 MiB member from the middle of a 10 GiB stored archive
//         (sparse: 5 GiB members of holes at either end, 1,000 members,
//         indexed in the store by brix -X, which seeks over member data)
//         with brix -x, against one bare list read of the member's range
//         (quor_Open, quor_SetFileOffset, quor_Read, timed in a process of
//         its own once it has logged in) plus brix's start-up alone (brix
//         -t of a stored archive of one member: start, log-in, a tiny
//         index, exit); beside them brix -t of the member (start-up, log-in
//         and the index lookup);
//   huge  the same member from such an archive of 1,000,000 members, whose
//         stored index (indexed locally by brix -X -E) is 512 MB: brix -x
//         by name (every index entry is visited), brix -x -J by its index
//         ordinal (only its entries are read), and brix -t of it (the
//         whole index read once, the floor of a by-name extract);
//   full  brix -x and brix -K of a stored archive of one file of MiB bytes
//         (default 1024), beside a TCP client (bench_tcp_peer) receiving
//         the archive's bytes over one loopback stream in brix's pieces
//         (8 MiB), into a local file as -x writes one and into memory as
//         -K compares; peak memory of brix -x.
//
//   bench_brix_store_read [one|huge|full|all] [MiB]
//
// Everything lives in the session's temporary directory. Each round runs
// every side in turn, a different one first each round, outputs removed
// between runs outside the clocks; printed are the medians of 7 rounds (one:
// each run is short, and a loaded machine stretches some) or 3 (full) with
// each process's CPU time (user and system), then the goal's ratio and the
// others with their least and median over the rounds and the load.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brix_session.h"
#include "brix_ustar.h"
#include "quor_api.h"
#include "timed_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void check(const TimedRun& r, const char* what) {
  if (r.status != 0) {
    fprintf(stderr, "%s failed with status %d\n", what, r.status);
    exit(1);
  }
}

void header(const char* name, uint64_t size, unsigned char block[512]) {
  bif_entry_t e = {};
  strncpy(e.bent_name, name, sizeof e.bent_name - 1);
  e.bent_type = BTO_FILE;
  e.bent_mode = 0644;
  e.bent_fsize = size;
  e.bent_mtime = 1700000000;
  strcpy(e.bent_uname, "root");
  strcpy(e.bent_gname, "root");
  brix_BuildPosixHeader(&e, block);
}

// pad1 (5 GiB of holes), empty members, mid.bin (1 MiB of data), empty
// members, pad2 (5 GiB of holes): 10 GiB of `members` members that take
// little disk. The byte offset of mid.bin's data goes to *midAt.
void makeSparseArchive(const std::string& path, uint64_t* midAt, uint32_t members = 1000) {
  const uint64_t pad = 5ull << 30, mid = 1u << 20;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::vector<unsigned char> out;
  unsigned char block[512];
  off_t at = 0;
  auto flush = [&] {
    if (!out.empty() && pwrite(fd, out.data(), out.size(), at) != ssize_t(out.size())) exit(2);
    at += off_t(out.size());
    out.clear();
  };
  auto put = [&](const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    out.insert(out.end(), c, c + n);
  };
  const uint32_t empties = members - 3, half = empties / 2;
  auto emptyMembers = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; i++) {
      char name[32];
      snprintf(name, sizeof name, members > 10000 ? "e/m%07u" : "e/m%04u", i);
      header(name, 0, block);
      put(block, 512);
      if (out.size() >= (8u << 20)) flush();
    }
  };
  header("pad1", pad, block);
  put(block, 512);
  flush();
  at += off_t(pad);
  emptyMembers(0, half);
  header("mid.bin", mid, block);
  put(block, 512);
  *midAt = uint64_t(at) + out.size();
  std::string data(mid, '\0');
  std::mt19937 rng(5);
  for (char& c : data) c = char(rng());
  put(data.data(), data.size());
  emptyMembers(half, empties);
  header("pad2", pad, block);
  put(block, 512);
  flush();
  at += off_t(pad);
  std::vector<unsigned char> end(10240, 0);
  put(end.data(), end.size());
  flush();
  close(fd);
}

// One bare list read of [at, at + len) in a process of its own: its seconds
// for open, positioning and the read.
double bareRead(const BrixSession& s, const std::string& path, uint64_t at, uint64_t len) {
  int p[2];
  if (pipe(p) != 0) exit(2);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    setenv("QUOR_SERVER_HOST", ("127.0.0.1/" + std::to_string(s.gw.port())).c_str(), 1);
    setenv("QUOR_HOSTNAME", "localhost", 1);
    setenv("QUOR_CFG_FILE_PATH", s.gw.dir().c_str(), 1);
    quor_SetCombo("alice", "wonderland");
    std::vector<char> buf(len);
    int fd = quor_Open(path.c_str(), O_RDONLY, 0, nullptr, nullptr, nullptr);  // logs in first
    quor_Close(fd);
    auto t0 = Clock::now();
    fd = quor_Open(path.c_str(), O_RDONLY, 0, nullptr, nullptr, nullptr);
    uint64_t out = 0;
    if (fd < 0 || quor_SetFileOffset(fd, at, SEEK_SET, 0, &out) != 0 ||
        quor_Read(fd, buf.data(), len) != ssize_t(len))
      _exit(3);
    quor_Close(fd);
    double t = seconds(t0);
    ssize_t n = write(p[1], &t, sizeof t);
    (void)n;
    _exit(0);
  }
  close(p[1]);
  double t = -1;
  ssize_t n = read(p[0], &t, sizeof t);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != sizeof t || status != 0) {
    fprintf(stderr, "bare list read failed\n");
    exit(1);
  }
  return t;
}

BenchRun tcp(const BenchTcp& t) {
  BenchRun r = benchTcp(t);
  if (r.status != 0) {
    fprintf(stderr, "tcp failed with status %d\n%s", r.status, r.err.c_str());
    exit(1);
  }
  return r;
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "all";
  uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  BrixSession s;
  if (!s.ready()) {
    fprintf(stderr, "gwsim did not start\n");
    return 1;
  }
  std::vector<std::string> env = s.environment();
  std::string brix = BrixSession::program();
  std::string store = s.gw.rootDir() + "/home/alice";
  shellRun("mkdir -p " + store + " && chmod 0777 " + store);
  const int rounds = 3;
  printf("%s at the start\n", benchLoad().c_str());

  if (which == "one" || which == "all") {
    uint64_t midAt = 0;
    makeSparseArchive(store + "/big.tar", &midAt);
    TimedRun ix = timedRun({brix, "-X", "-f", "/home/alice/big.tar"}, env, s.work);
    check(ix, "brix -X");
    // A stored archive of one small member: its listing is brix's start-up.
    std::string tinySrc = s.work + "/tiny";
    shellRun("mkdir -p " + tinySrc + " && echo one > " + tinySrc + "/one");
    check(timedRun({brix, "-c", "-f", "/home/alice/tiny.tar", "tiny"}, env, s.work), "brix -c of one member");
    std::vector<double> bx, bxCpu, lt, st, stCpu, bare, goal, beyond;
    const int oneRounds = 7;
    for (int i = 0; i < oneRounds; i++) {
      TimedRun x, l, u;
      double b = 0;
      std::string dir = s.work + "/one";
      benchTurns(i, {[&] {
                       shellRun("rm -rf " + dir + " && mkdir -p " + dir);
                       x = timedRun({brix, "-x", "-f", "/home/alice/big.tar", "mid.bin"}, env, dir);
                       check(x, "brix -x");
                       if (fileSize(dir + "/mid.bin") != (1u << 20)) {
                         fprintf(stderr, "brix -x did not extract the member\n");
                         exit(1);
                       }
                     },
                     [&] {
                       l = timedRun({brix, "-t", "-f", "/home/alice/big.tar", "mid.bin"}, env, s.work);
                       check(l, "brix -t");
                     },
                     [&] {
                       u = timedRun({brix, "-t", "-f", "/home/alice/tiny.tar"}, env, s.work);
                       check(u, "brix -t of one member");
                     },
                     [&] { b = bareRead(s, "/home/alice/big.tar", midAt, 1u << 20); }});
      bx.push_back(x.seconds);
      bxCpu.push_back(x.cpuSeconds);
      lt.push_back(l.seconds);
      st.push_back(u.seconds);
      stCpu.push_back(u.cpuSeconds);
      bare.push_back(b);
      goal.push_back(x.seconds / (b + u.seconds));
      beyond.push_back(x.seconds - u.seconds);
    }
    double x = median(bx), l = median(lt), b = median(bare), u = median(st);
    printf("one 1 MiB member from the middle of a 10 GiB stored archive (1,000 members): brix -X in the store %.3f "
           "s; brix -x %.3f s (CPU %.3f s); brix's start-up alone (brix -t of a one-member archive) %.3f s (CPU "
           "%.3f s); brix -t of the member (start-up, log-in, index lookup) %.3f s; one bare list read of its range "
           "%.3f s; brix -x beyond the start-up %.3f s (medians of %d, in turn)\n",
           ix.seconds, x, median(bxCpu), u, median(stCpu), l, b, median(beyond), oneRounds);
    benchGoal("brix -x of one 1 MiB member of a 10 GiB stored archive over (one bare list read of it + brix's "
              "start-up)",
              goal, "<= 2");
    fflush(stdout);
    unlink((store + "/big.tar").c_str());
    unlink((store + "/big.tar.idx").c_str());
  }

  if (which == "huge" || which == "all") {
    const uint32_t members = 1000000;
    uint64_t midAt = 0;
    std::string local = s.work + "/huge.tar";
    makeSparseArchive(local, &midAt, members);
    check(timedRun({brix, "-X", "-E", "-f", local}, env, s.work), "brix -X -E");
    shellRun("mv " + local + " " + local + ".idx " + store + "/");
    // pad1, then half of the empty members, then mid.bin.
    std::string ordinal = std::to_string(1 + (members - 3) / 2);
    std::vector<double> byName, byOrdinal, listed, ratio;
    long rss = 0;
    std::string dir = s.work + "/huge";
    for (int i = 0; i < rounds; i++) {
      TimedRun l, x, j;
      benchTurns(i, {[&] {
                       l = timedRun({brix, "-t", "-f", "/home/alice/huge.tar", "mid.bin"}, env, s.work);
                       check(l, "brix -t");
                     },
                     [&] {
                       shellRun("rm -rf " + dir + " && mkdir -p " + dir);
                       x = timedRun({brix, "-x", "-f", "/home/alice/huge.tar", "mid.bin"}, env, dir);
                       check(x, "brix -x");
                     },
                     [&] {
                       shellRun("rm -rf " + dir + " && mkdir -p " + dir);
                       j = timedRun({brix, "-x", "-J", "-f", "/home/alice/huge.tar", ordinal}, env, dir);
                       check(j, "brix -x -J");
                       if (fileSize(dir + "/mid.bin") != (1u << 20)) {
                         fprintf(stderr, "brix -x -J did not restore mid.bin\n");
                         exit(1);
                       }
                     }});
      listed.push_back(l.seconds);
      byName.push_back(x.seconds);
      byOrdinal.push_back(j.seconds);
      ratio.push_back(x.seconds / l.seconds);
      rss = std::max(rss, std::max(x.maxRssKb, j.maxRssKb));
    }
    shellRun("rm -rf " + dir);
    printf("one 1 MiB member of a stored archive of 1,000,000 members (index 512 MB): brix -x by name %.3f s, "
           "brix -t of it (the whole index read once) %.3f s; brix -x -J by index ordinal %.3f s; "
           "peak RSS of the extracts %ld KiB (medians of %d, in turn)\n",
           median(byName), median(listed), median(byOrdinal), rss, rounds);
    benchBeside("brix -x by name over brix -t of the member (the index read once)", ratio, "no goal names it");
    fflush(stdout);
    unlink((store + "/huge.tar").c_str());
    unlink((store + "/huge.tar.idx").c_str());
  }

  if (which == "full" || which == "all") {
    std::string src = s.work + "/src";
    shellRun("mkdir -p " + src + "/f");
    {
      int fd = open((src + "/f/data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::vector<char> block(1 << 20);
      std::mt19937 rng(7);
      for (char& c : block) c = char(rng());
      for (uint64_t i = 0; i < mib; i++) {
        block[0] = char(i);
        if (write(fd, block.data(), block.size()) != ssize_t(block.size())) return 2;
      }
      close(fd);
    }
    check(timedRun({brix, "-c", "-E", "-f", s.work + "/full.tar", "f"}, env, src), "brix -c -E");
    shellRun("mv " + s.work + "/full.tar " + s.work + "/full.tar.idx " + store + "/");
    shellRun("rm -f " + src + "/f/data.copy");
    uint64_t bytes = fileSize(store + "/full.tar") + fileSize(store + "/full.tar.idx");
    BenchTcp t;
    t.mode = "get";
    t.bytes = bytes;
    t.buffer = 8u << 20;
    std::string tcpOut = s.work + "/tcp.out";
    std::vector<double> xs, xc, ks, kc, tf, tfc, tm, tmc, xr, kr;
    long rss = 0;
    for (int i = 0; i < rounds; i++) {
      TimedRun x, k;
      BenchRun f, m;
      benchTurns(i, {[&] {
                       std::string dir = s.work + "/full";
                       shellRun("rm -rf " + dir + " && mkdir -p " + dir);
                       x = timedRun({brix, "-x", "-f", "/home/alice/full.tar"}, env, dir);
                       check(x, "brix -x");
                       shellRun("rm -rf " + dir);
                     },
                     [&] {
                       k = timedRun({brix, "-K", "-f", "/home/alice/full.tar"}, env, src);
                       check(k, "brix -K");
                     },
                     [&] {
                       unlink(tcpOut.c_str());
                       t.file = tcpOut;
                       f = tcp(t);
                       unlink(tcpOut.c_str());
                     },
                     [&] {
                       t.file.clear();
                       m = tcp(t);
                     }});
      xs.push_back(x.seconds);
      xc.push_back(x.cpuSeconds);
      ks.push_back(k.seconds);
      kc.push_back(k.cpuSeconds);
      tf.push_back(f.seconds);
      tfc.push_back(f.cpu);
      tm.push_back(m.seconds);
      tmc.push_back(m.cpu);
      xr.push_back(f.seconds / x.seconds);
      kr.push_back(m.seconds / k.seconds);
      rss = std::max(rss, x.maxRssKb);
    }
    double x = median(xs), k = median(ks);
    double xm = double(bytes) / x / 1e6, km = double(bytes) / k / 1e6;
    printf("full read of a stored archive of one %llu MiB file (%llu bytes with its index): brix -x %.3f s (%.0f "
           "MB/s, CPU %.3f s), TCP into a file %.3f s (CPU %.3f s); brix -K %.3f s (%.0f MB/s, CPU %.3f s), TCP "
           "into memory %.3f s (CPU %.3f s); one stream, 8 MiB pieces; ratio TCP/brix -x %.2f, TCP/brix -K %.2f; "
           "peak RSS of brix -x %ld KiB (medians of %d, in turn)\n",
           (unsigned long long)mib, (unsigned long long)bytes, x, xm, median(xc), median(tf), median(tfc), k, km,
           median(kc), median(tm), median(tmc), median(xr), median(kr), rss, rounds);
    benchBeside("brix -x of a stored archive, TCP into a file over brix (whole runs)", xr, "no goal names it");
    benchBeside("brix -K of a stored archive, TCP into memory over brix (whole runs)", kr, "no goal names it");
  }
  return 0;
}
