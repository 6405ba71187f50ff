// The archiver's run record: everything one run of brix works on, in one
// place: its options, the archive, the index, the archive's place, the
// member list, the log and the exit code. Start-up fills it; the operation
// main dispatches and what it calls work on it. brix_run owns the one
// record of the process.
#ifndef BRIX_BRIX_RUN_H
#define BRIX_BRIX_RUN_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brix.h"
#include "brix_index_records.h"
#include "brix_location.h"
#include "brix_member_records.h"
#include "quor_program.h"
#include "core_nametext.h"
#include "quor_types.h"

// What the operations keep from one step to the next, each in the record
// of the part that keeps it (defined by that part).
struct brix_local_reader_t;
struct brix_restore_t;
struct brix_verify_range_t;
struct brix_selection_t;
struct brix_archive_out_t;
struct brix_helpers_t;

// The command line, the environment and the rc files, and who runs.
struct brix_run_options_t {
  const char* brix_progname = "brix";
  int brix_argc = 0;
  char** brix_argv = nullptr;
  int brix_optind = 0;
  int isatty2 = 0;
  std::atomic<uint32_t> brix_function{BOP_NOFUNCTION};
  std::atomic<uint32_t> brix_option_flags{0};
  uint32_t brix_verify_flags = 0;
  int brix_debug_level = 0;
  char* brix_input_list_name = nullptr;
  char* brix_status_pipe_name = nullptr;
  int brix_status_interval = 10;
  long brix_max_files = 1000000;
  long brix_abs_max_files = 5000000;
  int brix_iobufsize = 8388608;
  // The memory of the data buffers (0 local, 1 shared), from the
  // environment at the first buffers; -1 before.
  std::atomic<int> brix_io_memtype{-1};
  int brix_max_threads = 50;
  long brix_thread_stacksize = 524288;
  long brix_time_opt = 0;
  int brix_archive_cosID = -1;
  int brix_index_cosID = -1;
  int brix_archive_familyid = 0;
  int brix_index_familyid = 0;
  int copyCount = 1;
  int brix_app_copies = 0;
  int brix_umask = -1;
  uint32_t initAcctId = 0;
  char* initAcctName = nullptr;
  char* brix_server_host = nullptr;
  int brix_server_port = 0;
  brix_rc_t brix_config_opts{};
  // Who runs, as the gateway knows them.
  uid_t brix_UID = 0;
  gid_t brix_GID = 0;
  uint32_t curAcctId = 0;
};

// The archive: its name, residency, open descriptor, size and how its
// storage is laid out.
struct brix_run_archive_t {
  int brix_filetype = 0;
  char* brix_archive = nullptr;
  char* brix_archive_abs_path = nullptr;
  // While a create writes its archive and index under temporary names
  // (which brix_archive and brix_index_filename then hold), the archive's
  // own name; else null. Messages a user reads name the archive by
  // brix_ArchiveShown.
  const char* brix_archive_final = nullptr;
  int brix_archive_fd = -1;
  // A piped create's archive descriptor (standard output moved aside).
  int brix_pipe_archive_fd = -1;
  unsigned char* brix_zeroblock = nullptr;
  uint64_t brix_archive_blocks = 0;
  uint64_t brix_archive_filesize = 0;
  int brix_archive_stripewidth = 1;
  int brix_optimum_access = 0;
  int brix_archive_is_tape = 0;
  // The storage attributes of the archive as last read (levels, stripes).
  quor_xfileattr_t brix_archive_xattr{};
};

// The index file, the temporary one a create or a change writes, and the
// consistency file.
struct brix_run_index_t {
  char* brix_index_filename = nullptr;
  bif_hdr_t brix_index_hdr{};
  uint32_t brix_index_entries = 0;
  uint32_t brix_index_flags = 0;
  uint32_t brix_annotation_offset = 0;
  uint32_t brix_annotation_size = 0;
  uint64_t brix_index_filesize = 0;
  char* brix_tmpIndexFile = nullptr;
  int brix_tmpIndexFD = -1;
  int brix_unlinkTmpIndexFile = 1;
  char* brix_cf_filename = nullptr;
  int brix_cf_file_created = 0;
  // The buffered reader of index entries (brix_IndexReadInit): the buffer,
  // the next entry in it, how many are left there and the entry number of
  // that next one.
  unsigned char* inx_read_buffer = nullptr;
  bif_entry_t* inx_buf_entry_ptr = nullptr;
  uint64_t inx_buf_entries = 0;
  uint64_t inx_file_pos = 0;
  // Set while a range reader consumes entries read ahead for it: it runs
  // while the index's own connection is busy, so a refill would wait on it.
  bool inx_held = false;
  // The temporary directory was swept of temporaries killed runs left.
  bool brix_tmpdir_swept = false;
};

// Where the archive lives (a local file from the start of brix_Main, set
// once by brix_ChooseLocation), and where the index is read from when not
// the archive's place (a local copy of a stored index; null until then).
struct brix_run_location_t {
  const brix_location_t* brix_archive_loc = nullptr;
  const brix_location_t* brix_index_loc = nullptr;
};

// The member list of a create, the names its wildcards matched, and the
// exclusion rules.
struct brix_run_members_t {
  brix_FileItem_t* brix_FileList = nullptr;
  int64_t brix_FileListEntries = 0;
  // Changes whenever the table does (an entry added, the table emptied),
  // so what is derived from it knows when to derive again.
  uint64_t brix_FileListGeneration = 0;
  brix_globstruct_t* brix_globv = nullptr;
  long brix_glob_inx = 0;
  brix_glob_walk_t glob;
  brix_exclude_t* brix_ExcPatternsHead = nullptr;
  brix_exclude_t* brix_ExcPatternsTail = nullptr;
  brix_exclude_Flist_t brix_ExcTagFile{};
  brix_exclude_Flist_t brix_ExcTagUnderFile{};
  brix_exclude_Flist_t brix_ExcTagAllFile{};
  brix_exclude_Flist_t brix_ExcIgnoreFiles{};
  brix_exclude_Flist_t brix_ExcIgnoreRecurseFiles{};
  int brix_ExcCaches = 0;
  int brix_ExcCachesUnder = 0;
  int brix_ExCachesAll = 0;
  int brix_ExcVcs = 0;
  int brix_ExcVcsIgnores = 0;
  // How the table is being made.
  brix_member_walk_t walk;
  // The table split for selecting index entries (brix_select.cpp), made
  // on first use and again whenever the table changes.
  brix_selection_t* selection = nullptr;
  // What became of each member of a create, by index ordinal.
  brix_member_marks_t marks;
};

// The gateway log, the status FIFO, the program phase, the state dump and
// the files kept open for the run.
struct brix_run_log_t {
  std::atomic<int> brix_logging_enabled{0};
  int brix_status_pipefd = -1;
  FILE* brix_okfile_fp = nullptr;
  FILE* brix_exfile_fp = nullptr;
  // The status FIFO's line waiting to be written (allocated when the FIFO
  // is asked for) and the process id each line starts with, both under
  // statusFifoLock, as is the pipe descriptor's close.
  pthread_mutex_t statusFifoLock = PTHREAD_MUTEX_INITIALIZER;
  char* status_msgline = nullptr;
  char pid_str[32] = "";
  std::atomic<int> brix_prog_phase{0};
  // Held by whoever writes the member listing (brix_LockListingFile).
  pthread_mutex_t listingFileLock = PTHREAD_MUTEX_INITIALIZER;
  // Where the state dump goes, chosen at the first dump (null: nowhere).
  FILE* brix_state_file = nullptr;
  bool stateFileChosen = false;
  // The status line on the terminal, shared by every thread that shows or
  // clears it.
  std::mutex consoleLock;
  int consoleLength = 0;
  bool consoleShown = false;
  // While a list request holds the gateway connection, records from the
  // pipeline's threads wait here; a log call on the busy connection would
  // stall the very threads the request waits for.
  std::mutex deferredLock;
  bool deferring = false;
  std::vector<std::pair<uint32_t, std::string>> deferred;
};

// The system's names of the user and group ids of member files, the most
// recently added first; an id without a name is kept too, since a tree of
// such files would otherwise read the database once per member.
struct brix_name_cache_t {
  struct slot {
    uint32_t id;
    char* name;  // 33 bytes, at most 31 characters
    bool missing;  // the database has no name for the id
  };
  slot slots[10] = {};
  int count = 0;
};

// What a shutdown reaches: the threads in blocking calls it wakes, and the
// file being written that the handler of an ending signal removes (a
// handler gets no context: it reads the run's owner).
struct brix_run_signals_t {
  struct blockingCall {
    pthread_t tid;
    bool used;
  };
  static constexpr int kMaxBlockingCalls = 64;
  // Held while a mark is taken or dropped and while the wakes go out, so a
  // thread is never signalled after its mark is gone.
  std::mutex blockingLock;
  blockingCall blockingCalls[kMaxBlockingCalls] = {};
  // Two notes, so that the one a handler may be reading is never the one
  // being written.
  struct partialNote {
    int dirFd;
    char removePath[BRIX_MAX_PATH + 64];
    char memberPath[BRIX_MAX_PATH + 1];
    int hadOld;
  };
  partialNote partialNotes[2] = {};
  std::atomic<int> partialCurrent{-1};  // lock-free: read by the handler
  // The handler's line about the removed file: too big for a handler's
  // stack, and built without allocating. Only the one that took the note
  // writes it.
  char removedLine[CORE_NAMETEXT_GROWTH * (BRIX_MAX_PATH + 1) + 160];
};

struct brix_run_t {
  brix_run_options_t opt;
  brix_run_archive_t arc;
  brix_run_index_t idx;
  brix_run_location_t loc;
  brix_run_members_t mem;
  brix_run_log_t log;
  // The reader of a local archive's ranges and its buffers, from the first
  // range read until brix_LocalReadRelease.
  brix_local_reader_t* brix_local_reader = nullptr;
  // The restores of an extract (brix_RestoreInit to brix_RestoreFinish).
  brix_restore_t* brix_extract = nullptr;
  // The walk of a verify's ranges, kept from the first range on for its
  // buffer of local file bytes.
  brix_verify_range_t* brix_verify = nullptr;
  // The buffered output of a local or piped archive being written.
  brix_archive_out_t* brix_archive_out = nullptr;
  // The first code stored wins (brix_SetExitCode); the process exits with it.
  std::atomic<int> brix_exit_code{0};
  // Set by the forced shutdown; the operations poll it.
  std::atomic<int> brix_shutdown_signalled{0};
  brix_run_signals_t sig;
  // The exit clean-up runs once, whether a signal or exit() gets there.
  std::once_flag exitCleanOnce;
  brix_name_cache_t ownerNames;
  brix_name_cache_t groupNames;
  // Data sockets of the run's lfx transfers, kept for its next transfer.
  lfx_pool_t lfxSockets = LFX_POOL_INITIALIZER(0);
  // Helper threads that share a large directory's status calls, made by
  // the first such directory (brix_ParallelFor).
  brix_helpers_t* helpers = nullptr;
};

extern brix_run_t brix_run;

// brix_SetExitCode on the run given.
void brix_SetRunExitCode(brix_run_t* run, int code);

// The name messages a user reads give the archive (its own name while a
// create writes it under a temporary one).
inline const char* brix_ArchiveShown(const brix_run_t* run) {
  return run->arc.brix_archive_final ? run->arc.brix_archive_final : run->arc.brix_archive;
}

#endif
