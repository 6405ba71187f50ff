// The one report routine: each destination bit reaches its own stream and
// no other, a line ends with one newline, and the exit code only rises.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "ozu_exit.h"
#include "ozu_log.h"
#include "ozuvars.h"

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

// Standard output or error sent to a temporary file while it is held.
struct Captured {
  FILE *stream;
  int fd, saved;
  FILE *file = tmpfile();
  Captured(FILE *s) : stream(s), fd(fileno(s))
  {
    fflush(stream);
    saved = dup(fd);
    dup2(fileno(file), fd);
  }
  std::string done()
  {
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text = readAll(file);
    fclose(file);
    return text;
  }
};

TEST(OzuReport, EachDestinationReachesItsOwnStreamAlone)
{
  struct {
    int dest;
    const char *err, *list, *stdErr, *stdOut;  // what each stream shows
  } cases[] = {
      {OZU_TO_ERRFILE, "*** a 7\n", "", "", ""},
      {OZU_TO_LISTING, "", "*** a 7\n", "", ""},
      {OZU_TO_STDERR, "", "", "*** a 7\n", ""},
      {OZU_TO_STDOUT, "", "", "", "*** a 7\n"},
      {OZU_TO_ERRFILE | OZU_TO_LISTING, "*** a 7\n", "*** a 7\n", "", ""},
      {OZU_TO_NONE, "", "", "", ""},
  };
  FILE *savedErr = errFile, *savedList = listF;
  int savedExit = exitcode.load();
  for (const auto &c : cases) {
    errFile = tmpfile();
    listF = tmpfile();
    exitcode = 0;
    Captured out(stdout), err(stderr);
    // A newline closing the text is the line's own: no empty line after.
    ozu_Report(OZU_EX_OK, c.dest, "*** a %d\n", 7);
    std::string stdErr = err.done(), stdOut = out.done();
    EXPECT_EQ(readAll(errFile), c.err) << c.dest;
    EXPECT_EQ(readAll(listF), c.list) << c.dest;
    EXPECT_EQ(stdErr, c.stdErr) << c.dest;
    EXPECT_EQ(stdOut, c.stdOut) << c.dest;
    EXPECT_EQ(exitcode.load(), 0) << "a line without an exit code raises none";
    fclose(errFile);
    fclose(listF);
  }
  errFile = savedErr;
  listF = savedList;
  exitcode = savedExit;
}

TEST(OzuReport, TheExitCodeOnlyRises)
{
  FILE *savedList = listF;
  int savedExit = exitcode.load();
  listF = tmpfile();
  exitcode = 0;
  ozu_Report(OZU_EX_LOGIN, OZU_TO_LISTING, "*** first");
  EXPECT_EQ(exitcode.load(), OZU_EX_LOGIN);
  ozu_Report(OZU_EX_STORAGE, OZU_TO_NONE, "*** second");
  EXPECT_EQ(exitcode.load(), OZU_EX_STORAGE);
  ozu_Report(OZU_EX_USAGE, OZU_TO_LISTING, "*** third");
  EXPECT_EQ(exitcode.load(), OZU_EX_STORAGE);
  EXPECT_EQ(readAll(listF), "*** first\n*** third\n");
  fclose(listF);
  listF = savedList;
  exitcode = savedExit;
}

}  // namespace
