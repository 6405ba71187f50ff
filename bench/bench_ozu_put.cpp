// ozu's put through gwsim's movers against a plain loopback TCP program
// written as a user would write it: each of as many streams as ozu has
// stripes allocates one 1 MiB buffer and reads its own range of the local
// file with pread, sending each piece as it is read (no pool, no huge
// pages). Both sides are whole processes (ozu starts, logs in, puts and
// quits; the TCP client starts, connects, sends, waits for its peer's
// answer and quits) reading the same file, in the benchmark's directory
// (the build's file system unless OZU_BENCH_DIR says otherwise) and in the
// page cache. The movers write into gwsim's memory store (written bytes
// dropped, as the TCP peer drops them), so that the ratio measures the
// client.
//
// Every (geometry, size, width) runs its sides in rounds, each round
// starting with the next side, each run after a pause (OZU_BENCH_PAUSE
// seconds, 3), every put to a new name in the class of that width, removed
// after it outside the clocks. Printed per width: medians of wall and CPU
// seconds of each side, the rate ozu reports for the transfer alone (MB/s)
// and ozu's peak memory; then per geometry the table of ratios, TCP's time
// over ozu's as min/median, rows by size and columns by width; then the
// goals' lines.
//
//   bench_ozu_put [SIZES [ROUNDS [GEOMETRIES [WIDTHS]]]]
//       SIZES       MiB, comma-separated (1024,4096)
//       ROUNDS      (5)
//       GEOMETRIES  default (gwsim's), site (4 MiB blocks and packets)
//       WIDTHS      (1,4,8,16)
//   bench_ozu_put extras [MiB [ROUNDS]]
//       a piped put (plain writes through the gateway) beside the plain
//       TCP program at width 1, and get with a sha256 digest checked
//       beside get without (1024 MiB, 3 rounds), through a file store
//
// OZU_BENCH_SET, when set, is keyset words ozu takes before its put.
// OZU_BENCH_VS names another ozu (an older build): its puts take turns of
// their own, printed as "vs" with their ratios. OZU_BENCH_WRAP is a
// command the ozu runs go through, e.g. "perf record -g -o /tmp/put.perf".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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


bool storedSize(const GwsimFixture& gw, const std::string& name, uint64_t size)
{
  struct stat st;
  return stat((gw.rootDir() + "/home/alice/" + name).c_str(), &st) == 0 && uint64_t(st.st_size) == size;
}

[[noreturn]] void failed(const char* what, const BenchRun& r)
{
  fprintf(stderr, "%s failed: %d\n%s", what, r.status, r.err.c_str());
  exit(1);
}




BenchRun ozu(const GwsimFixture& gw, const std::string& commands, bool keepOut = false)
{
  ProgramLaunch s = benchOzuLaunch(OZU_BENCH_PATH, gw, commands);
  if (keepOut)
    s.outPath.clear();
  return benchRun(s);
}

// A piped put and a checked get, through a gateway that stores the bytes.
int extras(uint64_t mib, int rounds)
{
  const uint64_t size = mib << 20;
  GwsimConfig c = aliceConfig();
  GwsimFixture fg(c.text());
  if (!fg.running()) {
    fprintf(stderr, "%s", fg.stderrText().c_str());
    return 1;
  }
  ozuHome(fg);
  std::string local = benchLocalDir() + "/bench_ozu_put." + std::to_string(getpid()) + ".in";
  benchWriteFile(local, mib);
  BenchTcp tcp;
  tcp.mode = "put";
  tcp.bytes = size;
  tcp.buffer = kTcpBuffer;
  tcp.plain = true;
  tcp.file = local;
  BenchRun t = benchTcp(tcp);
  BenchRun p = ozu(fg, "put \"|cat " + local + "\" : piped");
  if (p.status != 0 || !storedSize(fg, "piped", size))
    failed("piped put", p);
  printf("piped put: %.1f MB/s, plain TCP reading the file %.1f MB/s, ratio TCP/ozu %.2f, peak RSS %.1f MiB\n",
         double(size) / 1e6 / p.seconds, double(size) / 1e6 / t.seconds, t.seconds / p.seconds,
         double(p.maxRssKb) / 1024.0);
  // get with and without the digest check (sha256 stored by a put -c),
  // alternated and the medians kept: the first get after a store meets
  // the store's dirty pages in the page cache, which is not the digest's
  // doing.
  BenchRun h = ozu(fg, "put -c on -H sha256 " + local + " : digested");
  if (h.status != 0)
    failed("put -c", h);
  std::string back = benchLocalDir() + "/bench_ozu_put." + std::to_string(getpid()) + ".back";
  std::vector<double> plainRate, checkedRate;
  for (int round = 0; round < rounds; round++) {
    for (bool check : {round % 2 != 0, round % 2 == 0}) {
      benchPause();
      BenchRun g = ozu(fg, std::string("get ") + (check ? "-c on " : "") + back + " : digested");
      unlink(back.c_str());
      if (g.status != 0)
        failed(check ? "get -c on" : "get", g);
      (check ? checkedRate : plainRate).push_back(double(size) / 1e6 / g.seconds);
    }
  }
  double plainMedian = benchMedian(plainRate), checkedMedian = benchMedian(checkedRate);
  printf("get: %.1f MB/s; get -c on (sha256): %.1f MB/s; ratio %.2f (medians of %d, alternated)\n", plainMedian,
         checkedMedian, checkedMedian / plainMedian, rounds);
  unlink(local.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc > 1 && strcmp(argv[1], "extras") == 0)
    return extras(argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024, argc > 3 ? std::max(1, atoi(argv[3])) : 3);
  std::vector<int> sizes = benchInts(argc > 1 ? argv[1] : "1024,4096");
  int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  std::vector<std::string> geometries = benchWords(argc > 3 ? argv[3] : "default,site");
  std::vector<int> widths = benchInts(argc > 4 ? argv[4] : "1,4,8,16");
  const char* vs = benchVs();
  const std::string set = benchOzuSet();
  const std::string dir = benchLocalDir();
  const std::string local = dir + "/bench_ozu_put." + std::to_string(getpid()) + ".in";
  printf("put against plain TCP (1 MiB buffer per stream, each reading its own range), gwsim's memory store, "
         "%d rounds, %.1f s between runs, the file in %s (%s)%s%s (%s)\n",
         rounds, benchPauseSeconds(), dir.c_str(), benchFsType(dir).c_str(), set.empty() ? "" : ", ozu: ",
         set.c_str(), benchLoad().c_str());
  printf("whole processes both sides; medians of wall s and CPU s (user+system); gw: gwsim's CPU s in ozu's "
         "run, peer: the TCP peer's; own: the rate ozu reports (MB/s); RSS: ozu's peak MiB\n");
  std::vector<BenchGoal> goals;
  int stored = 0;
  for (const std::string& geometry : geometries) {
    GwsimFixture gw(benchStriped(aliceConfig(), geometry, widths).text());
    if (!gw.running()) {
      fprintf(stderr, "%s", gw.stderrText().c_str());
      return 1;
    }
    ozuHome(gw);
    BenchTable table;
    printf("\ngeometry %s\n", geometry.c_str());
    benchSideHeader("   MiB  width");
    for (int mib : sizes) {
      const uint64_t size = uint64_t(mib) << 20;
      benchWriteFile(local, uint64_t(mib));
      for (int width : widths) {
        BenchTcp tcp;
        tcp.mode = "put";
        tcp.streams = width;
        tcp.bytes = size;
        tcp.buffer = kTcpBuffer;
        tcp.plain = true;
        tcp.file = local;
        BenchSide o, t, v;
        auto store = [&](const char* path, BenchSide* into) {
          benchPause();
          std::string name = "big" + std::to_string(stored++);
          BenchRun r = benchRunBeside(
              benchOzuLaunch(path, gw, set + "set cos=" + std::to_string(width) + "; put " + local + " : " + name), gw);
          if (r.status != 0 || !storedSize(gw, name, size))
            failed("put", r);
          if (benchMoversSeen(gw) != width)
            printf("(the put brought %d movers, not %d)\n", benchMoversSeen(gw), width);
          unlink((gw.rootDir() + "/home/alice/" + name).c_str());
          into->add(r, true);
        };
        for (int round = 0; round < rounds; ++round) {
          std::vector<std::function<void()>> sides = {
              [&] { store(OZU_BENCH_PATH, &o); },
              [&] {
                benchPause();
                BenchRun r = benchTcp(tcp);
                if (r.status != 0)
                  failed("tcp", r);
                t.add(r, false);
              },
          };
          if (vs != nullptr)
            sides.push_back([&] { store(vs, &v); });
          benchTurns(round, sides);
        }
        char lead[64];
        snprintf(lead, sizeof lead, "%6d %6d", mib, width);
        benchSideLine(lead, o, t, vs ? &v : nullptr);
        benchRecord(&table, &goals, "put " + std::to_string(mib) + " MiB from a file (" + benchFsType(dir) + ")",
                    width, uint64_t(mib), geometry, t, o, vs ? &v : nullptr);
      }
      unlink(local.c_str());
    }
    table.print("TCP time over ozu time, min/median (geometry " + geometry + ")", widths);
  }
  benchGoals(goals);
  return 0;
}
