// Connection internals of the client library: thread contexts, message
// streams, connection records, the message exchange, the debug log and the
// thread and time helpers. Only library code and its tests include this.
#ifndef QUOR_API_INTERNAL_H
#define QUOR_API_INTERNAL_H

#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "msg_conn.h"
#include "ozugw_msghdr.h"
#include "qel_lock_rules.h"
#include "qel_log.h"
#include "quor_program.h"
#include "quor_api.h"
#include "quor_net.h"
#include "quor_types.h"

struct quor_connection;

// The library's global locks: the thread registry, the connection table
// (the list, the handle counter and each record's references and open in
// progress), request ids, open files.
extern qel_mutex_t threadlist_lock, qelapi_connection_lock, qelapi_requestID_lock, qelapi_FileLock;

// A reply decoded for a stand-in context (qelapi_KeepReplies): its header
// and its record, decoded with the context's codec.
typedef struct qelapi_kept_reply {
  api_msghdr_t hdr;
  std::vector<max_align_t> rec;
} qelapi_kept_reply_t;

// One per thread that has called the library; never freed.
typedef struct qelapi_tcontext {
  struct qelapi_tcontext* next QEL_GUARDED_BY(threadlist_lock);  // registry, newest first
  struct qelapi_tcontext* msgQNext;  // a connection's wait list
  pthread_t threadID;
  // Bound by qelapi_init and changed only by the thread itself; holds a
  // reference, which keeps the record alive for the thread's exchanges on
  // it even after the connection is closed.
  struct quor_connection* connection;
  // The connection this thread's calls are held to whichever one is
  // current (qelapi_PinThreadConnection); holds a reference. Only the
  // thread itself sets it.
  struct quor_connection* pinned;
  // The reply this thread awaits next, the connection and the opening of
  // it (its generation) the request went out on, and whether the reply is
  // still to come: a taken reply is no longer awaited unless the exchange
  // announced more (qelapi_MoreReplies). Readers of other threads check
  // them, hence atomic.
  std::atomic<uint32_t> msgRequestID;
  std::atomic<struct quor_connection*> msgConnection;
  std::atomic<uint32_t> msgGeneration;
  std::atomic<int> msgAwaiting;
  std::atomic<int> msgMoreReplies;
  // How the announced further replies decode (record codec and size), so
  // that one the thread leaves uncollected can be read off and dropped.
  xdrproc_t msgMoreProc;
  size_t msgMoreSize;
  // Where the thread reading the stream decodes this thread's reply for it:
  // given before the request leaves (msgPrepared, qelapi_PrepareReply) or
  // when the thread comes to wait on the wait list. Guarded by the inbound
  // lock; msgReplyDone and msgWoken (the thread's wake-up event) are
  // atomic, as a sleeper reads them without that lock. Whose inbound lock
  // depends on the exchange, which the analysis cannot name here.
  void* msgReplyBuf;
  xdrproc_t msgReplyProc;
  size_t msgReplySize;  // the record's size (0: no record)
  int msgPrepared;
  api_msghdr_t msgReplyHdr;
  std::atomic<int> msgReplyDone;
  std::atomic<int> msgWoken;  // also a futex word
  // A stand-in context's replies, kept by whichever thread reads them, as
  // many as come until one msgKeepLast calls the last: no thread need be
  // waiting for them. Null for a thread's own context. Guarded by the
  // inbound lock of the exchange's connection.
  std::vector<qelapi_kept_reply_t>* msgKept;
  xdrproc_t msgKeepProc;
  size_t msgKeepSize;
  bool (*msgKeepLast)(const api_msghdr_t* hdr, const void* rec);
} qelapi_tcontext_t;

#define STREAM_CLOSED 0
#define STREAM_IDLE 1
#define QEL_MSGSTREAM_BUFSIZE 0x180000

// One direction of a control socket. The inbound side decodes through XDR
// from its own buffer, whose fill level tells a reader whether it must wait
// for the socket. On the outbound side each message is encoded whole before
// it is queued in `buffer`, so a failed encode never leaves half a message
// behind, and whole messages leave in order, several in one write when
// threads send at once.
typedef struct quor_msgstream {
  qel_mutex_t theMutex;  // msg_out: outbound lock; msg_in: inbound lock
  // Signalled when readerActive (in) or writerActive (out) drops.
  pthread_cond_t theCondition;
  int state QEL_GUARDED_BY(theMutex);
  api_msghdr_t messageHdr QEL_GUARDED_BY(theMutex);
  // msg_in: a header is pending for its owner
  int messageInState QEL_GUARDED_BY(theMutex);
  int fd;
  XDR theXdr;  // msg_in only
  // msg_in only, newest first
  qelapi_tcontext_t* waitReplyList QEL_GUARDED_BY(theMutex);
  // The buffer and the read position are the reader's (readerActive) or
  // the lock holder's: an ownership by flag the analysis cannot follow.
  char* buffer;       // read buffer (in) or encode buffer (out)
  size_t rpos, rlen;  // msg_in: bytes of buffer not yet decoded
  u_int consumed;     // msg_in: bytes decoded so far
  // msg_in: a thread owns the stream and waits for the socket to become
  // readable without holding the inbound lock, so that others can queue.
  int readerActive QEL_GUARDED_BY(theMutex);
  int eof;  // msg_in: the socket gave end of stream or an error
  // msg_in: when bytes last came (monotonic seconds): a wait asked to end
  // gives up on a gateway silent since.
  std::atomic<double> lastInput;
  // msg_out: bytes of whole messages queued in buffer; a thread writing the
  // first plen of them without the outbound lock (others append behind);
  // whether the queue held a log-in secret since the writer last wiped it.
  size_t plen QEL_GUARDED_BY(theMutex);
  int writerActive QEL_GUARDED_BY(theMutex);
  int secretQueued QEL_GUARDED_BY(theMutex);
} quor_msgstream_t;

typedef struct login_reconnect {
  uint64_t reconnect_time;
  uint32_t user_msg_len;
  char* user_msg_buf;
  uint32_t reconnect_packet_len;
  char* reconnect_packet;
  uint32_t reconnect_hmac_len;
  char* reconnect_hmac_packet;
} login_reconnect_t;

#define CONNECTION_CLOSED 0
#define CONNECTION_OPEN 1
#define QUOR_DEFAULT_PORT 1217
#define QUOR_DEFAULT_SERVICE "quor_qelapi"
#define QUOR_CLIENT_PROT_MAJOR 67
#define QUOR_CLIENT_PROT_MINOR 2

// A reply announced on a connection and left by its thread: read off the
// stream and dropped when it comes (every one with the id, when many).
typedef struct qel_unclaimed {
  uint32_t id;
  uint32_t generation;
  xdrproc_t codec;
  size_t size;
  bool many;
} qel_unclaimed_t;

typedef struct quor_connection {
  struct quor_connection* next QEL_GUARDED_BY(qelapi_connection_lock);
  std::atomic<int> state;  // read by every exchange without a lock
  int handle;
  char server_host[1026];
  login_reconnect_t relogin_context;
  quor_sockaddr_t server_addr;
  uint16_t server_port;
  quor_site_info_t site_info;
  int min_data_port, max_data_port;
  char* service_name;
  std::atomic<int> ctl_fd;  // changed under both stream locks
  // closed while another thread opened it
  int closeAsked QEL_GUARDED_BY(msg_out.theMutex);
  int sudo_active;
  // Lock order: msg_out's lock before msg_in's, never the other way (a
  // close or reconnect takes both to stop readers and writers at once).
  quor_msgstream_t msg_in, msg_out;
  int nic_count;
  quor_sockaddr_t* nic_list;
  int nic_rr_inx;
  int pubkey_len;
  unsigned char* public_key;
  int sess_key_len;
  unsigned char* session_key;
  // A protocol error left the stream out of step: every exchange fails at
  // once with -5000 until the next call's start-up reopens the connection.
  std::atomic<int> broken;
  // Set with broken when the cause was a reply that could not be read (or
  // contradicted itself), so that programs can say so; cleared on reopen.
  std::atomic<int> unreadable;
  // Counts the openings of the record; changed under both stream locks. A
  // reply is awaited only on the opening its request went out on.
  std::atomic<uint32_t> generation;
  // Set once an open of the record logged in. A later open of it is a
  // reopen: when it fails, the record stays (closed) for the next attempt,
  // since the program still names it.
  std::atomic<int> everOpened;
  // Threads bound to the record and files opened on it. A closed record is
  // unlinked at once and freed when the last reference goes. Guarded by
  // qelapi_connection_lock, as are the fields of an open in progress: one
  // thread opens a record at a time, others wait on openCond for its result,
  // and a close wakes an opener's waits.
  int refs QEL_GUARDED_BY(qelapi_connection_lock);
  int unlinked QEL_GUARDED_BY(qelapi_connection_lock);
  std::atomic<int> opening;  // also read without the lock, to skip the wait
  pthread_t opener QEL_GUARDED_BY(qelapi_connection_lock);
  pthread_cond_t openCond;
  std::vector<qel_unclaimed_t> unclaimed QEL_GUARDED_BY(msg_in.theMutex);
} quor_connection_t;

// ---- start-up, contexts, threads (library start-up) ----
extern qelapi_tcontext_t* thread_list QEL_GUARDED_BY(threadlist_lock);
extern char qelapi_API_Hostname[65];
extern char qelapi_API_CtlHostname[65];
extern quor_sockaddr_t qelapi_tcp_data_host, qelapi_tcp_ctl_host;
extern int min_socket_port, max_socket_port;
extern int init_server_handle;

int qelapi_init(qelapi_tcontext_t** thread_state);
int qel_LibInit(void);
void qel_create_locks(void);
qelapi_tcontext_t* qel_InitNewThreadContext(void);
qelapi_tcontext_t* qelapi_LookupThreadstate(pthread_t theThreadID);
// The calling thread's context, created when missing; null without memory.
qelapi_tcontext_t* qelapi_GetThreadContext(void);
// A context of no thread, registered like a thread's: a thread that needs
// several requests outstanding on one connection sends each for one of
// these and keeps their replies (qelapi_KeepReplies). Null without memory.
qelapi_tcontext_t* qelapi_NewStandInContext(void);
// Binds a context to a connection (or none), moving its reference; the
// caller holds a reference to conn or qelapi_connection_lock.
void qelapi_BindThreadConnection(qelapi_tcontext_t* ctx, quor_connection_t* conn);
// Binds a context to the current connection, read under the lock; returns it.
quor_connection_t* qelapi_BindThreadCurrent(qelapi_tcontext_t* ctx);


// ---- message exchange ----
uint32_t qelapi_getRequestID(void);
int qelapi_send_msg(uint16_t Category, uint16_t SubFunction, void* ParamBuf, xdrproc_t XdrProc,
                    uint32_t Flags, uint32_t MsgTime, quor_connection_t* GatewayContext,
                    qelapi_tcontext_t* ThreadState);
int ozugw_sendTaskMsg(uint32_t TaskId, uint32_t MsgRequestID, uint16_t Category,
                      uint16_t SubFunction, void* Parambuf, xdrproc_t Xdrproc, uint32_t Flags,
                      uint32_t MsgTime, int32_t ErrorCode, quor_connection_t* GatewayContext,
                      qelapi_tcontext_t* ThreadState);
int qelapi_CommonSendMsg(quor_connection_t* GatewayContext, qelapi_tcontext_t* ThreadState,
                         int NeedRequestID, api_msghdr_t* MsgHdr, void* ParamBuf,
                         xdrproc_t Xdrproc);
// A thread cancelled (pthread_cancel) inside an exchange would leave what
// the other threads on its connection rely on (the stream's reader flag,
// the wait list, the queue's writer, a reply record on its stack): while
// one is held, the calling thread's cancellation is off, and it stays off
// after the last holder goes as long as the thread still awaits a reply
// (ts, when given). A cancellation asked for meanwhile acts at the thread's
// next cancellation point once it is back on.
struct qelapi_CancelHold {
  explicit qelapi_CancelHold(const qelapi_tcontext_t* ts);
  ~qelapi_CancelHold();
  qelapi_CancelHold(const qelapi_CancelHold&) = delete;
  qelapi_CancelHold& operator=(const qelapi_CancelHold&) = delete;
  const qelapi_tcontext_t* ts;
};
// The receive of a reply into the record parambuf of recSize bytes (0:
// none comes). The size lets a wait that was given up leave its reply to be
// read off and dropped when it comes, so that the other threads awaiting
// theirs on the connection go on; qelapi_get_msg takes it from the record's
// type.
int qelapi_ReceiveReply(qelapi_tcontext_t* threadState, api_msghdr_t* msghdr, void* parambuf,
                        xdrproc_t xdrproc, quor_connection_t* quorContext, size_t recSize);
template <typename R>
inline int qelapi_get_msg(qelapi_tcontext_t* threadState, api_msghdr_t* msghdr, R* parambuf,
                          xdrproc_t xdrproc, quor_connection_t* quorContext) {
  static_assert(!std::is_void_v<R>, "the reply record's type gives its size");
  return qelapi_ReceiveReply(threadState, msghdr, parambuf, xdrproc, quorContext, sizeof(R));
}
inline int qelapi_get_msg(qelapi_tcontext_t* threadState, api_msghdr_t* msghdr, std::nullptr_t,
                          xdrproc_t xdrproc, quor_connection_t* quorContext) {
  return qelapi_ReceiveReply(threadState, msghdr, nullptr, xdrproc, quorContext, 0);
}
// One request and its reply, on conn or (null) the thread's connection:
// the reply header's code, or the send's or receive's failure. A null reply
// record means the reply must carry no body.
int qelapi_ExchangeSized(qelapi_tcontext_t* ts, uint16_t category, uint16_t function, void* req,
                         xdrproc_t reqCodec, void* reply, xdrproc_t replyCodec, quor_connection_t* conn,
                         size_t replySize);
template <typename R>
inline int qelapi_Exchange(qelapi_tcontext_t* ts, uint16_t category, uint16_t function, void* req,
                           xdrproc_t reqCodec, R* reply, xdrproc_t replyCodec,
                           quor_connection_t* conn = nullptr) {
  static_assert(!std::is_void_v<R>, "the reply record's type gives its size");
  return qelapi_ExchangeSized(ts, category, function, req, reqCodec, reply, replyCodec, conn, sizeof(R));
}
inline int qelapi_Exchange(qelapi_tcontext_t* ts, uint16_t category, uint16_t function, void* req,
                           xdrproc_t reqCodec, std::nullptr_t, xdrproc_t replyCodec,
                           quor_connection_t* conn = nullptr) {
  return qelapi_ExchangeSized(ts, category, function, req, reqCodec, nullptr, replyCodec, conn, 0);
}
// Releases what a decoder allocated in rec.
template <typename R>
void qelapi_Release(bool_t (*codec)(XDR*, R*), R* rec) {
  xdr_free(reinterpret_cast<xdrproc_t>(codec), reinterpret_cast<char*>(rec));
}
// A thread whose exchange brings several replies to one request (the relay,
// the PAM conversation, an lfx transfer) keeps awaiting its id after each reply it takes
// while more is 1; ending with 0 lets a later reply for the id count as
// stray, and wakes the waiters of conn (null: the thread's connection) so
// that one still stuck behind such a reply sees it.
// Clears what qelapi_WaitGivenUp tells, before a call whose failure must
// not be taken for an earlier wait's give-up.
void qelapi_ForgetWaitGivenUp(void);
void qelapi_MoreReplies(qelapi_tcontext_t* ts, int more, quor_connection_t* conn = nullptr);
// qelapi_MoreReplies(ts, 1), with how the further replies decode: a thread
// that starts another exchange before it collected them leaves them to be
// dropped when they come, instead of breaking the connection.
void qelapi_AnnounceReplies(qelapi_tcontext_t* ts, xdrproc_t codec, size_t size);
// The replies ts announced and has not collected are left to be dropped
// when they come, as a new exchange of ts would leave them.
void qelapi_LeaveReplies(qelapi_tcontext_t* ts);
// The thread awaits reply id on conn's current opening (as after a send),
// or on the opening given; more replies announced before are forgotten, so
// an exchange that brings several announces them after its send.
void qelapi_ExpectReply(qelapi_tcontext_t* ts, quor_connection_t* conn, uint32_t id);
void qelapi_ExpectReply(qelapi_tcontext_t* ts, quor_connection_t* conn, uint32_t id,
                        uint32_t generation);
// Before a send for the stand-in context ts: every reply to it that a
// reader meets is decoded with codec into a record of size bytes and kept
// in *into, in order, until one for which last answers true; ts then awaits
// nothing more.
void qelapi_KeepReplies(qelapi_tcontext_t* ts, std::vector<qelapi_kept_reply_t>* into,
                        xdrproc_t codec, size_t size,
                        bool (*last)(const api_msghdr_t* hdr, const void* rec));
// Stops keeping ts's replies on conn: the ones kept so far are moved to
// *out, and further ones come through qelapi_ReceiveReply. Whether ts still
// awaits a reply.
int qelapi_TakeKept(qelapi_tcontext_t* ts, quor_connection_t* conn,
                    std::vector<qelapi_kept_reply_t>* out);
// While held by the calling thread, the messages it sends on conn queue
// instead of leaving one by one; the release writes them in one go. The
// held messages together must fit the queue (QEL_MSGSTREAM_BUFSIZE), and
// the holder receives nothing meanwhile. The release gives 0, or the
// write's failure (negated errno), which the replies' receives then meet.
void qelapi_HoldOutbound(quor_connection_t* conn);
int qelapi_ReleaseOutbound(quor_connection_t* conn);
// Before a send: the reply record and decoder the next qelapi_get_msg will
// be given, so that a reader meeting the reply before this thread comes to
// wait decodes it at once instead of stopping the stream for it.
void qelapi_PrepareReplySized(qelapi_tcontext_t* ts, void* rec, xdrproc_t codec, size_t size);
template <typename R>
inline void qelapi_PrepareReply(qelapi_tcontext_t* ts, R* rec, xdrproc_t codec) {
  static_assert(!std::is_void_v<R>, "the reply record's type gives its size");
  qelapi_PrepareReplySized(ts, rec, codec, sizeof(R));
}
// Whether the calling thread's waits were asked to end since it allowed it
// (quorex_InterruptWaits, quorex_AbandonWaits): a long wait of its own (a
// retry later) ends then.
int qelapi_WaitsAskedToEnd(void);
// While on, the calling thread's waits for replies are patient (the relay
// of a command the gateway stops when told): an interrupt ends none while
// the connection stays open; a second one with no reply between them ends
// it at once.
void qelapi_WaitsPatient(int on);
// The stream is out of step: every exchange on conn fails with -5000 until
// the connection is opened again.
void qelapi_MarkBroken(quor_connection_t* conn);
// A reply that decoded but contradicts itself (an entry count against the
// header's): the thread's connection is broken as after a reply that could
// not be read, and the call fails the same way. Returns -5000.
int qelapi_RefuseReply(qelapi_tcontext_t* ts);
// Directory descriptors and the session that gave them (qel_dirdes.cpp):
// Opendir notes one given on the thread's connection; Closedir, before
// anything else, forgets it and learns whether that session has ended (1:
// the descriptor went with it, so nothing is sent; 0: close as usual).
void qelapi_DirOpened(qelapi_tcontext_t* ts, int lfx, int dirdes);
int qelapi_DirClosing(int lfx, int dirdes);
// Takes every thread off in's wait list and wakes it to look at the stream
// again; the caller holds the inbound lock.
void qelapi_WakeAllWaiters(quor_msgstream_t* in) QEL_REQUIRES(in->theMutex);
// Both build and free a stream under its own lock (a connection takes both).
int qel_BuildMsgStream(int fd, quor_msgstream_t* stream, int inout) QEL_REQUIRES(stream->theMutex);
// A built stream made new over fd as qel_BuildMsgStream makes one, keeping
// its buffer: for fuzz targets that open a connection per input, where the
// two 1.5 MiB buffers cost a sanitizer most of a run. -9 for a closed one.
int qel_RenewMsgStream(int fd, quor_msgstream_t* stream, int inout) QEL_REQUIRES(stream->theMutex);
int qel_FreeMsgStream(quor_msgstream_t* stream) QEL_REQUIRES(stream->theMutex);

// ---- connections ----
extern quor_connection_t* qelapi_connection_list QEL_GUARDED_BY(qelapi_connection_lock);
extern int qelapi_connection_count QEL_GUARDED_BY(qelapi_connection_lock);
extern std::atomic<quor_connection_t*> qelapi_cur_connection;

quor_connection_t* qelapi_getCurConnection(void);
int quorex_GetThreadConHandle(qelapi_tcontext_t* threadPtr);
quor_connection_t* qelapi_GetThreadConEntry(qelapi_tcontext_t* threadPtr);
quor_connection_t* qel_LookupConnection(int connectionHandle, int HaveLock);
int ozugw_SaveLoginReconnect(qelapi_tcontext_t* ThreadState, quor_connection_t* Connection,
                             api_login_rply_t* LoginReply);
int ozugw_RetryLogin(qelapi_tcontext_t* ThreadState, quor_connection_t* Connection,
                     int* RetRetryFlags);
// Waits while another thread opens rec (null: nothing to wait for); 1 when
// the calling thread is the one opening it, else 0.
int qelapi_AwaitOpen(quor_connection_t* rec);
// Reference counting of connection records (qelapi_connection_lock held
// or not, as the name says).
void qelapi_ConnHold(quor_connection_t* conn) QEL_EXCLUDES(qelapi_connection_lock);
void qelapi_ConnRelease(quor_connection_t* conn) QEL_EXCLUDES(qelapi_connection_lock);

// ---- log-in (driver and methods) ----
int qelapi_authenticate(qelapi_tcontext_t* threadState, quor_connection_t* theConnection,
                        int* RetRetryFlag, int* RetFailedFlag);

// ---- the debug log's trace of messages ----
void qelapi_tracemsg_hdr(int inout, quor_connection_t* theConnection, api_msghdr_t* theMsgHdr);
void qelapi_tracemsg_data(int inout, quor_connection_t* theConnection, api_msghdr_t* theMsgHdr,
                          void* theBuffer);

#endif
