// The lfx client engine: one file transfer between a program's local side
// and a file of the gateway's own file system. An init exchange describes
// it; a small file travels inside that exchange, anything else over one
// direct data connection (the gateway connects to a listen socket offered
// here, or in client-connect mode this side connects to the addresses the
// gateway answers) moved by a read and a write thread through the
// transfer's buffers; a completion message ends it. Connected data sockets
// stay in the program's pool for its next transfer.
//
// The program says where bytes come from and go to through lfx_local_ops_t
// and how it speaks (its texts, exit codes, debug lines, listen sockets)
// through one lfx_program_t. Data and control threads never speak on the
// gateway connection: what they report is held and handed to the
// program's report routine by the calling thread once the completion
// message is read.
//
// lfx_Transfer
//      runs the transfer T describes, start to end, and returns only when
//      every thread it started has ended: 0 or more, the gateway's status,
//      when the whole range moved and nothing failed; -1 after a failure
//      before or at the init exchange; else a negative code (the first
//      failure of a data thread, the completion's read failure, -5 for a
//      count that is not the range's, or for a put over a data connection
//      whose gateway file, stat'ed after the completion, does not hold what
//      moved). Failures are reported through the program; a failed
//      transfer leaves no socket in the pool.
// lfx_PoolClose
//      closes every pooled data socket and empties the pool.
//
// Lock order: a pool's lock is never held with a transfer's. The transfer's
// queue lock guards its buffers and report list; nothing else is taken
// under it.
#ifndef QELAPI_LFX_ENGINE_H
#define QELAPI_LFX_ENGINE_H

// Programs reach this header through quor_program.h; the library and its
// tests (QELAPI_INTERNAL) include it by name.
#if !defined(QUOR_PROGRAM_H) && !defined(QELAPI_INTERNAL)
#error "a program includes quor_program.h, not the engine headers beside it"
#endif

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "quor_api.h"

// Init flags the program may set (the engine adds the inline bits).
#define LFX_INIT_CLIENT_CONNECT 0x1u
#define LFX_INIT_BACKUP 0x2u
#define LFX_INIT_RESTART 0x4u
#define LFX_INIT_PRESERVE_TIME 0x8u
#define LFX_INIT_CURRENT_TIME 0x18u
#define LFX_INIT_PIPE_PUT 0x40u
#define LFX_INIT_REMOTE_OPEN 0x10000000u
#define LFX_INIT_INLINE_GET 0x40000000u
#define LFX_INIT_INLINE_PUT 0x80000000u

// Connected data sockets kept between transfers. socketPoolId is the id of
// the next new socket: where it starts is the program's (a socket of id 0
// is never pooled).
typedef struct lfx_pool {
  ozu_sockaddr_info_t* socketPool;
  pthread_mutex_t socketPoolLock;
  uint32_t socketPoolId;
} lfx_pool_t;

#define LFX_POOL_INITIALIZER(firstId) {nullptr, PTHREAD_MUTEX_INITIALIZER, (firstId)}

void lfx_PoolClose(lfx_pool_t* Pool);

// A filled buffer that a source hands over whole (no copy); the engine
// gives it back once written.
typedef struct lfx_chunk {
  char* data;
  uint32_t length;
  uint64_t offset;
  void* handle;  // the program's own
} lfx_chunk_t;

// The local side. A put uses read, or take and give; a get uses write, or
// consume. pos is the local position the bytes belong to; counts are bytes
// or -errno. Every pointer not used may be null.
typedef struct lfx_local_ops {
  // Up to len bytes; 0 at the source's end.
  int64_t (*read)(void* ctx, char* buf, size_t len, uint64_t pos);
  // The next chunk in order: 0, or non-zero to stop the transfer. Every
  // chunk taken is given back, sent or not, before lfx_Transfer returns.
  int (*take)(void* ctx, lfx_chunk_t* chunk);
  void (*give)(void* ctx, lfx_chunk_t* chunk);
  // Some of len bytes written; the engine retries and reports failures.
  int64_t (*write)(void* ctx, const char* buf, size_t len, uint64_t pos);
  // One whole buffer handed on: 0, or non-zero to stop the transfer.
  int (*consume)(void* ctx, const char* buf, uint32_t len, uint64_t pos);
  // After an EIO on a write: the next write goes to pos. 0 or -errno.
  int (*reposition)(void* ctx, uint64_t pos);
  // n more bytes reached the sink (from the writing thread).
  void (*moved)(void* ctx, uint64_t n);
  // Non-zero once the program stopped the transfer (an interrupt, its own
  // abort); the engine's waits look at least every 200 ms.
  int (*stopped)(void* ctx);
  // The engine aborted the transfer.
  void (*aborting)(void* ctx);
} lfx_local_ops_t;

struct lfx_xfer;

// How a program speaks. Texts are printf formats given the arguments named
// beside them; a null text is no line, except where said otherwise.
typedef struct lfx_program {
  lfx_pool_t* pool;
  // Set-up failures (exit code 71): (function, error), (function, error,
  // buffer index), (function, error).
  const char* setupText;
  const char* buffersText;
  // A buffer's memory not had after allocTries attempts (at least one),
  // 100 ms apart: allocText on the error output before buffersText
  // (bytes, memory kind); null: no line.
  const char* allocText;
  int allocTries;
  const char* launchText;
  // Accept phase (exit code 71), the transfer's serial number last:
  // (function, errno, socket count, serial), (function, errno, fd, serial).
  const char* selectText;
  const char* acceptText;
  // Accept-phase debug lines at acceptDebugLevel and above: (serial),
  // (seconds, serial), (serial), (count, serial), (fd, serial),
  // (listen fd, new fd, serial).
  const char* allConnectedText;
  const char* acceptTimeoutText;
  const char* acceptAbortText;
  const char* readyCountText;
  const char* readyFdText;
  const char* acceptedText;
  int acceptDebugLevel;
  int acceptTicks;  // idle one-second ticks before the accept phase gives up
  // A data read that failed, on the error output without a code:
  // (function, errno, count, offset with commas); null: errorText's words
  // for ("local read", "reading %d bytes at offset %s").
  const char* readErrorText;
  // End of input at debug level 3 (function).
  const char* eofText;
  // Debug level 3 lines of the buffers: (function, count, offset).
  const char* fillText;
  const char* drainText;
  // Input that ended before the range: shortFileText for a put's local file
  // (path, position, end of the range; exit code 74); else shortDataText
  // (function, "local file" or "data connection", bytes left with commas;
  // error output). Both null: the input's end is the data's end, and the
  // counts tell.
  const char* shortFileText;
  const char* shortDataText;
  // Inline get of another length (function, got, wanted, path; 74).
  const char* inlineShortText;
  // Failures told with errorText's words (routine "local write",
  // "ozugw_LfxInit", "ozugw_LfxGetXferReply") when null: the inline get's
  // write (function, error, local path; 74), the init exchange (function,
  // path, error; after "*** %s called - aborting transfer"), the completion
  // (function, error, path; 74).
  const char* inlineWriteText;
  const char* initFailedText;
  const char* replyFailedText;
  // A failing gateway status (function, path, status; 74); null: none.
  const char* statusText;
  int positiveStatusOk;  // a status above 0 is a success
  int eioRetries;        // EIO retries of one buffer's write
  int commas;            // numbers with thousands separators in texts
  // Exit code (0: a warning; -1: the gateway's log alone) and text.
  void (*report)(int code, const char* text);
  void (*errorOut)(const char* text);  // the error output, no code
  void (*debugOut)(const char* text);  // the program's debug output
  int (*debugLevel)(void);
  // The library's error text for err, naming routine and what.
  const char* (*errorText)(int err, const char* routine, const char* what);
  int (*getListenSocket)(int anyAddress, int reuse, int* fd, quor_sockaddr_t* addr);
  // Peers the site does not allow are refused (optional): allowPeer says
  // whether one may connect; refused is told each refused one, later, by
  // the transfer's own thread.
  int (*allowPeer)(const quor_sockaddr_t* peer);
  void (*refused)(const quor_sockaddr_t* peer);
  // Data sockets a transfer offers the gateway to connect to (null: one).
  // One connection carries all of a transfer's data, so any other count
  // fails the set-up with -22 before the init goes out.
  int (*socketCount)(const struct lfx_xfer* T);
} lfx_program_t;

struct lfx_run;

// One transfer. The caller fills the fields above the line; the engine
// fills the results.
typedef struct lfx_xfer {
  const lfx_program_t* prog;
  const lfx_local_ops_t* ops;
  void* ctx;
  int put;                 // 1: local side to gateway file
  uint32_t flags;          // LFX_INIT_ bits of the request
  int remoteFD;            // the gateway file's descriptor on the connection, or -1
  const char* pathName;    // the gateway file
  const char* shownPath;   // the gateway file as messages name it
  const char* localPath;   // the local side as messages name it ("" when none)
  int64_t fileSize;        // the request's fileSize
  uint64_t srcOffset, sinkOffset, xferLength;
  uint32_t mode, uid, gid; // the request's
  int openEnded;           // a put whose length is its source's (a pipe)
  int inlineOk;            // the local side may travel in the messages
  uint64_t inlineLimit;    // at most this many bytes inline
  uint64_t localPos;       // local position of the first byte
  uint32_t bufSize;        // bytes per buffer
  int bufCount;            // buffers (2 at least)
  int serial;              // the transfer's number in debug lines
  const char* who;         // the function named in set-up messages
  // ---- results ----
  uint64_t totalBytesMoved;  // the gateway's count on success, else this side's
  int xferStatus;
  double startTime, stopTime;
  struct lfx_run* run;       // the engine's, while it runs
} lfx_xfer_t;

int lfx_Transfer(lfx_xfer_t* T);

#endif
