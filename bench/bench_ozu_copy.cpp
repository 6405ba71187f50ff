// ozu's cp on one connection beside a local cp of the same bytes, in the
// same run, whole process against whole process: a file of MiB bytes
// copied by the service itself and through the shell (the gateway declines
// that file's copy with -95: reader and writer over two buffers, list reads
// and writes through the movers), and cp -r of a tree of small files
// (files/s) by the service, through the shell and by a local cp -r. Each
// case runs `rounds` times in turn, a different one first each round, each
// into a new name (the big copies removed after their run, outside the
// clocks); printed are the medians, the CPU time (user and system) of each
// process beside its wall time, and the ratios' least and median over the
// rounds with the load (a loaded machine makes the wall figures noisy).
//
//   bench_ozu_copy [MiB [files [rounds]]]     (default 1024, 10000, 3)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "program_run.h"
#include "bench_support.h"

namespace {

constexpr size_t kBlock = 8u << 20;

BenchRun ozu(const GwsimFixture& gw, const std::string& commands)
{
  return benchRun(benchOzuLaunch(OZU_BENCH_PATH, gw, commands));
}

BenchRun local(const std::vector<std::string>& argv)
{
  ProgramLaunch s;
  s.argv = argv;
  s.timeoutSec = 3600;
  BenchRun r = benchRun(s);
  if (r.status != 0) {
    fprintf(stderr, "%s: %d\n%s", argv[0].c_str(), r.status, r.err.c_str());
    exit(1);
  }
  return r;
}

void writeFile(const std::string& path, uint64_t bytes)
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

bool sizeIs(const std::string& path, uint64_t size)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size;
}

}  // namespace

int main(int argc, char** argv)
{
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  int files = argc > 2 ? atoi(argv[2]) : 10000;
  int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
  uint64_t size = mib << 20;
  // The second gateway declines every copy: the shell copies there.
  std::unique_ptr<GwsimFixture> gws[2];
  for (int shell = 0; shell < 2; ++shell) {
    GwsimConfig c = aliceConfig();
    if (shell)
      c.fault("Error", "0x0500 0x030D * -95");
    c.movers().set("PacketSize", (long long)kBlock);
    gws[shell] = std::make_unique<GwsimFixture>(c.text());
    if (!gws[shell]->running()) {
      fprintf(stderr, "%s", gws[shell]->stderrText().c_str());
      return 1;
    }
    ozuHome(*gws[shell]);
  }
  const GwsimFixture& gw = *gws[0];
  const GwsimFixture& gwShell = *gws[1];
  std::string home = gw.rootDir() + "/home/alice", shellHome = gwShell.rootDir() + "/home/alice";
  writeFile(home + "/big", size);
  benchSettle(home + "/big");
  // The same bytes on the other gateway.
  if (link((home + "/big").c_str(), (shellHome + "/big").c_str()) != 0) {
    perror("link");
    return 1;
  }
  printf("cp of %llu MiB on one connection, buffers of %zu MiB (CPU: user+system of the process; medians of %d "
         "rounds in turn; %s)\n",
         (unsigned long long)mib, kBlock >> 20, rounds, benchLoad().c_str());
  printf("%-26s %9s %9s %9s %7s\n", "", "wall s", "MB/s", "CPU s", "ratio");
  std::string localCopy = gw.dir() + "/big.localcopy";
  std::vector<double> lw, lc, sw, sc, hw, hc, sr, hr;
  for (int round = 0; round < rounds; ++round) {
    BenchRun l, svc, sh;
    std::string n = std::to_string(round);
    benchTurns(round, {
        [&] {
          l = local({"cp", home + "/big", localCopy});
          unlink(localCopy.c_str());
        },
        [&] {
          svc = ozu(gw, "set iobufsize=" + std::to_string(kBlock) + "; cp big svc" + n);
          if (svc.status != 0 || !sizeIs(home + "/svc" + n, size)) {
            fprintf(stderr, "cp failed: %d\n%s", svc.status, svc.err.c_str());
            exit(1);
          }
          unlink((home + "/svc" + n).c_str());
        },
        [&] {
          sh = ozu(gwShell, "set iobufsize=" + std::to_string(kBlock) + "; cp big shell" + n);
          if (sh.status != 0 || !sizeIs(shellHome + "/shell" + n, size)) {
            fprintf(stderr, "cp through the shell failed: %d\n%s", sh.status, sh.err.c_str());
            exit(1);
          }
          unlink((shellHome + "/shell" + n).c_str());
        },
    });
    lw.push_back(l.seconds);
    lc.push_back(l.cpu);
    sw.push_back(svc.seconds);
    sc.push_back(svc.cpu);
    hw.push_back(sh.seconds);
    hc.push_back(sh.cpu);
    sr.push_back(l.seconds / svc.seconds);
    hr.push_back(l.seconds / sh.seconds);
  }
  // Every shell copy must have been declined.
  int declined = 0;
  for (const std::string& line : gwShell.journalLines())
    declined += line.find("fault=error") != std::string::npos;
  if (declined != rounds) {
    fprintf(stderr, "%d copies declined, not %d\n", declined, rounds);
    return 1;
  }
  double mb = double(size) / 1e6;
  printf("%-26s %9.2f %9.1f %9.2f %7s\n", "local cp", benchMedian(lw), mb / benchMedian(lw), benchMedian(lc), "1.00");
  printf("%-26s %9.2f %9.1f %9.2f %7.2f\n", "by the service", benchMedian(sw), mb / benchMedian(sw),
         benchMedian(sc), benchMedian(sr));
  printf("%-26s %9.2f %9.1f %9.2f %7.2f\n", "through the shell (-95)", benchMedian(hw), mb / benchMedian(hw),
         benchMedian(hc), benchMedian(hr));
  benchBeside("cp by the service, local cp's time over ozu's", sr, "no goal names it");
  benchBeside("cp through the shell, local cp's time over ozu's", hr, "no goal names it");
  unlink((home + "/big").c_str());
  unlink((shellHome + "/big").c_str());

  // A tree of small files copied with cp -r: by the service, and on a
  // gateway that declines every copy, through the shell's reader and
  // writer per file.
  printf("\ncp -r of %d files of 4 KiB\n", files);
  printf("%-26s %9s %9s %9s %7s\n", "", "wall s", "files/s", "CPU s", "ratio");
  std::unique_ptr<GwsimFixture> tg[2];
  for (int shell = 0; shell < 2; ++shell) {
    GwsimConfig tc = aliceConfig();
    if (shell)
      tc.fault("Error", "0x0500 0x030D * -95");
    tg[shell] = std::make_unique<GwsimFixture>(tc.text());
    if (!tg[shell]->running()) {
      fprintf(stderr, "%s", tg[shell]->stderrText().c_str());
      return 1;
    }
    ozuHome(*tg[shell]);
    std::string tree = tg[shell]->rootDir() + "/home/alice/tree";
    mkdir(tree.c_str(), 0755);
    for (int i = 0; i < files; ++i) {
      std::string d = tree + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0)
        mkdir(d.c_str(), 0755);
      writeFile(d + "/f" + std::to_string(i), 4096);
    }
  }
  // Every copy goes to a new directory, all kept to the end: creating
  // files right after many were removed is slower, which would blur them.
  std::string tree = tg[0]->rootDir() + "/home/alice/tree";
  std::vector<double> w[3], cpu[3], ratio[2];
  for (int round = 0; round < rounds; ++round) {
    BenchRun r[3];
    std::string n = std::to_string(round);
    benchTurns(round, {
        [&] {
          std::string to = tg[0]->dir() + "/ltree" + n;
          mkdir(to.c_str(), 0755);
          r[0] = local({"cp", "-r", tree, to + "/"});
        },
        [&] {
          r[1] = ozu(*tg[0], "mkdir out" + n + "; cp -r tree out" + n);
          if (r[1].status != 0 || !sizeIs(tg[0]->rootDir() + "/home/alice/out" + n + "/tree/d0/f0", 4096)) {
            fprintf(stderr, "cp -r failed: %d\n%s", r[1].status, r[1].err.c_str());
            exit(1);
          }
        },
        [&] {
          r[2] = ozu(*tg[1], "mkdir out" + n + "; cp -r tree out" + n);
          if (r[2].status != 0 || !sizeIs(tg[1]->rootDir() + "/home/alice/out" + n + "/tree/d0/f0", 4096)) {
            fprintf(stderr, "cp -r through the shell failed: %d\n%s", r[2].status, r[2].err.c_str());
            exit(1);
          }
        },
    });
    for (int i = 0; i < 3; ++i) {
      w[i].push_back(r[i].seconds);
      cpu[i].push_back(r[i].cpu);
    }
    ratio[0].push_back(r[0].seconds / r[1].seconds);
    ratio[1].push_back(r[0].seconds / r[2].seconds);
  }
  const char* const names[] = {"local cp -r", "ozu cp -r (service)", "ozu cp -r (shell, -95)"};
  for (int i = 0; i < 3; ++i)
    printf("%-26s %9.2f %9.0f %9.2f %7.3f\n", names[i], benchMedian(w[i]), files / benchMedian(w[i]),
           benchMedian(cpu[i]), i == 0 ? 1.0 : benchMedian(ratio[i - 1]));
  benchBeside("cp -r by the service, local cp -r's time over ozu's", ratio[0], "no goal names it");
  benchBeside("cp -r through the shell, local cp -r's time over ozu's", ratio[1], "no goal names it");
  return 0;
}
