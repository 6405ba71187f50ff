// The transfer engine's one door. A transfer command settles each file
// into a job (its connection record, its two ends, the pieces, flags,
// digest, settings and where the job's output goes) and submits it; the
// engine's workers, its size-class queues, the stage scheduler's
// take-back, the listen sockets offered to movers, the progress line and
// the transfer log read the job, never the session's current connection,
// its list of connections, the keyset or the command's own state. Every
// message of a job goes to its output and raises its exit status.
//
// A command's jobs form a batch:
//   xfer_Begin    before the first job: the counters of the progress line
//                 start afresh and the line is shown (at a terminal).
//   xfer_Submit   queues a get or put job in the engine's size class of
//                 its connection (the classes of the concurrency table its
//                 connection record holds, kept per connection handle for
//                 the batch) and starts a worker when the class's and the
//                 batch's limits allow; the job is moved out. Waits in
//                 0.5 s steps while the class is full (an interrupt gives
//                 the job up: 0). 0, or -1 when no worker could be started
//                 (the class is then emptied; the caller reports it).
//   xfer_Copy     runs a copy job now, on the calling thread: 0, -11 when
//                 no transfer record could be had, -12 on an allocation
//                 failure, else negative (reported inside).
//   xfer_Wait     returns once every job of the batch has ended. After the
//                 user's interrupt, jobs still queued are dropped, and once
//                 nothing has moved for a grace the batch is abandoned.
//   xfer_Abandon  gives the batch up: jobs still queued are dropped, those
//                 that run end their data phase and ask their gateway
//                 nothing more (the user is told how many: the count is
//                 returned), but for those whose file is already in place;
//                 xfer_Wait then returns once their threads ended.
//   xfer_End      after the command's last job: waits for them, closes the
//                 pooled lfx data sockets of the connections the batch
//                 used, takes the progress line away and removes storage
//                 temporaries left by earlier failures on those
//                 connections and on the command's home connection.
// The batch lives from xfer_Begin to the return of xfer_End.
//
// xfer_conn_hold holds the calling thread's library calls to a connection
//                while it lives, whatever becomes current meanwhile, then
//                puts back what was held before; ok is false when no
//                connection has that handle (none held for a handle < 0).
#ifndef OZU_XFER_JOB_H
#define OZU_XFER_JOB_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "quor_types.h"

// Transfer flags of a job (and of its transfer record).
#define FX_PRESERVE_TIME 0x1
#define FX_CURRENT_TIME 0x2
#define FX_OVERWRITE 0x4
#define FX_DELETE_AFTER 0x8
#define FX_PRESERVE_OWNER 0x10
#define FX_KEEP_ON_ERROR 0x20
#define FX_POSITION_SRC 0x40
#define FX_POSITION_SINK 0x80
#define FX_RETRANSFER_REQ 0x100
#define FX_PURGE_CACHE 0x200
#define FX_OPEN_NOSTAGE 0x400
#define FX_CKSUM_ENABLED 0x800
#define FX_CKSUM_CREATE_OP 0x1000
#define FX_CKSUM_VERIFY_OP 0x2000
#define FX_DISABLE_LFM_IO 0x1000000
#define FX_USE_LFM_IO 0x2000000
#define FX_DISABLE_TA_IO 0x4000000
#define FX_USE_TA_IO 0x8000000
#define FX_USE_XIO_SRC 0x10000000
#define FX_USE_XIO_SINK 0x20000000
#define FX_CLIENT_CONNECT 0x40000000
// No bytes are read or written, only counted (set by no command; named so
// that the copy's debug dump names every flag).
#define FX_FAKE_DATA 0x80000000u

// Methods of a copy between two connections (cp -m).
#define COPY_METHOD_LOCAL 0
#define COPY_METHOD_SERVER 1

// The local side of hashcreate and hashverify: written to, never created,
// renamed or truncated.
#define OZU_DIGEST_SINK "/dev/null"

struct ozu_context;

// A gateway connection: the library's handle and the session's record of
// it, which the command hands over (owned by the connection list; it lives
// while the command waits for its jobs). The engine reads the record, never
// the list.
typedef struct xfer_conn {
  int handle = -1;
  struct ozu_context *ctx = nullptr;
} xfer_conn_t;

struct xfer_conn_hold {
  explicit xfer_conn_hold(int handle);
  ~xfer_conn_hold();
  xfer_conn_hold(const xfer_conn_hold &) = delete;
  xfer_conn_hold &operator=(const xfer_conn_hold &) = delete;
  bool ok = true;
  bool held = false;
  int previous = -1;
};

// What a command settled for its transfers from its keyset and the site's
// defaults; the engine reads these, never the keyset or the defaults.
typedef struct xfer_settings {
  int32_t backup;           // an existing sink is kept under "~"
  int32_t autocos;          // the class of service chosen by size
  int32_t copies;           // copies asked of that choice
  int32_t cos;              // the class of service asked for (0: none)
  int32_t stripeWidth;      // the keyset's stripe width (0: the file's)
  uint32_t iobufSize;       // the keyset's buffer size (0: as the site says)
  int32_t siteBufSize;      // the site's buffer size (0 or less: 8 MiB)
  int32_t enableLfmIo;      // the local file mover when the file allows
  int32_t enableSharedMem;  // QUOR_IO_MEMTYPE=shared is honoured
  int32_t enableSanIo;      // movers may offer SAN3P transfers
  int32_t fileExpiration;   // new stored files get their expiration time
  int64_t maxSmallFileSize; // lfx: a file up to this size moves inline
} xfer_settings_t;

// Where a job's messages and traces go, how much they say, the command
// word they name, and the exit status its reports raise.
typedef struct xfer_output {
  FILE *list;        // listing output
  FILE *err;         // error output
  int debug;         // debug level
  int verbose;       // a transfer's line also shows its whole time
  int progress;      // the progress line is shown (at a terminal)
  int popen;         // standard output carries the shell's own output (-P)
  const char *verb;  // the command word ("get", "put", "cp"...)
  std::atomic<int> *status;  // raised, never lowered (null: nothing raised)
} xfer_output_t;

// One piece of a partial transfer; -1 as an offset: the current position;
// length 0: to the end of the source.
typedef struct xfer_offset {
  int64_t srcOffset;
  int64_t sinkOffset;
  uint64_t length;
} xfer_offset_t;

typedef enum xfer_op { XFER_GET = 1, XFER_PUT = 2, XFER_COPY = 3 } xfer_op_t;

typedef struct xfer_job {
  xfer_op_t op = XFER_GET;
  xfer_conn_t conn;       // where the stored file lies (a copy's source)
  xfer_conn_t sinkConn;   // a copy's sink
  std::string quorPath;   // the stored file, absolute on conn
  std::string localPath;  // the local end: a file, "-" or "|command"
  std::string sinkPath;   // a copy's sink, absolute on sinkConn
  // The source as the command found it: a get's stored attributes (or,
  // from a gateway's own file system, its stat), a put's local stat, a
  // copy's stored attributes (null: looked up).
  int haveAttrs = 0;
  quor_xfileattr_t attrs{};
  int haveRemoteStat = 0;
  struct stat remoteStat{};
  int haveLocalStat = 0;
  struct stat localStat{};
  // A piece of a put or copy (all 0: the whole file), a get's pieces.
  uint64_t srcOffset = 0, sinkOffset = 0, length = 0;
  std::vector<xfer_offset_t> pieces;
  uint32_t flags = 0;  // FX_
  // A get of a tree's file: a symbolic link standing at localPath is
  // replaced by the file, never written through.
  int localNoFollow = 0;
  // Digests: a get checks the stored one when cksum is set (hashverify
  // insists on one); hashcreate and put compute hashType's.
  int cksum = 0;
  int hashType = 0;
  std::string annotation;  // a stored file's annotation (put -A), unexpanded
  int copyMethod = COPY_METHOD_SERVER;
  xfer_settings_t settings{};
  xfer_output_t out{};
} xfer_job_t;

typedef struct xfer_batch {
  int maxActive = 0;    // most jobs running at once (0: no limit)
  xfer_conn_t home;     // the connection the command started on
  xfer_output_t out{};  // where the batch's own traces go
  // The engine's: the connections the batch's jobs used (and home).
  std::vector<int> handles;
} xfer_batch_t;

void xfer_Begin(xfer_batch_t *b);
int xfer_Submit(xfer_batch_t *b, xfer_job_t *job);
int xfer_Copy(xfer_batch_t *b, xfer_job_t *job);
int xfer_Wait(xfer_batch_t *b);
int xfer_Abandon(xfer_batch_t *b);
void xfer_End(xfer_batch_t *b);

#endif
