// Creating local archives with brix beside GNU tar on the same tree, in the
// same run: 100,000 files of 1 KiB (goals: at most 0.4 of tar's wall time
// and 0.7 of its CPU time), and one 4 GiB file beside tar and cat (the
// page-cache limit). Each program writes an archive of its own, removed
// before its run outside the clocks (a file cut to nothing inside a run
// would charge that run for the last one's writeback), and the programs
// take turns, a different one first each round. Printed: medians of wall
// and CPU time (user and system of the process), and the goals' ratios
// with their least and median over the rounds and the load.
//
//   bench_brix_create [files|big|all] [rounds [DIRSxFILES]]
//
// The small files lie in 100 directories of 1,000 unless DIRSxFILES gives
// another shape of the 100,000 (1000x100: many small directories).
// OZU_BENCH_VS names another brix (an older build): its creates take turns
// with the others and its ratios to tar are printed beside.
//
// Trees and archives live in a temporary directory removed at the end; the
// big case needs about 12 GiB of free space there.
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void makeSmallTree(const std::string& root, int dirs, int files) {
  std::string data(1024, 'x');
  for (int d = 0; d < dirs; d++) {
    std::string dir = root + "/d" + std::to_string(d);
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < files; f++) {
      std::string p = dir + "/f" + std::to_string(f);
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) {
        perror(p.c_str());
        exit(1);
      }
      close(fd);
    }
  }
}

void makeBigFile(const std::string& path, uint64_t size) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> buf((8u << 20) / 8);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (uint64_t done = 0; done < size; done += buf.size() * 8) {
    for (auto& w : buf) w = rng();
    if (write(fd, buf.data(), buf.size() * 8) != ssize_t(buf.size() * 8)) {
      perror(path.c_str());
      exit(1);
    }
  }
  close(fd);
}

// Each program's output is its own and is removed before the program
// starts, outside its clock.
struct runner {
  BrixSession& s;
  std::vector<std::string> env;
  TimedRun tar(const std::string& out, const std::string& what) {
    unlink(out.c_str());
    return timedRun({"tar", "-cf", out, what}, {}, s.work);
  }
  TimedRun brix(const std::string& out, const std::string& what, const std::string& program = BrixSession::program()) {
    unlink(out.c_str());
    unlink((out + ".idx").c_str());
    return timedRun({program, "-c", "-E", "-f", out, what}, env, s.work);
  }
  TimedRun cat(const std::string& out, const std::string& what) {
    unlink(out.c_str());
    return timedRun({"cat", what}, {}, s.work, out);
  }
};

void check(const TimedRun& r, const char* what) {
  if (r.status != 0) {
    fprintf(stderr, "%s failed with status %d\n", what, r.status);
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "all";
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  int dirs = 100, files = 1000;
  if (argc > 3 && (sscanf(argv[3], "%dx%d", &dirs, &files) != 2 || dirs < 1 || files < 1)) {
    fprintf(stderr, "shape %s: DIRSxFILES expected (100x1000, 1000x100)\n", argv[3]);
    return 2;
  }
  const char* vs = getenv("OZU_BENCH_VS");
  std::string other = vs && *vs ? vs : "";
  BrixSession s;
  if (!s.ready()) {
    fprintf(stderr, "gwsim did not start\n");
    return 1;
  }
  runner r{s, s.environment()};
  std::string tarOut = s.work + "/tar.tar", brixOut = s.work + "/brix.tar", catOut = s.work + "/cat.out";

  if (which == "files" || which == "all") {
    std::string shape = std::to_string(dirs) + " directories of " + std::to_string(files);
    std::string count = std::to_string(dirs * files);
    printf("creating %s files of 1 KiB in %s...\n", count.c_str(), shape.c_str());
    fflush(stdout);
    makeSmallTree(s.work + "/tree", dirs, files);
    std::string otherOut = s.work + "/other.tar";
    check(r.tar(tarOut, "tree"), "tar");  // warm the caches
    check(r.brix(brixOut, "tree"), "brix");
    if (!other.empty()) check(r.brix(otherOut, "tree", other), "the other brix");
    std::vector<double> tarT, brixT, tarC, brixC, wallRatio, cpuRatio, otherT, otherC, otherWall, otherCpu;
    for (int i = 0; i < rounds; i++) {
      TimedRun a, b, o;
      std::vector<std::function<void()>> turns = {[&] { a = r.tar(tarOut, "tree"); },
                                                  [&] { b = r.brix(brixOut, "tree"); }};
      if (!other.empty()) turns.push_back([&] { o = r.brix(otherOut, "tree", other); });
      benchTurns(i, turns);
      check(a, "tar");
      check(b, "brix");
      tarT.push_back(a.seconds);
      brixT.push_back(b.seconds);
      tarC.push_back(a.cpuSeconds);
      brixC.push_back(b.cpuSeconds);
      wallRatio.push_back(b.seconds / a.seconds);
      cpuRatio.push_back(b.cpuSeconds / a.cpuSeconds);
      if (!other.empty()) {
        check(o, "the other brix");
        otherT.push_back(o.seconds);
        otherC.push_back(o.cpuSeconds);
        otherWall.push_back(o.seconds / a.seconds);
        otherCpu.push_back(o.cpuSeconds / a.cpuSeconds);
      }
    }
    double t = median(tarT), b = median(brixT), tc = median(tarC), bc = median(brixC);
    printf("create %s x 1 KiB (%s): tar -cf %.3f s (CPU %.3f s), brix -c -E %.3f s (CPU %.3f s) (medians of %d, in "
           "turn); brix/tar wall %.2f, CPU %.2f\n",
           count.c_str(), shape.c_str(), t, tc, b, bc, rounds, b / t, bc / tc);
    if (!other.empty())
      printf("  %s: %.3f s (CPU %.3f s); its/tar wall %.2f, CPU %.2f\n", other.c_str(), median(otherT),
             median(otherC), median(otherT) / t, median(otherC) / tc);
    std::string what = "brix -c -E of " + count + " x 1 KiB in " + shape;
    benchGoal(what + ", its wall time over tar's", wallRatio, "<= 0.4");
    benchGoal(what + ", its CPU time over tar's", cpuRatio, "<= 0.7");
    if (!other.empty()) {
      benchBeside(what + ", OZU_BENCH_VS's wall time over tar's", otherWall, other);
      benchBeside(what + ", OZU_BENCH_VS's CPU time over tar's", otherCpu, other);
    }
    unlink(otherOut.c_str());
    unlink((otherOut + ".idx").c_str());
  }
  if (which == "big" || which == "all") {
    const uint64_t size = 4ull << 30;
    printf("writing one 4 GiB file...\n");
    fflush(stdout);
    std::string big = s.work + "/big.bin";
    makeBigFile(big, size);
    check(r.cat(catOut, "big.bin"), "cat");  // warm
    unlink(catOut.c_str());
    std::vector<double> catT, tarT, brixT, catC, tarC, brixC, catRatio, tarRatio;
    int bigRounds = std::max(1, rounds / 2);
    for (int i = 0; i < bigRounds; i++) {
      TimedRun c, a, b;
      benchTurns(i, {[&] { c = r.cat(catOut, "big.bin"); }, [&] { a = r.tar(tarOut, "big.bin"); },
                     [&] { b = r.brix(brixOut, "big.bin"); }});
      check(c, "cat");
      check(a, "tar");
      check(b, "brix");
      catT.push_back(c.seconds);
      catC.push_back(c.cpuSeconds);
      tarT.push_back(a.seconds);
      brixT.push_back(b.seconds);
      tarC.push_back(a.cpuSeconds);
      brixC.push_back(b.cpuSeconds);
      catRatio.push_back(c.seconds / b.seconds);
      tarRatio.push_back(a.seconds / b.seconds);
    }
    double c = median(catT), t = median(tarT), b = median(brixT);
    double gb = double(size) / 1e9;
    printf("create 1 x 4 GiB: cat %.3f s (%.2f GB/s, CPU %.3f s), tar -cf %.3f s (%.2f GB/s, CPU %.3f s), brix -c -E "
           "%.3f s (%.2f GB/s, CPU %.3f s); brix/cat %.2f, brix/tar %.2f (medians of %d, in turn)\n",
           c, gb / c, median(catC), t, gb / t, median(tarC), b, gb / b, median(brixC), b / c, b / t, bigRounds);
    benchBeside("brix -c -E of one 4 GiB file, cat's time over brix's", catRatio, "no goal names it");
    benchBeside("brix -c -E of one 4 GiB file, tar's time over brix's", tarRatio, "no goal names it");
    unlink(big.c_str());
  }
  for (const std::string& f : {tarOut, brixOut, brixOut + ".idx", catOut}) unlink(f.c_str());
  return 0;
}
