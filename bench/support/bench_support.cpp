/*
 * Runs timed programs for the benchmarks and turns their measurements into printed figures. A
 * launch goes through benchRun, which takes wall time, CPU and peak memory from the finished
 * process; benchTcp adds a TCP client and its peers, and benchRunBeside adds the gateway's CPU
 * time. Callers gather such runs round by round in a BenchSide, whose vectors are paired by index
 * to give ratios, and these end as table cells, lines and goals. Other helpers set up the
 * simulator's classes, wait between runs and read settings from the environment.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <sstream>

#include "client_env.h"
#include "client_process.h"
#include "ozu_run.h"
#include "quor_api.h"

namespace {

// Resets this process's peak to what is resident now: a child started by
// posix_spawn shares this address space until its exec, and the kernel
// carries that space's peak into the child's own.
void resetOwnPeak()
{
  // Free heap goes back to the kernel first, because the peak is reset to what is resident at that
  // moment. Pages the allocator still held would otherwise count towards the child's peak.
  malloc_trim(0);
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "5", 1) != 1) {
    }
    close(fd);
  }
}

// Carries over what the process runner measured. The span and peer fields are not touched here:
// benchTcp and benchRunBeside fill them afterwards.
BenchRun fromResult(const ProgramResult &r)
{
  BenchRun b;
  b.status = r.status;
  b.seconds = r.seconds;
  b.cpu = r.cpuSeconds;
  b.maxRssKb = r.maxRssKb;
  b.out = r.out;
  b.err = r.err;
  return b;
}

// The port a peer prints first; 0 when it ended without one.
int readPort(int fd)
{
  std::string line;
  char c;
  // Reading one byte at a time takes nothing beyond the newline, so later output stays in the
  // pipe. The loop blocks until the peer prints a line, closes its output or reaches 64
  // characters. A line "port 4242" gives 4242, and one without that prefix gives 0.
  while (line.size() < 64 && read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line.compare(0, 5, "port ") == 0 ? atoi(line.c_str() + 5) : 0;
}

}  // namespace

// The peak must be reset right before the launch, since the child starts from this process's peak
// and maxRssKb would otherwise show the benchmark's own memory.
BenchRun benchRun(const ProgramLaunch &launch)
{
  resetOwnPeak();
  return fromResult(runProgram(launch));
}

// Starts the peers, reads their ports, runs the client against them and then collects the peers.
// The result is the client's run with its own span added and the CPU time of its peers summed in
// peerCpu; a relay has two peers, the other modes one.
BenchRun benchTcp(const BenchTcp &t)
{
  bool relay = strcmp(t.mode, "relay") == 0;
  // Rounded up, so a short last call counts: 10 bytes in calls of 4 make 3 calls. With reconnect
  // each call of each stream needs its own connection, so 2 streams would tell the peer to expect
  // 6.
  uint64_t calls = t.call > 0 ? (t.bytes + t.call - 1) / t.call : 1;
  long long conns = relay ? 1 : (long long)t.streams * (long long)(t.reconnect ? calls : 1);
  ProgramLaunch peer;
  peer.argv = {BENCH_TCP_PEER_PATH, "serve", "--conns", std::to_string(conns)};
  peer.timeoutSec = 3600;
  std::vector<RunningProgram> peers;
  std::vector<int> ports;
  for (int i = 0; i < (relay ? 2 : 1); ++i) {
    peers.push_back(startProgram(peer));
    ports.push_back(peers.back().pid > 0 ? readPort(peers.back().outFd) : 0);
  }
  BenchRun r;
  // Port 0 stands for a peer that did not start or gave no port. One such peer is enough to skip
  // the client and have the loop below kill those that did start.
  bool ready = std::find(ports.begin(), ports.end(), 0) == ports.end();
  if (ready) {
    ProgramLaunch c;
    c.argv = {BENCH_TCP_PEER_PATH, t.mode, "--port", std::to_string(ports[0]), "--streams",
              std::to_string(t.streams), "--bytes", std::to_string(t.bytes), "--buffer", std::to_string(t.buffer)};
    if (relay)
      c.argv.insert(c.argv.end(), {"--port2", std::to_string(ports[1])});
    if (t.buffers > 0)
      c.argv.insert(c.argv.end(), {"--buffers", std::to_string(t.buffers)});
    if (t.piece > 0)
      c.argv.insert(c.argv.end(), {"--piece", std::to_string(t.piece)});
    // A single file takes precedence: the list in files is used only when file is empty.
    if (!t.file.empty())
      c.argv.insert(c.argv.end(), {"--file", t.file});
    else
      for (const std::string &f : t.files)
        c.argv.insert(c.argv.end(), {"--file", f});
    if (t.plain)
      c.argv.push_back("--plain");
    if (t.sendfile)
      c.argv.push_back("--sendfile");
    if (t.call > 0)
      c.argv.insert(c.argv.end(), {"--call", std::to_string(t.call)});
    if (t.reconnect)
      c.argv.push_back("--reconnect");
    c.timeoutSec = 3600;
    r = benchRun(c);
    double wall = 0, cpu = 0;
    // The client's output has to begin with its span line. A client that exits with 0 but prints
    // no span is turned into a failure, so callers that check status never use an unset span.
    if (sscanf(r.out.c_str(), "span %lf %lf", &wall, &cpu) == 2) {
      r.spanSeconds = wall;
      r.spanCpu = cpu;
    } else if (r.status == 0) {
      r.status = -1;
    }
  }
  for (RunningProgram &p : peers) {
    // A client that failed leaves its peer waiting for connections.
    if ((!ready || r.status != 0) && p.pid > 0)
      kill(p.pid, SIGKILL);
    // Each peer is collected even after a failure, so no process is left behind. The first
    // non-zero status is kept: a peer's status counts only while the client and earlier peers
    // succeeded.
    ProgramResult pr = finishProgram(p, peer);
    r.peerCpu += pr.cpuSeconds;
    if (pr.status != 0 && r.status == 0)
      r.status = pr.status;
    if (!pr.err.empty())
      r.err += pr.err;
  }
  return r;
}

// Reads the CPU clock of another process while it runs, so a long-lived gateway can be measured
// without ending it. An invalid pid or a failed clock call gives 0.
double benchProcessCpu(pid_t pid)
{
  clockid_t clock;
  struct timespec ts;
  if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
    return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The gateway serves many runs, so its share of this one is the difference between two readings of
// its clock. It has to stay alive through both.
BenchRun benchRunBeside(const ProgramLaunch &launch, const GwsimFixture &gw)
{
  double before = benchProcessCpu(gw.pid());
  BenchRun r = benchRun(launch);
  r.peerCpu = benchProcessCpu(gw.pid()) - before;
  return r;
}

long benchOwnRssKb()
{
  FILE *f = fopen("/proc/self/status", "r");
  long kb = 0;
  char line[256];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "VmRSS:", 6) == 0)
      kb = atol(line + 6);
  if (f != nullptr)
    fclose(f);
  return kb;
}

// Rotates which side goes first, so that no side always has the same place in a round. With two
// sides, round 0 runs 0 then 1 and round 1 runs 1 then 0.
void benchTurns(int round, const std::vector<std::function<void()>> &sides)
{
  size_t n = sides.size();
  for (size_t i = 0; i < n; ++i)
    sides[(size_t(round) + i) % n]();
}

std::string benchLoad()
{
  double l1 = 0, l5 = 0, l15 = 0;
  FILE *f = fopen("/proc/loadavg", "r");
  if (f != nullptr) {
    // A partly read line counts as no reading, and all three averages are printed as 0.
    if (fscanf(f, "%lf %lf %lf", &l1, &l5, &l15) != 3)
      l1 = l5 = l15 = 0;
    fclose(f);
  }
  char text[64];
  snprintf(text, sizeof text, "load %.1f %.1f %.1f", l1, l5, l15);
  return text;
}

namespace {

void summary(const char *kind, const std::string &what, const std::vector<double> &values, const std::string &note)
{
  printf("%s %s: min %.3f median %.3f of %zu round%s (%s; %s)\n", kind, what.c_str(), benchMin(values),
         benchMedian(values), values.size(), values.size() == 1 ? "" : "s", note.c_str(), benchLoad().c_str());
  fflush(stdout);
}

}  // namespace

void benchGoal(const std::string &what, const std::vector<double> &values, const std::string &goal)
{
  summary("goal", what, values, "goal " + goal);
}

void benchBeside(const std::string &what, const std::vector<double> &values, const std::string &note)
{
  summary("beside", what, values, note);
}

// Takes a copy because sorting would break the round order that benchRatios pairs by. Three values
// give the second smallest; an even count gives the upper of the two middle ones, so 1, 2, 3, 4
// gives 3. No values give 0.
double benchMedian(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double benchMin(const std::vector<double> &v)
{
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Picks the rate a program reports about itself: the number after the first " bytes, ", divided by
// 1000. Text with " bytes, 250000" gives 250, and text without the marker gives 0.
double benchOwnRate(const std::string &out)
{
  size_t at = out.find(" bytes, ");
  return at == std::string::npos ? 0 : strtod(out.c_str() + at + 8, nullptr) / 1000.0;
}

// The wrapper is split at white space only, with no quoting, so an argument in it cannot contain a
// space. A value of "nice -n 5" gives those three words followed by the path.
std::vector<std::string> benchWrapped(const char *path)
{
  std::vector<std::string> argv;
  if (const char *wrap = getenv("OZU_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;)
      argv.push_back(w);
  }
  argv.push_back(path);
  return argv;
}

// Waits until the file's data has reached storage, so that its writeback does not run into the
// next timed transfer. A read-only descriptor is enough for fsync.
void benchSettle(const std::string &path)
{
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

ProgramLaunch benchOzuLaunch(const char *path, const GwsimFixture &gw, const std::string &commands,
                         const std::vector<std::string> &extraEnv)
{
  ProgramLaunch s;
  s.argv = benchWrapped(path);
  for (const std::string &w : ozuArgs(gw, {commands}))
    s.argv.push_back(w);
  std::vector<std::string> env = {"HOME=" + gw.dir() + "/home", "QUOR_USE_NETRC_FILE=1",
                                  "QUOR_CFG_FILE_PATH=" + gw.dir(), "QUOR_HOSTNAME=localhost"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  s.env = programEnv({"QUOR_", "OZU_", "HOME="}, env);
  s.outPath = "/dev/null";
  s.timeoutSec = 3600;
  return s;
}

// Unset or empty means 3 seconds. A negative value is raised to 0, and text that is not a number
// also gives 0.
double benchPauseSeconds()
{
  const char *v = getenv("OZU_BENCH_PAUSE");
  return v != nullptr && *v != 0 ? std::max(0.0, atof(v)) : 3.0;
}

namespace {

// KiB of free memory the kernel has handed back to the hypervisor so far,
// or -1 where it does not.
long long reportedKib()
{
  FILE *f = fopen("/sys/module/page_reporting/parameters/reported_kib", "r");
  long long kib = -1;
  if (f != nullptr) {
    if (fscanf(f, "%lld", &kib) != 1)
      kib = -1;
    fclose(f);
  }
  return kib;
}

}  // namespace

void benchPause()
{
  std::this_thread::sleep_for(std::chrono::duration<double>(benchPauseSeconds()));
  // Under a hypervisor that takes back freed memory the kernel reports it
  // in passes about 2 s apart (some 190 MiB each here), and a page handed
  // back costs a fault on the host at its next use: until every page the
  // last run freed is back, the next run would meet part of its memory
  // warm and part cold, as much of either as the run before it freed.
  const char *cap = getenv("OZU_BENCH_PAUSE_MAX");
  double left = cap != nullptr && *cap != 0 ? atof(cap) : 60.0;
  // A count of -1 skips the loop, so without page reporting only the fixed pause applies. Each
  // step outlasts the gap between two passes, so an unchanged count means that reporting has
  // finished. The default limit of 60 s allows 24 steps.
  for (long long was = reportedKib(); was >= 0 && left > 0; left -= 2.5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    long long now = reportedKib();
    if (now == was)
      break;
    was = now;
  }
}

std::string benchLocalDir()
{
  if (const char *dir = getenv("OZU_BENCH_DIR"))
    if (*dir != 0)
      return dir;
  char self[PATH_MAX] = "";
  // readlink adds no terminator, so one byte is held back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return ".";
  self[n] = 0;
  // dirname may change the buffer and return a pointer into it; the returned string is built from
  // it before the buffer goes out of scope.
  return dirname(self);
}

std::string benchFsType(const std::string &path)
{
  static const struct {
    long magic;
    const char *name;
  } kinds[] = {{0xEF53, "ext4"}, {0x01021994, "tmpfs"}, {0x58465342, "xfs"},
               {0x9123683E, "btrfs"}, {0x794C7630, "overlay"}, {0x6969, "nfs"}};
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0)
    return "unknown";
  for (const auto &k : kinds)
    if (long(fs.f_type) == k.magic)
      return k.name;
  char hex[32];
  snprintf(hex, sizeof hex, "0x%lx", long(fs.f_type));
  return hex;
}

// Zero sizes mean that benchClass and benchMovers set nothing and the configuration's defaults
// stay. The name is stored even when it is unknown, so callers must check the result.
bool benchGeometry(const std::string &name, BenchGeometry *g)
{
  g->name = name;
  g->block = g->packet = 0;
  if (name == "site") {
    g->block = g->packet = uint64_t(4) << 20;
    return true;
  }
  return name == "default";
}

void benchClass(GwsimConfig &c, int cos, int width, const BenchGeometry &g)
{
  GwsimBlock &b = c.cos(cos).set("Name", "w" + std::to_string(width)).set("StripeWidth", width);
  // The length covers the whole stripe, one block for each unit of width: 4 MiB blocks at width 4
  // give 16 MiB.
  if (g.block > 0)
    b.set("StripeLength", (long long)(g.block * uint64_t(width)));
}

void benchMovers(GwsimConfig &c, const BenchGeometry &g)
{
  if (g.packet > 0)
    c.movers().set("PacketSize", (long long)g.packet);
}

int benchSetClass(const GwsimFixture &gw, const std::string &path, int cos)
{
  // The login happens in a child because the client library starts once per process, and this
  // process may need it for another gateway. The child's messages are captured and passed on only
  // when it fails.
  ChildResult r = runInChild([&] {
    int rc = clientLogin(gw, "alice", "wonderland");
    if (rc == 0)
      rc = quor_FileSetCOS(path.c_str(), uint32_t(cos), 0);
    if (rc != 0)
      fprintf(stderr, "class %d for %s: %d\n", cos, path.c_str(), rc);
    return rc == 0 ? 0 : 1;
  });
  if (r.status != 0)
    fprintf(stderr, "%s", r.stderrText.c_str());
  return r.status;
}

// Keeps the positive numbers of a comma-separated list, in order: "4,0,x,16" gives 4 and 16.
std::vector<int> benchInts(const std::string &list)
{
  std::vector<int> v;
  std::istringstream words(list);
  for (std::string w; std::getline(words, w, ',');)
    if (atoi(w.c_str()) > 0)
      v.push_back(atoi(w.c_str()));
  return v;
}

std::string benchCell(const std::vector<double> &v)
{
  char text[32];
  snprintf(text, sizeof text, "%.2f/%.2f", benchMin(v), benchMedian(v));
  return text;
}

std::vector<std::string> benchWords(const std::string &list)
{
  std::vector<std::string> v;
  std::istringstream in(list);
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty())
      v.push_back(w);
  return v;
}

void benchWriteFile(const std::string &path, uint64_t mib)
{
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  std::vector<char> chunk(size_t(1) << 20);
  // Multiplying by 7 runs through all 256 byte values before repeating, so the data is neither
  // zeros nor one repeated byte.
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = char(i * 7 + 3);
  for (uint64_t i = 0; i < mib; ++i)
    if (fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
      perror(path.c_str());
      exit(1);
    }
  fclose(f);
  // The file is flushed here so that writing it out does not overlap the measurement that follows.
  benchSettle(path);
}

// Adds one round. Both sides must be added once per round, as benchRatios matches them by
// position. Self-reported rate and peak memory are kept for our side only, the peak converted from
// KiB to MiB.
void BenchSide::add(const BenchRun &r, bool ours)
{
  wall.push_back(r.seconds);
  cpu.push_back(r.cpu);
  peer.push_back(r.peerCpu);
  if (ours) {
    // Both streams are searched, since the report may be in either one.
    own.push_back(benchOwnRate(r.out + r.err));
    rss.push_back(double(r.maxRssKb) / 1024.0);
  }
}

// Divides base time by side time within each round, so load that slows a whole round affects both
// parts. A base of 2.0 s against 1.6 s gives 1.25: above 1 the side was faster. Rounds that only
// one side has are dropped.
std::vector<double> benchRatios(const BenchSide &base, const BenchSide &side)
{
  std::vector<double> v;
  for (size_t i = 0; i < std::min(base.wall.size(), side.wall.size()); ++i)
    v.push_back(base.wall[i] / side.wall[i]);
  return v;
}

void BenchTable::set(const std::string &row, int width, const std::vector<double> &v)
{
  // rows keeps the order in which names first appear, which is the print order. Setting the same
  // row and width again replaces the cell without repeating the row.
  if (cells.find(row) == cells.end())
    rows.push_back(row);
  cells[row][width] = v;
}

void BenchTable::print(const std::string &title, const std::vector<int> &widths) const
{
  printf("\n%s\n%-52s", title.c_str(), "transfer");
  for (int w : widths)
    printf(" | width %-5d", w);
  printf("\n");
  for (const std::string &row : rows) {
    const auto &byWidth = cells.at(row);
    printf("%-52s", row.c_str());
    for (int w : widths) {
      auto it = byWidth.find(w);
      // Eleven characters match the heading, "width " and five for the number. A width never set
      // for this row prints as blanks, so the columns stay aligned.
      printf(" | %-11s", it == byWidth.end() ? "" : benchCell(it->second).c_str());
    }
    printf("\n");
  }
  fflush(stdout);
}

// Later journal lines overwrite earlier ones, so the result belongs to the last matching request,
// or is -1 when there was none.
int benchMoversSeen(const GwsimFixture &gw)
{
  int movers = -1;
  for (const std::string &line : gw.journalLines()) {
    size_t at = line.find(" movers=");
    if (at != std::string::npos && (line.find("fn=0x1207") != std::string::npos ||
                                    line.find("fn=0x1701") != std::string::npos))
      movers = atoi(line.c_str() + at + 8);
  }
  return movers;
}

void benchGoals(const std::vector<BenchGoal> &goals)
{
  printf("\n");
  for (const BenchGoal &g : goals)
    benchGoal(g.what, g.v, g.goal);
}

std::string benchOzuSet()
{
  const char *s = getenv("OZU_BENCH_SET");
  return s != nullptr && *s != 0 ? std::string("set ") + s + "; " : std::string();
}

// Null stands for no comparison, whether the variable is unset or empty, so callers need one test
// only.
const char *benchVs()
{
  const char *vs = getenv("OZU_BENCH_VS");
  return vs != nullptr && *vs != 0 ? vs : nullptr;
}

// Works on its own copy of the configuration. Each width also serves as the class number, so a
// file for width 8 goes in class 8. An unknown geometry ends the program with status 2.
GwsimConfig benchStriped(GwsimConfig c, const std::string &geometry, const std::vector<int> &widths)
{
  BenchGeometry geo;
  if (!benchGeometry(geometry, &geo)) {
    fprintf(stderr, "unknown geometry %s (default, site)\n", geometry.c_str());
    exit(2);
  }
  for (int w : widths)
    benchClass(c, w, w, geo);
  c.movers().set("Store", "memory");
  benchMovers(c, geo);
  return c;
}

// The column widths here and in benchSideLine must change together, and lead must take the same
// room in both.
void benchSideHeader(const char *lead)
{
  printf("%s %8s %6s %6s %7s %6s %8s %6s %6s %8s %6s %9s\n", lead, "ours s", "cpu", "gw", "own", "RSS", "tcp s", "cpu",
         "peer", "vs s", "cpu", "tcp/ours");
}

void benchSideLine(const char *lead, const BenchSide &ours, const BenchSide &base, const BenchSide *vs)
{
  printf("%s %8.3f %6.3f %6.3f %7.0f %6.1f %8.3f %6.3f %6.3f", lead, benchMedian(ours.wall), benchMedian(ours.cpu),
         benchMedian(ours.peer), benchMedian(ours.own), benchMedian(ours.rss), benchMedian(base.wall),
         benchMedian(base.cpu), benchMedian(base.peer));
  if (vs != nullptr)
    printf(" %8.3f %6.3f", benchMedian(vs->wall), benchMedian(vs->cpu));
  else
    printf(" %8s %6s", "-", "-");
  printf(" %9s\n", benchCell(benchRatios(base, ours)).c_str());
  if (getenv("OZU_BENCH_RUNS") != nullptr) {
    for (const auto &[name, side] : {std::pair<const char *, const BenchSide *>{"ours", &ours}, {"tcp", &base}}) {
      printf("    %s s:", name);
      for (double w : side->wall)
        printf(" %.3f", w);
      printf("\n");
    }
  }
  fflush(stdout);
}

// Files one measured case twice, as table cells and as goals to be printed at the end. When vs is
// given, OZU_BENCH_VS must be set, because its value becomes part of the goal's text.
void benchRecord(BenchTable *table, std::vector<BenchGoal> *goals, const std::string &row, int width, uint64_t mib,
                 const std::string &geometry, const BenchSide &base, const BenchSide &ours, const BenchSide *vs)
{
  std::string at = " at width " + std::to_string(width) + ", " + geometry + " geometry";
  table->set(row, width, benchRatios(base, ours));
  goals->push_back({row + at + ", TCP over ours (whole runs)", ">= 0.9", benchRatios(base, ours)});
  if (vs != nullptr) {
    table->set(row + ", vs", width, benchRatios(base, *vs));
    goals->push_back({row + at + ", by " + benchVs() + ", TCP over it", ">= 0.9", benchRatios(base, *vs)});
  }
  // Peak memory becomes a goal only for the 1024 MiB transfer at width 16; other cases still show
  // it in their side line.
  if (width == 16 && mib == 1024 && !ours.rss.empty())
    goals->push_back({"peak memory: " + row + at + ", MiB", "<= 96 MiB", ours.rss});
}
