// ozu's get through gwsim's movers against a plain loopback TCP program
// written as a user would write it: each of as many streams as ozu has
// stripes allocates one 1 MiB buffer and writes its own range of the
// target with pwrite as the bytes come (no pool, no huge pages, no single
// writer). Both sides are whole processes (ozu starts, logs in, gets and
// quits; the TCP client starts, connects, receives and quits), the same
// bytes into the same target: a new file in the benchmark's directory (on
// the build's file system unless OZU_BENCH_DIR says otherwise), or
// /dev/null. The movers serve gwsim's memory store, as the TCP peer sends
// from memory, so that the ratio measures the client.
//
// Every (geometry, size, width) runs its sides in rounds, each round
// starting with the next side, each run after a pause (OZU_BENCH_PAUSE
// seconds, 3) and with its output file removed after it, outside the
// clocks. The stored file is the same for every width: its class is
// changed between widths. Printed per width: medians of wall and CPU
// seconds of each side, the rate ozu reports for the transfer alone (MB/s)
// and ozu's peak memory; then per geometry the table of ratios, TCP's time
// over ozu's as min/median, rows by transfer and columns by width; then the
// goals' lines.
//
//   bench_ozu_get [SIZES [ROUNDS [GEOMETRIES [WIDTHS [TARGETS]]]]]
//       SIZES       MiB, comma-separated (1024,4096)
//       ROUNDS      (5)
//       GEOMETRIES  default (gwsim's), site (4 MiB blocks and packets)
//       WIDTHS      (1,4,8,16)
//       TARGETS     file, null (both)
//   bench_ozu_get mget [FILES]
//       mget of FILES files of 4 KiB beside cp -r of the same tree (10000)
//
// OZU_BENCH_SET, when set, is keyset words ozu takes before its get (e.g.
// "iobufsize=1m"). OZU_BENCH_VS names another ozu (an older build): its
// gets take turns of their own, printed as "vs" with their ratios.
// OZU_BENCH_WRAP is a command the ozu runs go through (words split on
// blanks), e.g. "perf record -g -o /tmp/get.perf".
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

constexpr size_t kTcpBuffer = size_t(1) << 20;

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





int mget(int files)
{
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
  ProgramLaunch s = benchOzuLaunch(OZU_BENCH_PATH, gw, "lcd " + out + "; mget <<END");
  s.stdinPipe = true;
  s.input = heredoc + "END\n";
  ProgramResult m = runProgram(s);
  ProgramLaunch cp;
  cp.argv = {"cp", "-r", tree, gw.dir() + "/tree.copy"};
  ProgramResult cr = runProgram(cp);
  printf("mget of %d files of 4 KiB: %.0f files/s, CPU %.3f s (exit %d); cp -r: %.0f files/s, CPU %.3f s; "
         "ratio %.3f\n",
         files, files / m.seconds, m.cpuSeconds, m.status, files / cr.seconds, cr.cpuSeconds,
         cr.seconds / m.seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && strcmp(argv[1], "mget") == 0)
    return mget(argc > 2 ? std::max(1, atoi(argv[2])) : 10000);
  std::vector<int> sizes = benchInts(argc > 1 ? argv[1] : "1024,4096");
  int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  std::vector<std::string> geometries = benchWords(argc > 3 ? argv[3] : "default,site");
  std::vector<int> widths = benchInts(argc > 4 ? argv[4] : "1,4,8,16");
  std::vector<std::string> targets = benchWords(argc > 5 ? argv[5] : "file,null");
  const char* vs = benchVs();
  const std::string set = benchOzuSet();
  const std::string dir = benchLocalDir();
  const std::string local = dir + "/bench_ozu_get." + std::to_string(getpid()) + ".out";
  printf("get against plain TCP (1 MiB buffer per stream, each writing its own range), gwsim's memory store, "
         "%d rounds, %.1f s between runs, files in %s (%s)%s%s (%s)\n",
         rounds, benchPauseSeconds(), dir.c_str(), benchFsType(dir).c_str(), set.empty() ? "" : ", ozu: ",
         set.c_str(), benchLoad().c_str());
  printf("whole processes both sides; medians of wall s and CPU s (user+system); gw: gwsim's CPU s in ozu's "
         "run, peer: the TCP peer's; own: the rate ozu reports (MB/s); RSS: ozu's peak MiB\n");
  std::vector<BenchGoal> goals;
  for (const std::string& geometry : geometries) {
    GwsimConfig c = benchStriped(aliceConfig(), geometry, widths);
    c.server().set("startupCOS", widths.front());
    GwsimFixture gw(c.text());
    if (!gw.running()) {
      fprintf(stderr, "%s", gw.stderrText().c_str());
      return 1;
    }
    ozuHome(gw);
    BenchTable table;
    printf("\ngeometry %s\n", geometry.c_str());
    benchSideHeader("   MiB  width target");
    for (int mib : sizes) {
      const uint64_t size = uint64_t(mib) << 20;
      const std::string name = "/home/alice/big" + std::to_string(mib);
      benchWriteFile(gw.rootDir() + name, uint64_t(mib));
      // alice's own, so that she may change its class.
      if (chown((gw.rootDir() + name).c_str(), 1001, 100) != 0 && geteuid() == 0) {
        perror(name.c_str());
        return 1;
      }
      for (int width : widths) {
        if (benchSetClass(gw, name, width) != 0) {
          fprintf(stderr, "could not move %s to class %d\n", name.c_str(), width);
          return 1;
        }
        for (const std::string& target : targets) {
          const bool toFile = target == "file";
          const std::string out = toFile ? local : "/dev/null";
          BenchTcp tcp;
          tcp.mode = "get";
          tcp.streams = width;
          tcp.bytes = size;
          tcp.buffer = kTcpBuffer;
          tcp.plain = true;
          tcp.file = out;
          BenchSide o, t, v;
          auto done = [&](const char* what, const BenchRun& r) {
            if (r.status != 0 || (toFile && !sizeIs(local, size)))
              failed(what, r);
            if (toFile)
              unlink(local.c_str());
          };
          auto get = [&](const char* path, BenchSide* into) {
            benchPause();
            BenchRun r = benchRunBeside(benchOzuLaunch(path, gw, set + "get " + out + " : " + name), gw);
            done("get", r);
            if (benchMoversSeen(gw) != width)
              printf("(the get brought %d movers, not %d)\n", benchMoversSeen(gw), width);
            into->add(r, true);
          };
          for (int round = 0; round < rounds; ++round) {
            std::vector<std::function<void()>> sides = {
                [&] { get(OZU_BENCH_PATH, &o); },
                [&] {
                  benchPause();
                  BenchRun r = benchTcp(tcp);
                  done("tcp", r);
                  t.add(r, false);
                },
            };
            if (vs != nullptr)
              sides.push_back([&] { get(vs, &v); });
            benchTurns(round, sides);
          }
          char lead[64];
          snprintf(lead, sizeof lead, "%6d %6d %-6s", mib, width, target.c_str());
          benchSideLine(lead, o, t, vs ? &v : nullptr);
          std::string row = "get " + std::to_string(mib) + " MiB " +
                            (toFile ? "into a new file (" + benchFsType(dir) + ")" : std::string("to /dev/null"));
          benchRecord(&table, &goals, row, width, uint64_t(mib), geometry, t, o, vs ? &v : nullptr);
        }
      }
      unlink((gw.rootDir() + name).c_str());
    }
    table.print("TCP time over ozu time, min/median (geometry " + geometry + ")", widths);
  }
  benchGoals(goals);
  return 0;
}
