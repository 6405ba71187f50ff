// Listing a 1,000,000-entry index with brix -t, time and peak memory,
// beside tar -tvf of the same archive: both under the same TZ (tar without
// one reads the zone file for every line), each listing written to a new
// file in the same directory and, in rounds of their own, to /dev/null;
// 5 rounds, a different program first each round; medians of wall and CPU
// time, and tar's over brix's. Beside them, what the file sink alone costs:
// cat writing each listing into a file there, so a ratio bounded by the
// file system shows as such. Then brix -t of one named member of that
// index against brix's start-up alone (brix -t of an archive of one
// member), in turn. The goals' figures (tar's time over brix's; the named
// listing's time beyond the start-up) are printed with their least and
// median over the rounds and the load.
//
//   bench_brix_list [entries [brix [rounds]]]
//
// brix, when given (and not "-"), is the program measured instead of the
// one built here. OZU_BENCH_VS names another brix (an older build): its
// listings take turns with the others and its figures are printed beside.
// The archive (empty members) and its index are generated directly with
// brix's own format routines; about 1 GiB in a temporary directory.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "brix.h"
#include "brix_ustar.h"
#include "brix_index.h"
#include "brix_run.h"
#include "brix_session.h"
#include "journal_text.h"
#include "timed_run.h"
#include "brix_member_list.h"
#include "brix_members.h"

namespace {

struct bufferedFile {
  int fd;
  std::vector<unsigned char> buf;
  void put(const void* p, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    buf.insert(buf.end(), c, c + n);
    if (buf.size() >= (8u << 20)) flush();
  }
  void flush() {
    if (!buf.empty() && write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) {
      perror("write");
      exit(1);
    }
    buf.clear();
  }
};

// An archive of n empty members in 1000 directories and its index.
void generate(const std::string& archive, const std::string& index, uint32_t n) {
  brix_run.opt.brix_function = BOP_CREATE;
  brix_run.arc.brix_zeroblock = static_cast<unsigned char*>(calloc(1, 512));
  bufferedFile a{open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), {}};
  bufferedFile x{open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), {}};
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_mode = S_IFREG | 0644;
  st.st_mtime = 1700000000;
  st.st_uid = getuid();
  st.st_gid = getgid();
  unsigned char hdr[512];
  bif_hdr_t placeholder;
  memset(&placeholder, 0, sizeof placeholder);
  x.put(&placeholder, sizeof placeholder);
  brix_run.arc.brix_archive_blocks = 0;
  auto add = [&](const std::string& name, const struct stat& s, const void* data, size_t size) {
    brix_FileItem_t item;
    std::string copy = name;
    brix_BuildFileItem(BTO_FILE, 0, copy.data(), nullptr, 0, &s, &item);
    bif_entry_t e;
    if (brix_IndexFromFileItem(&brix_run, 0, &item, &e) != 0) exit(1);
    brix_BuildPosixHeader(&e, hdr);
    a.put(hdr, 512);
    if (size) {
      a.put(data, size);
      a.put(brix_run.arc.brix_zeroblock, (512 - size % 512) % 512);
    }
    brix_run.arc.brix_archive_blocks += e.bent_blocks;
    brix_SwapIndexEntry(&e);
    x.put(&e, sizeof e);
  };
  for (uint32_t i = 0; i < n; i++) {
    char name[64];
    snprintf(name, sizeof name, "tree/d%03u/file%07u", i % 1000, i);
    add(name, st, nullptr, 0);
  }
  brix_run.idx.brix_index_entries = n + 1;
  brix_run.arc.brix_archive_blocks += 3;
  brix_BuildConsistencyHeader(&brix_run);
  bif_consistency_t cf = brix_run.idx.brix_index_hdr.bif_cfinfo;
  brix_SwapConsistency(&cf);
  brix_run.arc.brix_archive_blocks -= 3;
  struct stat cfst = st;
  cfst.st_size = 256;
  cfst.st_mode = S_IFREG | 0600;
  add("/tmp/BRIX_CF_CHK_bench", cfst, &cf, sizeof cf);
  a.put(brix_run.arc.brix_zeroblock, 512);
  brix_run.arc.brix_archive_blocks += 1;
  a.flush();
  x.flush();
  brix_BuildIndexHeader(&brix_run);
  bif_hdr_t h = brix_run.idx.brix_index_hdr;
  brix_SwapIndexHeader(&h);
  if (pwrite(x.fd, &h, sizeof h, 0) != ssize_t(sizeof h)) exit(1);
  close(a.fd);
  close(x.fd);
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// One program's listings of one sink, round by round.
struct listSide {
  std::string program;
  std::vector<TimedRun> runs;
  std::vector<double> wallRatio, cpuRatio;  // tar's over this program's
};

TimedRun medianRun(std::vector<TimedRun> v, bool byCpu) {
  std::sort(v.begin(), v.end(), [byCpu](const TimedRun& a, const TimedRun& b) {
    return byCpu ? a.cpuSeconds < b.cpuSeconds : a.seconds < b.seconds;
  });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n = argc > 1 ? uint32_t(atol(argv[1])) : 1000000;
  std::string brix = argc > 2 && strcmp(argv[2], "-") != 0 ? argv[2] : BrixSession::program();
  int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 5;
  const char* vs = getenv("OZU_BENCH_VS");
  BrixSession s;
  if (!s.ready()) {
    fprintf(stderr, "gwsim did not start\n");
    return 1;
  }
  std::string archive = s.work + "/a.tar", index = archive + ".idx";
  printf("generating an archive and index of %u members...\n", n);
  fflush(stdout);
  generate(archive, index, n);
  std::vector<std::string> env = s.environment();
  std::vector<std::string> tarEnv = {"TZ=UTC", std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
  for (const std::string& e : env)
    if (e.rfind("TZ=", 0) == 0) tarEnv[0] = e;  // whatever zone brix runs under
  // Warm the page cache, then measure each in turn.
  timedRun({"cat", archive, index}, {}, s.work);
  std::vector<std::string> programs = {brix};
  if (vs && *vs) programs.push_back(vs);
  std::string brixErr = s.work + "/brix.err", tarOut = s.work + "/tar.out";
  std::vector<std::string> brixOuts;
  for (size_t i = 0; i < programs.size(); i++) brixOuts.push_back(s.work + "/brix" + std::to_string(i) + ".out");
  printf("load: %s\n", benchLoad().c_str());
  for (const char* sink : {"file", "/dev/null"}) {
    bool toFile = strcmp(sink, "file") == 0;
    std::vector<listSide> sides;
    for (const std::string& p : programs) sides.push_back({p, {}, {}, {}});
    std::vector<TimedRun> tarRuns;
    for (int round = 0; round < rounds; round++) {
      // Each run writes a new file: truncating the last run's output inside
      // the clock would charge the next program for ext4 starting that
      // file's writeback (what it does when a file with unwritten data is
      // cut to nothing), tens of milliseconds.
      for (const std::string& f : brixOuts) unlink(f.c_str());
      unlink(tarOut.c_str());
      std::vector<TimedRun> b(programs.size());
      TimedRun t;
      std::vector<std::function<void()>> turns;
      for (size_t i = 0; i < programs.size(); i++)
        turns.push_back([&, i] {
          b[i] = timedRun({programs[i], "-t", "-E", "-f", archive}, env, s.work, toFile ? brixOuts[i] : "/dev/null",
                          brixErr);
        });
      turns.push_back([&] { t = timedRun({"tar", "-tvf", archive}, tarEnv, s.work, toFile ? tarOut : "/dev/null"); });
      benchTurns(round, turns);
      for (size_t i = 0; i < programs.size(); i++) {
        bool ok = b[i].status == 0 && t.status == 0;
        size_t lines = 0;
        if (ok && toFile) {
          std::string listed = readFile(brixOuts[i]);
          lines = size_t(std::count(listed.begin(), listed.end(), '\n'));
          ok = lines == size_t(n) + 2 && listed.find("BRIX: BRIX SUCCESSFUL\n") != std::string::npos;
        }
        if (!ok) {
          fprintf(stderr, "list failed (%s, %s): brix %d (%zu lines), tar %d\n%s", programs[i].c_str(), sink,
                  b[i].status, lines, t.status, readFile(brixErr).c_str());
          return 1;
        }
        sides[i].runs.push_back(b[i]);
        sides[i].wallRatio.push_back(t.seconds / b[i].seconds);
        sides[i].cpuRatio.push_back(t.cpuSeconds / b[i].cpuSeconds);
      }
      tarRuns.push_back(t);
    }
    TimedRun t = medianRun(tarRuns, false);
    printf("\nlist %u entries into %s (medians of %d, TZ as brix's): tar -tvf %.3f s (CPU %.3f s), peak %ld KiB\n", n,
           toFile ? "a new file" : "/dev/null", rounds, t.seconds, medianRun(tarRuns, true).cpuSeconds, t.maxRssKb);
    for (size_t i = 0; i < sides.size(); i++) {
      const listSide& side = sides[i];
      TimedRun b = medianRun(side.runs, false);
      printf("%s%s: brix -t %.3f s (CPU %.3f s), peak %ld KiB\n", i ? "OZU_BENCH_VS " : "", side.program.c_str(),
             b.seconds, medianRun(side.runs, true).cpuSeconds, b.maxRssKb);
      std::string what = std::string(i ? "OZU_BENCH_VS's " : "") + "brix -t of " + std::to_string(n) + " entries into " +
                         (toFile ? "a file" : "/dev/null") + ", tar -tvf's ";
      if (i == 0) {
        benchGoal(what + "wall time over brix's", side.wallRatio, ">= 50");
        benchGoal(what + "CPU time over brix's", side.cpuRatio, ">= 50");
      } else {
        benchBeside(what + "wall time over brix's", side.wallRatio, side.program);
        benchBeside(what + "CPU time over brix's", side.cpuRatio, side.program);
      }
    }
    if (!toFile) continue;
    // The sink alone: the same bytes written into a file in the same place.
    std::vector<TimedRun> sinks[2];
    std::string sinkOut = s.work + "/sink.out";
    for (int round = 0; round < rounds; round++) {
      unlink(sinkOut.c_str());
      sinks[0].push_back(timedRun({"cat", brixOuts[0]}, {}, s.work, sinkOut));
      unlink(sinkOut.c_str());
      sinks[1].push_back(timedRun({"cat", tarOut}, {}, s.work, sinkOut));
    }
    unlink(sinkOut.c_str());
    double bsCpu = medianRun(sinks[0], true).cpuSeconds;
    TimedRun ts = medianRun(sinks[1], true);
    double bCpu = medianRun(sides[0].runs, true).cpuSeconds, tCpu = medianRun(tarRuns, true).cpuSeconds;
    printf("the sink alone (cat of each listing into a file beside it, medians of %d): brix's %.1f MB CPU %.3f s, "
           "tar's %.1f MB CPU %.3f s; CPU less the sink: brix %.3f s, tar %.3f s, tar/brix %.1fx\n",
           rounds, double(fileSize(brixOuts[0])) / 1e6, bsCpu, double(fileSize(tarOut)) / 1e6, ts.cpuSeconds,
           bCpu - bsCpu, tCpu - ts.cpuSeconds, (tCpu - ts.cpuSeconds) / std::max(bCpu - bsCpu, 1e-3));
  }

  // One named member from the middle of the index, against the start-up
  // alone: the same listing of an archive of one member.
  std::string tiny = s.work + "/tiny.tar";
  generate(tiny, tiny + ".idx", uint32_t(1));
  char member[64];
  snprintf(member, sizeof member, "tree/d%03u/file%07u", (n / 2) % 1000, n / 2);
  std::string oneOut = s.work + "/one.out", tinyOut = s.work + "/tiny.out";
  std::vector<double> named, namedCpu, start, startCpu, beyond;
  for (int round = 0; round < rounds; round++) {
    TimedRun a, u;
    benchTurns(round, {[&] {
                         unlink(oneOut.c_str());
                         a = timedRun({brix, "-t", "-E", "-f", archive, member}, env, s.work, oneOut, brixErr);
                       },
                       [&] {
                         unlink(tinyOut.c_str());
                         u = timedRun({brix, "-t", "-E", "-f", tiny}, env, s.work, tinyOut, brixErr);
                       }});
    if (a.status != 0 || u.status != 0 || readFile(oneOut).find(member) == std::string::npos) {
      fprintf(stderr, "named listing failed: %d %d\n%s", a.status, u.status, readFile(brixErr).c_str());
      return 1;
    }
    named.push_back(a.seconds);
    namedCpu.push_back(a.cpuSeconds);
    start.push_back(u.seconds);
    startCpu.push_back(u.cpuSeconds);
    beyond.push_back((a.seconds - u.seconds) * 1000.0);
  }
  printf("\nbrix -t of one named member of %u: %.4f s (CPU %.4f s); its start-up alone (brix -t of one member): %.4f "
         "s (CPU %.4f s) (medians of %d, in turn)\n",
         n, benchMedian(named), benchMedian(namedCpu), benchMedian(start), benchMedian(startCpu), rounds);
  benchGoal("brix -t of one named member of " + std::to_string(n) + " entries, ms beyond the start-up alone", beyond,
            "<= 10 ms");
  for (const std::string& f : {archive, index, brixErr, tarOut, tiny, tiny + ".idx", oneOut, tinyOut})
    unlink(f.c_str());
  for (const std::string& f : brixOuts) unlink(f.c_str());
  return 0;
}
