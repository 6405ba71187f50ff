// Start-up, operation dispatch and the end of every run: settings, the
// gateway log-in (first gateway call, whatever the archive's residency),
// identity, archive and index names, one operation, clean-up and the exit
// code.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "brix.h"
#include "brix_lfx.h"
#include "brix_blockio.h"
#include "brix_index.h"
#include "brix_run.h"
#include "quor_api.h"
#include "quorex_expire.h"
#include "brix_beside.h"


namespace {

// Takes one run from its settings to its exit code. brix_Main fills in the shared brix_run record
// and calls startAndDispatch, which reads settings, opens the logs and the gateway session,
// settles the archive and index names, and then calls one handler from operationTable. The name
// helpers work in a fixed order, because the index path is derived from the archive name after any
// "~" in it has been expanded. Clean-up runs directly at the end of brix_Main and is also
// registered with atexit, so an exit() taken deeper in the program still reaches it.
struct operationRow {
  BRIX_OP code;
  int (*handler)(brix_run_t* run);
};

// startAndDispatch indexes this table by the operation's number, so each row must sit at the
// position equal to its BRIX_OP value. The code column is not consulted at dispatch. A new
// operation needs its row at the matching place, not simply at the end.
const operationRow operationTable[] = {
    {BOP_NOFUNCTION, nullptr},        {BOP_ANNOTATE, brix_Annotate}, {BOP_APPEND, brix_Append},
    {BOP_BUILD_INDEX, brix_BuildIndex}, {BOP_COMPARE, brix_Compare}, {BOP_COMPARE_CKSUMS, brix_CompareCksums},
    {BOP_CREATE, brix_Create},        {BOP_COPY, brix_Copy},         {BOP_DELETE, brix_Delete},
    {BOP_EXTRACT, brix_Extract},      {BOP_LIST, brix_List},         {BOP_REPACK, brix_Repack},
    {BOP_UNDELETE, brix_Undelete},    {BOP_UPDATE, brix_Update},     {BOP_VERIFY, brix_Verify},
};

// Decides two things in startAndDispatch: whether DisablePuts stops the run, and whether
// refuseIndexName checks the index name. An operation added here comes under both.
bool writingOperation(uint32_t op) {
  return op == BOP_APPEND || op == BOP_BUILD_INDEX || op == BOP_CREATE || op == BOP_DELETE;
}

// The index path for an archive name and the -I value.
int settleIndexName(brix_run_t* run) {
  // With archive "/d/a.tar", no -I value gives "/d/a.tar.idx", ".idx2" gives "/d/a.tar.idx2",
  // "x.idx" gives "/d/x.idx" and "/e/x.idx" stays as it is. A relative name is therefore taken
  // from the archive's directory, not from the current one.
  const char* given = run->idx.brix_index_filename;
  std::string name;
  if (!given) {
    // A piped archive has no name to derive a default from, so -I is required here.
    if (run->loc.brix_archive_loc->stream) {
      brix_Log(BRIX_MSG_ERROR, "[Fatal]%s\n", "Index file pathname must be specified for piped Archive file");
      brix_SetExitCode(BRIX_EX_USAGE);
      return -1;
    }
    name = std::string(run->arc.brix_archive) + ".idx";
  } else if (given[0] == '.' && !strchr(given, '/')) {
    // ".idx2" is a suffix; "../x.idx" and "./x.idx" are paths like any other.
    name = std::string(run->arc.brix_archive) + given;
  } else if (given[0] == '/') {
    name = given;
  } else {
    // The slash itself is kept: for "/d/a.tar" the copied part is three characters, "/d/". An
    // archive name without a slash gives an empty directory, and the index name is then used as
    // given.
    const char* slash = strrchr(run->arc.brix_archive, '/');
    std::string dir = slash ? std::string(run->arc.brix_archive, size_t(slash - run->arc.brix_archive + 1)) : std::string();
    name = dir + given;
    if (name.size() > 1024) name.resize(1024);
  }
  // The copy is made before the old string is freed, so when memory runs out the record still
  // holds a valid name.
  char* copy = BRIX_STRDUP(name.c_str());
  if (!copy) return -1;
  free(run->idx.brix_index_filename);
  run->idx.brix_index_filename = copy;
  return 0;
}

// An index name that is the archive's own (or spelled as a directory) is refused
// before anything is written: the new index would take the archive's place.
int refuseIndexName(brix_run_t* run) {
  if (!writingOperation(run->opt.brix_function)) return 0;
  const brix_location_t* loc = run->loc.brix_archive_loc;
  std::string index = run->idx.brix_index_filename;
  const char* slash = strrchr(index.c_str(), '/');
  const char* base = slash ? slash + 1 : index.c_str();
  // "/d/" leaves an empty last part and "/d/.." leaves "..", and neither can name a file. The test
  // looks at the spelling only, so it also works for paths that do not exist yet.
  if (!*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    brix_Log(BRIX_MSG_ERROR, "%s: Index file name '%s' names a directory; -I must name a file\n", "main",
             index.c_str());
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  // A piped archive has no path that the index could collide with.
  if (loc->stream) return 0;
  std::string archive = run->arc.brix_archive;
  bool same = brix_PlacePath(loc, index) == brix_PlacePath(loc, archive);
  struct stat ast, ist;
  // Different spellings can still lead to one file, for example through a symbolic or hard link,
  // so local files are also compared by device and inode. If either file does not exist yet, stat
  // fails and the comparison of names decides alone.
  if (!same && loc->local && stat(index.c_str(), &ist) == 0 && stat(archive.c_str(), &ast) == 0)
    same = ast.st_dev == ist.st_dev && ast.st_ino == ist.st_ino;
  if (same) {
    brix_Log(BRIX_MSG_ERROR, "%s: Index file %s is the Archive file %s itself; -I must name another file\n", "main",
             index.c_str(), archive.c_str());
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  return 0;
}

// Fills brix_archive_abs_path, using the archive's location for the home and working directories.
// Only the "~" form also rewrites brix_archive itself, which is why this must run before
// settleIndexName. A relative "a.tar" with working directory "/w" becomes "/w/a.tar"; parts such
// as ".." are not resolved.
int settleAbsolutePath(brix_run_t* run) {
  if (run->loc.brix_archive_loc->stream) {
    run->arc.brix_archive_abs_path = BRIX_STRDUP("-");
    return run->arc.brix_archive_abs_path ? 0 : -1;
  }
  if (run->arc.brix_archive[0] == '~') {
    char expanded[1025];
    int rc = run->loc.brix_archive_loc->expandPath(run->arc.brix_archive, expanded, 1024);
    if (rc != 0) {
      brix_SetExitCode(BRIX_EX_USAGE);
      return -1;
    }
    free(run->arc.brix_archive);
    run->arc.brix_archive = BRIX_STRDUP(expanded);
    run->arc.brix_archive_abs_path = BRIX_STRDUP(expanded);
  } else if (run->arc.brix_archive[0] == '/') {
    run->arc.brix_archive_abs_path = BRIX_STRDUP(run->arc.brix_archive);
  } else {
    char cwd[1025] = "";
    if (run->loc.brix_archive_loc->getcwd(cwd, sizeof cwd) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: unable to obtain current working directory\n", "main");
      brix_SetExitCode(BRIX_EX_OSERR);
      return -1;
    }
    run->arc.brix_archive_abs_path = BRIX_STRDUP((std::string(cwd) + "/" + run->arc.brix_archive).c_str());
  }
  // One check covers the string copies of all three branches above, so none of them tests its own
  // result.
  if (!run->arc.brix_archive || !run->arc.brix_archive_abs_path) return -1;
  if (run->opt.brix_debug_level > 0) fprintf(stderr, "Archive File absolute path is [%s]\n", run->arc.brix_archive_abs_path);
  return 0;
}

// Opens a log for appending: earlier content is kept, the file is created if needed, and child
// processes started with exec do not inherit the descriptor. Returns null on failure. Once fdopen
// succeeds, the stream owns the descriptor.
FILE* openAppend(const char* path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "a");
  if (!f) close(fd);
  return f;
}

}  // namespace

// Pointers and flags are reset as their files are dealt with, because this can run twice: once
// from brix_Main and again through brix_AtExit. The second pass then skips whatever the first one
// finished.
void brix_ExitCleanFiles(void) {
  if (brix_run.log.brix_exfile_fp) {
    fflush(brix_run.log.brix_exfile_fp);
    brix_run.log.brix_exfile_fp = nullptr;
  }
  if (brix_run.log.brix_okfile_fp) {
    fflush(brix_run.log.brix_okfile_fp);
    brix_run.log.brix_okfile_fp = nullptr;
  }
  brix_LfxClosePool(&brix_run);
  if (brix_run.idx.brix_cf_file_created && brix_run.idx.brix_cf_filename) {
    unlink(brix_run.idx.brix_cf_filename);
    brix_run.idx.brix_cf_file_created = 0;
  }
  // With a debug level of 2 or more the temporary index file stays on disk. Otherwise its
  // descriptor is closed first, then the file is removed and its name freed.
  if (brix_run.idx.brix_tmpIndexFile && brix_run.idx.brix_unlinkTmpIndexFile && brix_run.opt.brix_debug_level <= 1) {
    if (brix_run.idx.brix_tmpIndexFD >= 0) {
      close(brix_run.idx.brix_tmpIndexFD);
      brix_run.idx.brix_tmpIndexFD = -1;
    }
    unlink(brix_run.idx.brix_tmpIndexFile);
    free(brix_run.idx.brix_tmpIndexFile);
    brix_run.idx.brix_tmpIndexFile = nullptr;
  }
}

void brix_AtExit(void) { std::call_once(brix_run.exitCleanOnce, brix_ExitCleanFiles); }

namespace {

// Start-up and the one operation (steps up to the dispatch): whether the run
// failed before an operation was dispatched (only help shown is no failure).
bool startAndDispatch(brix_run_t* run, int argc, char** argv) {
  // brix_ReadConfig clears the whole brix_config_opts block, so anything meant to override an rc
  // value has to come after it.
  brix_GetEnvSettings(run);
  brix_ReadConfig(run);
  // Reset before parsing, so that a value still at BOP_NOFUNCTION afterwards means the command
  // line named no operation.
  run->opt.brix_function = BOP_NOFUNCTION;
  if (brix_ParseCmdLine(run, argc, argv) < 0) {
    brix_SetExitCode(BRIX_EX_OSERR);
    return true;
  }
  if (run->opt.brix_function == BOP_NOFUNCTION) return false;  // only help was asked for
  // A piped create writes the archive on standard output: everything the
  // program prints goes to standard error instead.
  if (strcmp(run->arc.brix_archive, "-") == 0 && run->opt.brix_function == BOP_CREATE) {
    fflush(stdout);
    // Asking for a descriptor of 3 or higher keeps the saved archive output clear of the three
    // standard streams. Only then is standard output pointed at standard error; the other order
    // would lose the pipe.
    run->arc.brix_pipe_archive_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (run->arc.brix_pipe_archive_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      fprintf(stderr, "%s (%s) unable to set up the archive pipe: %s\n", "ERROR", "main", strerror(errno));
      brix_SetExitCode(BRIX_EX_OSERR);
      return true;
    }
  }

  // Piped archives and runs with BRIX_OPT_LOCAL pass by both switches. DisableGets stops any other
  // operation, while DisablePuts stops only those that writingOperation names.
  if (strcmp(run->arc.brix_archive, "-") != 0 && !(run->opt.brix_option_flags & BRIX_OPT_LOCAL)) {
    if (run->opt.brix_config_opts.DisableGets) {
      fprintf(stderr, "%s (%s) %s\n", "ERROR", "main", run->opt.brix_config_opts.DisableGetsMsg);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return true;
    }
    if (run->opt.brix_config_opts.DisablePuts && writingOperation(run->opt.brix_function)) {
      fprintf(stderr, "%s (%s) %s", "ERROR", "main", run->opt.brix_config_opts.DisablePutsMsg);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return true;
    }
  }
  if (brix_SigInit() != 0) return true;
  // Registered before the operation runs, so temporary files it leaves are removed even if the
  // process ends through exit() and never returns to brix_Main.
  if (atexit(brix_AtExit) != 0) {
    brix_SetExitCode(BRIX_EX_OSERR);
    return true;
  }
  if (run->opt.brix_config_opts.EnableFileExpiration) quorex_ExpireInitTable(run->opt.brix_config_opts.ExpireCfgFile);
  if (run->opt.brix_config_opts.Exfile) {
    run->log.brix_exfile_fp = openAppend(run->opt.brix_config_opts.Exfile);
    if (!run->log.brix_exfile_fp) {
      fprintf(stderr, "%s (%s) error %d opening exceptions file <%s>\n", "ERROR", "main", errno,
              run->opt.brix_config_opts.Exfile);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return true;
    }
  }
  if (run->opt.brix_config_opts.Okfile) {
    run->log.brix_okfile_fp = openAppend(run->opt.brix_config_opts.Okfile);
    if (!run->log.brix_okfile_fp) {
      fprintf(stderr, "%s (%s) error %d opening <success> file <%s>\n", "ERROR", "main", errno,
              run->opt.brix_config_opts.Okfile);
      brix_SetExitCode(BRIX_EX_STORAGE);
      return true;
    }
  }
  // The status thread is started before the gateway log-in, so the connection phase can already be
  // reported.
  if (run->opt.brix_option_flags & BRIX_OPT_STATUS_FIFO) {
    if (brix_InitStatusFifo(run) != 0) {
      fprintf(stderr, "%s (%s) Error(s) initialize status FIFO\n", "ERROR", "main");
      brix_SetExitCode(BRIX_EX_OSERR);
      return true;
    }
    brix_SetProgramPhase(BTP_OPEN_CONNECTION);
    brix_StatusMsg(1, "Open logging");
    if (brix_StartStatusThread(run) != 0) {
      fprintf(stderr, "%s (%s) unable to start status thread\n", "ERROR", "main");
      brix_SetExitCode(BRIX_EX_OSERR);
      return true;
    }
  }

  brix_ChooseLocation(run);
  console_message("brix: ", "Opening QUOR server connection");
  if (brix_Openlog("brix", BRIX_LOG_OPTIONS) < 0) {
    console_message("", "");
    fprintf(stderr, "%s (%s) unable to open remote gateway server connection\n", "ERROR", "main");
    brix_SetExitCode(BRIX_EX_OSERR);
    return true;
  }
  console_message("", "");
  if (brix_ConfirmLocation(run) != 0) return true;
  // brix_Main closes the gateway log only when this flag is set, so it is raised after both the
  // log-in and the location check have succeeded.
  run->log.brix_logging_enabled = 1;
  brix_LogCommandLine(argc, argv);
  brix_LogVersion();
  brix_LogCwd();
  {
    quor_site_info_t site;
    memset(&site, 0, sizeof site);
    if (quorex_GetSiteInfo(&site) == 0) run->opt.brix_app_copies = int(site.app_copies);
  }
  // A name takes precedence over a numeric ID. If the gateway refuses either one, the run goes on
  // with the default account, but the usage exit code is still recorded.
  if (run->opt.initAcctName) {
    int rc = quor_SetAcctByName(run->opt.initAcctName);
    if (rc != 0) {
      brix_Log(BRIX_MSG_WARNING, "%s: Unable to set account name to '%s' (error=%d). Using default account\n",
               "main", run->opt.initAcctName, rc);
      brix_SetExitCode(BRIX_EX_USAGE);
    }
  } else if (run->opt.initAcctId != 0) {
    int rc = quor_SetAcct(run->opt.initAcctId);
    if (rc != 0) {
      brix_Log(BRIX_MSG_WARNING, "%s: Unable to set account ID to '%d' (error=%d). Using default account\n",
               "main", int(run->opt.initAcctId), rc);
      brix_SetExitCode(BRIX_EX_USAGE);
    }
  }
  {
    struct passwd* pw = quor_GetPwent();
    if (!pw) {
      brix_Log(BRIX_MSG_ERROR, "(%s) fatal error getting password entry info.\n", "main");
      brix_SetExitCode(BRIX_EX_OSERR);
      return true;
    }
    run->opt.brix_UID = pw->pw_uid;
    run->opt.brix_GID = pw->pw_gid;
  }
  {
    acct_rec_t def = 0, cur = 0;
    // Asked for after the account change above, so curAcctId holds the account really in force,
    // even when the requested one was refused.
    if (quor_GetAcct(&def, &cur) != 0) {
      brix_Log(BRIX_MSG_ERROR, "(%s) fatal error getting account info for uid %d\n", "main", int(run->opt.brix_UID));
      brix_SetExitCode(BRIX_EX_OSERR);
      return true;
    }
    run->opt.curAcctId = cur;
  }
  // A copy count from the command line wins. Otherwise a site value of 2 sets copyCount to 2,
  // while a site value of 0 leaves it untouched.
  if (!(run->opt.brix_option_flags & BRIX_OPT_COPIES) && run->opt.brix_app_copies != 0) run->opt.copyCount = run->opt.brix_app_copies;
  // A negative value means that no umask was requested, since 0 is a valid one.
  if (run->opt.brix_umask >= 0) {
    mode_t old;
    old = run->loc.brix_archive_loc->setUmask(mode_t(run->opt.brix_umask));
    if (run->opt.brix_debug_level > 0) {
      console_message("", "");
      fprintf(stderr, "umask: %.3o -> %.3o\n", unsigned(old), unsigned(run->opt.brix_umask));
    }
  }
  run->arc.brix_zeroblock = static_cast<unsigned char*>(BRIX_CALLOC(1, 512));
  if (!run->arc.brix_zeroblock) return true;
  if (settleAbsolutePath(run) != 0) return true;
  // Interactive mode needs standard error to be a terminal, as tested in brix_Main.
  if (!run->opt.isatty2) run->opt.brix_option_flags &= ~BRIX_OPT_INTERACTIVE;
  brix_InitGlobalLocks();
  init_gpfs_filechecks();
  if (settleIndexName(run) != 0) return true;
  if (refuseIndexName(run) != 0) return true;

  uint32_t op = run->opt.brix_function;
  // The bound check protects the table lookup, and the null check covers the BOP_NOFUNCTION row.
  if (op < sizeof operationTable / sizeof operationTable[0] && operationTable[op].handler) {
    // A failing handler sets the exit code but does not count as a failed start, so brix_Main
    // prints no "BRIX FAILED" line for it.
    if (operationTable[op].handler(run) < 0) brix_SetExitCode(BRIX_EX_OSERR);
  }
  return false;
}

}  // namespace

// Returns the exit code collected in the run record instead of calling exit. Shutdown goes from
// the status FIFO to the files and then to the gateway log, whether or not the start succeeded.
int brix_Main(int argc, char** argv) {
  // The one run record of the process: what follows works on it.
  brix_run_t* run = &brix_run;
  // Until the archive's name says otherwise, a local file.
  run->loc.brix_archive_loc = brix_LocationOf(BRIX_LOCAL_FILE);
  struct stat sleepSt;
  if (stat("/tmp/_BRIX_SLEEP_", &sleepSt) == 0) sleep(60);
  run->opt.brix_progname = argv[0] ? argv[0] : "brix";
  run->opt.brix_argc = argc;
  run->opt.brix_argv = argv;
  run->opt.isatty2 = isatty(STDERR_FILENO);
  // A reader that goes away shows as a failed write, never as a signal.
  signal(SIGPIPE, SIG_IGN);
  bool failed = startAndDispatch(run, argc, argv);
  // A descriptor of 0 or more means the status FIFO was opened, so it is closed even when start-up
  // failed later on.
  if (run->log.brix_status_pipefd >= 0) {
    brix_SetProgramPhase(BTP_SHUTDOWN);
    brix_CloseStatusFifo(run);
  }
  brix_ExitCleanFiles();
  if (run->log.brix_logging_enabled) {
    brix_Closelog(BRIX_LOG_OPTIONS);
    run->log.brix_logging_enabled = 0;
  }
  // For a piped create, standard output already points at standard error by the time the archive
  // is written, so this line cannot end up inside the archive.
  if (failed) {
    fprintf(stdout, "%s: BRIX FAILED\n", "BRIX");
    fflush(stdout);
    brix_SetExitCode(BRIX_EX_OSERR);
  }
  fflush(stdout);
  return run->brix_exit_code;
}
