#include "gateway_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "framing.h"
#include "fuzz_support.h"

namespace {

quor_connection_t* conn = nullptr;

// A loopback port that refuses every connection for the process's life.
int refusingPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(s >= 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0);
  socklen_t len = sizeof a;
  FUZZ_CHECK(getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) == 0);
  return ntohs(a.sin_port);  // s stays open, bound, not listening
}

}  // namespace

// The coverage counters libFuzzer adds are bumped without a lock: the
// library's threads running the same code at once race on them and on
// nothing else of ours. The hook is called while the runtime starts.
extern "C" __attribute__((no_sanitize("thread", "coverage"))) const char* __tsan_default_suppressions() {
  return "race:__start___sancov_cntrs\n";
}

void fuzz_peer_setup() {
  if (conn != nullptr) return;
  // gwsim's movers, which the targets use as the gateway's, write as in
  // gwsim, whose main ignores SIGPIPE (as both programs do).
  signal(SIGPIPE, SIG_IGN);
  std::string host = "127.0.0.1/" + std::to_string(refusingPort());
  setenv("QUOR_SERVER_HOST", host.c_str(), 1);
  setenv("QUOR_HOSTNAME", "localhost", 1);
  setenv("QUOR_NET_FAMILY", "ipv4_only", 1);
  // No site configuration: network options, interfaces and restricted
  // addresses stay at their defaults.
  setenv("QUOR_CFG_FILE_PATH", fuzz_workdir().c_str(), 1);
  setenv("QUOR_TEST_TIMESCALE", "1000", 1);
  for (const char* v : {"QUOR_API_DEBUG", "QUOR_API_DEBUG_FLAGS", "QUOR_API_DEBUG_PATH",
                        "QUOR_PORT_RANGE", "QUOR_VELTC_PORT_RANGE", "RPC_RESTRICTED_PORTS"})
    unsetenv(v);
  FUZZ_CHECK(qel_LibInit() == 0);
  conn = qelapi_cur_connection.load();
  FUZZ_CHECK(conn != nullptr);
  // The streams' buffers, made before the runs; only a run whose code
  // reopened the connection (and so freed them) makes them again.
  qel_mutex_lock(&conn->msg_out.theMutex);
  qel_mutex_lock(&conn->msg_in.theMutex);
  FUZZ_CHECK(qel_BuildMsgStream(-1, &conn->msg_out, 1) == 0);
  FUZZ_CHECK(qel_BuildMsgStream(-1, &conn->msg_in, 0) == 0);
  qel_mutex_unlock(&conn->msg_in.theMutex);
  qel_mutex_unlock(&conn->msg_out.theMutex);
}

quor_connection_t* fuzz_peer_conn() { return conn; }

int fuzz_peer_open() {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  qelapi_tcontext_t* ts = qelapi_GetThreadContext();
  FUZZ_CHECK(ts != nullptr);
  // As a new thread's: the last run's exchange left nothing behind.
  ts->msgAwaiting = 0;
  ts->msgMoreReplies = 0;
  ts->msgPrepared = 0;
  ts->msgReplyDone = 0;
  ts->msgWoken = 0;
  ts->msgQNext = nullptr;
  ts->msgConnection = nullptr;
  // As the library opens a record: the streams over the socket, then open
  // on a new generation. The streams' buffers stay from run to run.
  qel_mutex_lock(&conn->msg_out.theMutex);
  qel_mutex_lock(&conn->msg_in.theMutex);
  conn->ctl_fd = sv[0];
  conn->closeAsked = 0;
  conn->unclaimed.clear();
  for (auto [s, out] : {std::pair{&conn->msg_out, 1}, std::pair{&conn->msg_in, 0}}) {
    if (s->state == STREAM_CLOSED) FUZZ_CHECK(qel_BuildMsgStream(sv[0], s, out) == 0);
    else FUZZ_CHECK(qel_RenewMsgStream(sv[0], s, out) == 0);
  }
  conn->generation++;
  conn->broken = 0;
  conn->state = CONNECTION_OPEN;
  conn->everOpened = 1;
  qel_mutex_unlock(&conn->msg_in.theMutex);
  qel_mutex_unlock(&conn->msg_out.theMutex);
  qelapi_BindThreadConnection(ts, conn);
  return sv[1];
}

void fuzz_peer_close() {
  // As the library closes one, but the streams keep their buffers for the
  // next run (a reopen by the code under test builds them anew meanwhile).
  qel_mutex_lock(&conn->msg_out.theMutex);
  conn->state = CONNECTION_CLOSED;
  int fd = conn->ctl_fd;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  while (conn->msg_out.writerActive) qel_cond_wait(&conn->msg_out.theCondition, &conn->msg_out.theMutex);
  qel_mutex_lock(&conn->msg_in.theMutex);
  while (conn->msg_in.readerActive) qel_cond_wait(&conn->msg_in.theCondition, &conn->msg_in.theMutex);
  qelapi_WakeAllWaiters(&conn->msg_in);
  if (fd >= 0) close(fd);
  conn->ctl_fd = -1;
  qel_mutex_unlock(&conn->msg_in.theMutex);
  qel_mutex_unlock(&conn->msg_out.theMutex);
  // A session key made by this run's exchange is not the next run's.
  free(conn->public_key);
  conn->public_key = nullptr;
  conn->pubkey_len = 0;
  free(conn->session_key);
  conn->session_key = nullptr;
  conn->sess_key_len = 0;
}

fuzz_gw::fuzz_gw(int fd) : fd_(fd), rd_(gw_ReaderCreate(fd)) { FUZZ_CHECK(rd_ != nullptr); }

fuzz_gw::~fuzz_gw() { gw_ReaderFree(rd_); }

int fuzz_gw::next(api_msghdr_t* hdr, xdrproc_t codec, void* rec) {
  if (header(hdr) != 0) return -1;
  if (!(hdr->msgFlags & API_MSGF_BODY)) return 0;
  return body(codec, rec);
}

int fuzz_gw::header(api_msghdr_t* hdr) {
  memset(hdr, 0, sizeof *hdr);
  return gw_ReadHeader(rd_, hdr) == 0 ? 0 : -1;
}

int fuzz_gw::body(xdrproc_t codec, void* rec) {
  if (codec == nullptr) return -1;
  return codec(gw_ReaderXdr(rd_), rec, 0) ? 0 : -1;
}

int fuzz_gw::reply(const api_msghdr_t& req, int32_t code, xdrproc_t codec, void* rec) {
  api_msghdr_t h;
  ozugw_BuildMsgHdr(&h, req.msgRequestID, codec ? API_MSGF_BODY : 0, uint32_t(time(nullptr)), 0,
                    req.category, req.function, code);
  std::vector<char> out, body;
  if (gw_EncodeHeader(&h, &out) != 0) return -1;
  if (codec && gw_EncodeBody(codec, rec, &body) != 0) return -1;
  out.insert(out.end(), body.begin(), body.end());
  return gw_SendAll(fd_, out.data(), out.size());
}

void fuzz_gw::end() {
  shutdown(fd_, SHUT_WR);
  char sink[4096];
  while (recv(fd_, sink, sizeof sink, 0) > 0) {
  }
}
