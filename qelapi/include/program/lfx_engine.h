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
#include "quorclntaddr.h"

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
  // n more bytes of a get came in (from the reading thread): a buffer
  // filling slowly still shows that the data moves.
  void (*arrived)(void* ctx, uint64_t n);
} lfx_local_ops_t;

struct lfx_xfer;

// How a program speaks. Each text is a function of the program's that
// writes its line into buf (size bytes, cut as snprintf cuts) from the
// arguments named; a null text is no line, except where said otherwise.
// Every other callback is handed the transfer's progCtx.
typedef struct lfx_program {
  // Set-up failures (exit code 71).
  void (*setupText)(char* buf, size_t size, const char* function, int error);
  void (*buffersText)(char* buf, size_t size, const char* function, int error, int index);
  // A buffer's memory not had after allocTries attempts (at least one),
  // 100 ms apart: allocText on the error output before buffersText; null:
  // no line.
  void (*allocText)(char* buf, size_t size, int bytes, const char* kind);
  int allocTries;
  void (*launchText)(char* buf, size_t size, const char* function, int error);
  // Accept phase (exit code 71).
  void (*selectText)(char* buf, size_t size, const char* function, int error, int sockets, int serial);
  void (*acceptText)(char* buf, size_t size, const char* function, int error, int fd, int serial);
  // Accept-phase debug lines at acceptDebugLevel and above.
  void (*allConnectedText)(char* buf, size_t size, int serial);
  void (*acceptTimeoutText)(char* buf, size_t size, int seconds, int serial);
  void (*acceptAbortText)(char* buf, size_t size, int serial);
  void (*readyCountText)(char* buf, size_t size, int count, int serial);
  void (*readyFdText)(char* buf, size_t size, int fd, int serial);
  void (*acceptedText)(char* buf, size_t size, int listenFd, int fd, int serial);
  int acceptDebugLevel;
  // Idle one-second ticks of the library's clock before the accept phase
  // gives up (never within 3 s, however fast a test's clock runs).
  int acceptTicks;
  // A data read that failed, on the error output without a code (the
  // offset with commas); null: errorText's words for ("local read",
  // "reading %d bytes at offset %s").
  void (*readErrorText)(char* buf, size_t size, const char* function, int error, int count, const char* offset);
  // End of input at debug level 3.
  void (*eofText)(char* buf, size_t size, const char* function);
  // Debug level 3 lines of the buffers.
  void (*fillText)(char* buf, size_t size, const char* function, int count, uint64_t offset);
  void (*drainText)(char* buf, size_t size, const char* function, int count, uint64_t offset);
  // Input that ended before the range: shortFileText for a put's local file
  // (exit code 74); else shortDataText (what: "local file" or "data
  // connection", the bytes left with commas; error output). Both null: the
  // input's end is the data's end, and the counts tell.
  void (*shortFileText)(char* buf, size_t size, const char* path, const char* position, const char* end);
  void (*shortDataText)(char* buf, size_t size, const char* function, const char* what, const char* left);
  // Inline get of another length (74).
  void (*inlineShortText)(char* buf, size_t size, const char* function, const char* got, const char* wanted,
                          const char* path);
  // Failures told with errorText's words (routine "local write",
  // "ozugw_LfxInit", "ozugw_LfxGetXferReply") when null: the inline get's
  // write (74), the init exchange (after "*** %s called - aborting
  // transfer"), the completion (74).
  void (*inlineWriteText)(char* buf, size_t size, const char* function, int error, const char* localPath);
  void (*initFailedText)(char* buf, size_t size, const char* function, const char* path, int error);
  void (*replyFailedText)(char* buf, size_t size, const char* function, int error, const char* path);
  // A failing gateway status (74); null: none.
  void (*statusText)(char* buf, size_t size, const char* function, const char* path, int status);
  int positiveStatusOk;  // a status above 0 is a success
  int eioRetries;        // EIO retries of one buffer's write
  int commas;            // numbers with thousands separators in texts
  // Exit code (0: a warning; -1: the gateway's log alone) and text.
  void (*report)(void* ctx, int code, const char* text);
  void (*errorOut)(void* ctx, const char* text);  // the error output, no code
  void (*debugOut)(void* ctx, const char* text);  // the program's debug output
  int (*debugLevel)(void* ctx);
  // The library's error text for err, naming routine and what.
  const char* (*errorText)(void* ctx, int err, const char* routine, const char* what);
  // The transfer's listen socket, as ozugw_SockListenRetrying's maker
  // (null: ozugw_SockGetListenSocket).
  ozugw_listen_maker_t getListenSocket;
  // Peers the site does not allow are refused (optional): allowPeer says
  // whether one may connect; refused is told each refused one, later, by
  // the transfer's own thread.
  int (*allowPeer)(void* ctx, const quor_sockaddr_t* peer);
  void (*refused)(void* ctx, const quor_sockaddr_t* peer);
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
  lfx_pool_t* pool;        // the connection's kept data sockets (the caller's)
  const lfx_local_ops_t* ops;
  void* ctx;               // handed to ops
  void* progCtx;           // handed to prog's callbacks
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
  int inlineOk;            // the local side may travel in the messages (only
                           // a side with read, for a put, or write, for a get)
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
