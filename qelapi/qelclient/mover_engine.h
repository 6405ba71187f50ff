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
//                     seconds so that stopping() is seen.
// mover_conn_close    closes the data connection, the data listen socket
//                     and the control connection (each once).
// mover_read_raw      exactly len bytes of fd into dst: len; 0 when the
//                     peer closed first (also inside them); -110 after sec
//                     seconds without a byte (0: no limit); -ECANCELED once
//                     the thread's waits are abandoned; or the negated errno.
//
// The engine holds no lock while it moves bytes; place() and release() may
// block (waiting for a buffer) and take the caller's locks. A record's
// fdLock is taken alone, never while the engine holds another lock or
// calls the caller, so it may be any lock of the caller's that is not held
// around the engine's calls.
#ifndef MOVER_ENGINE_H
#define MOVER_ENGINE_H

#include <pthread.h>
#include <stdint.h>

#include "mvr_protocol.h"
#include "pdata.h"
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
  int writeSize;   // bytes per send: 0 as the site's options say for the piece, -1 whole
  double overheadTime, mvrProtocolTime, waitNetTime;  // seconds, added up
  // Taken while the engine sets or closes a descriptor of the record, when
  // another thread of the caller's reads them (to shut them down).
  pthread_mutex_t* fdLock;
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

// Taking the movers' control connections on a transfer's listen sockets.
// mover_listen_serve waits on the n listen sockets (and wakeFd, an eventfd
// drained when readable; -1: none) in quarter seconds until stopping() says
// so, calling idle() after each quarter second in which no mover came. For
// each mover waiting: claim() a record for it (it may wait for one; null
// only once the transfer stops, when stopping() or drop() says so), accept
// it (mover_accept_checked:
// non-blocking, the network options applied; a refused peer, closed, goes
// to refused()), and start() it with controlSocket and remoteAddr set. A
// claim the accept did not use, or whose start() failed (the connection is
// then closed), goes back by unclaim(). While drop() says so, movers are
// accepted and closed at once, so that none waits for an answer. An accept
// failure goes to failed(): 1 goes on, 0 ends the call. Returns 0, or the
// negated errno of a failed wait.
enum { MOVER_LISTEN_READY = 1, MOVER_LISTEN_ACCEPTED, MOVER_LISTEN_REFUSED };

typedef struct mover_listen_ops {
  mover_conn_t* (*claim)(void* ctx);
  void (*unclaim)(void* ctx, mover_conn_t* c);
  int (*start)(void* ctx, mover_conn_t* c);
  int (*stopping)(void* ctx);
  int (*drop)(void* ctx);                                  // optional
  void (*idle)(void* ctx);                                 // optional
  void (*refused)(void* ctx, const quor_sockaddr_t* peer);  // optional: logged here as caller
  int (*failed)(void* ctx, int rc);                        // optional: 0
  void (*trace)(void* ctx, int what, const quor_sockaddr_t* peer);  // optional
  const char* caller;
} mover_listen_ops_t;

int mover_listen_serve(const int* listenFds, int n, int wakeFd, const mover_listen_ops_t* ops, void* ctx);

void mover_conn_init(mover_conn_t* c, int controlSocket, int direction, uint64_t xferId);
int mover_conn_serve_msg(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx);
int mover_conn_serve(mover_conn_t* c, const mover_place_ops_t* ops, void* ctx);
void mover_conn_close(mover_conn_t* c);
int64_t mover_read_raw(int fd, char* dst, uint64_t len, int sec);

#endif
