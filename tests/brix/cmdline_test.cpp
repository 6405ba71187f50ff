// The command line: each case runs the parser in a child process of its own,
// since the parser keeps its results in program-wide state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "brix_run.h"
#include "brix_test_util.h"
#include "client_process.h"

namespace {

// One command line without the program name, and what it has to produce. An empty stderrHas skips
// the message test, and a null check skips the look at the parsed state.
struct parseCase {
  std::vector<std::string> args;
  int result;
  int exitCode;
  std::string stderrHas;
  std::function<int()> check;  // failed checks on the parsed state
};

// Counts the failed checks in the child and returns the count as its result, so a status of 0
// means the case passed. The parser's settings and environment changes end with the child.
ChildResult parse(const parseCase& c) {
  return runInChild([&c] {
    int failures = 0;
    resetBrixState();
    // The reset leaves BOP_CREATE, which would hide a command line that names no action, so the
    // function is cleared for the arguments alone to choose.
    brix_run.opt.brix_function = BOP_NOFUNCTION;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "brix");
    std::vector<char*> argv;
    // argv points into the strings of args, so the program name has to be inserted before this
    // loop: a later insertion could move the strings and leave dangling pointers. The closing null
    // is not counted in argc.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    brix_run.opt.brix_argv = argv.data();
    brix_run.opt.brix_argc = int(args.size());
    int rc = brix_ParseCmdLine(&brix_run, int(args.size()), argv.data());
    CHILD_EQ(failures, rc, c.result);
    CHILD_EQ(failures, brix_run.brix_exit_code, c.exitCode);
    if (c.check) failures += c.check();
    fflush(stdout);
    return failures;
  });
}

// Takes the running count and returns it, raised by one on a mismatch, so checks chain through f.
// Strings are compared beforehand and arrive as 0 or 1, so the message shows that a text differed
// but not its value.
int same(int failures, long a, long b, const char* what) {
  if (a != b) {
    fprintf(stderr, "CHECK FAILED %s: %ld vs %ld\n", what, a, b);
    failures++;
  }
  return failures;
}

}  // namespace

TEST(CommandLine, Cases) {
  // Some expected numbers, traced: -n takes days:hours and yields seconds, so 2 is 2 * 86400 =
  // 172800, :3 is 3 * 3600 = 10800 and 1:2 is 86400 + 7200 = 93600. The order of the verify words
  // matters: paranoid,all gives 0xE0000000 and all,paranoid gives 0xF0000000. -M ends at 5000000
  // for both -1 and 7000000, while abc keeps the 1000000 set by the reset; these three print a
  // message yet succeed.
  std::vector<parseCase> cases = {
      {{"cvf", "a.tar", "dir"}, 0, 0, "", [] {
         int f = same(0, brix_run.opt.brix_function, BOP_CREATE, "function");
         f = same(f, (brix_run.opt.brix_option_flags & BRIX_OPT_VERBOSE) != 0, 1, "verbose");
         f = same(f, std::string(brix_run.arc.brix_archive) == "a.tar", 1, "archive");
         // argv is brix, cvf, a.tar, dir, so index 3 is the first member, dir.
         return same(f, brix_run.opt.brix_optind, 3, "optind");
       }},
      {{"-cvf", "a.tar", "dir"}, 0, 0, "", [] { return same(0, brix_run.opt.brix_optind, 3, "optind"); }},
      {{"-c", "-f", "a.tar", "--", "-x"}, 0, 0, "", [] {
         // After -- the -x is a member name; read as an option it would be a second action beside
         // -c.
         int f = same(0, brix_run.opt.brix_function, BOP_CREATE, "function");
         return same(f, std::string(brix_run.opt.brix_argv[brix_run.opt.brix_optind]) == "-x", 1, "member -x");
       }},
      {{"-cf", "a.tar", "-T", "0", "-v", "dir"}, -1, 64, "Bad value for thread count: 0",
       [] { return same(0, (brix_run.opt.brix_option_flags & BRIX_OPT_VERBOSE) != 0, 0, "-v not read"); }},
      {{"-t", "-f", "a.tar", "-H", "crc:bogus:rmlocal"}, -1, 64, "Unrecognized option: -Hbogus", [] {
         // Suboptions take effect one by one: crc is set before bogus stops the parse, and rmlocal
         // after it is never reached.
         int f = same(0, (brix_run.opt.brix_option_flags & BRIX_OPT_CRC) != 0, 1, "crc");
         return same(f, (brix_run.opt.brix_option_flags & BRIX_OPT_RMLOCAL) != 0, 0, "rmlocal");
       }},
      {{"-t", "-f", "a.tar", "--crc=1"}, -1, 64, "superfluous '=' argument for 'crc'", nullptr},
      {{"-t", "-f", "a.tar", "--umask"}, -1, 64, "missing or empty argument for 'umask'", nullptr},
      {{"-t", "-f", "a.tar", "--nosuch"}, -1, 64, "unrecognized option --nosuch", nullptr},
      {{"-t", "-f", "a.tar", "--port=65526"}, -1, 64, "Bad value for port option: 65526", nullptr},
      {{"-t", "-f", "a.tar", "--port=-1"}, -1, 64, "Bad value for port option", nullptr},
      {{"-t", "-f", "a.tar", "--server=gw.example", "--port=0"}, 0, 0, "",
       [] { return same(0, std::string(getenv("QUOR_SERVER_HOST")) == "gw.example", 1, "server"); }},
      {{"-t", "-f", "a.tar", "-H", "server=gw.example:port=4000"}, 0, 0, "",
       [] { return same(0, std::string(getenv("QUOR_SERVER_HOST")) == "gw.example/4000", 1, "server"); }},
      {{"-t", "-f", "a.tar", "-H", "verify=paranoid,all"}, 0, 0, "",
       [] { return same(0, brix_run.opt.brix_verify_flags, 0xE0000000L, "verify"); }},
      {{"-t", "-f", "a.tar", "--verify=all,paranoid"}, 0, 0, "",
       [] { return same(0, brix_run.opt.brix_verify_flags, 0xF0000000L, "verify"); }},
      {{"-t", "-f", "a.tar", "--verify=2,nocompare"}, 0, 0, "",
       [] { return same(0, brix_run.opt.brix_verify_flags, 0xC0000000L, "verify"); }},
      {{"-t", "-f", "a.tar", "--verify=bogus"}, -1, 64, "fatal error parsing 'verify' option", nullptr},
      {{"-c", "-f", "a.tar", "-n", "2"}, 0, 0, "", [] { return same(0, brix_run.opt.brix_time_opt, 172800, "-n 2"); }},
      {{"-c", "-f", "a.tar", "-n", ":3"}, 0, 0, "", [] { return same(0, brix_run.opt.brix_time_opt, 10800, "-n :3"); }},
      {{"-c", "-f", "a.tar", "-n", "1:2"}, 0, 0, "", [] { return same(0, brix_run.opt.brix_time_opt, 93600, "-n 1:2"); }},
      {{"-c", "-f", "a.tar", "-n", "0"}, -1, 64, "A non-zero value must be entered", nullptr},
      {{"-c", "-f", "a.tar", "-n", "1:2:3"}, -1, 64, "is invalid", nullptr},
      {{"-c", "-f", "a.tar", "-S", "100k"}, 0, 0, "", [] { return same(0, brix_run.opt.brix_iobufsize, 524288, "-S"); }},
      {{"-c", "-f", "a.tar", "-M", "-1"}, 0, 0, "does not allow an unrestricted number",
       [] { return same(0, brix_run.opt.brix_max_files, 5000000, "-M -1"); }},
      {{"-c", "-f", "a.tar", "-M", "7000000"}, 0, 0, "exceeds max value allowed",
       [] { return same(0, brix_run.opt.brix_max_files, 5000000, "-M big"); }},
      {{"-c", "-f", "a.tar", "-M", "abc"}, 0, 0, "Illegal value (abc) for -M option ignored",
       [] { return same(0, brix_run.opt.brix_max_files, 1000000, "-M abc"); }},
      {{"-c", "-c", "-f", "a.tar"}, -1, 64, "Only 1 of -c, -K, -t, -x, -X may be specified", nullptr},
      {{"-c"}, -1, 64, "-f parameter is required by brix", nullptr},
      {{"-v", "-f", "a.tar"}, -1, 64, "No action specified", nullptr},
      {{"-c", "-f"}, -1, 64, "Missing argument for f", nullptr},
      {{"-c", "-f", "a.tar", "-Z"}, -1, 64, "Unrecognized option: 'Z'", nullptr},
      {{"-c", "-f", "a.tar", "-H", "hash=md5:max-af-size=10:hash-all"}, 0, 0, "", nullptr},
      {{"-c", "-f", "a.tar", "-H", "acct=0"}, 0, 0, "", [] { return same(0, brix_run.opt.initAcctId, 0, "acct"); }},
      {{"-c", "-f", "a.tar", "--acct=proj"}, 0, 0, "",
       [] { return same(0, std::string(brix_run.opt.initAcctName) == "proj", 1, "acct name"); }},
      {{"-c", "-f", "a.tar", "-H", "copies=6"}, -1, 64, "Bad value '6' for  copies", nullptr},
      {{"-c", "-f", "a.tar", "-H", "copies=3:family=4,5:umask=027:msg_interval=5"}, 0, 0, "", [] {
         // family=4,5 sets the archive's value, then the index's. umask is read as octal: 027 is
         // 23 in decimal.
         int f = same(0, brix_run.opt.copyCount, 3, "copies");
         f = same(f, brix_run.opt.brix_archive_familyid, 4, "family");
         f = same(f, brix_run.opt.brix_index_familyid, 5, "index family");
         f = same(f, brix_run.opt.brix_umask, 027, "umask");
         return same(f, brix_run.opt.brix_status_interval, 5, "interval");
       }},
      {{"-c", "-f", "a.tar", "-Y", "auto"}, 0, 0, "", [] {
         int f = same(0, brix_run.opt.brix_archive_cosID, 0, "cos");
         return same(f, brix_run.opt.brix_index_cosID, 0, "index cos");
       }},
      {{"-c", "-f", "a.tar", "-Y", "7:auto"}, 0, 0, "", [] {
         int f = same(0, brix_run.opt.brix_archive_cosID, 7, "cos");
         return same(f, brix_run.opt.brix_index_cosID, 0, "index cos");
       }},
      {{"-c", "-f", "a.tar", "-Y", ":9"}, 0, 0, "", [] {
         // With nothing before the colon the archive is -1, distinct from the 0 that auto gives.
         int f = same(0, brix_run.opt.brix_archive_cosID, -1, "cos");
         return same(f, brix_run.opt.brix_index_cosID, 9, "index cos");
       }},
      {{"-c", "-f", "a.tar", "-d", "9", "-lbob"}, 0, 0, "", [] {
         // A level of 9 is brought down to 5, and -lbob has its argument attached to the letter;
         // the name arrives in the environment.
         int f = same(0, brix_run.opt.brix_debug_level, 5, "debug");
         return same(f, std::string(getenv("QUOR_PRINCIPAL")) == "bob", 1, "principal");
       }},
  };
  for (const parseCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ChildResult r = parse(c);
    EXPECT_EQ(r.status, 0) << r.stderrText;
    if (!c.stderrHas.empty()) {
      EXPECT_NE(r.stderrText.find(c.stderrHas), std::string::npos) << r.stderrText;
    }
  }
}

TEST(CommandLine, HelpAndSynopsis) {
  ChildResult r = parse({{}, 0, 0, "", [] { return same(0, brix_run.opt.brix_function, BOP_NOFUNCTION, "none"); }});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 matches only at the start, so nothing may be printed before the
  // synopsis.
  EXPECT_EQ(r.stderrText.rfind("Usage:\n\nbrix  -{c|D|K|t|U|x|X} -f Archive", 0), 0u) << r.stderrText;
  EXPECT_EQ(countText(r.stderrText, "\n"), 7);
  r = parse({{"-?"}, 0, 0, "", nullptr});
  EXPECT_NE(r.stderrText.find("-f Archive   Specifies Archive file name (required option)"), std::string::npos);
  // Help does not end the parse: the options after -? still take effect and the result is 0.
  r = parse({{"-?", "-c", "-f", "a.tar", "dir"}, 0, 0, "",
             [] { return same(0, brix_run.opt.brix_function, BOP_CREATE, "create after help"); }});
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(CommandLine, CosFromEnvironment) {
  // A lone auto sets only the archive here, whereas -Y auto sets both. The two parts are read
  // apart: AUTO:12 gives 0 and 12, the x of x:auto counts as 0, and :3 leaves the archive at -1.
  // An empty value gives the archive 0.
  struct row {
    const char* value;
    int archive, index;
  } rows[] = {{"auto", 0, 0}, {"AUTO:12", 0, 12}, {"5", 5, -1}, {"", 0, -1}, {"x:auto", 0, 0}, {":3", -1, 3}};
  for (const row& r : rows) {
    ChildResult res = runInChild([&r] {
      int failures = 0;
      // Starting both at -1 makes it visible when a part that the variable does not give is left
      // as it was.
      brix_run.opt.brix_archive_cosID = brix_run.opt.brix_index_cosID = -1;
      setenv("BRIX_COS", r.value, 1);
      brix_GetEnvSettings(&brix_run);
      CHILD_EQ(failures, brix_run.opt.brix_archive_cosID, r.archive);
      CHILD_EQ(failures, brix_run.opt.brix_index_cosID, r.index);
      return failures;
    });
    EXPECT_EQ(res.status, 0) << r.value << "\n" << res.stderrText;
  }
}
