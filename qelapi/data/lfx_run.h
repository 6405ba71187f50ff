// What the lfx engine keeps of one running transfer, shared by its socket
// half (lfx_sockets.cpp) and its transfer half (lfx_engine.cpp). Private to
// the library.
//
// The queue lock guards the buffer queues, the first thread result, the
// held reports and the refused peers; the abort count and the bytes moved
// are atomic. No other lock is taken while it is held. What else the
// record holds is set before the threads it concerns start and read-only
// while they run: the transfer's settings, clientConnect and the buffers'
// vector (a buffer itself belongs to the thread that took it off a queue);
// the data sockets are the calling thread's until it starts the control
// thread, the control thread's until it starts the reader and the writer,
// which only read them, and the calling thread's again once it joined the
// control thread.
#ifndef QELAPI_LFX_RUN_H
#define QELAPI_LFX_RUN_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "lfx_engine.h"

// One data socket of the transfer.
struct lfx_sock {
  int connected = 0;
  uint32_t poolID = 0;
  int fd = -1;
  quor_sockaddr_t addr{};
};

// A buffer of the engine's, or the slot of a chunk a source handed over.
struct lfx_buf {
  void* raw = nullptr;  // what free() takes
  char* data = nullptr;
  uint32_t size = 0;
  uint32_t length = 0;
  uint64_t pos = 0;  // the source position of its first byte
  bool last = false;
  bool chunked = false;
  lfx_chunk_t chunk{};
};

struct lfx_run {
  lfx_xfer_t* T = nullptr;
  const lfx_program_t* prog = nullptr;
  const lfx_local_ops_t* ops = nullptr;
  void* progCtx = nullptr;  // the program's, for prog's callbacks
  std::atomic<int> aborted{0};
  qel_std_mutex_t qLock;
  std::condition_variable qCond;
  std::vector<lfx_buf> bufs;
  std::deque<lfx_buf*> empty QEL_GUARDED_BY(qLock), ready QEL_GUARDED_BY(qLock);
  int result QEL_GUARDED_BY(qLock) = 0;
  bool readerDone QEL_GUARDED_BY(qLock) = false;  // nothing more comes to the ready queue
  std::vector<std::pair<int, std::string>> held QEL_GUARDED_BY(qLock);
  std::vector<quor_sockaddr_t> refused QEL_GUARDED_BY(qLock);
  std::vector<lfx_sock> socks;
  bool clientConnect = false;
  std::atomic<uint64_t> moved{0};
};

// Formats one of the engine's own texts.
std::string lfx_Text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A program's text from its arguments; a null text gives "".
template <typename... Param, typename... Arg>
std::string lfx_Say(void (*text)(char*, size_t, Param...), Arg... args) {
  if (text == nullptr) return std::string();
  char msg[4800];
  msg[0] = '\0';
  text(msg, sizeof msg, args...);
  return msg;
}
bool lfx_Aborted(lfx_run* R);
void lfx_RaiseAbort(lfx_run* R);
// A report from a data or control thread, handed on after the completion.
void lfx_Hold(lfx_run* R, int code, const std::string& text);
void lfx_Debug(lfx_run* R, int level, const std::string& text);
int lfx_DebugLevel(lfx_run* R);

// Sockets (lfx_sockets.cpp).
int lfx_CreateListenSockets(lfx_run* R, int* count, ozu_sockaddr_info_t** list);
void lfx_ReturnInitSockets(lfx_run* R, ozu_xfer_init_info_t* in);
// fromGateway: descriptors of entries not preConnected are the gateway's.
void lfx_TakeSockets(lfx_run* R, int count, const ozu_sockaddr_info_t* list, bool fromGateway);
int lfx_IssueListens(lfx_run* R);
int lfx_IssueConnects(lfx_run* R);
int lfx_AcceptConnections(lfx_run* R);
int lfx_FindPoolSockets(lfx_run* R, int count, ozu_sockaddr_info_t* list);
void lfx_PoolSockets(lfx_run* R);
void lfx_CloseSockets(lfx_run* R);
// Until fd is ready for events or the transfer stops: 1 ready, 0 stopped.
int lfx_WaitReady(lfx_run* R, int fd, short events);

#endif
