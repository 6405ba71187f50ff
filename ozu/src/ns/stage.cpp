// stage: copies files from tape to the top disk level ahead of their reads,
// through the stage scheduler (grouped by volume, in tape order), as
// background requests, or one by one in the foreground.
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_heredoc.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_context.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"
#include "quor_scheduler.h"

namespace {

// Turns path names from the command line, wildcards, a here-document or a -R walk into stage
// requests. ozu_StageCommand resets the file-wide state and settles one of three modes from the
// defaults, the options and the site's settings before the first path is handled; stageOne then
// reads the mode for each file. Scheduler mode takes precedence and only queues paths, so its
// queue must be initialised first, and runBatches must afterwards sort it, start the stages and
// wait. The other two modes issue their calls file by file.
int optimized_stages = 0;
// Consulted only when optimized_stages is 0; with both at 0, each file is staged in the
// foreground.
int background_stage_flag = 1;
// The batch limit passed to the scheduler; the other modes do not use it. A nonzero site setting
// replaces the value given with -m.
int max_stages = 15;
// The options that are plain switches. noWait, report and stamps have an effect only in scheduler
// mode; foreground overrides the other mode choices.
struct stageOpts_t {
  bool noWait = false;      // -c  return without waiting for the stages
  bool report = false;      // -i  a line per completed stage
  bool stamps = false;      // -s  time-stamped progress lines
  bool foreground = false;  // -w  each file staged in the foreground
  bool recursive = false;   // -R
};
stageOpts_t stageOptions;

// -A and -N: through the scheduler or not, the last one given.
int takeScheduling(stageOpts_t *, int letter, const char *)
{
  // The mode starts from a configured default, so both letters are needed: -A turns the scheduler
  // on where the default is off, and -N turns it off where the default is on.
  optimized_stages = letter == 'A' ? 1 : 0;
  return 0;
}

int takeMax(stageOpts_t *, int, const char *arg)
{
  char *end = nullptr;
  long v = strtol(arg, &end, 10);
  // Limited while still a long, so the conversion to int cannot overflow: -3 becomes 0 and 5000000
  // becomes 1000000.
  max_stages = v < 0 ? 0 : v > 1000000 ? 1000000 : int(v);
  return 0;
}

const ozu_optdecl_t<stageOpts_t> stageRows[] = {
    {"AN", nullptr, OZU_ARG_NONE, nullptr, nullptr, takeScheduling},
    {"c", nullptr, OZU_ARG_NONE, &stageOpts_t::noWait, nullptr, nullptr},
    {"i", nullptr, OZU_ARG_NONE, &stageOpts_t::report, nullptr, nullptr},
    {"R", nullptr, OZU_ARG_NONE, &stageOpts_t::recursive, nullptr, nullptr},
    {"m", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeMax},
    {"s", nullptr, OZU_ARG_NONE, &stageOpts_t::stamps, nullptr, nullptr},
    {"w", nullptr, OZU_ARG_NONE, &stageOpts_t::foreground, nullptr, nullptr},
};
// Counts paths handed to the scheduler, for the time-stamped line in runBatches.
unsigned long stagedCount = 0;

void stageUsage()
{
  fprintf(listF, "Usage: sta[ge] [-i] [-m max] [-R] [-w] [path ...] [<<MARKER]\n");
  fprintf(listF, "  -A  stage through the scheduler: by volume, in tape order\n");
  fprintf(listF, "  -c  with the scheduler, return without waiting for the stages to complete\n");
  fprintf(listF, "  -i  with the scheduler, report each file as its stage completes\n");
  fprintf(listF, "  -m  the most stages per batch (0: the default of 15)\n");
  fprintf(listF, "  -N  do not use the scheduler\n");
  fprintf(listF, "  -w  stage each file in the foreground, waiting for it\n");
  fprintf(listF, "  -R  descend directories recursively\n");
  fprintf(listF, "  MARKER  sh-style here-document: the lines that follow hold path names\n");
  fprintf(listF, "          (wildcards allowed), up to a line that holds MARKER\n");
}

void stamp(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "hh:mm:ss " of the local time, then the text, flushed.
void stamp(const char *fmt, ...)
{
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  fprintf(listF, "%2.2d:%2.2d:%2.2d ", t.tm_hour, t.tm_min, t.tm_sec);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(listF, fmt, ap);
  va_end(ap);
  fflush(listF);
}

// Fills in a zeroed address, so no completion report is asked for, as the debug line says.
void ozu_GetStageCallbackAddr(bfs_callback_addr_t *addr)
{
  memset(addr, 0, sizeof *addr);
  if (debug >= 1)
    fprintf(stderr, "/debug/stage callback address: none (no completion report)\n");
}

// Stages one file by the mode in force; named says it came from the
// command line.
void stageOne(const char *path, bool named)
{
  // Tested before the background flag, so the scheduler wins when both are set. The file is only
  // queued here; its stage starts later, in runBatches.
  if (optimized_stages) {
    ++stagedCount;
    int rc = quorex_SchedAddFile(path, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (debug >= 2)
      fprintf(listF, "/debug/[%s]quorex_SchedAddFile returned %d for [%s]\n", "ozu_StageCommand",
              rc, core_NameText(path).c_str());
    // A result of -9 is not reported even for a named path. Failures on paths found by a walk show
    // only in the debug line above.
    if (rc < 0 && rc != -9 && named)
      ozu_StorageError(OZU_EX_STORAGE, rc, "quorex_SchedAddFile", path);
    return;
  }
  if (background_stage_flag) {
    // The request and file identifiers are filled by the call but not kept, so the command neither
    // waits for this stage nor reports its completion.
    bfs_callback_addr_t addr;
    ozu_GetStageCallbackAddr(&addr);
    quor_reqid_t reqId;
    bfs_bitfile_obj_handle_t bfId;
    memset(&reqId, 0, sizeof reqId);
    memset(&bfId, 0, sizeof bfId);
    int rc = ozu_EioRetry(
        [&] { return quor_StageCallBack(path, 0, 0, 0, &addr, 2, &reqId, &bfId); });
    if (rc < 0)
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_StageCallBack", path);
    return;
  }
  int fd = ozu_EioRetry([&] { return quor_Open(path, O_RDONLY, 0, nullptr, nullptr, nullptr); });
  if (fd < 0) {
    ozu_StorageError(OZU_EX_STORAGE, fd, named ? verb : "quor_Open", path);
    return;
  }
  // A failed stage is reported and control still goes on to the close, so the descriptor is
  // released in both cases.
  int rc = ozu_EioRetry([&] { return quor_Stage(fd, 0, 0, 0, 3); });
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Stage", path);
  rc = ozu_EioRetry([&] { return quor_Close(fd); });
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Close", path);
}

// Returns -1 once an interrupt is seen, and 0 otherwise, even when stageOne reported an error for
// the entry.
int stageEntCallback(ns_DirEntry_t *ent, int isdir, const char *, const char *fullpath)
{
  if (interrupted)
    return -1;
  if (!isdir && ent->Attrs.Type != 132)
    stageOne(fullpath, false);
  return 0;
}

// The batches of a scheduled round, and the wait for them unless -c.
void runBatches()
{
  if (!quietFlag)
    ozu_ConsoleMessage("Stage Scheduler: optimizing stage queue");
  // The queue must be sorted after the last path is added and before the stages are started,
  // because the order of the batches depends on it.
  quorex_SchedSortQueue();
  if (debug >= 5)
    quorex_SchedDumpQueue(0);
  if (!stageOptions.stamps)
    ozu_ConsoleMessage("Stage Scheduler: initiating background stages");
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  // The site's flags apply when there is a current context; the background flag is added
  // regardless, so the stages run in the background even if the site sets no flags.
  int flags = (ctx ? int(ctx->siteInfo.bg_stage_flags) : 0) | QUOR_SCHED_BACKGROUND;
  if (stageOptions.report)
    flags |= QUOR_SCHED_MESSAGES;
  if (stageOptions.stamps)
    stamp("Background staging initiated for %lu files\n", stagedCount);
  int queued = 0, ready = 0;
  int rc = quorex_SchedInitBGStage(flags, max_stages, ctx ? int(ctx->siteInfo.max_bg_vvs) : 0,
                                   nullptr, listF, &queued, &ready);
  if (debug >= 1)
    fprintf(listF, "/debug/[%s] bg stage call returned %d queued, %d already on disk\n",
            "ozu_StageCommand", queued, ready);
  if (rc < 0) {
    // No session runs: nothing was staged and there is nothing to wait for.
    ozu_StorageError(OZU_EX_STORAGE, rc, "quorex_SchedInitBGStage", "[starting the stages]");
    return;
  }
  if (stageOptions.stamps)
    stamp("Background queuing completed for %d files (%d already on disk)\n", queued, ready);
  // Tested only after the start has succeeded, so a failed start is reported with -c as well.
  if (stageOptions.noWait) {
    if (stageOptions.stamps) {
      fprintf(listF, "-c specified: exiting command without waiting for stage completions\n");
      fflush(listF);
    }
    ozu_ConsoleMessage("");
    return;
  }
  ozu_ConsoleMessage("Waiting for stages to complete - ctrl-c to interrupt");
  if (stageOptions.stamps) {
    ozugw_ThreadSleep(3, 0);
    ozu_ConsoleMessage("");
  }
  // An interrupt ends only the wait: the session goes on in the background.
  while (quorex_SchedSessionIsActive() && !interrupted)
    ozugw_ThreadSleep(1, 0);
  ozu_ConsoleMessage("");
  if (stageOptions.stamps)
    stamp("Background staging completed - exiting command\n");
}

}  // namespace

int ozu_StageCommand(char *cc, int cclen)
{
  max_stages = 15;
  optimized_stages = globalDefs.enableAutoScheduling;
  background_stage_flag = 1;
  stageOptions = stageOpts_t();
  stagedCount = 0;
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    stageUsage();
    return 1;
  }
  // An unknown letter ends the options: the words after it are names.
  ozu_CmdOptions(&cmd, stageRows, {OZU_BAD_STOP, OZU_BAD_SKIP, nullptr, false}, &stageOptions);
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  // Without a current context this is 0, which leaves the -m value or the default in force.
  int32_t siteMax = ctx ? int32_t(ctx->siteInfo.max_bg_stages) : 0;
  // The site's limit replaces the user's, even when it is higher: -m 5 with a site value of 10
  // gives 10. A negative value also turns off the per-file background requests.
  if (siteMax != 0) {
    max_stages = siteMax;
    if (debug >= 1)
      fprintf(listF, "/debug/using max background stage setting of %d from server\n", int(siteMax));
    if (siteMax < 0) {
      background_stage_flag = 0;
      if (debug >= 1)
        fprintf(listF, "/debug/server has disabled background staging\n");
    }
  }
  // Applied after the options and the site settings, so -w wins over -A and over a default that
  // uses the scheduler.
  if (stageOptions.foreground) {
    optimized_stages = 0;
    background_stage_flag = 0;
  }
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  if (cmd.nextName >= cmd.names.size()) {
    missingObjectsMsg();
    return 1;
  }
  if (optimized_stages) {
    if (stageOptions.stamps)
      stamp("Background staging started - queueing files\n");
    // Done only once the mode is final and before any path is matched. If it fails, clearing
    // optimized_stages sends the files through the per-file modes, so they are still staged, but
    // not in tape order.
    if (quorex_SchedInitQueue(0) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** Unable to initialize autoscheduling queue.\n");
      fprintf(stderr, "    Stages will not be optimized by VV/pos\n");
      optimized_stages = 0;
    } else if (!quietFlag) {
      ozu_ConsoleMessage("Stage Scheduler: getting path list");
    }
  }
  // Cleared so that an interrupt left from earlier does not stop this command's walks or its wait.
  interrupted = 0;
  std::vector<std::string> hereDoc;
  if (ns_HereDocNames(&cmd, &hereDoc) < 0) {
    // The queue was set up above, so this early return has to free it; in the other modes there is
    // none to free.
    if (optimized_stages)
      quorex_SchedFreeQueue();
    return 1;
  }
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.absolute = true;
  // Files are handled as they are matched, while directories wait for done. The warning is only
  // for a directory typed by name without -R; one matched by a wildcard is dropped silently.
  how.match = [&](const globstruct_t &g) {
    if (g.dir) {
      dirs.push_back(g.name);
      if (!g.globbed && !stageOptions.recursive)
        ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: `%s' is a directory - skipped", core_NameText(g.name).c_str());
      return;
    }
    stageOne(g.name, true);
  };
  how.done = [&] {
    if (stageOptions.recursive) {
      cmd.recurse = 1;
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), stageEntCallback, nullptr, nullptr);
    }
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, ozu_CmdNextName(&cmd), how);
  // In the other modes stageOne has already made the request for each file, so nothing is left to
  // start.
  if (!optimized_stages)
    return 1;
  // The queued stages have not been started at this point, so an interrupt during matching or
  // walking drops the whole queue. One that comes later, in runBatches, ends only the wait.
  if (interrupted) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** Interrupt detected - background staging aborted\n");
    fflush(stderr);
    ozu_ConsoleMessage("");
    quorex_SchedFreeQueue();
    return 1;
  }
  runBatches();
  return 1;
}
