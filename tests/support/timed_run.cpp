#include "timed_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "program_run.h"

TimedRun timedRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& cwd, const std::string& outPath, const std::string& errPath) {
  ProgramLaunch prog;
  prog.argv = args;
  prog.env = env;
  prog.cwd = cwd;
  prog.outPath = outPath;
  prog.errPath = errPath;
  prog.timeoutSec = 24 * 3600;  // a benchmark bounds itself
  // The child starts in this process's memory, whose high-water mark its
  // peak would otherwise include: hand back what is free and reset the mark
  // to what is resident now.
  malloc_trim(0);
  int cr = open("/proc/self/clear_refs", O_WRONLY);
  if (cr >= 0) {
    if (write(cr, "5", 1) != 1) {
    }
    close(cr);
  }
  ProgramResult r = runProgram(prog);
  TimedRun t;
  t.seconds = r.seconds;
  t.maxRssKb = r.maxRssKb;
  t.cpuSeconds = r.cpuSeconds;
  t.status = r.status;
  return t;
}
