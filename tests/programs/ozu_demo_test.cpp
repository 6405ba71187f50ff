// The README's run command: scripts/ozu-demo starts its own gwsim, runs ozu
// logged in to it and leaves nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "built_programs.h"
#include "program_run.h"
#include "pty_process.h"

namespace {

int demoDirs(const std::string &tmp)
{
  int n = 0;
  if (DIR *d = opendir(tmp.c_str())) {
    while (struct dirent *e = readdir(d))
      n += std::string(e->d_name).rfind("ozu-demo.", 0) == 0;
    closedir(d);
  }
  return n;
}

// What the demo shows is the session's own state, never a canned answer:
// pwd follows cd, whoami names the user logged in. Its library settings are
// a site's: its network options cover no data socket (an entry would cut
// every send of a put to the site's write size).
TEST(OzuDemo, RunsCommandsAgainstItsOwnGateway)
{
  char tmpl[] = "/tmp/ozu-demo-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string tmp = tmpl;
  ProgramLaunch prog;
  prog.argv = {OZU_DEMO_SCRIPT,
               "pwd; mkdir d1; cd d1; pwd; whoami; frob; !cat \"$QUOR_CFG_FILE_PATH/QUOR.conf\""};
  prog.env = programEnv({"HOME="}, {"TMPDIR=" + tmp, "OZU_BUILD_DIR=" + programsBuildDir()});
  prog.mergeErr = true;
  ProgramResult r = runProgram(prog);
  const std::string &out = r.out;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 64) << out;
  EXPECT_NE(out.find("Welcome to the ozu demo gateway"), std::string::npos) << out;
  size_t made = out.find("mkdir: /home/demo/d1\n");
  ASSERT_NE(made, std::string::npos) << out;
  EXPECT_NE(out.rfind("pwd0: /home/demo\n", made), std::string::npos) << out;
  EXPECT_NE(out.find("pwd0: /home/demo/d1\n", made), std::string::npos) << out;
  EXPECT_EQ(out.find("/home/demo\n", made), std::string::npos) << "pwd after cd d1\n" << out;
  EXPECT_NE(out.find("\ndemo\n", made), std::string::npos) << out;
  // The site's options file is there and read, and covers no data socket.
  EXPECT_NE(out.find("Network Options = {"), std::string::npos) << out;
  EXPECT_EQ(out.find("QUOR.conf file"), std::string::npos) << out;
  EXPECT_EQ(out.find("TcpNoDelay"), std::string::npos) << out;
  EXPECT_NE(out.find("*** unrecognized command: 'frob'"), std::string::npos) << out;
  EXPECT_EQ(demoDirs(tmp), 0) << "the temporary root is gone";
  rmdir(tmp.c_str());
}

// The demo's first long listing: projects, made by the script, has ids the
// gateway has no names for, and the demo's group has none either. Each
// shows as its number, left-aligned in its column.
TEST(OzuDemo, FirstLongListingShowsIdsWithoutNamesAsNumbers)
{
  char tmpl[] = "/tmp/ozu-demo-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string tmp = tmpl;
  ProgramLaunch prog;
  prog.argv = {OZU_DEMO_SCRIPT, "ls -l; ls -l /home"};
  prog.env = programEnv({"HOME="}, {"TMPDIR=" + tmp, "OZU_BUILD_DIR=" + programsBuildDir()});
  prog.mergeErr = true;
  ProgramResult r = runProgram(prog);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("/home/demo:\ndrwxr-xr-x   2 0         0                  0 "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("/home:\ndrwxr-xr-x   3 demo      100                0 "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(demoDirs(tmp), 0) << "the temporary root is gone";
  rmdir(tmp.c_str());
}

void writeTool(const std::string &path, const std::string &body)
{
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// On a fresh machine the package tools say nothing is installed: the script
// asks apt for the build's dependencies before it builds or runs anything.
// The tools are stand-ins that only record what they were asked.
TEST(OzuDemo, InstallsTheDependenciesFirst)
{
  char tmpl[] = "/tmp/ozu-demo-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string tmp = tmpl;
  std::string bin = tmp + "/bin", log = tmp + "/apt.log";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  writeTool(bin + "/dpkg-query", "exit 1\n");
  writeTool(bin + "/apt-get", "echo \"apt-get $*\" >>" + log + "\n");
  writeTool(bin + "/sudo", "exec \"$@\"\n");
  std::string cmd = "env -u HOME PATH=" + bin + ":$PATH TMPDIR=" + tmp +
                    " OZU_BUILD_DIR=" + programsBuildDir() + " " OZU_DEMO_SCRIPT " 'pwd' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("/home/demo\n"), std::string::npos) << out;
  std::stringstream asked;
  asked << std::ifstream(log).rdbuf();
  EXPECT_NE(asked.str().find("apt-get update"), std::string::npos) << asked.str();
  for (const char *pkg : {"g++", "cmake", "libedit-dev", "libtirpc-dev", "libsqlite3-dev"})
    EXPECT_NE(asked.str().find(std::string(" ") + pkg + " "), std::string::npos)
        << pkg << " in: " << asked.str();
  unlink(log.c_str());
  for (const char *tool : {"dpkg-query", "apt-get", "sudo"})
    unlink((bin + "/" + tool).c_str());
  rmdir(bin.c_str());
  EXPECT_EQ(demoDirs(tmp), 0);
  rmdir(tmp.c_str());
}

// With no commands the script leaves a new user at an interactive prompt.
TEST(OzuDemo, InteractivePrompt)
{
  char tmpl[] = "/tmp/ozu-demo-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string tmp = tmpl;
  std::string buildDir = programsBuildDir();
  PtyProcess p(
      [&tmp, &buildDir]() -> int {
        int tty = open("/dev/tty", O_RDWR);
        if (tty < 0)
          return 99;
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        if (tty > 2)
          close(tty);
        unsetenv("HOME");
        setenv("TMPDIR", tmp.c_str(), 1);
        setenv("OZU_BUILD_DIR", buildDir.c_str(), 1);
        setenv("TERM", "vt100", 1);
        execl("/bin/bash", "bash", OZU_DEMO_SCRIPT, static_cast<char *>(nullptr));
        _exit(98);
      });
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.waitFor("ozu> ")) << p.screen;
  // A Ctrl-C at the prompt is the shell's alone: the demo gateway lives on.
  p.type("half a line\x03");
  ASSERT_TRUE(p.waitFor("interrupted")) << p.screen;
  p.type("mkdir made; ls -1\n");
  ASSERT_TRUE(p.waitFor("projects")) << p.screen;  // only the listing has it
  EXPECT_EQ(p.screen.find("not answering"), std::string::npos) << p.screen;
  p.type("pwd\n");
  ASSERT_TRUE(p.waitFor("/home/demo")) << p.screen;
  ASSERT_TRUE(p.waitFor("ozu> ")) << p.screen;
  p.type("quit\n");
  EXPECT_EQ(p.finish(), 0) << p.screen;
  EXPECT_NE(p.screen.find("Welcome to the ozu demo gateway"), std::string::npos) << p.screen;
  EXPECT_EQ(demoDirs(tmp), 0) << "the temporary root is gone";
  rmdir(tmp.c_str());
}

}  // namespace
