// The fixed cost of a run: whole processes that log in, do one small thing
// and end, against one simulator on loopback, beside three baselines:
//   empty C program                 the C library alone;
//   ... linked to libcrypto         the same with libcrypto loaded (its
//                                   relocations and start-up code);
//   ... plus one EVP_MD_fetch       libcrypto with OpenSSL's configuration
//                                   read and its default provider loaded;
//   ozu   -q pwd                    log in, one command relayed, quit;
//   ozu   -q pwd, OPENSSL_CONF      the same under the system's OpenSSL
//                                   configuration named in the environment,
//                                   so that the log-in's crypto goes
//                                   through the providers;
//   ... clear, OPENSSL_CONF         the same for a user whose password the
//                                   gateway takes in clear: no key, no
//                                   cipher, so OpenSSL is never set up;
//   brix  -t -E -f small.tar        log in, list a local archive of 3 members.
// The programs take turns, each round starting with the next one, so that a
// change of load falls on all of them. The figures of each child come from
// wait4: CPU (user + system), minor and major page faults, and wall time,
// min and median over the rounds. Then what each program costs above each
// baseline, as differences of the medians: above libcrypto's load is the
// program's own part where OpenSSL is never brought up, above the fetch
// where it is. The load average is printed before and after: CPU time and
// wall time stretch on a busy machine, page-fault counts do not.
//
//   bench_startup [rounds [program...]]   (default 21 rounds)
// BENCH_STARTUP_SPIN=N runs N processes that spin beside the rounds (a
// load of N cores), ended after them.
// Programs named after the rounds (other builds of ozu or brix: a path
// whose file name begins with "brix" runs as brix, any other as ozu) take
// their turns beside the built ones, so that two links or two versions are
// set side by side under the same load.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client_env.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "program_run.h"

#if !defined(OZU_PATH) || !defined(BRIX_PATH) || !defined(EMPTY_PATH) || \
    !defined(LIBCRYPTO_PATH) || !defined(FETCH_PATH)
#error "OZU_PATH, BRIX_PATH, EMPTY_PATH, LIBCRYPTO_PATH and FETCH_PATH must name the programs"
#endif

namespace {

struct Sample {
  double cpuMs, wallMs;
  long minflt, majflt;
};

struct Subject {
  std::string name;
  ProgramLaunch launch;
  std::vector<Sample> runs;
};

std::string loadavg()
{
  char buf[128] = "";
  FILE *f = fopen("/proc/loadavg", "r");
  if (f) {
    if (!fgets(buf, sizeof buf, f))
      buf[0] = '\0';
    fclose(f);
  }
  buf[strcspn(buf, "\n")] = '\0';
  return buf;
}

template <typename T>
T minOf(std::vector<T> v)
{
  return v.empty() ? T() : *std::min_element(v.begin(), v.end());
}

template <typename T>
T medianOf(std::vector<T> v)
{
  if (v.empty())
    return T();
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
auto column(const std::vector<Sample> &runs, F f)
{
  std::vector<decltype(f(runs[0]))> v;
  for (const Sample &s : runs)
    v.push_back(f(s));
  return v;
}

// The shared objects mapped into a program at its start, the loader and
// the vDSO included (dlopen'ed ones not: they come only when a run asks).
int sharedObjects(const std::string &path)
{
  ProgramLaunch s;
  s.argv = {path};
  s.env = programEnv({"LD_"}, {"LD_TRACE_LOADED_OBJECTS=1"});
  ProgramResult r = runProgram(s);
  int n = 0;
  for (size_t at = 0; (at = r.out.find("(0x", at)) != std::string::npos; at += 3)
    n++;
  return n;
}

}  // namespace

int main(int argc, char **argv)
{
  int rounds = argc > 1 ? atoi(argv[1]) : 21;
  if (rounds < 1)
    rounds = 1;

  // clara's password goes in clear: her log-in needs no key or cipher.
  GwsimConfig config = aliceConfig();
  config.user("clara", "looking-glass")
      .set("Uid", 1001)
      .set("Gid", 100)
      .set("Home", "/home/alice")
      .flag("clear-password");
  GwsimFixture gw(config.text());
  if (!gw.running()) {
    fprintf(stderr, "gwsim did not start: %s\n", gw.stderrText().c_str());
    return 1;
  }
  std::string home = gw.dir() + "/home";
  std::string work = gw.dir() + "/work";
  mkdir(home.c_str(), 0700);
  mkdir(work.c_str(), 0755);
  mkdir((work + "/small").c_str(), 0755);
  // ozu names the gateway by address, brix by the name the resolver gives.
  writeNetrc(home + "/.netrc", "127.0.0.1", "alice", "wonderland");
  if (loopbackName() != "127.0.0.1") {
    FILE *f = fopen((home + "/.netrc").c_str(), "a");
    if (f) {
      fprintf(f, "machine %s login alice password wonderland\n", loopbackName().c_str());
      fclose(f);
    }
  }
  std::string claraHome = gw.dir() + "/clara";
  mkdir(claraHome.c_str(), 0700);
  writeNetrc(claraHome + "/.netrc", "127.0.0.1", "clara", "looking-glass");
  for (const char *n : {"a.txt", "b.txt", "c.txt"}) {
    FILE *f = fopen((work + "/small/" + n).c_str(), "w");
    if (f) {
      fprintf(f, "%s\n", n);
      fclose(f);
    }
  }
  std::vector<std::string> env =
      programEnv({"QUOR_", "OZU_", "BRIX", "HOME=", "ENVIRONMENT=", "TMPDIR="},
                 {"HOME=" + home, "QUOR_USE_NETRC_FILE=1", "QUOR_HOSTNAME=localhost",
                  "QUOR_SERVER_HOST=127.0.0.1/" + std::to_string(gw.port()),
                  "QUOR_CFG_FILE_PATH=" + gw.dir(), "TMPDIR=" + work, "TZ=UTC"});

  ProgramLaunch base;
  base.env = env;
  base.cwd = work;
  base.newSession = true;
  base.outPath = "/dev/null";
  base.errPath = "/dev/null";
  base.timeoutSec = 120;

  ProgramLaunch create = base;
  create.argv = {BRIX_PATH, "-c", "-E", "-f", "small.tar", "small"};
  create.outPath = create.errPath = "";
  ProgramResult made = runProgram(create);
  if (made.status != 0) {
    fprintf(stderr, "brix -c failed (%d): %s%s\n", made.status, made.out.c_str(),
            made.err.c_str());
    return 1;
  }

  auto ozuRun = [&](const std::string &path, const std::string &name) {
    Subject s{name, base, {}};
    s.launch.argv = {path, "-h", "127.0.0.1", "-p", std::to_string(gw.port()), "-l", "alice",
                   "-q", "pwd"};
    return s;
  };
  auto brixRun = [&](const std::string &path, const std::string &name) {
    Subject s{name, base, {}};
    s.launch.argv = {path, "-t", "-E", "-f", "small.tar"};
    return s;
  };
  // OpenSSL's own default configuration file, named as a site would name
  // its own.
  std::string sslConf;
  if (char *f = CONF_get1_default_config_file()) {
    sslConf = f;
    OPENSSL_free(f);
  }
  std::vector<Subject> subjects;
  const size_t baselines = 3;
  subjects.push_back({"empty C program", base, {}});
  subjects.back().launch.argv = {EMPTY_PATH};
  subjects.push_back({"... linked to libcrypto", base, {}});
  subjects.back().launch.argv = {LIBCRYPTO_PATH};
  subjects.push_back({"... plus one EVP_MD_fetch", base, {}});
  subjects.back().launch.argv = {FETCH_PATH};
  subjects.push_back(ozuRun(OZU_PATH, "ozu -q pwd"));
  subjects.push_back(ozuRun(OZU_PATH, "ozu -q pwd, OPENSSL_CONF"));
  subjects.back().launch.env.push_back("OPENSSL_CONF=" + sslConf);
  subjects.push_back(ozuRun(OZU_PATH, "ozu -q pwd, clear, OPENSSL_CONF"));
  subjects.back().launch.argv[6] = "clara";
  for (std::string &e : subjects.back().launch.env)
    if (e.rfind("HOME=", 0) == 0)
      e = "HOME=" + claraHome;
  subjects.back().launch.env.push_back("OPENSSL_CONF=" + sslConf);
  subjects.push_back(brixRun(BRIX_PATH, "brix -t small.tar"));
  for (int i = 2; i < argc; i++) {
    std::string path = argv[i];
    std::string file = path.substr(path.rfind('/') + 1);
    subjects.push_back(file.rfind("brix", 0) == 0 ? brixRun(path, path) : ozuRun(path, path));
  }

  // Each must do its work before its figures mean anything.
  for (size_t i = 0; i < subjects.size(); i++) {
    ProgramLaunch s = subjects[i].launch;
    s.outPath = s.errPath = "";
    ProgramResult r = runProgram(s);
    std::string all = r.out + r.err;
    const char *want = i < baselines ? "" : s.argv.size() > 5 ? "/home/alice" : "small/c.txt";
    if (r.status != 0 || all.find(want) == std::string::npos) {
      fprintf(stderr, "%s failed (%d): %s\n", subjects[i].name.c_str(), r.status, all.c_str());
      return 1;
    }
  }

  std::vector<pid_t> spinners;
  for (int i = getenv("BENCH_STARTUP_SPIN") ? atoi(getenv("BENCH_STARTUP_SPIN")) : 0; i > 0; i--) {
    pid_t pid = fork();
    if (pid == 0) {
      // Gone with the benchmark, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;)
        __asm__ __volatile__("" ::: "memory");
    }
    if (pid > 0)
      spinners.push_back(pid);
  }
  printf("load before: %s (%zu spinning beside)\n", loadavg().c_str(), spinners.size());
  bool failed = false;
  for (int round = 0; round < rounds && !failed; round++) {
    for (size_t k = 0; k < subjects.size() && !failed; k++) {
      Subject &s = subjects[(size_t(round) + k) % subjects.size()];
      ProgramResult r = runProgram(s.launch);
      if (r.status != 0) {
        fprintf(stderr, "%s exited %d\n", s.name.c_str(), r.status);
        failed = true;
      }
      s.runs.push_back({r.cpuSeconds * 1e3, r.seconds * 1e3, r.minorFaults, r.majorFaults});
    }
  }
  for (pid_t pid : spinners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (failed)
    return 1;
  printf("load after:  %s\n", loadavg().c_str());
  printf("%d rounds, turn about; min / median of each child (wait4)\n\n", rounds);

  printf("OPENSSL_CONF of the ozu rows that name it: %s\n\n", sslConf.c_str());

  int w = 28;
  for (const Subject &s : subjects)
    w = std::max(w, int(s.name.size()));
  printf("%-*s %6s %15s %15s %9s %15s\n", w, "program", "libs", "CPU ms", "minor faults",
         "major", "wall ms");
  for (const Subject &s : subjects) {
    auto cpu = column(s.runs, [](const Sample &x) { return x.cpuMs; });
    auto wall = column(s.runs, [](const Sample &x) { return x.wallMs; });
    auto flt = column(s.runs, [](const Sample &x) { return x.minflt; });
    auto maj = column(s.runs, [](const Sample &x) { return x.majflt; });
    printf("%-*s %6d %6.2f / %6.2f %6ld / %6ld %3ld / %3ld %6.2f / %6.2f\n", w, s.name.c_str(),
           sharedObjects(s.launch.argv[0]), minOf(cpu), medianOf(cpu), minOf(flt), medianOf(flt),
           minOf(maj), medianOf(maj), minOf(wall), medianOf(wall));
  }

  // Above libcrypto's load is a program's own part where OpenSSL is never
  // brought up (ozu and brix without OPENSSL_CONF); above the fetch, where
  // it is.
  printf("\nabove each baseline, median minus median: CPU ms / minor faults\n");
  printf("%-*s", w, "");
  for (size_t b = 0; b < baselines; b++)
    printf(" %28s", subjects[b].name.c_str());
  printf("\n");
  for (size_t i = baselines; i < subjects.size(); i++) {
    auto cpu = column(subjects[i].runs, [](const Sample &x) { return x.cpuMs; });
    auto flt = column(subjects[i].runs, [](const Sample &x) { return x.minflt; });
    printf("%-*s", w, subjects[i].name.c_str());
    for (size_t b = 0; b < baselines; b++) {
      auto bcpu = column(subjects[b].runs, [](const Sample &x) { return x.cpuMs; });
      auto bflt = column(subjects[b].runs, [](const Sample &x) { return x.minflt; });
      printf("       %+9.2f ms / %+6ld", medianOf(cpu) - medianOf(bcpu),
             medianOf(flt) - medianOf(bflt));
    }
    printf("\n");
  }
  printf("\ngoal per run: CPU <= 12 ms, page faults <= 250\n");
  return 0;
}
