// The yes/no question on a real pseudo terminal, and prompt escapes the
// path tests leave out. The question decides once per process whether its
// input is a terminal, so each case runs in a child of its own.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "client_process.h"
#include "ozu_context.h"
#include "ozu_prompt.h"
#include "ozurc.h"
#include "ozuvars.h"

namespace {

// Runs body with ttyIn the slave side of a new pseudo terminal whose
// master has been given typed; ttyOut collects into a pipe.
ChildResult withTerminal(const std::string &typed, const std::function<int()> &body)
{
  return runInChild([&] {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return 99;
    if (write(master, typed.data(), typed.size()) != ssize_t(typed.size()))
      return 98;
    ttyIn = fdopen(slave, "r");
    ttyOut = fopen("/dev/null", "w");
    int failures = body();
    // The end of the input: the terminal's other side goes away.
    close(master);
    return failures;
  });
}

}  // namespace

TEST(Question, AnswersByFirstLetter)
{
  ChildResult r = withTerminal("all\nq\n\nmaybe\nYes\nn\n", [] {
    int f = 0;
    CHILD_EQ(f, ozu_GetYesNo("remove", "a"), 1);
    CHILD_EQ(f, ozu_GetYesNo("remove", "b"), 3);
    // An empty and an unknown line ask again.
    CHILD_EQ(f, ozu_GetYesNo("remove", "c"), 0);
    CHILD_EQ(f, ozu_GetYesNo("remove", "d"), 2);
    promptFlag = 0;
    CHILD_EQ(f, ozu_GetYesNo("remove", "e"), 0);
    promptFlag = 1;
    return f;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(Question, EndOfInputAndNoTerminal)
{
  // The end of input on a terminal is Quit, not "nobody to ask".
  ChildResult r = withTerminal("\x04", [] {
    int f = 0;
    CHILD_EQ(f, ozu_GetYesNo("overwrite", "x"), 3);
    return f;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  r = runInChild([] {
    int f = 0;
    ttyIn = fopen("/dev/null", "r");
    promptFlag = 0;
    CHILD_EQ(f, ozu_GetYesNo("overwrite", "x"), -1);
    return f;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// A transfer that fails while the question is asked raises `interrupted`
// too: the question still takes its answer. Only a Ctrl-C typed while it
// is asked ends it, as Quit.
TEST(Question, OnlyACtrlCTypedWhileAskedEndsIt)
{
  ChildResult r = withTerminal("n\n", [] {
    int f = 0;
    interrupted = 1;
    CHILD_EQ(f, ozu_GetYesNo("mput", "a2"), 2);
    interrupted = 0;
    return f;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  r = withTerminal("", [] {
    int f = 0;
    int shown[2];
    if (pipe(shown) != 0)
      return 97;
    ttyOut = fdopen(shown[1], "w");
    std::thread typist([&] {
      // Ctrl-C once the question is on the terminal.
      std::string seen;
      char c;
      while (seen.find("([Y]es,[N]o,[A]ll,[Q]uit) ") == std::string::npos && read(shown[0], &c, 1) == 1)
        seen += c;
      ozu_CtrlCsTyped.fetch_add(1);
    });
    CHILD_EQ(f, ozu_GetYesNo("cp", "f"), 3);
    typist.join();
    return f;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(Prompt, EscapesOfTheConnection)
{
  ChildResult r = runInChild([] {
    int f = 0;
    ozu_context_t ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.handle = 77;  // no library connection has it
    ctx.driveLetter = 'C';
    ctx.commandCount = 12;
    ctx.curLogin.principal = const_cast<char *>("alice");
    ctx.wd[0] = const_cast<char *>("/");
    sesskeyset.curContext = &ctx;
    globalDefs.promptLen = 1024;
    globalDefs.promptDirLen = 50;
    std::string p = ozu_FormatPrompt("[%I]%L#%N %d%W2 %w %H");
    if (p != "[]alice#12 C:/ / [unknownhost]") {
      fprintf(stderr, "prompt [%s]\n", p.c_str());
      ++f;
    }
    std::string t = ozu_FormatPrompt("%D %T");
    CHILD_EQ(f, t.size(), 19);
    CHILD_EQ(f, t[4] == '/' && t[7] == '/' && t[13] == ':' && t[16] == ':', 1);
    return f;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}
