// Who the programs act as on the gateway: accounts and their names, the
// current group, id and name conversions, the session user's password
// entry, group list and home directories, and the su and sudo exchanges.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "msg_cli.h"
#include "msg_conn.h"
#include "msg_files.h"
#include "msg_namespace.h"
#include "qel_auth.h"
#include "qel_exchange_group.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_api_msgdefs.h"

namespace {

// The cast fits codecs with typed record pointers to the generic xdrproc_t parameter. It also
// switches off type checking, so each call must pair a record with its own codec by hand.
#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

// Longest principal a home-directory lookup carries.
constexpr size_t kPrincipalMax = 128;

// A 128-byte name field of a reply into the caller's 129-byte buffer.
void copyAcctName(char* dst, const char* field) {
  // A field that uses all 128 bytes arrives without a terminator, so the scan is bounded. The
  // terminator then lands in dst[128], which is why the caller's buffer needs 129 bytes.
  size_t n = strnlen(field, QEL_ACCT_NAME_WIRE);
  memcpy(dst, field, n);
  dst[n] = '\0';
}

// Both conversions: the caller's items go out, the gateway's come back over
// them. Never more than NumEntries items are written.
int convertNameEntries(uint16_t function, int32_t NumEntries, api_namespec_t* Specs) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  // Initialisation comes before the argument checks, here and in most calls below, so its failure
  // hides a bad argument.
  if (rc < 0) return rc;
  if (Specs == nullptr) return -14;
  if (NumEntries <= 0) return -22;
  api_quor_ns_namespecs_t req;
  req.NumEntries = NumEntries;
  req.Specs = Specs;
  api_quor_ns_namespecs_t reply;
  // Zeroed so that the release at the end finds null pointers, not stack garbage, if the exchange
  // fails before anything is decoded.
  memset(&reply, 0, sizeof reply);
  // Both directions share one record and codec.
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, function, &req,
                CODEC(qel_xdr_api_quor_ConvertIdsToNames_req_t), &reply,
                CODEC(qel_xdr_api_quor_ConvertIdsToNames_rply_t));
  // With NumEntries 5, a reply of 3 items copies 3 and returns 3, a reply of 5 or 7 copies 5 and
  // returns 0, and an empty reply returns -5000 with Specs unchanged. A nonzero code from the
  // exchange is passed on and nothing is copied.
  if (rc == 0) {
    int32_t have = reply.Specs != nullptr ? reply.NumEntries : 0;
    int32_t copied = std::min(have, NumEntries);
    if (copied > 0) memcpy(Specs, reply.Specs, size_t(copied) * sizeof(api_namespec_t));
    // A short answer says how much of the caller's array it covers; one
    // without any item is no answer at all.
    if (copied == 0)
      rc = -5000;
    else if (copied < NumEntries)
      rc = copied;
  }
  // Reached after failure as well as success, since the decoded array belongs to this function and
  // the caller's items have already been copied out of it.
  qelapi_Release(qel_xdr_api_quor_ConvertIdsToNames_rply_t, &reply);
  return rc;
}

// The library's password entry, replaced by each quor_GetPwent.
struct passwd pwentRecord;
// False until pwentRecord is first cleared for a reply, and true from then on. quor_GetPwent and
// qelapi_SessionQueries share both variables, so a call to either one can invalidate an entry the
// other returned.
bool pwentUsed = false;

}  // namespace

// Site works in both directions: its value goes out with the code and the gateway's answer
// replaces it. With a null Site, 0 is sent and the returned site is dropped. AcctName must have
// room for 129 bytes.
int quor_AcctCodeToName(acct_rec_t AcctCode, quor_id_t* Site, char* AcctName) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (AcctName == nullptr) return -14;
  api_quor_AcctCodeToName_req_t req;
  req.Account = AcctCode;
  req.Site = Site != nullptr ? *Site : 0;
  api_quor_AcctCodeToName_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_AcctCodeToName, &req,
                CODEC(qel_xdr_api_quor_AcctCodeToName_req_t), &reply,
                CODEC(qel_xdr_api_quor_AcctCodeToName_rply_t));
  // A negative code leaves both of the caller's outputs as they were.
  if (rc >= 0) {
    if (Site != nullptr) *Site = reply.Site;
    copyAcctName(AcctName, reply.AcctName);
  }
  return rc;
}

int quor_AcctNameToCode(const char* AcctName, quor_id_t* Site, acct_rec_t* AcctCode) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (AcctName == nullptr || AcctCode == nullptr) return -14;
  // Cutting the name would look up another account.
  size_t n = strlen(AcctName);
  // A name of exactly 128 bytes is accepted because this field may be filled without a terminator;
  // 129 is refused. quor_SetAcctByName is one byte stricter.
  if (n > QEL_ACCT_NAME_WIRE) return -86;
  api_quor_AcctNameToCode_req_t req;
  // Supplies the zero padding behind a shorter name, as the copy below brings no terminator.
  memset(&req, 0, sizeof req);
  memcpy(req.AcctName, AcctName, n);
  req.Site = Site != nullptr ? *Site : 0;
  api_quor_AcctNameToCode_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_AcctNameToCode, &req,
                CODEC(qel_xdr_api_quor_AcctNameToCode_req_t), &reply,
                CODEC(qel_xdr_api_AcctNameToCode_rply_t));
  if (rc >= 0) {
    *AcctCode = reply.Account;
    if (Site != nullptr) *Site = reply.Site;
  }
  return rc;
}

int quor_Chacct(const char* Path, acct_rec_t Account) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (Path == nullptr) return -14;
  // Refused here with -2, so an empty path never reaches the gateway.
  if (*Path == '\0') return -2;
  if (strlen(Path) > QEL_FILES_PATH_MAX) return -86;
  api_quor_Chacct_req_t req;
  req.Path = const_cast<char*>(Path);
  req.Account = Account;
  // No reply record or codec is passed because only the code matters, and it goes back to the
  // caller unchanged.
  return qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_Chacct, &req, CODEC(qel_xdr_api_quor_Chacct_req_t),
                  nullptr, nullptr);
}

int quor_GetAcct(acct_rec_t* RetDefAcct, acct_rec_t* RetCurAcct) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (RetDefAcct == nullptr || RetCurAcct == nullptr) return -14;
  api_quor_GetAcct_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_GetAcct, nullptr, nullptr, &reply,
                CODEC(qel_xdr_api_quor_GetAcct_rply_t));
  // Both accounts are written together or not at all, so the caller never sees a mixed pair.
  if (rc >= 0) {
    *RetDefAcct = reply.RetDefAcct;
    *RetCurAcct = reply.RetCurAcct;
  }
  return rc;
}

// On success the decoded array itself is handed over, not a copy, and the caller then owns it. A
// reply without an array gives count 0 and a null list. On failure neither output is written.
int quorex_GetAcctList(int* retEntryCount, acct_list_t** retAcctList) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (retEntryCount == nullptr || retAcctList == nullptr) return -14;
  api_quor_GetAcctList_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_GetAcctList, nullptr, nullptr, &reply,
                CODEC(qel_xdr_api_quor_GetAcctList_rply_t));
  if (rc < 0) {
    // Frees whatever part of the list had been decoded before the failure; nobody else holds a
    // pointer to it.
    qelapi_Release(qel_xdr_api_quor_GetAcctList_rply_t, &reply);
    return rc;
  }
  *retEntryCount = reply.acctEntries != nullptr ? int(reply.entryCount) : 0;
  *retAcctList = reply.acctEntries;
  return rc;
}

int quor_GetAcctName(char* AcctName) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (AcctName == nullptr) return -14;
  api_quor_GetAcctName_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_GetAcctName, nullptr, nullptr, &reply,
                CODEC(qel_xdr_api_quor_GetAcctName_rply_t));
  if (rc >= 0) copyAcctName(AcctName, reply.AcctName);
  return rc;
}

int quor_SetAcct(acct_rec_t NewCurAcct) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  api_quor_SetAcct_req_t req;
  req.NewCurAcct = NewCurAcct;
  return qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_SetAcct, &req,
                  CODEC(qel_xdr_api_quor_SetAcct_req_t), nullptr, nullptr);
}

int quor_SetAcctByName(const char* NewAcctName) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (NewAcctName == nullptr) return -14;
  // The wire string holds 127 characters and its terminator.
  size_t n = strlen(NewAcctName);
  // The test is >= because the terminator must fit too: 127 characters pass and 128 are refused.
  // The cleared request supplies that terminator.
  if (n >= QEL_ACCT_NAME_WIRE) return -86;
  api_quor_SetAcctByName_req_t req;
  memset(&req, 0, sizeof req);
  memcpy(req.AcctName, NewAcctName, n);
  return qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_SetAcctByName, &req,
                  CODEC(qel_xdr_api_quor_SetAcctByName_req_t), nullptr, nullptr);
}

// Sends and receives in two steps instead of through qelapi_Exchange. A failed initialisation
// gives -1, a failed send or receive gives its own code, and all of these set errno. The gateway's
// own code is returned without touching errno.
int quor_SetGID(uint32_t NewCurGid) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) {
    errno = rc;
    return -1;
  }
  api_quor_SetGID_req_t req;
  req.NewCurGID = NewCurGid;
  rc = qelapi_send_msg(QEL_CAT_CORE, QEL_FN_CORE_SetGID, &req,
                       CODEC(qel_xdr_api_quor_SetGID_req_t), 0, 0, nullptr, ts);
  api_msghdr_t hdr;
  // The receive runs only after a send that returned 0; otherwise there is no reply to wait for
  // and the send's code is kept.
  if (rc == 0) rc = qelapi_get_msg(ts, &hdr, nullptr, nullptr, nullptr);
  if (rc < 0) {
    errno = rc;
    return rc;
  }
  return hdr.errorcode;
}

// Specs is both input and output: the converted items overwrite the ones passed in. Only the
// function code differs from quor_ConvertNamesToIds.
int quor_ConvertIdsToNames(int32_t NumEntries, api_namespec_t* Specs) {
  return convertNameEntries(QEL_FN_CORE_ConvertIdsToNames, NumEntries, Specs);
}

int quor_ConvertNamesToIds(int32_t NumEntries, api_namespec_t* Specs) {
  return convertNameEntries(QEL_FN_CORE_ConvertNamesToIds, NumEntries, Specs);
}

// Returns a pointer to the shared pwentRecord, so the caller must not free it and must copy
// whatever it needs beyond the next lookup. The send is separate from the receive so that a failed
// send returns before the old entry is released.
struct passwd* quor_GetPwent(void) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) {
    errno = rc;
    return nullptr;
  }
  api_getpwent_req_t req;
  req.uname = const_cast<char*>("");
  rc = qelapi_send_msg(QEL_CAT_LOOKUP, QEL_FN_LOOKUP_GetPwent, &req,
                       CODEC(qel_xdr_api_getpwent_req_t), 0, 0, nullptr, ts);
  if (rc < 0) {
    errno = rc;
    return nullptr;
  }
  // The previous entry stays valid until a new one is on its way.
  if (pwentUsed) qelapi_Release(qel_xdr_api_getpwent_rply_t, &pwentRecord);
  // Clearing removes the pointers just freed. XDR decoding allocates a string when its pointer is
  // null but writes through one that is set, so stale pointers would corrupt memory here or be
  // freed twice later.
  memset(&pwentRecord, 0, sizeof pwentRecord);
  pwentUsed = true;
  api_msghdr_t hdr;
  rc = qelapi_get_msg(ts, &hdr, &pwentRecord, CODEC(qel_xdr_api_getpwent_rply_t), nullptr);
  // The header is looked at only if the receive worked. Any nonzero code, positive ones included,
  // then ends in errno and a null result.
  if (rc == 0) rc = hdr.errorcode;
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return &pwentRecord;
}

// Sends the log opening, the password lookup and, if AcctResult is given, the account query as one
// group, then takes the replies in turn. The return value speaks for the group and the log opening
// only. A failed password lookup shows as a null *Pw with errno set, and the account query's code
// goes to *AcctResult.
int qelapi_SessionQueries(const char* Subsys, uint32_t LogOptions, struct passwd** Pw,
                          int* AcctResult, acct_rec_t* DefAcct, acct_rec_t* CurAcct) {
  QEL_TRACE_ENTRY();
  *Pw = nullptr;
  // Refused before anything is sent, as quor_Openlog refuses it.
  if (Subsys == nullptr || *Subsys == '\0' || strlen(Subsys) > API_LOG_SUBSYS_MAX)
    return quor_Openlog(Subsys, LogOptions);
  api_openlog_t logReq;
  logReq.flags = LogOptions;
  logReq.subsys = const_cast<char*>(Subsys);
  api_getpwent_req_t pwReq;
  pwReq.uname = const_cast<char*>("");
  // The previous entry stays valid until a new one is on its way.
  if (pwentUsed) qelapi_Release(qel_xdr_api_getpwent_rply_t, &pwentRecord);
  memset(&pwentRecord, 0, sizeof pwentRecord);
  pwentUsed = true;
  api_quor_GetAcct_rply_t acct;
  memset(&acct, 0, sizeof acct);
  // The takes below rely on this order: log, password entry, accounts. The optional query must
  // stay last, so that sending 2 instead of 3 drops it without moving the others.
  qelapi_group_request_t reqs[3] = {
      {QEL_CAT_LOG, QEL_FN_LOG_Openlog, &logReq, CODEC(qel_xdr_api_openlog_t),
       strlen(Subsys), nullptr, nullptr, 0, nullptr, 0},
      {QEL_CAT_LOOKUP, QEL_FN_LOOKUP_GetPwent, &pwReq, CODEC(qel_xdr_api_getpwent_req_t), 0,
       &pwentRecord, CODEC(qel_xdr_api_getpwent_rply_t), sizeof pwentRecord, nullptr, 0},
      {QEL_CAT_CORE, QEL_FN_CORE_GetAcct, nullptr, nullptr, 0, &acct,
       CODEC(qel_xdr_api_quor_GetAcct_rply_t), sizeof acct, nullptr, 0},
  };
  qelapi_exchange_group_t g;
  // When AcctResult is given, DefAcct and CurAcct must be valid too, as they are written without a
  // null check.
  int rc = qelapi_GroupSend(&g, reqs, AcctResult != nullptr ? 3 : 2);
  if (rc < 0) return rc;
  rc = qelapi_GroupTake(&g);
  // Each take depends on the one before it. If the log opening or the password lookup fails,
  // *AcctResult is never written, so a caller that reads it must set it beforehand.
  if (rc >= 0) {
    int pw = qelapi_GroupTake(&g);
    if (pw != 0) {
      errno = pw;
    } else {
      *Pw = &pwentRecord;
      if (AcctResult != nullptr) {
        *AcctResult = qelapi_GroupTake(&g);
        if (*AcctResult >= 0) {
          *DefAcct = acct.RetDefAcct;
          *CurAcct = acct.RetCurAcct;
        }
      }
    }
  }
  // Needed on each path after a successful group send, including those that skipped some of the
  // takes.
  qelapi_GroupEnd(&g);
  return rc;
}

// Returns the number of groups and hands the decoded array to the caller, who then owns it. A
// reply without an array returns 0 and stores null in *groupList.
int quor_GetGroupList(int32_t** groupList) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (groupList == nullptr) return -14;
  api_getgroups_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_LOOKUP, QEL_FN_LOOKUP_GetGroupList, nullptr, nullptr, &reply,
                CODEC(qel_xdr_api_getgroups_rply_t));
  if (rc != 0) {
    qelapi_Release(qel_xdr_api_getgroups_rply_t, &reply);
    return rc;
  }
  *groupList = reply.groups;
  return reply.groups != nullptr ? int(reply.ngroups) : 0;
}

// The returned string is the one the decoder produced and passes to the caller, so it is not
// released here. Each failure returns null with errno set.
char* quor_LookupHomeDir(const char* theName) {
  QEL_TRACE_ENTRY();
  api_lookup_homedir_req_t req;
  api_lookup_homedir_rply_t reply;
  memset(&req, 0, sizeof req);
  memset(&reply, 0, sizeof reply);
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) {
    errno = rc;
    return nullptr;
  }
  if (theName == nullptr) {
    errno = 14;
    return nullptr;
  }
  if (*theName == '\0') {
    errno = 2;
    return nullptr;
  }
  // A principal of 128 characters still passes and one of 129 is refused before anything is sent.
  if (strlen(theName) > kPrincipalMax) {
    errno = -86;
    return nullptr;
  }
  req.principal = const_cast<char*>(theName);
  rc = qelapi_Exchange(ts, QEL_CAT_LOOKUP, QEL_FN_LOOKUP_LookupHomeDir, &req,
                CODEC(qel_xdr_api_lookup_homedir_req_t), &reply,
                CODEC(qel_xdr_api_lookup_homedir_rply_t));
  if (rc != 0) {
    qelapi_Release(qel_xdr_api_lookup_homedir_rply_t, &reply);
    errno = rc;
    return nullptr;
  }
  return reply.homeDir;
}

// Asks the gateway which proof it wants, then answers its challenge through
// ozugw_auth_do_challenge. A nonzero sudoFlag selects the sudo exchange, which also carries the
// command; su ignores theCmd and curPrincipal.
int quor_SuInit(uint32_t sudoFlag, uint32_t flags, const char* curPrincipal,
                const char* runasPrincipal, const char* theCmd) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  ozugw_su_init_req_t suReq;
  ozugw_sudo_init_req_t sudoReq;
  ozugw_su_init_rply_t suReply;
  ozugw_sudo_init_rply_t sudoReply;
  memset(&suReq, 0, sizeof suReq);
  memset(&sudoReq, 0, sizeof sudoReq);
  // The reply is released even after a failed exchange, so it must start without stray pointers.
  memset(&suReply, 0, sizeof suReply);
  memset(&sudoReply, 0, sizeof sudoReply);
  // curPrincipal is required for sudo alone, where it names the user who answers the challenge.
  if (runasPrincipal == nullptr || (sudoFlag != 0 && curPrincipal == nullptr)) return -14;
  // The field needs room for the terminator.
  size_t runasLen = strlen(runasPrincipal);
  if (runasLen >= QEL_SU_PRINCIPAL_LEN) return -86;

  // The lowest bit is offered whatever the configured methods are: 0x6 goes out as 0x7.
  uint32_t methods = uint32_t(quorex_GetAuthMethods()) | 1u;
  uint32_t ciphers = uint32_t(quorex_GetCipherTypes());
  quor_connection_t* conn = ts->connection;
  ozugw_su_init_rply_t* reply;
  if (sudoFlag != 0) {
    sudoReq.flags = flags;
    sudoReq.auth_methods = methods;
    sudoReq.cipher_types = ciphers;
    // Copies no terminator; the cleared request provides it, which holds because the length was
    // checked above.
    memcpy(sudoReq.runas_principal, runasPrincipal, runasLen);
    // The length leaves out the terminator. A null command goes out as length 0 with a null
    // pointer.
    sudoReq.cmd_length = theCmd != nullptr ? uint32_t(strlen(theCmd)) : 0;
    sudoReq.cmd = const_cast<char*>(theCmd);
    rc = qelapi_Exchange(ts, QEL_CAT_AUTH, QEL_FN_AUTH_SudoInit, &sudoReq,
                  CODEC(qel_xdr_ozugw_sudo_init_req_t), &sudoReply,
                  CODEC(qel_xdr_ozugw_sudo_init_rply_t));
    // Both replies are read through the same pointer type, so the challenge and the release below
    // are written once for su and sudo.
    reply = &sudoReply;
  } else {
    suReq.flags = flags;
    suReq.auth_methods = methods;
    suReq.cipher_types = ciphers;
    memcpy(suReq.runas_principal, runasPrincipal, runasLen);
    rc = qelapi_Exchange(ts, QEL_CAT_AUTH, QEL_FN_AUTH_SuInit, &suReq, CODEC(qel_xdr_ozugw_su_init_req_t),
                  &suReply, CODEC(qel_xdr_ozugw_su_init_rply_t));
    reply = &suReply;
  }
  if (rc >= 0) {
    // The bits are independent: flags of 0x6 set useOtp and useCrypt and leave useMd5 at 0.
    int useOtp = (reply->flags & 0x2) != 0;
    int useCrypt = (reply->flags & 0x4) != 0;
    int useMd5 = (reply->flags & 0x8) != 0;
    // Method 1 is complete without a challenge, and a positive exchange code becomes plain
    // success.
    if (reply->authmethod == 1) {
      rc = 0;
    } else {
      // su proves the target's password, sudo the caller's own.
      const char* who = sudoFlag != 0 ? curPrincipal : runasPrincipal;
      rc = ozugw_auth_do_challenge(int(reply->authmethod), useOtp, useCrypt, useMd5, who, nullptr,
                                   nullptr, reply->salt, int(reply->cipher_type),
                                   int(reply->challenge_size), reply->challenge);
    }
    // Set only once the challenge has succeeded or was not required. su never sets it, and
    // quor_SudoCmdEnd clears it when the session ends.
    if (rc == 0 && sudoFlag != 0 && conn != nullptr) conn->sudo_active = 1;
  }
  // Must follow the challenge, which still reads the salt and challenge bytes held in the reply.
  qelapi_Release(qel_xdr_ozugw_su_init_rply_t, reply);
  return rc;
}

// With sessEndFlag 0 only the command is reported as finished and the connection keeps its sudo
// state. A nonzero flag also ends the session.
int quor_SudoCmdEnd(int sessEndFlag) {
  ozugw_sudo_cmd_end_req_t req;
  memset(&req, 0, sizeof req);
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (sessEndFlag != 0) {
    req.end_session = 1;
    // Cleared before the exchange, so the connection no longer counts as in sudo even if the
    // message then fails.
    if (ts->connection != nullptr) ts->connection->sudo_active = 0;
  }
  return qelapi_Exchange(ts, QEL_CAT_AUTH, QEL_FN_AUTH_SudoCmdEnd, &req,
                  CODEC(qel_xdr_ozugw_sudo_cmd_end_req_t), nullptr, nullptr);
}
