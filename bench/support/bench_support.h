// What the transfer benchmarks share, in one place so that every one of
// them measures the same baseline and runs, times and reports the same way.
//
// BenchRun         one finished run of a program: wall seconds from its
//                  spawn to its reaping, its CPU seconds (user and system,
//                  from wait4), its peak resident memory and exit status;
//                  for a TCP client also the span it timed itself (from its
//                  first connect to its last answer, and its CPU in it) and
//                  the CPU of the peers that served it.
// benchRun         runs a program to its end. This process's own peak is
//                  reset first (a child started with vfork and exec starts
//                  its peak at its parent's), so the child's peak is its
//                  own above benchOwnRssKb, this process's resident memory.
// BenchTcp         a whole-process loopback TCP transfer (the program
//                  bench_tcp_peer): the client's mode (get: the peer sends
//                  and the client receives; put: the other way; relay: one
//                  stream received from one peer and sent to another), the
//                  streams, the bytes, the client's buffers (each stream's
//                  K buffers of buffer bytes, made as the shell's pool is,
//                  or with plain one buffer per stream that its thread
//                  allocates, as a user's program does) and its send size
//                  (piece), the file received into or read from (with
//                  sendfile or through the buffer; a put may read files,
//                  one after the other), calls of call bytes (all at once
//                  when 0) with connections made anew per call or kept.
// benchTcp         starts the serving peer(s) (their start outside the
//                  clock, as gwsim's is; each moves the bytes as gwsim's
//                  memory store does, through 1 MiB buffers it keeps), runs
//                  the client as benchRun does and reaps the peers for
//                  their CPU.
// benchRunBeside   benchRun, with the CPU the gateway gw used meanwhile as
//                  the run's peer CPU (its movers stand where the TCP
//                  program's peers stand).
// benchProcessCpu  the CPU seconds process pid has used so far, all its
//                  threads (nanosecond clock); 0 when it cannot be read.
// benchTurns       runs the sides of one round, the first side taking the
//                  round's number modulo their count: rounds alternate who
//                  goes first, so that neither side always follows the
//                  other or meets the machine's load alone.
// benchGoal        prints one goal's line: the values of the rounds (a
//                  ratio, or a figure against a bound), their minimum and
//                  median, the goal as text and the load average now.
// benchBeside     the same line for a figure printed beside the goals, one
//                  that no goal names.
// benchLoad        the load average of 1, 5 and 15 minutes as printed.
// benchMedian      the median of v (the upper one of an even count; 0 for
//                  none); benchMin its least.
// benchOwnRate     the rate ozu reports for a get or put alone (the KBS of
//                  its transfer line, 1000 bytes) in MB/s; 0 without one.
// benchWrapped     the command line that runs the program at path: the
//                  words of OZU_BENCH_WRAP (split on blanks) when it is set,
//                  e.g. "perf record -g -o FILE", then path.
// benchSettle      writes a file's dirty pages out and waits, so that their
//                  writeback falls in no run's clock.
// benchOzuLaunch     a run of the ozu at path against gw's gateway as alice
//                  with commands (its -e words) and extra environment
//                  entries; standard output dropped unless the caller
//                  changes outPath.
// benchPause       waits before a timed run: OZU_BENCH_PAUSE seconds (3),
//                  then, where the kernel reports freed memory to a
//                  hypervisor, until it has reported what the last run
//                  freed (no more for 2.5 s; OZU_BENCH_PAUSE_MAX seconds at
//                  most, 60), so that no run takes the pages the one
//                  before it freed while the host still backs them.
// benchLocalDir    where local files go: OZU_BENCH_DIR, else the
//                  benchmark's own directory (the build's file system);
//                  benchFsType names the file system a path lies on.
// BenchGeometry    a class's stripe geometry: "default" leaves gwsim's
//                  (its stripe length when the class names none, its
//                  movers' packets), "site" gives blocks of 4 MiB at every
//                  width and movers' packets as large; benchGeometry reads a
//                  name (false: unknown); benchClass sets class cos to width
//                  and geometry, benchMovers the movers' packets.
// benchSetClass    moves the stored file at path to class cos (a log-in of
//                  alice's in a child process): 0 or the call's error.
// benchMoversSeen  the movers gw's last list read or write brought (its
//                  journal's movers=), or -1: that a run went as wide as
//                  meant.
// benchInts        the numbers of a comma-separated list; benchWords its
//                  words.
// benchCell        "min/median" of a row's values.
// benchWriteFile   a file of mib MiB of patterned bytes, written out.
// BenchSide        one side's runs: wall and CPU seconds and, for a
//                  program of ours, the rate it reports for the transfer
//                  alone (MB/s) and its peak memory (MiB); benchRatios the
//                  baseline's time over the side's, round by round.
// BenchTable       ratios by transfer (rows, in the order first set) and
//                  width (columns), printed as min/median cells.
// BenchGoal        a goal's line, printed by benchGoals.
// benchOzuSet      "set WORDS; " from OZU_BENCH_SET ("" unset), the keyset
//                  words ozu takes before its transfer; benchVs the ozu of
//                  OZU_BENCH_VS (null unset), whose runs take turns too.
// benchStriped     c with a class of each width (id = width) in the
//                  geometry named, gwsim's memory store and its movers'
//                  packets; an unknown geometry ends the benchmark.
// benchSideHeader  the heading of benchSideLine's columns after lead's;
// benchSideLine    after lead, the medians of our side (wall, CPU, own
//                  rate, peak memory), the baseline's (wall, CPU), vs's
//                  when there is one, and base over ours as min/median;
//                  with OZU_BENCH_RUNS set, every run's wall seconds too.
// benchRecord      puts base over ours (and over vs) into the table's row
//                  at width and the goals (>= 0.9), and at width 16 for
//                  1 GiB ours' peak memory against its bound.
#ifndef BENCH_SUPPORT_BENCH_SUPPORT_H
#define BENCH_SUPPORT_BENCH_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "program_run.h"

struct BenchRun {
  int status = -1;
  double seconds = 0;
  double cpu = 0;
  long maxRssKb = 0;
  double spanSeconds = 0;
  double spanCpu = 0;
  double peerCpu = 0;
  std::string out;
  std::string err;
};

struct BenchTcp {
  const char *mode = "get";
  int streams = 1;
  uint64_t bytes = 0;
  size_t buffer = size_t(8) << 20;
  int buffers = 0;  // 0: one per stream, two for a relay
  size_t piece = 0;  // 0: the buffer
  std::string file;
  std::vector<std::string> files;  // a put's source when file is empty
  bool sendfile = false;
  uint64_t call = 0;
  bool reconnect = false;
  bool plain = false;
};

struct BenchSide {
  std::vector<double> wall, cpu, own, rss, peer;
  void add(const BenchRun &r, bool ours);
};

struct BenchTable {
  std::vector<std::string> rows;
  std::map<std::string, std::map<int, std::vector<double>>> cells;
  void set(const std::string &row, int width, const std::vector<double> &v);
  void print(const std::string &title, const std::vector<int> &widths) const;
};

struct BenchGoal {
  std::string what, goal;
  std::vector<double> v;
};

struct BenchGeometry {
  std::string name;
  uint64_t block = 0;   // per stripe; 0: the class names no stripe length
  uint64_t packet = 0;  // the movers' packets; 0: gwsim's
};

BenchRun benchRun(const ProgramLaunch &launch);
BenchRun benchTcp(const BenchTcp &t);
BenchRun benchRunBeside(const ProgramLaunch &launch, const GwsimFixture &gw);
double benchProcessCpu(pid_t pid);
long benchOwnRssKb();
void benchTurns(int round, const std::vector<std::function<void()>> &sides);
void benchGoal(const std::string &what, const std::vector<double> &values, const std::string &goal);
void benchBeside(const std::string &what, const std::vector<double> &values, const std::string &note);
std::string benchLoad();
double benchMedian(std::vector<double> v);
double benchMin(const std::vector<double> &v);
double benchOwnRate(const std::string &out);
std::vector<std::string> benchWrapped(const char *path);
void benchSettle(const std::string &path);
ProgramLaunch benchOzuLaunch(const char *path, const GwsimFixture &gw, const std::string &commands,
                         const std::vector<std::string> &extraEnv = {});
void benchPause();
double benchPauseSeconds();
std::string benchLocalDir();
std::string benchFsType(const std::string &path);
bool benchGeometry(const std::string &name, BenchGeometry *g);
void benchClass(GwsimConfig &c, int cos, int width, const BenchGeometry &g);
void benchMovers(GwsimConfig &c, const BenchGeometry &g);
int benchSetClass(const GwsimFixture &gw, const std::string &path, int cos);
int benchMoversSeen(const GwsimFixture &gw);
std::vector<int> benchInts(const std::string &list);
std::vector<std::string> benchWords(const std::string &list);
std::string benchCell(const std::vector<double> &v);
void benchWriteFile(const std::string &path, uint64_t mib);
std::vector<double> benchRatios(const BenchSide &base, const BenchSide &side);
void benchGoals(const std::vector<BenchGoal> &goals);
std::string benchOzuSet();
const char *benchVs();
GwsimConfig benchStriped(GwsimConfig c, const std::string &geometry, const std::vector<int> &widths);
void benchSideHeader(const char *lead);
void benchSideLine(const char *lead, const BenchSide &ours, const BenchSide &base, const BenchSide *vs);
void benchRecord(BenchTable *table, std::vector<BenchGoal> *goals, const std::string &row, int width, uint64_t mib,
                 const std::string &geometry, const BenchSide &base, const BenchSide &ours, const BenchSide *vs);

#endif
