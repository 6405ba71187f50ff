// ozu against a gateway serving its own file system (lfx), in one run:
// get and put of one large file beside a TCP client (bench_tcp_peer)
// moving the same bytes over one loopback stream in 8 MiB pieces, whole
// process against whole process, in turn over `rounds` rounds (a different
// one first each round): the get and TCP writing the same local file, the
// put and TCP reading the same local file, outputs removed between runs
// outside the clocks; CPU seconds of each process beside its wall time
// (lfx's gateway writes the stored file where the TCP peer drops the
// bytes). Then a thousand files inside the init exchange beside a thousand
// just over the inline limit on the pooled data connection (files per
// second); and put -R of a tree of small files through the movers beside
// cp -r of the same tree.
//
//   bench_ozu_lfx [MiB [files [treeFiles [rounds]]]]   (defaults 1024, 1000, 10000, 3)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "program_run.h"
#include "bench_support.h"

namespace {

// The get and the put pass this to ozu as iobufsize and the TCP client takes it as its buffer, so
// changing it alters both sides alike.
constexpr size_t kBlock = 8u << 20;
// The "over" files are one byte longer than this, 1048577 bytes, the smallest size past the limit.
constexpr size_t kInline = 1u << 20;

// For the timed get and put, which go through benchRun. The command's standard output goes to a
// file under the gateway's directory.
ProgramLaunch ozuLaunch(const GwsimFixture& gw, const std::string& commands)
{
  ProgramLaunch s = benchOzuLaunch(OZU_BENCH_PATH, gw, commands);
  s.outPath = gw.dir() + "/ozu.out";
  return s;
}

// For the many-file cases: it builds its own arguments and environment and returns runProgram's
// result directly. The commands stay one argument. A here-document's lines come in through input,
// which must end with the END line itself.
ProgramResult ozu(const GwsimFixture& gw, const std::string& commands, const std::string& input = "")
{
  ProgramLaunch s;
  s.argv = {OZU_BENCH_PATH};
  for (const std::string& w : ozuArgs(gw, {commands}))
    s.argv.push_back(w);
  s.env = programEnv({"QUOR_", "OZU_", "HOME="},
                     {"HOME=" + gw.dir() + "/home", "QUOR_USE_NETRC_FILE=1", "QUOR_CFG_FILE_PATH=" + gw.dir(),
                      "QUOR_HOSTNAME=localhost"});
  if (!input.empty()) {
    s.stdinPipe = true;
    s.input = input;
  }
  s.outPath = gw.dir() + "/ozu.out";
  s.timeoutSec = 3600;
  return runProgram(s);
}

// Writes a repeating byte pattern through a 1 MiB chunk. As 7 is odd, i * 7 + 3 runs through all
// 256 byte values before repeating, and 256 divides the chunk, so the pattern carries on unbroken
// from chunk to chunk. The last write is cut to what remains: 1048577 bytes are one full chunk and
// then 1 byte. Zero bytes leave an empty file.
void fill(const std::string& path, uint64_t bytes)
{
  std::ofstream o(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = char(i * 7 + 3);
  for (uint64_t done = 0; done < bytes;) {
    uint64_t n = std::min<uint64_t>(chunk.size(), bytes - done);
    o.write(chunk.data(), long(n));
    done += n;
  }
}

// Root must name the directory that lfxHome fills, dir()/lfx, or the files written there directly
// would not be found by ozu's relative names.
GwsimConfig lfxGateway()
{
  GwsimConfig c = aliceConfig();
  c.section("Lfx").set("Root", "@DIR@/lfx");
  return c;
}

// Needs a started fixture: mkdir makes one level at a time, so dir()/lfx must exist already. The
// home is given to uid 1001, alice's, so that her puts can create files in it.
std::string lfxHome(const GwsimFixture& gw)
{
  std::string h = gw.dir() + "/lfx/home";
  mkdir(h.c_str(), 0755);
  h += "/alice";
  mkdir(h.c_str(), 0755);
  chown(h.c_str(), 1001, 100);
  return h;
}

}  // namespace

int main(int argc, char** argv)
{
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  int files = argc > 2 ? atoi(argv[2]) : 1000;
  int treeFiles = argc > 3 ? atoi(argv[3]) : 10000;
  // At least one round, as the medians need a sample.
  int rounds = argc > 4 ? std::max(1, atoi(argv[4])) : 3;
  uint64_t size = mib << 20;
  {
    // Each block has its own gateway, which ends with the block, so the three parts share no
    // stored files and do not run side by side.
    GwsimFixture gw(lfxGateway().text());
    if (!gw.running()) {
      fprintf(stderr, "%s", gw.stderrText().c_str());
      return 1;
    }
    ozuHome(gw);
    std::string home = lfxHome(gw);
    fill(home + "/big", size);
    benchSettle(home + "/big");
    std::string src = gw.dir() + "/big.src", local = gw.dir() + "/big.local";
    fill(src, size);
    benchSettle(src);
    // The exit status is checked together with the size, so that a short transfer does not count
    // as a fast one. Each side removes its output afterwards, so no earlier side's file can pass
    // this check.
    auto sizeIs = [](const std::string& path, uint64_t want) {
      struct stat st;
      return stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == want;
    };
    // Both TCP sides share this object, and their turn changes from round to round, so each sets
    // mode and file itself before it runs.
    BenchTcp tcp;
    tcp.bytes = size;
    tcp.buffer = kBlock;
    // One element per round in each vector: rates in MB/s, CPU seconds, TCP-over-ozu ratios and
    // peak memory in MiB.
    std::vector<double> gw_, gc, pw, pc, tgw, tgc, tpw, tpc, gr, pr, grss, prss;
    unlink(local.c_str());
    for (int round = 0; round < rounds; ++round) {
      // Declared outside the sides because the ratios need all four results once benchTurns has
      // run them.
      BenchRun g, p, tg, tp;
      std::string stored = "put" + std::to_string(round);
      benchTurns(round, {
          [&] {
            g = benchRun(ozuLaunch(gw, "set iobufsize=" + std::to_string(kBlock) + "; get " + local + " : big"));
            if (g.status != 0 || !sizeIs(local, size)) {
              fprintf(stderr, "lfx get failed: %d\n%s", g.status, g.err.c_str());
              exit(1);
            }
            unlink(local.c_str());
          },
          [&] {
            tcp.mode = "get";
            tcp.file = local;
            tg = benchTcp(tcp);
            if (tg.status != 0 || !sizeIs(local, size)) {
              fprintf(stderr, "tcp get failed: %d\n%s", tg.status, tg.err.c_str());
              exit(1);
            }
            unlink(local.c_str());
          },
          [&] {
            p = benchRun(ozuLaunch(gw, "set iobufsize=" + std::to_string(kBlock) + "; put " + src + " : " + stored));
            if (p.status != 0 || !sizeIs(home + "/" + stored, size)) {
              fprintf(stderr, "lfx put failed: %d\n%s", p.status, p.err.c_str());
              exit(1);
            }
            unlink((home + "/" + stored).c_str());
          },
          [&] {
            tcp.mode = "put";
            tcp.file = src;
            tp = benchTcp(tcp);
            if (tp.status != 0) {
              fprintf(stderr, "tcp put failed: %d\n%s", tp.status, tp.err.c_str());
              exit(1);
            }
          },
      });
      // Rates are in decimal megabytes although the size is given in MiB: 1024 MiB in 2 s is
      // 1073.7 / 2, or 536.9 MB/s.
      gw_.push_back(double(size) / 1e6 / g.seconds);
      gc.push_back(g.cpu);
      pw.push_back(double(size) / 1e6 / p.seconds);
      pc.push_back(p.cpu);
      tgw.push_back(double(size) / 1e6 / tg.seconds);
      tgc.push_back(tg.cpu);
      tpw.push_back(double(size) / 1e6 / tp.seconds);
      tpc.push_back(tp.cpu);
      // Ratios pair runs of the same round, so load that drifts between rounds weighs on both. TCP
      // at 1 s against ozu at 2 s gives 0.5; above 1 ozu was faster. Their median need not equal
      // the ratio of the printed medians.
      gr.push_back(tg.seconds / g.seconds);
      pr.push_back(tp.seconds / p.seconds);
      grss.push_back(double(g.maxRssKb) / 1024.0);
      prss.push_back(double(p.maxRssKb) / 1024.0);
    }
    // Every round's put and TCP put read this file, so it has to last until the loop ends.
    unlink(src.c_str());
    printf("lfx of %llu MiB beside one loopback TCP stream, whole processes (medians of %d rounds in turn; CPU: "
           "user+system s; %s)\n",
           (unsigned long long)mib, rounds, benchLoad().c_str());
    printf("  get %8.1f MB/s  CPU %.2f s  peak RSS %.1f MiB; TCP into the same file %8.1f MB/s  CPU %.2f s; ratio "
           "%.2f\n",
           benchMedian(gw_), benchMedian(gc), benchMedian(grss), benchMedian(tgw), benchMedian(tgc), benchMedian(gr));
    printf("  put %8.1f MB/s  CPU %.2f s  peak RSS %.1f MiB; TCP reading the same file %8.1f MB/s  CPU %.2f s; "
           "ratio %.2f\n",
           benchMedian(pw), benchMedian(pc), benchMedian(prss), benchMedian(tpw), benchMedian(tpc), benchMedian(pr));
    benchBeside("lfx get, TCP's time over ozu's (whole runs)", gr, "no goal names it");
    benchBeside("lfx put, TCP's time over ozu's (whole runs)", pr, "no goal names it");
  }
  {
    GwsimFixture gw(lfxGateway().text());
    ozuHome(gw);
    std::string home = lfxHome(gw);
    double rate[2];
    // Pass 0 gets the 4 KiB files, pass 1 those just over the limit; rate is indexed the same way.
    for (int over = 0; over < 2; ++over) {
      std::string dir = home + (over ? "/over" : "/inline");
      mkdir(dir.c_str(), 0755);
      std::string names;
      for (int i = 0; i < files; ++i) {
        std::string n = std::to_string(i);
        fill(dir + "/" + n, over ? kInline + 1 : 4096);
        names += std::string(over ? "over/" : "inline/") + n + "\n";
      }
      // Both passes use the names 0, 1, 2 and so on, so each needs its own target directory.
      std::string out = gw.dir() + (over ? "/out.over" : "/out.inline");
      mkdir(out.c_str(), 0755);
      ProgramResult r = ozu(gw, "lcd " + out + "; get -X 1 <<END", names + "END\n");
      // The time is that of the whole process, start and log-in included, so a small file count
      // lowers the rate.
      rate[over] = files / r.seconds;
      if (r.status != 0)
        fprintf(stderr, "get of %d files exited %d\n", files, r.status);
    }
    printf("%d inline files of 4 KiB: %.0f files/s; %d files of %zu bytes on the pooled connection: %.0f files/s\n",
           files, rate[0], files, kInline + 1, rate[1]);
  }
  {
    // No Lfx section here, unlike the two gateways above.
    GwsimFixture gw(aliceConfig().text());
    ozuHome(gw);
    std::string tree = gw.dir() + "/tree";
    mkdir(tree.c_str(), 0755);
    std::string data(4096, 'y');
    for (int i = 0; i < treeFiles; ++i) {
      // At most 1000 files per directory: file 999 goes into d0 and file 1000 into d1. The mkdir
      // is repeated for each file and simply fails once the directory exists.
      std::string sub = tree + "/d" + std::to_string(i / 1000);
      mkdir(sub.c_str(), 0755);
      std::ofstream(sub + "/f" + std::to_string(i)) << data;
    }
    ProgramResult r = ozu(gw, "lcd " + gw.dir() + "; put -R tree");
    ProgramLaunch cp;
    // The target must not exist yet, or cp -r would put the tree inside it.
    cp.argv = {"cp", "-r", tree, gw.dir() + "/tree.copy"};
    ProgramResult cr = runProgram(cp);
    printf("put -R of %d files of 4 KiB: %.0f files/s, CPU %.3f s (exit %d); cp -r: %.0f files/s, CPU %.3f s; "
           "ratio %.3f\n",
           treeFiles, treeFiles / r.seconds, r.cpuSeconds, r.status, treeFiles / cr.seconds, cr.cpuSeconds,
           cr.seconds / r.seconds);
  }
  return 0;
}
