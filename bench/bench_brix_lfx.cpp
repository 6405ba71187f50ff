// brix with archives on a gateway that serves its own file system (gwsim's
// lfx run mode), in the same run as the baselines, whole process against
// whole process:
//
//   big    brix -c and brix -x of an archive of one file of MiB bytes
//          (default 1024) on the gateway host, beside a TCP client
//          (bench_tcp_peer) moving the archive's bytes over one loopback
//          stream in brix's pieces (8 MiB): reading the same local file
//          for -c, writing a local file for -x.
//   small  one brix -x of 1,000 small members that lie apart in the
//          archive (1,000 ranges, each its own lfx transfer: the first
//          over a new data socket, the rest over the pooled one), beside a
//          TCP client asking for the same 1,000 pieces one after another,
//          over 1,000 fresh connections and over one kept connection.
//
//   bench_brix_lfx [big|small|all] [MiB]
//
// Everything lives in the session's temporary directory. Each round runs
// every side in turn, a different one first each round, outputs removed
// between runs outside the clocks; printed are the medians of 3 rounds
// with each process's CPU time (user and system) and the ratios' least and
// median with the load (lfx's gateway writes and reads its file system
// where the TCP peer sends from memory and drops what it gets).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brix_session.h"
#include "timed_run.h"

namespace {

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
  GwsimConfig c;
  c.section("Lfx").set("Root", "@DIR@/lfx");
  BrixSession s(c);
  if (!s.ready()) {
    fprintf(stderr, "gwsim did not start\n");
    return 1;
  }
  std::string home = s.gw.dir() + "/lfx/home/alice";
  shellRun("mkdir -p " + home + " && chown 1001:100 " + home);
  std::vector<std::string> env = s.environment();
  std::string brix = BrixSession::program();
  const int rounds = 3;
  printf("%s at the start\n", benchLoad().c_str());

  if (which == "big" || which == "all") {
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
    check(timedRun({brix, "-c", "-f", "/home/alice/big.tar", "f"}, env, src), "brix -c");
    uint64_t bytes = fileSize(home + "/big.tar") + fileSize(home + "/big.tar.idx");
    BenchTcp t;
    t.bytes = bytes;
    t.buffer = 8u << 20;
    std::string tcpOut = s.work + "/tcp.out";
    std::vector<double> cs, ccpu, xs, xcpu, tc, tccpu, tx, txcpu, cr, xr;
    for (int i = 0; i < rounds; i++) {
      TimedRun c, x;
      BenchRun tp, tg;
      std::string made = "c" + std::to_string(i) + ".tar";
      benchTurns(i, {[&] {
                       c = timedRun({brix, "-c", "-f", "/home/alice/" + made, "f"}, env, src);
                       check(c, "brix -c");
                       unlink((home + "/" + made).c_str());
                       unlink((home + "/" + made + ".idx").c_str());
                     },
                     [&] {
                       std::string dir = s.work + "/x";
                       shellRun("rm -rf " + dir + " && mkdir -p " + dir);
                       x = timedRun({brix, "-x", "-f", "/home/alice/big.tar"}, env, dir);
                       check(x, "brix -x");
                       shellRun("rm -rf " + dir);
                     },
                     [&] {
                       t.mode = "put";
                       t.file = src + "/f/data";
                       tp = tcp(t);
                     },
                     [&] {
                       t.mode = "get";
                       t.file = tcpOut;
                       unlink(tcpOut.c_str());
                       tg = tcp(t);
                       unlink(tcpOut.c_str());
                     }});
      cs.push_back(c.seconds);
      ccpu.push_back(c.cpuSeconds);
      xs.push_back(x.seconds);
      xcpu.push_back(x.cpuSeconds);
      tc.push_back(tp.seconds);
      tccpu.push_back(tp.cpu);
      tx.push_back(tg.seconds);
      txcpu.push_back(tg.cpu);
      cr.push_back(tp.seconds / c.seconds);
      xr.push_back(tg.seconds / x.seconds);
    }
    double c = median(cs), x = median(xs);
    double cm = double(bytes) / c / 1e6, xm = double(bytes) / x / 1e6;
    printf("archive of one %llu MiB file on the gateway host (%llu bytes with its index): brix -c %.3f s (%.0f MB/s, "
           "CPU %.3f s), TCP reading the same file %.3f s (CPU %.3f s); brix -x %.3f s (%.0f MB/s, CPU %.3f s), TCP "
           "into a file %.3f s (CPU %.3f s); one stream, 8 MiB pieces; ratio TCP/brix -c %.2f, TCP/brix -x %.2f "
           "(medians of %d, in turn)\n",
           (unsigned long long)mib, (unsigned long long)bytes, c, cm, median(ccpu), median(tc), median(tccpu), x, xm,
           median(xcpu), median(tx), median(txcpu), median(cr), median(xr), rounds);
    benchBeside("brix -c of an archive on the gateway host, TCP's time over brix's (whole runs)", cr,
                "no goal names it");
    benchBeside("brix -x of an archive on the gateway host, TCP's time over brix's (whole runs)", xr,
                "no goal names it");
    shellRun("rm -rf " + src + " " + home + "/big.tar " + home + "/big.tar.idx");
  }

  if (which == "small" || which == "all") {
    // 2,000 members of 8 KiB; every other one is extracted, so each lies
    // apart from the next and is read as a range of its own.
    const int members = 2000;
    const size_t size = 8192;
    std::string src = s.work + "/small";
    shellRun("mkdir -p " + src + "/m");
    std::string data(size, 'd');
    std::vector<std::string> names;
    for (int i = 0; i < members; i++) {
      char name[32];
      snprintf(name, sizeof name, "m/f%05d", i);
      writeFileAt(src + "/" + name, data);
      if (i % 2 == 0) names.push_back(name);
    }
    check(timedRun({brix, "-c", "-f", "/home/alice/small.tar", "m"}, env, src), "brix -c");
    std::string list = s.work + "/names";
    {
      std::string text;
      for (const std::string& n : names) text += n + "\n";
      writeFileAt(list, text);
    }
    BenchTcp t;
    t.mode = "get";
    t.bytes = uint64_t(names.size()) * (size + 512);
    t.call = size + 512;
    t.buffer = size + 512;
    std::vector<double> xs, xcpu, fresh, freshCpu, kept, keptCpu;
    for (int i = 0; i < rounds; i++) {
      TimedRun x;
      BenchRun f, k;
      benchTurns(i, {[&] {
                       std::string dir = s.work + "/sx";
                       shellRun("rm -rf " + dir + " && mkdir -p " + dir);
                       x = timedRun({brix, "-x", "-f", "/home/alice/small.tar", "-L", list}, env, dir);
                       check(x, "brix -x of 1,000 members");
                     },
                     [&] {
                       t.reconnect = true;
                       f = tcp(t);
                     },
                     [&] {
                       t.reconnect = false;
                       k = tcp(t);
                     }});
      xs.push_back(x.seconds);
      xcpu.push_back(x.cpuSeconds);
      fresh.push_back(f.seconds);
      freshCpu.push_back(f.cpu);
      kept.push_back(k.seconds);
      keptCpu.push_back(k.cpu);
    }
    double x = median(xs), f = median(fresh), k = median(kept);
    printf("1,000 members of 8 KiB read as 1,000 ranges of a 2,000-member archive on the gateway host: brix -x "
           "%.3f s (%.2f ms a range, CPU %.3f s); a TCP client asking for the same pieces one after another: over "
           "1,000 fresh connections %.3f s (CPU %.3f s), over one kept connection %.3f s (CPU %.3f s); what a fresh "
           "connection per range would add to brix: %.3f s (medians of %d, in turn)\n",
           x, x * 1000.0 / double(names.size()), median(xcpu), f, median(freshCpu), k, median(keptCpu), f - k,
           rounds);
  }
  return 0;
}
