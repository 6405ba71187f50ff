// How often a whole ozu run waits for the gateway, and what a small get
// costs beside a bare log-in. The round trips of `pwd`, a get of 1 MiB and
// a get of 1 GiB (both to /dev/null) are counted from the library's
// message trace (a run of replies read together is one wait, the unasked
// server state included) for the built ozu and for each other ozu named
// (an older build: the "before"). Then PAIRS pairs of `pwd` and the 1 MiB
// get take turns, each pair starting with the other one, untraced: medians
// of wall and CPU time of each, and the get's extra over `pwd` at the
// median of the pairs, with the load average before and after.
//
//   bench_exchanges [PAIRS [OZU...]]   (default 30 pairs)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exchange_trace.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "ozu_run.h"
#include "program_run.h"

namespace {

struct Subject {
  std::string name;
  const char* path;
};

const char* const kCommands[][2] = {
    {"pwd", "pwd"},
    {"get 1 MiB", "get /dev/null : f1m"},
    {"get 1 GiB", "get /dev/null : f1g"},
};

// The waits of one traced run; -1 when it failed.
int tracedWaits(const GwsimFixture& gw, const char* path, const std::string& commands)
{
  const std::string trace = gw.dir() + "/trace." + std::to_string(getpid());
  unlink(trace.c_str());
  ProgramResult r = runProgram(benchOzuLaunch(path, gw, commands, traceEnv(trace)));
  int n = r.status == 0 ? roundTrips(readTrace(trace)) : -1;
  if (r.status != 0)
    fprintf(stderr, "%s %s: exit %d\n%s", path, commands.c_str(), r.status, r.err.c_str());
  unlink(trace.c_str());
  return n;
}

}  // namespace

int main(int argc, char** argv)
{
  int pairs = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  std::vector<Subject> subjects = {{"built ozu", OZU_BENCH_PATH}};
  for (int i = 2; i < argc; i++)
    subjects.push_back({argv[i], argv[i]});

  GwsimFixture gw(aliceConfig().text());
  if (!gw.running()) {
    fprintf(stderr, "gwsim did not start: %s\n", gw.stderrText().c_str());
    return 1;
  }
  ozuHome(gw);
  benchWriteFile(gw.rootDir() + "/home/alice/f1m", 1);
  benchWriteFile(gw.rootDir() + "/home/alice/f1g", 1024);

  printf("round trips of a whole run (waits for the gateway, from the message trace)\n");
  printf("%-40s %8s %10s %10s\n", "ozu", "pwd", "get 1 MiB", "get 1 GiB");
  for (const Subject& s : subjects) {
    printf("%-40s", s.name.c_str());
    for (size_t c = 0; c < 3; c++)
      printf(" %*d", c == 0 ? 8 : 10, tracedWaits(gw, s.path, kCommands[c][1]));
    printf("\n");
  }

  printf("\nload before: %s\n", benchLoad().c_str());
  for (const Subject& s : subjects) {
    std::vector<double> wall[2], cpu[2], extra;
    for (int p = 0; p < pairs; p++) {
      double w[2] = {0, 0};
      for (int k = 0; k < 2; k++) {
        int which = (p + k) % 2;
        ProgramResult r = runProgram(benchOzuLaunch(s.path, gw, kCommands[which][1]));
        if (r.status != 0) {
          fprintf(stderr, "%s %s: exit %d\n%s", s.path, kCommands[which][1], r.status, r.err.c_str());
          return 1;
        }
        w[which] = r.seconds * 1e3;
        wall[which].push_back(r.seconds * 1e3);
        cpu[which].push_back(r.cpuSeconds * 1e3);
      }
      extra.push_back(w[1] - w[0]);
    }
    printf("%s, %d alternated pairs (medians, ms): pwd wall %.1f CPU %.1f; get 1 MiB wall %.1f CPU %.1f; "
           "get over pwd %.1f (pair by pair)\n",
           s.name.c_str(), pairs, benchMedian(wall[0]), benchMedian(cpu[0]), benchMedian(wall[1]),
           benchMedian(cpu[1]), benchMedian(extra));
  }
  printf("load after:  %s\n", benchLoad().c_str());
  printf("goal: the 1 MiB get within 10 ms of pwd at the median of 30 pairs\n");
  return 0;
}
