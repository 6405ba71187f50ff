// The archiver's codes and the services every part of it uses: operation
// codes, option bits and values, the first-code-wins exit code,
// levelled messages that also reach the gateway log, allocation wrappers that
// report their failures, the console status line, program phases with the
// status FIFO, rc-file settings, and the operations main dispatches. What a
// run works on is its run record (brix_run.h).
//
// Functions return 0 (or a count) on success and a negative number on
// failure, after reporting the failure themselves.
#ifndef BRIX_BRIX_H
#define BRIX_BRIX_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>

#include "brix_exit.h"
#include "core_scopeexit.h"
#include "quor_types.h"

// ---- operations ----
enum BRIX_OP : uint32_t {
  BOP_NOFUNCTION = 0,
  BOP_ANNOTATE = 1,
  BOP_APPEND = 2,
  BOP_BUILD_INDEX = 3,
  BOP_COMPARE = 4,
  BOP_COMPARE_CKSUMS = 5,
  BOP_CREATE = 6,
  BOP_COPY = 7,
  BOP_DELETE = 8,
  BOP_EXTRACT = 9,
  BOP_LIST = 10,
  BOP_REPACK = 11,
  BOP_UNDELETE = 12,
  BOP_UPDATE = 13,
  BOP_VERIFY = 14,
};

// Where an archive (and its index) lives.
enum BRIX_FILETYPE : int {
  BRIX_PIPE = 1,
  BRIX_QUOR_FILE = 2,
  BRIX_REMOTE_FILE = 3,
  BRIX_LOCAL_FILE = 4,
};

// Where the member files of an archive live.
enum BRIX_MEMBER_FILETYPE : int {
  BRIX_MEMBER_QUOR = 0,
  BRIX_MEMBER_REMOTE = 1,
  BRIX_MEMBER_LOCAL = 2,
};

// ---- option bits (brix_option_flags) ----
constexpr uint32_t BRIX_OPT_BLOCKNUMS = 0x1;          // -B
constexpr uint32_t BRIX_OPT_LOCAL = 0x2;              // -E
constexpr uint32_t BRIX_OPT_FOLLOW_LINKS = 0x8;       // -h
constexpr uint32_t BRIX_OPT_ORDINALS = 0x20;          // -J
constexpr uint32_t BRIX_OPT_LOGIN = 0x40;             // -l
constexpr uint32_t BRIX_OPT_MTIME_NOW = 0x80;         // -m
constexpr uint32_t BRIX_OPT_STATUS_FIFO = 0x100;      // -N
constexpr uint32_t BRIX_OPT_NEWER = 0x200;            // -n
constexpr uint32_t BRIX_OPT_OWNER_SELF = 0x400;       // -o
constexpr uint32_t BRIX_OPT_TO_STDOUT = 0x800;        // -O
constexpr uint32_t BRIX_OPT_PERMS = 0x1000;           // -p
constexpr uint32_t BRIX_OPT_MAKE_DIRS = 0x2000;       // -P
constexpr uint32_t BRIX_OPT_QUIET = 0x4000;           // -q
constexpr uint32_t BRIX_OPT_SLIGHTLY_VERBOSE = 0x10000;  // -V
constexpr uint32_t BRIX_OPT_VERBOSE = 0x20000;        // -v
constexpr uint32_t BRIX_OPT_INTERACTIVE = 0x40000;    // -w
constexpr uint32_t BRIX_OPT_CRC = 0x80000;
constexpr uint32_t BRIX_OPT_RMLOCAL = 0x100000;
constexpr uint32_t BRIX_OPT_RELPATHS = 0x200000;
constexpr uint32_t BRIX_OPT_NOCFCHK = 0x400000;
constexpr uint32_t BRIX_OPT_CIX = 0x800000;
constexpr uint32_t BRIX_OPT_COPIES = 0x1000000;
constexpr uint32_t BRIX_OPT_NOSTAGE = 0x2000000;
constexpr uint32_t BRIX_OPT_NORECURSE = 0x4000000;
constexpr uint32_t BRIX_OPT_NOGLOB = 0x8000000;

// Verify bits (brix_verify_flags).
constexpr uint32_t BRIX_VERIFY_INFO = 0x80000000u;
constexpr uint32_t BRIX_VERIFY_CRC = 0x40000000u;
constexpr uint32_t BRIX_VERIFY_COMPARE = 0x20000000u;
constexpr uint32_t BRIX_VERIFY_PARANOID = 0x10000000u;

// Stores code as the exit code unless one is already stored: the first
// code recorded wins. Any thread may call it.
void brix_SetExitCode(int code);

// Prints an operation's closing line on out: SUCCESSFUL for a result of 0
// in a run that set no exit code, else FAILED, recording exit code 72
// unless a code is already set.
void brix_PrintClosingLine(FILE* out, int result);

// ---- operations (main dispatches exactly one) ----
// Each works on the run record start-up filled.
struct brix_run_t;
int brix_Create(brix_run_t* run);
int brix_List(brix_run_t* run);
int brix_Annotate(brix_run_t* run);
int brix_Append(brix_run_t* run);
int brix_Compare(brix_run_t* run);
int brix_CompareCksums(brix_run_t* run);
int brix_Copy(brix_run_t* run);
int brix_Repack(brix_run_t* run);
int brix_Update(brix_run_t* run);
// Each prints its own final status line and stores its exit code.
int brix_Extract(brix_run_t* run);
int brix_Verify(brix_run_t* run);
int brix_Delete(brix_run_t* run);
int brix_Undelete(brix_run_t* run);
int brix_BuildIndex(brix_run_t* run);

// ---- start-up, signals, exit ----
int brix_SigInit(void);
void* brix_SignalThread(void* arg);
[[noreturn]] void brix_ForcedShutdown(void);
// Waits seconds of the library's clock, ending early once a shutdown is
// signalled: whether it was.
bool brix_SleepUnlessShutdown(int seconds);
// A call that can block for ever (a pipe or FIFO nobody reads or writes)
// runs between Begin and End, so that a forced shutdown can cut it short:
// it then fails with EINTR. Begin returns the mark End takes (-1: too many
// at once, the call is not cut short). brix_InterruptibleToEnd marks the
// calling thread for the rest of the run, for a thread whose output stream
// itself is the blocked one.
int brix_BlockingCallBegin(void);
void brix_BlockingCallEnd(int mark);
void brix_InterruptibleToEnd(void);
// The file a restore writes (removePath, in the directory dirFd) until the
// member (memberPath) is whole, hadOld when a file stood there before: a
// signal that ends the process (SIGINT, SIGTERM, SIGHUP) or the forced
// shutdown's last resort removes it and says so. A null removePath clears
// the note.
void brix_NotePartialFile(int dirFd, const char* removePath, const char* memberPath, int hadOld);
struct brix_BlockingCall {
  int mark;
  brix_BlockingCall() : mark(brix_BlockingCallBegin()) {}
  ~brix_BlockingCall() { brix_BlockingCallEnd(mark); }
  brix_BlockingCall(const brix_BlockingCall&) = delete;
  brix_BlockingCall& operator=(const brix_BlockingCall&) = delete;
};
void brix_AtExit(void);
void brix_ExitCleanFiles(void);
int brix_InitGlobalLocks(void);
int brix_LockListingFile(void);
int brix_UnlockListingFile(void);
int brix_LockStatusFifo(void);
int brix_UnlockStatusFifo(void);
// Member-file hooks for special file systems: none is treated specially.
void init_gpfs_filechecks(void);
int check_gpfs_file(int fd);
int gpfs_read(int fd, void* buf, size_t len);
int gpfs_write(int fd, const void* buf, size_t len);
// The whole program: start-up, one operation, the end sequence; returns
// the exit code (main exits with it).
int brix_Main(int argc, char** argv);

// ---- command line and environment ----
void brix_GetEnvSettings(brix_run_t* run);
int brix_ParseCmdLine(brix_run_t* run, int argc, char** argv);
int parseOption(brix_run_t* run, const char* name, int enumerator, const char* value);
void brix_Usage(int full);

// ---- rc files ----
struct brix_rc_t {
  int AbortOnOversizeArchive;
  int AbortOnOversizeFile;
  int AbortOnLongPathnames;
  int AbortOnMemberFileMissing;
  int AbortOnMemberFileReadError;
  int AbortOnMemberFileWriteError;
  int DisplayExcludedObjects;
  char* Okfile;
  char* Exfile;
  char* Statefile;
  uint64_t MaxSmallFileSize;
  int DisableGets;
  char* DisableGetsMsg;
  int DisablePuts;
  char* DisablePutsMsg;
  int EnableFileExpiration;
  char* ExpireCfgFile;
  uint32_t MaxMembersPerArchive;
  uint64_t MaxArchiveSize;
  uint32_t MaxFamilyMembers;
};

int brix_ReadConfig(brix_run_t* run);
int readGlobalRcOptions(brix_run_t* run);
int readPrivateRcOptions(brix_run_t* run);
int readRcFile(brix_run_t* run, const char* path);
int getYesNo(const char* text, int* field);
void setDefaultOptions(brix_run_t* run);

// ---- messages, logging, transfer records ----
enum { BRIX_MSG_ERROR = 0, BRIX_MSG_WARNING = 1, BRIX_MSG_INFO = 2, BRIX_MSG_BRIX = 3,
       BRIX_MSG_LOGONLY = 4 };
constexpr uint32_t BRIX_LOG_SELECT_MSG = 0x2000000;
constexpr uint32_t BRIX_LOG_SELECT_XFER = 0x6000000;
constexpr int BRIX_LOG_PRIORITY = 0x6000;
constexpr uint32_t BRIX_LOG_OPTIONS = 0x60000;
constexpr int BRIX_MSG_BUFSIZE = 2048;
inline constexpr const char* brix_msg_prefix[5] = {"ERROR", "WARNING", "INFO", "BRIX", ""};

int brix_LogMsg(int level, uint32_t selector, const char* text);
// On: gateway log records are kept back (a transfer holds the connection);
// off sends what was kept. Flush sends it at once (no request in flight).
void brix_DeferGatewayLog(int on);
void brix_FlushGatewayLog(void);
// Formats into a buffer of BRIX_MSG_BUFSIZE and logs it with the message selector.
int brix_Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A system error line: "<what>: <strerror(errno)>" on standard error.
void brix_perror(const char* what);
int brix_Openlog(const char* subsys, uint32_t options);
int brix_Closelog(uint32_t options);
void brix_LogCommandLine(int argc, char** argv);
void brix_LogVersion(void);
void brix_LogCwd(void);
int brix_LogFileTransfer(brix_run_t* run, const char* archive, int operation, int result,
                         int archiveResidency, int memberResidency, uint64_t bytes, double seconds);
// Formats the transfer record into buf (4245 bytes); used by the logger.
int brix_FormatTransferRecord(brix_run_t* run, char* buf, size_t size, const char* archive, int operation,
                              int result, int archiveResidency, int memberResidency,
                              uint64_t bytes, double seconds);
const char* brix_VersionString(void);

// Allocation: the standard call, or the failure report and NULL.
void* brix_Malloc(size_t size, const char* function, const char* file, int line);
void* brix_Calloc(size_t count, size_t size, const char* function, const char* file, int line);
void* brix_Realloc(void* pointer, size_t size, const char* function, const char* file, int line);
char* brix_Strdup(const char* text, const char* function, const char* file, int line);
void brix_Free(void* pointer, const char* function, const char* file, int line);
void brix_MallocError(const char* function, const char* operation, size_t size, const char* file,
                      int line);
#define BRIX_MALLOC(n) brix_Malloc((n), __func__, __FILE__, __LINE__)
#define BRIX_CALLOC(c, n) brix_Calloc((c), (n), __func__, __FILE__, __LINE__)
#define BRIX_REALLOC(p, n) brix_Realloc((p), (n), __func__, __FILE__, __LINE__)
#define BRIX_STRDUP(s) brix_Strdup((s), __func__, __FILE__, __LINE__)
#define BRIX_FREE(p) brix_Free((p), __func__, __FILE__, __LINE__)

void brix_FuncTraceMessage(const char* enterExit, const char* function, const char* optionalText,
                           long optionalValue, const char* file, int line);
// The entry trace of the function it stands in at debug level above 3, and
// its exit trace when the function returns (BRIX_TRACE_FUNCTION()).
struct brix_func_trace {
  const char* function;
  const char* file;
  int line;
  bool on;
  brix_func_trace(const char* function, const char* file, int line);
  ~brix_func_trace();
};
#define BRIX_TRACE_FUNCTION() brix_func_trace brix_trace_here(__func__, __FILE__, __LINE__)
void console_message(const char* first, const char* second);
double brix_DiffTimeval(const struct timeval* a, const struct timeval* b);
char* brix_ExpandTemplatePath(brix_run_t* run, const char* templ, const char* homeDir, const char* login);
// Frees the physical-volume list of each volume entry of the five levels
// (the level's NumberOfVVs entries, at most the ten it holds) and clears
// the pointers; a second call frees nothing.
void brix_FreeXAttrsPVList(quor_xfileattr_t* xattrs);
const char* brix_FunctionToString(void);
int brix_GetYesNo(const char* action, const char* prompt, const char* path);
int brix_GetOwnerName(brix_run_t* run, uid_t uid, char* buffer, size_t size);
int brix_GetGroupName(brix_run_t* run, gid_t gid, char* buffer, size_t size);

// ---- program phases, status FIFO, state dump ----
enum BRIX_PROG_PHASE_E : int {
  BTP_OPEN_CONNECTION = 1,
  BTP_SHUTDOWN = 2,
  BTP_FORCED_SHUTDOWN = 3,
  BTP_GEN_FILELIST = 4,
  BTP_CREATE_WRITEARCHIVE = 5,
  BTP_CREATE_VERIFYARCHIVE = 6,
  BTP_CREATE_COPYINDEX = 7,
  BTP_CREATE_RMLOCAL = 8,
  BTP_EXTRACT_OPEN_FILES = 9,
  BTP_EXTRACT_PASS1 = 10,
  BTP_EXTRACT_READARCHIVE = 11,
  BTP_LIST_OPENINDEX = 12,
  BTP_LIST_READINDEX = 13,
  BTP_BLDIDX_OPENFILES = 14,
  BTP_BLDIDX_READARCHIVE = 15,
  BTP_VERIFY_PASS1 = 16,
  BTP_VERIFY_PASS2 = 17,
};
void brix_SetProgramPhase(int phase);
int brix_GetProgramPhase(void);
const char* brix_LookupProgPhase(int phase);
// The current phase's name ("NONE" before any phase is set).
const char* brix_ProgramPhaseName(void);
int brix_InitStatusFifo(brix_run_t* run);
// The heartbeat thread, started with run.
int brix_StartStatusThread(brix_run_t* run);
void brix_StatusMsg(int flush, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes "SHUTTING DOWN" and closes the FIFO.
void brix_CloseStatusFifo(brix_run_t* run);
void* brix_StatusThread(void* arg);
void brix_DumpStatus(void);

// ---- small shared helpers ----
// Copies src into dst of size bytes, always terminated; returns dst.
char* brix_strlcpy(char* dst, const char* src, size_t size);

#endif
