// What the engine says for a job goes to the job's own streams and raises
// the status the job's output names, not the process's; and the engine's
// size classes come from the connection record the job carries, kept per
// connection handle.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "ozu_context_rec.h"
#include "ozu_exit.h"
#include "ozu_log.h"
#include "ozu_process.h"
#include "ozuvars.h"
#include "xfer_queue.h"
#include "xfer_report.h"

namespace {

std::string readAll(FILE *f)
{
  fflush(f);
  rewind(f);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, f))
    text += buf;
  return text;
}

// A job's output on temporary files, with its own status; the process's
// listing and error streams held on temporaries too, to show what reaches
// them (nothing) while the job is reported.
struct JobStreams {
  std::atomic<int> status{0};
  xfer_output_t out{};
  FILE *savedList = listF, *savedErr = errFile;
  int savedExit = exitcode.load();
  JobStreams()
  {
    out.list = tmpfile();
    out.err = tmpfile();
    out.verb = "get";
    out.status = &status;
    listF = tmpfile();
    errFile = tmpfile();
    exitcode = 0;
  }
  ~JobStreams()
  {
    fclose(out.list);
    fclose(out.err);
    fclose(listF);
    fclose(errFile);
    listF = savedList;
    errFile = savedErr;
    exitcode = savedExit;
  }
};

TEST(XferJobOutput, EveryReportReachesTheJobsStreamsAndRaisesItsStatus)
{
  struct {
    const char *name;
    void (*say)(const xfer_output_t *);
    const char *list, *err;  // what the job's streams show
    int status;              // the job's status after it, from 0
  } cases[] = {
      {"listing, no code",
       [](const xfer_output_t *o) { xfer_Report(o, OZU_EX_OK, OZU_TO_LISTING, "*** a %d\n", 7); }, "*** a 7\n", "",
       0},
      {"error output, a code",
       [](const xfer_output_t *o) { xfer_Report(o, OZU_EX_IOERR, OZU_TO_ERRFILE, "*** b"); }, "", "*** b\n",
       OZU_EX_IOERR},
      {"both",
       [](const xfer_output_t *o) { xfer_Report(o, OZU_EX_SOFTWARE, OZU_TO_LISTING | OZU_TO_ERRFILE, "*** c"); },
       "*** c\n", "*** c\n", OZU_EX_SOFTWARE},
      {"an exit report",
       [](const xfer_output_t *o) { xfer_ReportExit(o, OZU_EX_OSERR, "*** d\n"); }, "*** d\n", "",
       OZU_EX_OSERR},
      {"a line made before",
       [](const xfer_output_t *o) { xfer_ReportLine(o, OZU_EX_NOMEM, "*** e", OZU_TO_LISTING); }, "*** e\n", "",
       OZU_EX_NOMEM},
      {"a transfer's own line",
       [](const xfer_output_t *o) { xfer_Line(o, "f", OZU_TO_LISTING); }, "f\n", "", 0},
      {"a text that runs on",
       [](const xfer_output_t *o) { xfer_ReportRunOn(o, OZU_EX_IOERR, OZU_TO_ERRFILE, "h "); }, "", "h ",
       OZU_EX_IOERR},
      {"a failed job",
       [](const xfer_output_t *o) { xfer_Failed(o); }, "", "", OZU_EX_IOERR},
      {"a service's report through the job's reporter",
       [](const xfer_output_t *o) {
         ozu_reporter_t r = xfer_Reporter(o);
         ozu_ReportTo(&r, OZU_EX_STORAGE, "*** g", OZU_TO_ERRFILE);
       },
       "", "*** g\n", OZU_EX_STORAGE},
  };
  for (const auto &c : cases) {
    JobStreams job;
    c.say(&job.out);
    EXPECT_EQ(readAll(job.out.list), c.list) << c.name;
    EXPECT_EQ(readAll(job.out.err), c.err) << c.name;
    EXPECT_EQ(job.status.load(), c.status) << c.name;
    EXPECT_EQ(readAll(listF), "") << c.name << ": the process's listing";
    EXPECT_EQ(readAll(errFile), "") << c.name << ": the process's error output";
    EXPECT_EQ(exitcode.load(), 0) << c.name << ": the process's exit code";
  }
}

TEST(XferJobOutput, TheStatusOnlyRisesAndAFailureOnlyFillsANone)
{
  struct {
    int before;
    void (*say)(const xfer_output_t *);
    int after;
  } cases[] = {
      {0, [](const xfer_output_t *o) { xfer_Report(o, OZU_EX_STORAGE, OZU_TO_NONE, "x"); }, OZU_EX_STORAGE},
      {OZU_EX_STORAGE, [](const xfer_output_t *o) { xfer_Report(o, OZU_EX_IOERR, OZU_TO_NONE, "x"); },
       OZU_EX_IOERR},
      {OZU_EX_IOERR, [](const xfer_output_t *o) { xfer_Report(o, OZU_EX_SOFTWARE, OZU_TO_NONE, "x"); },
       OZU_EX_IOERR},
      {OZU_EX_SOFTWARE, [](const xfer_output_t *o) { xfer_Report(o, OZU_EX_OK, OZU_TO_NONE, "x"); },
       OZU_EX_SOFTWARE},
      {0, [](const xfer_output_t *o) { xfer_Failed(o); }, OZU_EX_IOERR},
      {OZU_EX_SOFTWARE, [](const xfer_output_t *o) { xfer_Failed(o); }, OZU_EX_SOFTWARE},
  };
  for (const auto &c : cases) {
    JobStreams job;
    job.status = c.before;
    c.say(&job.out);
    EXPECT_EQ(job.status.load(), c.after) << "from " << c.before;
  }
  // A null output is no job's: it raises nothing and writes to standard
  // error, not the process's listing.
  JobStreams none;
  xfer_Report(nullptr, OZU_EX_IOERR, OZU_TO_LISTING, "*** nobody's");
  xfer_Failed(nullptr);
  EXPECT_EQ(readAll(listF), "");
  EXPECT_EQ(exitcode.load(), 0);
}

// A connection record with the concurrency table's rows [0, 1 MiB) and
// [1 MiB, no end).
struct Connection {
  ozu_context_t ctx{};
  xfer_size_to_count_t rows[2] = {};
  Connection(uint64_t split)
  {
    rows[0] = {};
    rows[0].max_xfers = 2;
    rows[0].min_size = 0;
    rows[0].max_size = split;
    rows[1] = {};
    rows[1].max_xfers = 1;
    rows[1].min_size = split;
    rows[1].max_size = 0;
    ctx.xferSizeTable = rows;
    ctx.xferSizeCount = 2;
  }
};

TEST(XferSchedule, ClassesComeFromTheJobsConnectionRecordPerHandle)
{
  Connection one(1 << 20), two(100);
  JobStreams out;
  ozu_ResetActiveXfers();
  struct {
    int handle;
    ozu_context_t *ctx;
    uint64_t size;
    int want;
  } cases[] = {
      {11, &one.ctx, 10, 0},
      {11, &one.ctx, 2 << 20, 1},
      {12, &two.ctx, 10, 0},
      {12, &two.ctx, 1000, 1},  // the other connection's own rows
      {13, nullptr, 10, -1},    // a connection without a record has no class
  };
  for (const auto &c : cases) {
    xfer_job_t job;
    job.conn.handle = c.handle;
    job.conn.ctx = c.ctx;
    job.out = out.out;
    EXPECT_EQ(ozu_SizeClassOf(&job, c.size), c.want) << "handle " << c.handle << ", " << c.size << " bytes";
  }
  // The one without a class is said as the job's.
  EXPECT_NE(readAll(out.out.list).find("cannot find xferSizeTable entry for size = 10"), std::string::npos);
  EXPECT_EQ(out.status.load(), OZU_EX_SOFTWARE);
  EXPECT_EQ(exitcode.load(), 0);
  // A handle's classes are made once a batch: a record changed since is
  // read again at the next batch's start, not before.
  one.rows[0].max_size = 5;
  one.rows[1].min_size = 5;
  xfer_job_t job;
  job.conn.handle = 11;
  job.conn.ctx = &one.ctx;
  job.out = out.out;
  EXPECT_EQ(ozu_SizeClassOf(&job, 10), 0);
  ozu_ResetActiveXfers();
  EXPECT_EQ(ozu_SizeClassOf(&job, 10), 1);
  ozu_ResetActiveXfers();
}

}  // namespace
