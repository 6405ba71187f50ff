// The command relay (a command line run by the gateway's interpreter, its
// output streamed back one reply at a time, the interrupt and window-size
// notices) and the gateway's log (open, one line, close).
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "msg_cli.h"
#include "qel_exchange_group.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_api_msgdefs.h"

namespace {

#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

void releaseReply(ozugw_cli_cmd_rply_t* r) {
  xdr_free(CODEC(qel_xdr_ozugw_cli_cmd_rply_t), reinterpret_cast<char*>(r));
  r->reply_msg = nullptr;
}

}  // namespace

namespace {

// The request of one relayed command.
ozugw_cli_command_t commandRequest(uint32_t CmdFlags, int CmdLen, const char* CommandData) {
  ozugw_cli_command_t req;
  memset(&req, 0, sizeof req);
  req.flags = CmdFlags;
  // The gateway formats differently for output that is not a terminal.
  if (!isatty(2)) req.flags |= CLI_CMD_NOTTY;
  req.pid = uint32_t(getpid());
  req.cmd_length = CmdLen;
  req.cmd = const_cast<char*>(CommandData);
  return req;
}

// Whether this reply ends its command: flagged last, the gateway leaving
// the command to the client, or a refusal without a body (which has
// nothing after it: waiting for a last flag it cannot carry would hang).
bool lastReply(const api_msghdr_t* hdr, const void* rec) {
  const auto* reply = static_cast<const ozugw_cli_cmd_rply_t*>(rec);
  return !(hdr->msgFlags & API_MSGF_BODY) || hdr->errorcode == OZUGW_CLI_NOT_HANDLED ||
         (reply->flags & CLI_REPLY_LAST);
}

// One received reply of a command: handed to RespFunc (or freed), *result
// set to its header code; whether it was the command's last. The reply's
// flags and exit code then say what the command's outputs are.
bool takeReply(const api_msghdr_t& hdr, ozugw_cli_cmd_rply_t* reply,
               ozugw_cli_resp_func_t RespFunc, int* result) {
  *result = hdr.errorcode;
  bool last = lastReply(&hdr, reply);
  if (!(hdr.msgFlags & API_MSGF_BODY)) {
    reply->flags = CLI_REPLY_LAST;
    reply->exit_code = *result;
  }
  if (*result == OZUGW_CLI_NOT_HANDLED || RespFunc == nullptr) {
    // Nobody takes the text of these: free it here rather than leak it.
    releaseReply(reply);
  } else {
    RespFunc(&reply->flags, &reply->sync_type, &reply->reply_len, &reply->reply_msg);
  }
  // The command is the client's: nothing more is coming, whatever the
  // reply's flags say.
  if (last) reply->flags |= CLI_REPLY_LAST;
  return last;
}

// Receives the replies of the command sent for ts until its last: the
// result, with the last reply's flags and exit code in *reply.
int receiveCommand(qelapi_tcontext_t* ts, quor_connection_t* conn, ozugw_cli_cmd_rply_t* reply,
                   ozugw_cli_resp_func_t RespFunc, bool* lost = nullptr) {
  int result = 0;
  for (;;) {
    memset(reply, 0, sizeof *reply);
    api_msghdr_t hdr;
    int rc = qelapi_get_msg(ts, &hdr, reply, CODEC(qel_xdr_ozugw_cli_cmd_rply_t), conn);
    if (rc < 0) {
      releaseReply(reply);
      reply->flags = CLI_REPLY_LAST;
      reply->exit_code = rc;
      if (lost) *lost = true;
      return rc;
    }
    if (takeReply(hdr, reply, RespFunc, &result)) return result;
  }
}

// Stand-in contexts for the commands of ozugw_cli_SendCommands, kept for
// the next call (contexts are never freed). Made on first use, so that a
// run without it sets up nothing.
std::mutex standInLock;
std::vector<qelapi_tcontext_t*>* standIns = nullptr;

}  // namespace

int ozugw_cli_SendCommand(uint32_t CmdFlags, int CmdLen, const char* CommandData,
                          ozugw_cli_resp_func_t RespFunc, int* RetExitCode,
                          uint32_t* ResponseFlags) {
  QEL_TRACE_ENTRY();
  ozugw_cli_cmd_rply_t reply;
  memset(&reply, 0, sizeof reply);
  // A failure before this command's first wait is not a wait given up.
  qelapi_ForgetWaitGivenUp();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;

  ozugw_cli_command_t req = commandRequest(CmdFlags, CmdLen, CommandData);
  rc = qelapi_send_msg(QEL_CAT_CLI, QEL_FN_CLI_SendCommand, &req,
                       CODEC(qel_xdr_ozugw_cli_command_t), 0, 0, nullptr, ts);
  if (rc < 0) {
    if (ResponseFlags) *ResponseFlags = CLI_REPLY_LAST;
    return rc;
  }

  // Every reply of the command carries the request's id.
  qelapi_MoreReplies(ts, 1);
  // Told of an interrupt, the gateway stops the command and sends its last
  // reply, which may take it a while: the wait goes on while it answers.
  qelapi_WaitsPatient(1);
  int result = receiveCommand(ts, nullptr, &reply, RespFunc);
  qelapi_WaitsPatient(0);
  qelapi_MoreReplies(ts, 0);
  if (ResponseFlags) *ResponseFlags = reply.flags;
  if (RetExitCode) *RetExitCode = reply.exit_code;
  return result;
}

int ozugw_cli_SendCommands(uint32_t CmdFlags, int Count, const char* const* Commands,
                           const int* Lengths, ozugw_cli_resp_func_t RespFunc,
                           ozugw_cli_done_func_t DoneFunc, void* Context) {
  QEL_TRACE_ENTRY();
  if (Count <= 0) return 0;
  qelapi_ForgetWaitGivenUp();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) {
    for (int i = 0; i < Count; i++)
      if (DoneFunc) DoneFunc(Context, i, rc, 0, 0);
    return rc;
  }
  // A thread has one request outstanding: each command is sent for a
  // stand-in of its own, whose replies a reader keeps until they are
  // taken, so that none waits for a thread to come for it.
  std::vector<qelapi_tcontext_t*> ins;
  {
    std::lock_guard<std::mutex> hold(standInLock);
    if (standIns == nullptr) standIns = new (std::nothrow) std::vector<qelapi_tcontext_t*>();
    while (standIns != nullptr && !standIns->empty() && int(ins.size()) < Count) {
      ins.push_back(standIns->back());
      standIns->pop_back();
    }
  }
  while (int(ins.size()) < Count) {
    qelapi_tcontext_t* t = qelapi_NewStandInContext();
    if (t == nullptr) break;
    ins.push_back(t);
  }
  if (int(ins.size()) < Count) {
    // No memory for the stand-ins: one command after the other.
    {
      std::lock_guard<std::mutex> hold(standInLock);
      if (standIns != nullptr) standIns->insert(standIns->end(), ins.begin(), ins.end());
    }
    for (int i = 0; i < Count; i++) {
      int exitCode = 0;
      uint32_t flags = 0;
      int r = ozugw_cli_SendCommand(CmdFlags, Lengths[i], Commands[i], RespFunc, &exitCode, &flags);
      if (DoneFunc) DoneFunc(Context, i, r, exitCode, flags);
    }
    return 0;
  }

  // Held for the stand-ins' clean-up, whatever a reopening does meanwhile.
  quor_connection_t* conn = ts->connection;
  qelapi_ConnHold(conn);
  std::vector<std::vector<qelapi_kept_reply_t>> kept;
  kept.resize(size_t(Count));
  std::vector<int> sent(static_cast<size_t>(Count), 0);
  // Small enough to leave in one write; a long list goes as it is queued.
  size_t bytes = 0;
  for (int i = 0; i < Count; i++) bytes += size_t(Lengths[i] > 0 ? Lengths[i] : 0) + 64;
  bool held = bytes < QEL_MSGSTREAM_BUFSIZE / 2;
  if (held) qelapi_HoldOutbound(conn);
  // The flags and process id are the same for every line: asked once.
  ozugw_cli_command_t req = commandRequest(CmdFlags, 0, nullptr);
  for (int i = 0; i < Count; i++) {
    qelapi_tcontext_t* in = ins[size_t(i)];
    qelapi_KeepReplies(in, &kept[size_t(i)], CODEC(qel_xdr_ozugw_cli_cmd_rply_t),
                       sizeof(ozugw_cli_cmd_rply_t), lastReply);
    req.cmd_length = Lengths[i];
    req.cmd = const_cast<char*>(Commands[i]);
    sent[size_t(i)] = qelapi_send_msg(QEL_CAT_CLI, QEL_FN_CLI_SendCommand, &req,
                                      CODEC(qel_xdr_ozugw_cli_command_t), 0, 0, conn, in);
    if (sent[size_t(i)] >= 0)
      qelapi_AnnounceReplies(in, CODEC(qel_xdr_ozugw_cli_cmd_rply_t), sizeof(ozugw_cli_cmd_rply_t));
  }

  // A failed write shows in each command's receive.
  if (held) qelapi_ReleaseOutbound(conn);
  qelapi_WaitsPatient(1);
  int next = 0;
  bool lost = false;
  for (; next < Count && !lost; next++) {
    int i = next;
    qelapi_tcontext_t* in = ins[size_t(i)];
    std::vector<qelapi_kept_reply_t> mine;
    int awaiting = qelapi_TakeKept(in, conn, &mine);
    ozugw_cli_cmd_rply_t reply;
    memset(&reply, 0, sizeof reply);
    int result = sent[size_t(i)];
    bool done = result < 0;
    lost = done;
    if (done) reply.flags = CLI_REPLY_LAST;
    for (qelapi_kept_reply_t& k : mine) {
      auto* r = reinterpret_cast<ozugw_cli_cmd_rply_t*>(k.rec.data());
      if (done) {
        releaseReply(r);
        continue;
      }
      reply = *r;
      done = takeReply(k.hdr, &reply, RespFunc, &result);
    }
    if (!done && awaiting) {
      result = receiveCommand(in, conn, &reply, RespFunc, &lost);
    } else if (!done) {
      // Its wait was given up while another command's went on.
      result = reply.exit_code = -5000;
      reply.flags = CLI_REPLY_LAST;
      lost = true;
    }
    if (DoneFunc) DoneFunc(Context, i, result, reply.exit_code, reply.flags);
  }
  qelapi_WaitsPatient(0);
  for (int i = next; i < Count; i++) {
    // Answers that came before the exchange failed go unread, as they
    // would have gone unsent.
    std::vector<qelapi_kept_reply_t> mine;
    qelapi_TakeKept(ins[size_t(i)], conn, &mine);
    for (qelapi_kept_reply_t& k : mine) releaseReply(reinterpret_cast<ozugw_cli_cmd_rply_t*>(k.rec.data()));
    // Those still to come are read off and dropped: the connection may go on.
    qelapi_LeaveReplies(ins[size_t(i)]);
  }
  for (qelapi_tcontext_t* in : ins) qelapi_MoreReplies(in, 0, conn);
  qelapi_ConnRelease(conn);
  // Once an exchange failed, the lines after it go one by one, as each
  // would have: the first of them opens the connection again.
  for (int i = next; i < Count; i++) {
    int exitCode = 0;
    uint32_t flags = 0;
    int r = ozugw_cli_SendCommand(CmdFlags, Lengths[i], Commands[i], RespFunc, &exitCode, &flags);
    if (DoneFunc) DoneFunc(Context, i, r, exitCode, flags);
  }
  std::lock_guard<std::mutex> hold(standInLock);
  if (standIns != nullptr) standIns->insert(standIns->end(), ins.begin(), ins.end());
  return 0;
}

int ozugw_cli_SendInterrupt(uint32_t Flags, int SigNumber) {
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  ozugw_cli_interrupt_req_t req;
  req.flags = Flags;
  req.sigNum = SigNumber;
  // Flagged as expecting no reply: the relay waiting on this connection
  // must not see anything it did not ask for.
  rc = qelapi_send_msg(QEL_CAT_CLI, QEL_FN_CLI_SendInterrupt, &req,
                       CODEC(qel_xdr_ozugw_cli_interrupt_req_t), API_MSGF_NOREPLY, 0, nullptr, ts);
  return rc < 0 ? rc : 0;
}

int ozugw_cli_SetWindowSize(int Rows, int Columns) {
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  ozugw_cli_window_size_req_t req;
  req.columns = Columns;
  req.rows = Rows;
  return qelapi_Exchange(ts, QEL_CAT_CLI, QEL_FN_CLI_SetWindowSize, &req,
                         CODEC(qel_xdr_ozugw_cli_window_size_req_t), nullptr, nullptr);
}

int quor_Openlog(const char* subsys, uint32_t logOptions) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (subsys == nullptr) return -14;
  if (*subsys == '\0') return -2;
  if (strlen(subsys) > API_LOG_SUBSYS_MAX) return -86;
  api_openlog_t req;
  req.flags = logOptions;
  req.subsys = const_cast<char*>(subsys);
  return qelapi_Exchange(ts, QEL_CAT_LOG, QEL_FN_LOG_Openlog, &req, CODEC(qel_xdr_api_openlog_t),
                         nullptr, nullptr);
}

int quor_Logmsg(int priority, uint32_t logSelect, const char* msgText) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (msgText == nullptr) return -14;
  if (*msgText == '\0') return -2;
  if (strlen(msgText) > API_LOG_MSGTEXT_MAX) return -86;
  api_log_message_t req;
  req.flags = logSelect;
  req.priority = uint32_t(priority);
  req.msgtext = const_cast<char*>(msgText);
  return qelapi_Exchange(ts, QEL_CAT_LOG, QEL_FN_LOG_Logmsg, &req,
                         CODEC(qel_xdr_api_log_message_t), nullptr, nullptr);
}

int qelapi_LogmsgGroup(int Count, const int* Priorities, const uint32_t* Selects,
                       const char* const* Texts, int* Results) {
  QEL_TRACE_ENTRY();
  if (Count <= 0) return 0;
  std::vector<api_log_message_t> msgs(static_cast<size_t>(Count));
  std::vector<qelapi_group_request_t> reqs;
  std::vector<int> codes(size_t(Count), 0);
  for (int i = 0; i < Count; i++) {
    const char* t = Texts[i];
    // Refused before anything is sent, as quor_Logmsg refuses them.
    codes[size_t(i)] = t == nullptr ? -14 : *t == '\0' ? -2 : strlen(t) > API_LOG_MSGTEXT_MAX ? -86 : 1;
    if (codes[size_t(i)] < 0) continue;
    api_log_message_t& m = msgs[size_t(i)];
    m.flags = Selects[i];
    m.priority = uint32_t(Priorities[i]);
    m.msgtext = const_cast<char*>(t);
    reqs.push_back({QEL_CAT_LOG, QEL_FN_LOG_Logmsg, &m, CODEC(qel_xdr_api_log_message_t), strlen(t),
                    nullptr, nullptr, 0, nullptr, 0});
  }
  qelapi_exchange_group_t g;
  int rc = reqs.empty() ? 0 : qelapi_GroupSend(&g, reqs.data(), int(reqs.size()));
  for (int i = 0; i < Count; i++) {
    int r = codes[size_t(i)];
    if (r > 0) r = rc < 0 ? rc : qelapi_GroupTake(&g);
    if (Results) Results[i] = r;
  }
  if (rc >= 0 && !reqs.empty()) qelapi_GroupEnd(&g);
  return rc < 0 ? rc : 0;
}

int quor_Closelog(uint32_t logSelect) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  api_closelog_t req;
  req.flags = logSelect;
  return qelapi_Exchange(ts, QEL_CAT_LOG, QEL_FN_LOG_Closelog, &req,
                         CODEC(qel_xdr_api_closelog_t), nullptr, nullptr);
}
