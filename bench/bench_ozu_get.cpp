// ozu's get through gwsim's movers against plain loopback TCP, in the same
// run: a file of MiB bytes fetched at stripe widths 1, 4, 8 and 16 beside
// the same bytes over as many TCP streams. Both sides are whole processes:
// ozu starts, logs in, gets and quits; the TCP client (bench_tcp_peer)
// starts, connects, receives and quits, its buffers made as ozu's pool is
// (huge pages, cleared by the kernel as the data first fills them; one per
// stream where the pool has two per stripe) and as large as ozu's buffers
// within the pool's bound: 8 MiB up to width 4, 4 MiB at 8, 2 MiB at 16,
// the stripe block and the movers' pieces alike. The movers serve
// gwsim's memory store (bytes from memory), as the TCP peer sends from
// memory, so that the ratio measures the client. Both sides run twice: into
// a local file (each TCP stream writing its share of the same file) and
// without one (get to its standard output, which the benchmark drops; TCP
// into memory). Outputs are removed between runs, outside the clocks, and
// each round runs the four in turn, a different one first each round.
// Printed per width: medians of MB/s, CPU seconds (user and system of the
// process) and peak memory; "ozu own" is the rate ozu reports for the
// transfer alone, set against TCP into a file ("r.own"), and "out own" the
// same for the get to standard output, set against TCP into memory
// ("r.oown"); then the goals' ratios (TCP's time over ozu's, whole runs)
// and, at width 16, ozu's peak memory against its bound, with their least
// and median over the rounds and the load. Then mget of many 4 KiB files
// beside cp of the same local tree (files per second).
//
//   bench_ozu_get [MiB [files [rounds [memory|file [widths]]]]]
//       (defaults 1024, 10000, 3, memory, 1,4,8,16; files 0: no mget)
//
// OZU_BENCH_WRAP, when set, is a command (words split on blanks) that the
// ozu runs go through, e.g. "perf record -g -o /tmp/get.perf".
// OZU_BENCH_VS, when set, names another ozu (an older build) whose get
// into the file takes a turn of its own in every round, printed on a line
// of its own below each width ("vs"), with its ratio to TCP into the file
// and its time over this ozu's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "program_run.h"

namespace {

BenchRun ozu(const GwsimFixture& gw, const std::string& commands, const char* path = OZU_BENCH_PATH)
{
  return benchRun(benchOzuSpec(path, gw, commands));
}

bool sizeIs(const std::string& path, uint64_t size)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size;
}

[[noreturn]] void failed(const char* what, const BenchRun& r)
{
  fprintf(stderr, "%s failed: %d\n%s", what, r.status, r.err.c_str());
  exit(1);
}

double mbs(uint64_t size, double seconds) { return double(size) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv)
{
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  int files = argc > 2 ? atoi(argv[2]) : 10000;
  int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
  bool fileStore = argc > 4 && strcmp(argv[4], "file") == 0;
  std::vector<int> widths;
  {
    std::istringstream list(argc > 5 ? argv[5] : "1,4,8,16");
    for (std::string w; std::getline(list, w, ',');)
      if (atoi(w.c_str()) > 0)
        widths.push_back(atoi(w.c_str()));
  }
  uint64_t size = mib << 20;
  const char* vs = getenv("OZU_BENCH_VS");
  if (vs != nullptr && *vs == 0)
    vs = nullptr;
  printf("get of %llu MiB, buffers as the pool's bound makes them, gwsim's %s store, medians of %d rounds (MB/s; %s)\n",
         (unsigned long long)mib, fileStore ? "file" : "memory", rounds, benchLoad().c_str());
  printf("whole processes both sides; CPU: the process's user+system s; RSS: peak MiB (never below the "
         "benchmark's own %.1f MiB)\n",
         double(benchOwnRssKb()) / 1024.0);
  printf("%6s %9s %6s %9s %6s %9s %6s %9s %6s %6s %6s %8s %6s %8s %6s %8s %8s %8s\n", "width", "ozu>file",
         "cpu s", "tcp>file", "cpu s", "ozu>out", "cpu s", "tcp>mem", "cpu s", "r.file", "r.mem", "ozu own",
         "r.own", "out own", "r.oown", "ozu RSS", "tcp RSS", "pool MiB");
  struct Goals {
    int width;
    std::vector<double> file, mem, peak, vsFile;
  };
  std::vector<Goals> goals;
  for (int width : widths) {
    const size_t block = benchPoolBuffer(width);
    GwsimConfig c = aliceConfig();
    c.server().set("startupCOS", 4);
    c.cos(4).set("Name", "wide").set("StripeWidth", width).set("StripeLength", (long long)(width * block));
    c.movers().set("PacketSize", (long long)block);
    if (!fileStore)
      c.movers().set("Store", "memory");
    GwsimFixture gw(c.text());
    if (!gw.running()) {
      fprintf(stderr, "%s", gw.stderrText().c_str());
      return 1;
    }
    ozuHome(gw);
    {
      std::ofstream o(gw.rootDir() + "/home/alice/big", std::ios::binary);
      std::vector<char> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 7 + 3);
      for (uint64_t i = 0; i < mib; ++i)
        o.write(chunk.data(), long(chunk.size()));
    }
    benchSettle(gw.rootDir() + "/home/alice/big");
    std::string local = gw.dir() + "/big.local";
    std::string cmd = "set iobufsize=" + std::to_string(block) + "; get ";
    BenchTcp tcp;
    tcp.mode = "get";
    tcp.streams = width;
    tcp.bytes = size;
    tcp.buffer = block;
    std::vector<double> ozuRate, ozuCpu, tcpRate, tcpCpu, fileRate, fileCpu, ratio, fileRatio;
    std::vector<double> outRate, outCpu, own, ownRatio, outOwn, outOwnRatio, peak;
    std::vector<double> vsRate, vsCpu, vsRatio, vsOver;
    long rss = 0, tcpRss = 0;
    for (int round = 0; round < rounds; ++round) {
      BenchRun r, o, t, f, v;
      unlink(local.c_str());
      std::vector<std::function<void()>> turns = {
          [&] {
            r = ozu(gw, cmd + local + " : big");
            if (r.status != 0 || !sizeIs(local, size))
              failed("get", r);
            unlink(local.c_str());
          },
          [&] {
            tcp.file = local;
            f = benchTcp(tcp);
            if (f.status != 0 || !sizeIs(local, size))
              failed("tcp into a file", f);
            unlink(local.c_str());
          },
          [&] {
            o = ozu(gw, cmd + "- : big");
            if (o.status != 0)
              failed("get -", o);
          },
          [&] {
            tcp.file.clear();
            t = benchTcp(tcp);
            if (t.status != 0)
              failed("tcp into memory", t);
          },
      };
      if (vs != nullptr)
        turns.push_back([&] {
          v = ozu(gw, cmd + local + " : big", vs);
          if (v.status != 0 || !sizeIs(local, size))
            failed("get (vs)", v);
          unlink(local.c_str());
        });
      benchTurns(round, turns);
      if (vs != nullptr) {
        vsRate.push_back(mbs(size, v.seconds));
        vsCpu.push_back(v.cpu);
        vsRatio.push_back(f.seconds / v.seconds);
        vsOver.push_back(v.seconds / r.seconds);
      }
      ozuRate.push_back(mbs(size, r.seconds));
      ozuCpu.push_back(r.cpu);
      fileRate.push_back(mbs(size, f.seconds));
      fileCpu.push_back(f.cpu);
      outRate.push_back(mbs(size, o.seconds));
      outCpu.push_back(o.cpu);
      tcpRate.push_back(mbs(size, t.seconds));
      tcpCpu.push_back(t.cpu);
      fileRatio.push_back(f.seconds / r.seconds);
      ratio.push_back(t.seconds / o.seconds);
      own.push_back(benchOwnRate(r.out + r.err));
      ownRatio.push_back(own.back() / fileRate.back());
      outOwn.push_back(benchOwnRate(o.out + o.err));
      outOwnRatio.push_back(outOwn.back() / tcpRate.back());
      peak.push_back(double(std::max(r.maxRssKb, o.maxRssKb)) / 1024.0);
      rss = std::max({rss, r.maxRssKb, o.maxRssKb});
      tcpRss = std::max({tcpRss, f.maxRssKb, t.maxRssKb});
    }
    printf("%6d %9.1f %6.2f %9.1f %6.2f %9.1f %6.2f %9.1f %6.2f %6.2f %6.2f %8.1f %6.2f %8.1f %6.2f %8.1f %8.1f "
           "%8zu\n",
           width, benchMedian(ozuRate), benchMedian(ozuCpu), benchMedian(fileRate), benchMedian(fileCpu),
           benchMedian(outRate), benchMedian(outCpu), benchMedian(tcpRate), benchMedian(tcpCpu),
           benchMedian(fileRatio), benchMedian(ratio), benchMedian(own), benchMedian(ownRatio), benchMedian(outOwn),
           benchMedian(outOwnRatio), double(rss) / 1024.0, double(tcpRss) / 1024.0,
           size_t(2 * width) * (block >> 20));
    if (vs != nullptr)
      printf("%6s %9.1f %6.2f %46s %6.2f   vs time over ozu's: min %.2f median %.2f\n", "vs", benchMedian(vsRate),
             benchMedian(vsCpu), "", benchMedian(vsRatio), benchMin(vsOver), benchMedian(vsOver));
    fflush(stdout);
    goals.push_back({width, fileRatio, ratio, peak, vsRatio});
  }
  for (const Goals& g : goals) {
    char what[160];
    snprintf(what, sizeof what, "get of %llu MiB at width %d into a file, TCP into the file over ozu (whole runs)",
             (unsigned long long)mib, g.width);
    benchGoal(what, g.file, ">= 0.9");
    if (vs != nullptr) {
      snprintf(what, sizeof what, "get of %llu MiB at width %d into a file by %s, TCP into the file over it",
               (unsigned long long)mib, g.width, vs);
      benchGoal(what, g.vsFile, ">= 0.9");
    }
    snprintf(what, sizeof what, "get of %llu MiB at width %d to standard output, TCP into memory over ozu",
             (unsigned long long)mib, g.width);
    benchGoal(what, g.mem, ">= 0.9");
    if (g.width == 16) {
      snprintf(what, sizeof what, "peak memory of a width-16 get of %llu MiB, MiB", (unsigned long long)mib);
      benchGoal(what, g.peak, "<= 96 MiB for 1 GiB");
    }
  }
  if (files > 0) {
    GwsimFixture gw(aliceConfig().text());
    ozuHome(gw);
    std::string stored = gw.rootDir() + "/home/alice/many", tree = gw.dir() + "/tree";
    mkdir(stored.c_str(), 0755);
    mkdir(tree.c_str(), 0755);
    std::string data(4096, 'y');
    std::string heredoc;
    for (int i = 0; i < files; ++i) {
      std::string n = "f" + std::to_string(i);
      std::ofstream(stored + "/" + n) << data;
      std::ofstream(tree + "/" + n) << data;
      heredoc += "many/" + n + "\n";
    }
    std::string out = gw.dir() + "/out";
    mkdir(out.c_str(), 0755);
    ProgramSpec s = benchOzuSpec(OZU_BENCH_PATH, gw, "lcd " + out + "; mget <<END");
    s.stdinPipe = true;
    s.input = heredoc + "END\n";
    ProgramResult m = runProgram(s);
    ProgramSpec cp;
    cp.argv = {"cp", "-r", tree, gw.dir() + "/tree.copy"};
    ProgramResult cr = runProgram(cp);
    printf("mget of %d files of 4 KiB: %.0f files/s, CPU %.3f s (exit %d); cp -r: %.0f files/s, CPU %.3f s; "
           "ratio %.3f\n",
           files, files / m.seconds, m.cpuSeconds, m.status, files / cr.seconds, cr.cpuSeconds,
           cr.seconds / m.seconds);
  }
  return 0;
}
