// Serving one mover connection: the one place that reads the movers'
// messages (initiator messages and parallel-data headers) and answers them.
// The caller says, through a record of function pointers and a context,
// where each piece of the transfer goes (a read) or comes from (a write):
// a buffer, or a local file; the engine moves the bytes between that place
// and the sockets, with no copy in between.
//
// A piece's life: place() names where it goes; the engine replies to the
// mover, opens the data connection when the piece needs one (listen, address
// message, accept; kept for the connection's later pieces), moves the bytes
// and checks the mover's completion; release() is then called exactly once
// for every piece place() accepted: with the bytes moved and ok 1, or with 0
// and ok 0 when the piece failed (after failed() said why). With
// MOVER_RELEASE_ON_SEND a write's piece is released as soon as its bytes
// are sent, before the completion arrives. served() follows every message
// served whole.
//
// mover_conn_init     a record with no sockets open (controlSocket given).
// mover_conn_serve_msg reads and serves one message: 1 served; 0 the mover
//                     closed the connection (between messages, inside a
//                     parallel-data packet, or by an empty packet when
//                     MOVER_EMPTY_ENDS); or a failure (negative): the
//                     caller's place()/release() result, or the step's own
//                     (failed() was called with the step first).
// mover_conn_serve    serves messages until the mover closes (0), a
//                     failure (negative), or stopping() turns true
//                     (MOVER_STOPPED). Waits for a message in quarter
//                     seconds so that stopping() is seen. It reads the
//                     control connection ahead (one read takes what has
//                     come), so nothing else may read it meanwhile.
// mover_conn_close    closes the data connection, the data listen socket
//                     and the control connection (each once).
// mover_conn_write_size the bytes per send on the data connection: the
//                     caller's writeSize when set, else what the site's
//                     network options say for that socket (-1: whole
//                     pieces), asked once per connection.
// mover_read_raw      exactly len bytes of fd into dst: len; 0 when the
//                     peer closed first (also inside them); -110 after sec
//                     seconds without a byte (0: no limit); -ECANCELED once
//                     the thread's waits are abandoned; or the negated errno.
//
// The engine holds no lock while it moves bytes; place() and release() may
// block (waiting for a buffer) and take the caller's locks. A record's
// fdLock is taken alone, never while the engine holds another lock or
// calls the caller, so it may be any lock of the caller's that is not held
// around the engine's calls. The park's lock and a crew's lock are leaves,
// never held while calling out. The callers' own lock orders are stated
// (and checked) beside their records: a gateway connection's in
// quor_api_internal.h, the shell's transfer record's in its
// xfer_record.h, the archiver's in brix_xfer.h and brix_reader_pool.h.
#ifndef MOVER_ENGINE_H
#define MOVER_ENGINE_H

// Programs reach this header through quor_program.h; the library and its
// tests (QELAPI_INTERNAL) include it by name.
#if !defined(QUOR_PROGRAM_H) && !defined(QELAPI_INTERNAL)
#error "a program includes quor_program.h, not the engine headers beside it"
#endif

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <map>

#include "mvr_protocol.h"
#include "pdata.h"
#include "qel_lock_rules.h"
#include "quor_iod_clnt.h"
#include "quor_net.h"

#define MOVER_STOPPED (-125)

enum { MOVER_RECEIVE = 0, MOVER_SEND = 1 };

// How a piece's bytes are reached.
enum { MOVER_AT_BUFFER = 0, MOVER_AT_FILE = 1 };


// What place() is asked and answers.
typedef struct mover_piece {
  uint64_t Offset;  // in the transfer, as the mover named it
  uint64_t Length;  // what the mover offers or asks, from Offset
  int initiator;    // 1: an initiator message's piece; 0: a data header's
  int how;           // MOVER_AT_*
  char* data;        // MOVER_AT_BUFFER: count bytes at Offset
  uint32_t count;    // the bytes this place takes (1 .. Length)
  void* token;       // the caller's handle of the place (a buffer)
  uint64_t moved;    // set by the engine: the bytes that went through the data connection
  int gone;          // set by the engine: the mover went away inside the piece
} mover_piece_t;

typedef struct mover_conn {
  int conInx;
  int controlSocket;
  quor_sockaddr_t remoteAddr;
  int listenSocket;    // the data listen socket, -1 until a TCP/IP piece
  int transferSocket;  // the data connection; the control one for data headers
  initiator_ipaddr_t ipAddr;
  quor_sockaddr_t remoteTransferAddr;
  quor_sockaddr_t localNetAddr;
  int direction;   // MOVER_RECEIVE (a read) or MOVER_SEND (a write)
  uint64_t xferId;
  int msgWait;     // seconds on a message once begun (0: no limit)
  int packetWait;  // seconds on a packet's body (0: no limit)
  int compWait;    // seconds on a completion message (0: no limit)
  int writeSize;   // bytes per send: 0 as the site's options say for the socket, -1 whole
  int sendSizeFd;  // the data socket sendSize was asked for (-1: none yet)
  int sendSize;    // its bytes per send from the site's options, -1 whole
  // The receive buffer a connection from a mover on this host gets as it
  // is accepted (0: the kernel's tuning); the caller's, set on the record
  // it claims and again after each mover_conn_init (mover_near_recv_space).
  int nearRecvSpace;
  double overheadTime, mvrProtocolTime, waitNetTime;  // seconds, added up
  // Taken while the engine sets or closes a descriptor of the record, when
  // another thread of the caller's reads them (to shut them down).
  pthread_mutex_t* fdLock;
  void* owner;  // the caller's record that holds this one (a slot)
  // Control-connection bytes read past the message being served, while
  // mover_conn_serve owns the connection: one read often holds a completion
  // and the next initiator message. [aheadAt, aheadEnd) are unread.
  unsigned char ahead[256];
  uint32_t aheadAt, aheadEnd;
  int readAhead;
} mover_conn_t;

// The steps a failure names.
enum {
  MOVER_STEP_RECV_MSG = 1,   // rc: the receive's result
  MOVER_STEP_BAD_TYPE,       // rc: the message's Type (or family)
  MOVER_STEP_SEND_INIT,
  MOVER_STEP_LISTEN,         // the data listen socket could not be made
  MOVER_STEP_SEND_IPADDR,
  MOVER_STEP_ACCEPT,         // the data connection could not be accepted (MOVER_STOPPED: stopped)
  MOVER_STEP_DATA,           // moving the bytes; detail: the piece (-1 with a file: told)
  MOVER_STEP_RECV_COMP,
  MOVER_STEP_COMP_CHECK,     // detail: the completion (the piece's moved what arrived)
  MOVER_STEP_SEND_SAN3PADDR,
  MOVER_STEP_SAN3P,          // rc: the SAN3P status
  MOVER_STEP_SEND_COMP,
  MOVER_STEP_GONE,           // the mover went away inside a packet (rc)
};

// What trace() is shown (each only when trace is given).
enum {
  MOVER_TRACE_RECEIVED = 1,  // rc: the message receive's result
  MOVER_TRACE_INITIATOR,     // msg: the initiator message
  MOVER_TRACE_PDATA_IN,      // msg: a data header received
  MOVER_TRACE_PDATA_OUT,     // msg: a data header about to be sent
  MOVER_TRACE_TCPIP,         // a TCP/IP piece begins
  MOVER_TRACE_SAN3P,         // a SAN3P piece begins
  MOVER_TRACE_LISTEN,        // the data listen socket's address (localNetAddr)
  MOVER_TRACE_DATA_CONN,     // a data connection came (remoteTransferAddr)
  MOVER_TRACE_REFUSED,       // msg: the refused data peer's address
  MOVER_TRACE_CLOSED,        // the mover closed the control connection
};

// Flags of mover_place_ops_t.
#define MOVER_RELEASE_ON_SEND 0x1  // release a write's piece once sent
#define MOVER_EMPTY_ENDS 0x2       // an empty data packet closes the connection
#define MOVER_LOST_IS_CLOSED 0x4   // a mover gone while a write's packet is sent is done
#define MOVER_WHOLE_PIECE 0x8      // a data connection's packet must carry the whole piece
#define MOVER_SAN3P 0x10           // SAN3P pieces are served (else a bad type)
#define MOVER_REFUSED_DATA_FAILS 0x20  // a refused data peer fails the piece (else wait for another)
#define MOVER_DATA_ONLY 0x40       // only data headers: anything else is -22
#define MOVER_HOLD_RESOURCES 0x80  // replies ask the mover to hold its resources
#define MOVER_CLEAR_DEVICE 0x100   // replies clear the device block fields

typedef struct mover_place_ops {
  // Where the piece goes or comes from: 0, or negative to end the
  // connection (the caller has said why).
  int (*place)(void* ctx, mover_conn_t* c, mover_piece_t* p);
  // The piece is done with (see above): 0, or negative to end the connection.
  int (*release)(void* ctx, mover_conn_t* c, mover_piece_t* p, uint64_t moved, int ok);
  // Optional: a message served whole, of offset, that moved bytes.
  void (*served)(void* ctx, mover_conn_t* c, uint64_t offset, uint64_t moved, const completion_msg_t* comp);
  // MOVER_AT_FILE: sends the length bytes at offset from the file on
  // c->transferSocket, the answer's header sent already (0, the negated
  // errno of the socket, or -1 when the file failed and the caller said
  // so); reads n bytes at offset into dst for a SAN3P piece (0 or -1).
  int (*send_file)(void* ctx, mover_conn_t* c, uint64_t offset, uint64_t length);
  int (*read_file)(void* ctx, uint64_t offset, char* dst, uint32_t n);
  // Optional: the data listen socket for c (listenSocket, localNetAddr,
  // listening): 0 or negative. Without it the client port range is used.
  int (*open_listen)(void* ctx, mover_conn_t* c);
  // Optional: true once the connection should be left: asked with idle 1
  // while nothing arrives (and while a data connection is awaited), with
  // idle 0 before each message is served.
  int (*stopping)(void* ctx, int idle);
  // Optional: a step failed with rc (detail as the step says); p is the
  // piece when one was placed.
  void (*failed)(void* ctx, mover_conn_t* c, int step, int rc, const mover_piece_t* p,
                 const void* detail);
  // Optional: debug output.
  void (*trace)(void* ctx, mover_conn_t* c, int what, const void* msg, int rc);
  int flags;            // MOVER_*
  const char* caller;   // names the refusal of a data peer in the log
} mover_place_ops_t;

// A piece's bytes in a local file, for a send_file() or read_file() of the
// caller's (a put's file, an archive member).
// mover_file_send   sends length bytes at addr of the file on sock straight
//                   from the page cache (sendfile), or, where the file
//                   system has no sendfile or the caller asks (staged), read
//                   into the calling thread's own buffer of 1 MiB and sent
//                   from there; in sends of at
//                   most writeSize bytes (0: the site's options for sock;
//                   -1: whole): 0; MOVER_FILE_ENDED when the file ends first
//                   (note->endedAt); MOVER_FILE_FAILED when it cannot be
//                   read (note->err, note->want); or the socket's negated
//                   errno (-110 when the mover stops taking bytes).
// mover_file_read   reads n bytes at addr into dst: 0, MOVER_FILE_ENDED or
//                   MOVER_FILE_FAILED as above.
// Both try an I/O error of the file again, up to 4 in a row, and count
// them in note (eio, eioAt: the last), so that the caller can tell a
// recovered error from a fatal one.
#define MOVER_FILE_ENDED (-100002)
#define MOVER_FILE_FAILED (-100003)

typedef struct mover_file {
  int fd;
  // Optional, as pread and sendfile (tests fail them on purpose).
  ssize_t (*pread)(int fd, void* buf, size_t len, off_t off);
  ssize_t (*sendfile)(int sock, int fd, off_t* off, size_t len);
  // 1: sent through the thread's buffer from the start (0: sendfile).
  int staged;
} mover_file_t;

typedef struct mover_file_note {
  int eio;           // I/O errors met
  uint64_t eioAt;    // where the last one was
  uint64_t endedAt;  // MOVER_FILE_ENDED: where the file ended
  int err;           // MOVER_FILE_FAILED: the file's errno
  size_t want;       // MOVER_FILE_FAILED: the bytes the failed read asked
} mover_file_note_t;

int mover_file_send(const mover_file_t* f, int sock, uint64_t addr, uint64_t length, int writeSize,
                    mover_file_note_t* note);
int mover_file_read(const mover_file_t* f, uint64_t addr, char* dst, uint32_t n, mover_file_note_t* note);

// The debug dumps of the movers' messages and of I/O descriptors, as a
// program's trace hook shows them, on out.
// mover_dump_initiator an initiator message of transfer serial, connection
//                    conInx, in the shell's layout or the archiver's;
//                    digestName (may be null) names its DevCRCAlgo.
// mover_dump_pdata   a parallel-data header, direction "INBOUND" or
//                    "OUTBOUND".
// mover_dump_iod     an I/O descriptor with its source and sink lists.
enum { MOVER_DUMP_SHELL = 0, MOVER_DUMP_ARCHIVER = 1 };

void mover_dump_initiator(FILE* out, int layout, int serial, int conInx, const initiator_msg_t* m,
                          const char* (*digestName)(int type));
void mover_dump_pdata(FILE* out, const char* direction, int serial, int conInx, const pdata_hdr_t* h);
void mover_dump_iod(FILE* out, const quor_IOD_t* iod);

// The threads that serve mover connections, one park of idle ones for the
// whole process (the library's loops, the shell's and brix's transfers).
// mover_park_start   runs run(arg) on a parked thread whose stack is at
//                    least stackSize (0: the library's thread stack size),
//                    or on a new one when none waits; the thread takes the
//                    caller's signal mask. Once run returns the thread is
//                    parked (at most 64 wait; more end), then done(arg)
//                    (may be null) is called: whoever waits for done may
//                    count on the thread being parked. 0, or -11 when no
//                    thread could be started. A forked child has no parked
//                    threads.
// mover_park_ready   starts threads that wait in the park, so that at least
//                    count (at most 64) with stacks of stackSize wait
//                    there once they are up: a caller that expects count
//                    connections makes their threads while it waits for
//                    them. Returns how many it started.
// mover_threads_started how many threads the park started; mover_threads_parked
//                    how many wait in it now.
//
// A crew counts the runs one transfer started, so that its record outlives
// every thread that serves it.
// mover_crew_start   mover_park_start with the crew's stack size, counted
//                    in the crew until run returns: 0 or -11.
// mover_crew_wait    ms < 0: until none of the crew's runs is left; else
//                    until one ends or ms pass. Returns how many are left.
// mover_crew_destroy waits for every run, then frees the crew's lock.
typedef struct mover_crew {
  qel_mutex_t lock;        // a leaf: taken alone, never while calling out
  pthread_cond_t changed;  // a run ended
  int running QEL_GUARDED_BY(lock);
  size_t stackSize;        // set at init, read-only after
} mover_crew_t;

int mover_park_start(void (*run)(void* arg), void (*done)(void* arg), void* arg, size_t stackSize);
int mover_park_ready(int count, size_t stackSize);
uint64_t mover_threads_started(void);
int mover_threads_parked(void);
void mover_crew_init(mover_crew_t* crew, size_t stackSize);
void mover_crew_destroy(mover_crew_t* crew);
int mover_crew_start(mover_crew_t* crew, void (*run)(void* arg), void* arg);
int mover_crew_running(mover_crew_t* crew);
int mover_crew_wait(mover_crew_t* crew, int ms);

// Which byte ranges of a transfer (or a window of it) moved, each byte
// counted once, so that a caller can tell the run that arrived from the
// start from bytes that came beyond a hole. Not locked: the caller's lock.
// mover_cover_add     records [off, off + len) as moved.
// mover_cover_prefix  how many bytes from the start moved without a hole;
//                     mover_cover_total counts every distinct byte.
typedef struct mover_cover {
  std::map<uint64_t, uint64_t> ranges;  // start -> end, disjoint, merged
  uint64_t total = 0;
} mover_cover_t;

void mover_cover_add(mover_cover_t* c, uint64_t off, uint64_t len);
uint64_t mover_cover_prefix(const mover_cover_t* c);
inline uint64_t mover_cover_total(const mover_cover_t* c) { return c->total; }

// Taking the movers' connections on a transfer's listen sockets: the one
// manager of a set of mover connections, the library's loops' (a window of
// one buffer) and the programs' transfers alike.
// mover_listen_serve waits on the n listen sockets (and wakeFd, an eventfd
// drained when readable; -1: none) in quarter seconds until stopping() says
// so, calling idle() after each quarter second in which no mover came. For
// each mover waiting it claim()s a record (c->owner set by the caller);
// while none is free it waits, a tenth of a second at a time or until one
// of crew's runs ends, asking full() (first 1 on the first look for this
// mover) whether to give up, and stops waiting once stopping() or drop()
// says so. It then accepts the mover (non-blocking, the network options
// applied; a peer the restricted addresses refuse is closed and goes to
// refused(), or, without refused(), is logged as caller at once),
// start()s it with controlSocket and remoteAddr set, and has serve(c) run
// on a thread of crew; serve serves the connection to its end and gives
// the record back itself. A start() of 1 keeps the connection for the
// calling thread instead: the connection here() names (none: null) is
// watched beside the listen sockets, and serve_here() serves what arrives
// on it. A claim the accept did not use, or whose start() failed or for
// which no thread could be had (unserved() says so), goes back by
// unclaim() with the connection closed. While drop() says so,
// movers are accepted and closed at once, so that none waits for an
// answer. An accept failure goes to failed(): 1 goes on, 0 ends the call.
// Returns 0, or the negated errno of a failed wait; the crew's runs may
// still be serving then (mover_crew_wait).
enum { MOVER_LISTEN_READY = 1, MOVER_LISTEN_ACCEPTED, MOVER_LISTEN_REFUSED };

typedef struct mover_listen_ops {
  mover_conn_t* (*claim)(void* ctx);  // null: none free now
  void (*unclaim)(void* ctx, mover_conn_t* c);
  int (*start)(void* ctx, mover_conn_t* c);  // optional: 0
  void (*serve)(mover_conn_t* c);
  int (*stopping)(void* ctx);
  int (*drop)(void* ctx);                                  // optional
  void (*idle)(void* ctx);                                 // optional
  int (*full)(void* ctx, int first);                       // optional: 0
  void (*unserved)(void* ctx, mover_conn_t* c, int rc);    // optional
  void (*refused)(void* ctx, const quor_sockaddr_t* peer);  // optional: logged here as caller
  int (*failed)(void* ctx, int rc);                        // optional: 0
  void (*trace)(void* ctx, int what, const quor_sockaddr_t* peer);  // optional
  const char* caller;
  mover_conn_t* (*here)(void* ctx);                // optional
  void (*serve_here)(void* ctx, mover_conn_t* c);  // with here()
} mover_listen_ops_t;

int mover_listen_serve(const int* listenFds, int n, int wakeFd, mover_crew_t* crew,
                       const mover_listen_ops_t* ops, void* ctx);

void mover_conn_init(mover_conn_t* c, int controlSocket, int direction, uint64_t xferId);
int mover_conn_serve_msg(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx);
int mover_conn_serve(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx);
void mover_conn_close(mover_conn_t* c);
int mover_conn_write_size(mover_conn_t* c);
// The nearRecvSpace of a transfer's connections: bounded (QUOR_NEAR_RECVSPACE)
// for a read through several movers at once, whose streams the kernel would
// each tune to megabytes that a receiver a little slower than its movers
// keeps full, every byte then waiting long enough to leave the cache; 0
// otherwise: one stream keeps pace with its mover and wants a window of
// several packets, and a write's connections receive little.
int mover_near_recv_space(int direction, int streams);
int64_t mover_read_raw(int fd, char* dst, uint64_t len, int sec);

#endif
