// ozu's put through gwsim's movers against plain loopback TCP, in the same
// run: a local file of MiB bytes stored at stripe widths 1, 4, 8 and 16
// beside the same file sent over as many TCP streams; a piped put (through
// the gateway) beside them; and get with a sha256 digest checked beside get
// without. Both sides of the comparison are whole processes reading the
// same local file (in the page cache, written out before the runs): ozu
// starts, logs in, puts and quits; the TCP client (bench_tcp_peer) starts,
// connects, sends each stream's share of the file in 8 MiB pieces and
// waits for its peer's answer, once reading each piece into its buffer
// (made as ozu's pool is, one per stream) and once with sendfile. The
// movers write into gwsim's memory store by default (written bytes
// dropped, as the TCP peer drops them), so that the ratio measures the
// client; "file" has them write the stored file. Each round runs the three
// in turn, a different one first each round, every put to a new name.
// Printed per width: medians of MB/s, CPU seconds (user and system of the
// process) and peak memory; "ozu own" is the rate ozu reports for the
// transfer alone, set against TCP reading the file ("r.own"); then the
// goals' ratios (TCP's time over ozu's, whole runs: against TCP reading
// through its buffer, and beside it against sendfile) and, at width 16,
// ozu's peak memory against its bound, with their least and median over
// the rounds and the load.
// OZU_BENCH_WRAP, when set, is a command (words split on blanks) that the
// ozu runs go through, e.g. "perf record -g -o /tmp/put.perf".
//
//   bench_ozu_put [MiB [rounds [memory|file [widths]]]]
//       (defaults 1024, 3, memory, 1,4,8,16)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "program_run.h"
#include "bench_support.h"

namespace {

constexpr size_t kBlock = 8u << 20;  // the pool's buffer and the stripe block

BenchRun ozu(const GwsimFixture& gw, const std::string& commands, bool keepOut = false)
{
  ProgramSpec s = benchOzuSpec(OZU_BENCH_PATH, gw, commands);
  if (keepOut)
    s.outPath.clear();
  return benchRun(s);
}

GwsimConfig benchConfig(int width, bool fileStore)
{
  GwsimConfig c = aliceConfig();
  c.server().set("startupCOS", 4);
  c.cos(4).set("Name", "wide").set("StripeWidth", width).set("StripeLength", (long long)(width * kBlock));
  c.movers().set("PacketSize", (long long)kBlock);
  if (!fileStore)
    c.movers().set("Store", "memory");
  return c;
}

void writeLocal(const std::string& path, uint64_t mib)
{
  std::ofstream o(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = char(i * 7 + 3);
  for (uint64_t i = 0; i < mib; ++i)
    o.write(chunk.data(), long(chunk.size()));
  o.close();
  benchSettle(path);
}

bool storedSize(const GwsimFixture& gw, const std::string& name, uint64_t size)
{
  struct stat st;
  return stat((gw.rootDir() + "/home/alice/" + name).c_str(), &st) == 0 && uint64_t(st.st_size) == size;
}

}  // namespace

int main(int argc, char** argv)
{
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  bool fileStore = argc > 3 && strcmp(argv[3], "file") == 0;
  std::vector<int> widths;
  {
    std::istringstream list(argc > 4 ? argv[4] : "1,4,8,16");
    for (std::string w; std::getline(list, w, ',');)
      if (atoi(w.c_str()) > 0)
        widths.push_back(atoi(w.c_str()));
  }
  uint64_t size = mib << 20;
  printf("put of %llu MiB, buffers of %zu MiB, gwsim's %s store, medians of %d rounds (%s)\n", (unsigned long long)mib,
         kBlock >> 20, fileStore ? "file" : "memory", rounds, benchLoad().c_str());
  printf("whole processes both sides; CPU: the process's user+system s; RSS: peak MiB (never below the "
         "benchmark's own %.1f MiB)\n",
         double(benchOwnRssKb()) / 1024.0);
  printf("%6s %9s %6s %9s %6s %9s %6s %6s %6s %9s %6s %8s %8s %8s\n", "width", "ozu MB/s", "cpu s", "tcp read",
         "cpu s", "tcp sf", "cpu s", "r.read", "r.sf", "ozu own", "r.own", "ozu RSS", "tcp RSS", "pool MiB");
  struct Goals {
    int width;
    std::vector<double> read, sendfile, peak;
  };
  std::vector<Goals> goals;
  int stored = 0;
  for (int width : widths) {
    GwsimFixture gw(benchConfig(width, fileStore).text());
    if (!gw.running()) {
      fprintf(stderr, "%s", gw.stderrText().c_str());
      return 1;
    }
    ozuHome(gw);
    std::string local = gw.dir() + "/big.local";
    writeLocal(local, mib);
    BenchTcp tcp;
    tcp.mode = "put";
    tcp.streams = width;
    tcp.bytes = size;
    tcp.buffer = kBlock;
    tcp.file = local;
    std::vector<double> ozuRate, ozuCpu, readRate, readCpu, sfRate, sfCpu, readRatio, sfRatio, own, ownRatio, peak;
    long rss = 0, tcpRss = 0;
    for (int round = 0; round < rounds; ++round) {
      BenchRun r, t, f;
      benchTurns(round, {
          [&] {
            std::string name = "big" + std::to_string(stored++);
            r = ozu(gw, "set iobufsize=" + std::to_string(kBlock) + "; put " + local + " : " + name, true);
            if (r.status != 0 || !storedSize(gw, name, size)) {
              fprintf(stderr, "put failed: %d\n%s", r.status, r.err.c_str());
              exit(1);
            }
            unlink((gw.rootDir() + "/home/alice/" + name).c_str());
          },
          [&] {
            tcp.sendfile = false;
            t = benchTcp(tcp);
            if (t.status != 0) {
              fprintf(stderr, "tcp put failed: %d\n%s", t.status, t.err.c_str());
              exit(1);
            }
          },
          [&] {
            tcp.sendfile = true;
            f = benchTcp(tcp);
            if (f.status != 0) {
              fprintf(stderr, "tcp put with sendfile failed: %d\n%s", f.status, f.err.c_str());
              exit(1);
            }
          },
      });
      ozuRate.push_back(double(size) / 1e6 / r.seconds);
      ozuCpu.push_back(r.cpu);
      readRate.push_back(double(size) / 1e6 / t.seconds);
      readCpu.push_back(t.cpu);
      sfRate.push_back(double(size) / 1e6 / f.seconds);
      sfCpu.push_back(f.cpu);
      readRatio.push_back(t.seconds / r.seconds);
      sfRatio.push_back(f.seconds / r.seconds);
      own.push_back(benchOwnRate(r.out + r.err));
      ownRatio.push_back(own.back() / readRate.back());
      peak.push_back(double(r.maxRssKb) / 1024.0);
      rss = std::max(rss, r.maxRssKb);
      tcpRss = std::max({tcpRss, t.maxRssKb, f.maxRssKb});
    }
    double tcpRate1 = benchMedian(readRate);
    printf("%6d %9.1f %6.2f %9.1f %6.2f %9.1f %6.2f %6.2f %6.2f %9.1f %6.2f %8.1f %8.1f %8zu\n", width,
           benchMedian(ozuRate), benchMedian(ozuCpu), tcpRate1, benchMedian(readCpu), benchMedian(sfRate),
           benchMedian(sfCpu), benchMedian(readRatio), benchMedian(sfRatio), benchMedian(own), benchMedian(ownRatio),
           double(rss) / 1024.0, double(tcpRss) / 1024.0, size_t(2 * width) * (kBlock >> 20));
    fflush(stdout);
    goals.push_back({width, readRatio, sfRatio, peak});
    if (width == widths.front()) {
      // These store real bytes (the digest is checked on the way back):
      // through a file-store gateway whatever the store above.
      std::unique_ptr<GwsimFixture> fileGw;
      if (!fileStore) {
        fileGw = std::make_unique<GwsimFixture>(benchConfig(width, true).text());
        ozuHome(*fileGw);
      }
      const GwsimFixture& fg = fileStore ? gw : *fileGw;
      // The same file through a pipe: plain writes through the gateway.
      BenchRun p = ozu(fg, "put \"|cat " + local + "\" : piped");
      if (p.status != 0 || !storedSize(fg, "piped", size)) {
        fprintf(stderr, "piped put failed: %d\n%s", p.status, p.err.c_str());
        return 1;
      }
      double pr = double(size) / 1e6 / p.seconds;
      printf("piped put: %.1f MB/s, %d tcp stream(s) reading the file %.1f MB/s, ratio %.2f, peak RSS %.1f MiB\n", pr,
             width, tcpRate1, pr / tcpRate1, double(p.maxRssKb) / 1024.0);
      // get with and without the digest check (sha256 stored by a put -c),
      // alternated and the medians kept: the first get after a store meets
      // the store's dirty pages in the page cache, which is not the digest's
      // doing.
      BenchRun h = ozu(fg, "put -c on -H sha256 " + local + " : digested");
      if (h.status != 0) {
        fprintf(stderr, "put -c failed: %d\n%s", h.status, h.err.c_str());
        return 1;
      }
      std::string back = gw.dir() + "/back";
      std::vector<double> plainRate, checkedRate;
      for (int round = 0; round < rounds; round++) {
        for (bool check : {round % 2 != 0, round % 2 == 0}) {
          BenchRun g = ozu(fg, "set iobufsize=" + std::to_string(kBlock) + "; get " +
                                        (check ? "-c on " : "") + back + " : digested");
          unlink(back.c_str());
          if (g.status != 0) {
            fprintf(stderr, "get%s failed: %d\n%s", check ? " -c on" : "", g.status, g.err.c_str());
            return 1;
          }
          (check ? checkedRate : plainRate).push_back(double(size) / 1e6 / g.seconds);
        }
      }
      double plainMedian = benchMedian(plainRate), checkedMedian = benchMedian(checkedRate);
      printf("get: %.1f MB/s; get -c on (sha256): %.1f MB/s; ratio %.2f (medians of %d, alternated)\n",
             plainMedian, checkedMedian, checkedMedian / plainMedian, rounds);
    }
    unlink(local.c_str());
  }
  for (const Goals& g : goals) {
    char what[160];
    snprintf(what, sizeof what, "put of %llu MiB at width %d, TCP reading the same file over ozu (whole runs)",
             (unsigned long long)mib, g.width);
    benchGoal(what, g.read, ">= 0.9");
    snprintf(what, sizeof what, "put of %llu MiB at width %d, TCP sending the same file with sendfile over ozu",
             (unsigned long long)mib, g.width);
    benchBeside(what, g.sendfile, "TCP without its copy through a buffer");
    if (g.width == 16) {
      snprintf(what, sizeof what, "peak memory of a width-16 put of %llu MiB, MiB", (unsigned long long)mib);
      benchGoal(what, g.peak, "<= 96 MiB for 1 GiB");
    }
  }
  return 0;
}
