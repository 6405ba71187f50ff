// Queries about the storage service's configuration: classes of service and
// named COS lists, filesets, junctions, subsystem statistics, the site
// information, the message of the day and the transfer-concurrency table;
// and the one call that moves a file to another class by path.
#include <stdlib.h>
#include <string.h>

#include "msg_conn.h"
#include "msg_ext.h"
#include "msg_files.h"
#include "msg_namespace.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_api_msgdefs.h"

namespace {

// Wraps configuration queries, and one change of a file's class, as calls that mostly share one
// path. Each gets the thread context from qelapi_init, checks its arguments and, except for
// quorex_GetSiteInfo, sends a request and decodes the reply with a pair of XDR codecs. Most do
// this through qelapi_Exchange; quor_GetSubSysStats sends and receives in two steps. Replies that
// carry lists or text are either released here or handed to the caller, so each exit must do
// exactly one of the two. This macro casts a typed codec to the generic type those calls take.
#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

}  // namespace

// Asks the server to choose a class of service for a file of the given size and owner. Despite its
// name, HintsIn is purely an output: its old contents are not sent.
int quorex_SelectCOS(const char* CosList, uint64_t FileSize, uid_t TheUID, gid_t TheGID,
                     uint32_t AccountID, int Copies, long SubsysId, quor_cos_hints_t* HintsIn,
                     quor_cos_priorities_t* HintsPri) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!HintsIn || !HintsPri) return -14;

  api_selectcos_req_t req;
  memset(&req, 0, sizeof req);
  // A null list is allowed and goes out as length 0 with a null pointer, both left by the memset.
  if (CosList) {
    size_t n = strlen(CosList);
    if (n > QEL_XDR_MAX_BLOCK) return -86;
    req.cosNameLen = uint32_t(n);
    // The request borrows the caller's string; the cast is needed because the field is not const.
    req.cosList = const_cast<char*>(CosList);
  }
  req.fileSize = FileSize;
  req.uid = uint32_t(TheUID);
  req.gid = uint32_t(TheGID);
  req.charge = AccountID;
  req.copies = Copies;
  // Narrowed from long to 32 bits, so higher bits do not reach the server.
  req.subsysId = uint32_t(SubsysId);

  api_selectcos_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_EXT, QEL_FN_EXT_SelectCOS, &req, CODEC(qel_xdr_api_selectcos_req_t),
                &reply, CODEC(qel_xdr_api_selectcos_rply_t));
  // On failure both structures keep what the caller had in them.
  if (rc == 0) {
    *HintsIn = reply.HintsIn;
    *HintsPri = reply.HintPriorities;
  }
  return rc;
}

// Fetches the classes of service for a user, group and account as an array that the caller
// receives.
int quorex_GetCOSList(uint32_t Flags, int CosID, uid_t TheUID, gid_t TheGID, uint32_t AccountID,
                      int* RetCount, cos_list_entry_t** RetCosList) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!RetCount || !RetCosList) return -14;

  api_get_coslist_req_t req;
  memset(&req, 0, sizeof req);
  req.flags = Flags;
  req.cos = CosID;
  req.uid = uint32_t(TheUID);
  req.gid = uint32_t(TheGID);
  req.charge = AccountID;
  api_get_coslist_rply_t reply;
  // Zeroed so that the release after a failure finds null pointers, not stack garbage, in fields
  // that were never decoded.
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_EXT, QEL_FN_EXT_GetCOSList, &req, CODEC(qel_xdr_api_get_coslist_req_t),
                &reply, CODEC(qel_xdr_api_get_coslist_rply_t));
  // Any nonzero code counts as failure, a positive one too. Whatever part of the reply was decoded
  // is released and the outputs stay untouched.
  if (rc != 0) {
    qelapi_Release(qel_xdr_api_get_coslist_rply_t, &reply);
    return rc;
  }
  *RetCount = reply.entry_count;
  *RetCosList = reply.cos_entries;
  // No release here: the caller now holds the decoded array, and releasing the reply would leave
  // it with a dangling pointer.
  return 0;
}

int quorex_GetNamedCOSLists(uint32_t* RetCount, char*** NamedCosLists) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!RetCount || !NamedCosLists) return -14;

  api_named_coslists_rply_t reply;
  memset(&reply, 0, sizeof reply);
  // This query has no parameters, so both the request and its codec are null.
  rc = qelapi_Exchange(ts, QEL_CAT_EXT, QEL_FN_EXT_GetNamedCOSLists, nullptr, nullptr, &reply,
                CODEC(qel_xdr_api_named_coslists_rply_t));
  if (rc != 0) {
    qelapi_Release(qel_xdr_api_named_coslists_rply_t, &reply);
    return rc;
  }
  *RetCount = reply.entry_count;
  *NamedCosLists = reply.list_entries;
  // The array and its strings go to the caller together, so the reply is not released on success.
  return 0;
}

int quorex_GetNamedCOSInfo(const char* ListName, cos_namelist_entry_t* RetListEntry) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!ListName || !RetListEntry) return -14;
  // Checked before anything is sent, so an overlong name costs no exchange.
  if (strlen(ListName) > QEL_XDR_MAX_BLOCK) return -86;

  api_named_cos_info_req_t req;
  // The only field of the request, so no memset is needed before it.
  req.listName = const_cast<char*>(ListName);
  api_named_cos_info_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_EXT, QEL_FN_EXT_GetNamedCOSInfo, &req,
                CODEC(qel_xdr_api_named_cos_info_req_t), &reply,
                CODEC(qel_xdr_api_named_cos_info_rply_t));
  if (rc != 0) {
    qelapi_Release(qel_xdr_api_named_cos_info_rply_t, &reply);
    return rc;
  }
  *RetListEntry = reply;
  // The reply was copied as a whole, including any pointers in it, which is why it is released
  // only on failure.
  return 0;
}

// Moves the file at Path to class COSId. The result of the exchange is the only answer.
int quor_FileSetCOS(const char* Path, uint32_t COSId, uint32_t StreamId) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!Path) return -14;
  // An empty path has its own code, -2, apart from -14 for a null one and -86 for one that is too
  // long.
  if (!*Path) return -2;
  if (strlen(Path) > QEL_NS_PATH_MAX) return -86;
  // Without a connection the call ends here with -3 and no request is built.
  if (!ts->connection) return -3;

  api_quor_FileSetCOS_req_t req;
  req.Path = const_cast<char*>(Path);
  req.COSId = COSId;
  req.StreamId = StreamId;
  // No reply body is expected, hence the null reply and codec.
  return qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_FileSetCOS, &req,
                  CODEC(qel_xdr_api_quor_FileSetCOS_req_t), nullptr, nullptr);
}

// Reads the attributes of one fileset, selected by name, id or handle.
int quor_FilesetGetAttributes(const char* Name, const u_signed64* FilesetId,
                              const ns_ObjHandle_t* FilesetHandle,
                              const quor_srvr_id_t* CoreServerID,
                              ns_FilesetAttrBits_t FilesetAttrBits,
                              ns_FilesetAttrs_t* FilesetAttrs) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!FilesetAttrs) return -14;

  api_quor_FilesetGetAttrs_req_t req;
  // Clears the use flags too, so only the selector set below is marked as present.
  memset(&req, 0, sizeof req);
  // Each test adds 0 or 1, so exactly one selector must be given: none gives 0, a name with an id
  // gives 2, and both are refused with -22.
  if ((Name != nullptr) + (FilesetId != nullptr) + (FilesetHandle != nullptr) != 1) return -22;
  if (Name) {
    // A cut name could select another fileset.
    if (strlen(Name) >= sizeof req.Name) return -86;
    // The length check above leaves room for the NUL, so this copy fits.
    strcpy(req.Name, Name);
    req.useName = 1;
  }
  if (FilesetId) {
    req.FilesetId = *FilesetId;
    req.useID = 1;
  }
  if (FilesetHandle) {
    req.FilesetHandle = *FilesetHandle;
    req.useHandle = 1;
  }
  req.FilesetAttrBits = FilesetAttrBits;
  // Optional, and not counted among the selectors: it can accompany any of the three.
  if (CoreServerID) {
    req.CoreServerID = *CoreServerID;
    req.useSrvrID = 1;
  }

  api_quor_FilesetGetAttrs_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_FilesetGetAttrs, &req,
                CODEC(qel_xdr_api_quor_FilesetGetAttrs_req_t), &reply,
                CODEC(qel_xdr_api_quor_FilesetGetAttrs_rply_t));
  if (rc == 0) *FilesetAttrs = reply.FilesetAttrs;
  return rc;
}

// Fetches one page of filesets from OffsetIn on. A positive result is the number of entries
// written to FSentPtr, which must have room for Entries of them.
int quor_FilesetListAll(u_signed64 OffsetIn, unsigned32 Entries, unsigned32* End,
                        u_signed64* OffsetOut, quor_global_fsent_t* FSentPtr) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!End || !OffsetOut || !FSentPtr) return -14;

  api_quor_FilesetListAll_req_t req;
  req.OffsetIn = OffsetIn;
  req.Entries = Entries;
  api_quor_FilesetListAll_rply_t reply;
  memset(&reply, 0, sizeof reply);
  // Set after the memset, which would clear it, and before the exchange, so that the size of the
  // caller's array is known while the reply is decoded.
  reply.EntryCapacity = Entries;
  reply.CapacitySet = 1;
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_FilesetListAll, &req,
                CODEC(qel_xdr_api_quor_FilesetListAll_req_t), &reply,
                CODEC(qel_xdr_api_quor_FilesetListAll_rply_t));
  // A count the body does not bear out is refused like an over-full body:
  // trusting either would skip entries or invent them.
  if (rc >= 0 && unsigned32(rc) != reply.entryCount) rc = qelapi_RefuseReply(ts);
  // With no entries, End and OffsetOut keep the caller's values, so a caller should test the
  // result before reading them.
  if (rc > 0) {
    // Copied into the caller's array because the decoded one goes away with the release below.
    if (reply.FSentPtr != nullptr) memcpy(FSentPtr, reply.FSentPtr, size_t(rc) * sizeof *FSentPtr);
    *End = reply.End;
    *OffsetOut = reply.OffsetOut;
  }
  // Runs on success and failure alike; the caller receives copies and no pointer into the reply.
  qelapi_Release(qel_xdr_api_quor_FilesetListAll_rply_t, &reply);
  return rc;
}

// Fetches one page of junctions the same way as quor_FilesetListAll, with the subsystem as a
// further parameter.
int quor_GetJunctions(unsigned32 SubsystemID, u_signed64 OffsetIn, unsigned32 Entries,
                      unsigned32* End, u_signed64* OffsetOut, quor_junction_ent_t* JentPtr) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!End || !OffsetOut || !JentPtr) return -14;

  api_quor_GetJunctions_req_t req;
  req.SubsystemID = SubsystemID;
  req.OffsetIn = OffsetIn;
  req.Entries = Entries;
  api_quor_GetJunctions_rply_t reply;
  memset(&reply, 0, sizeof reply);
  // The caller's array size again has to be in place before decoding starts.
  reply.EntryCapacity = Entries;
  reply.CapacitySet = 1;
  rc = qelapi_Exchange(ts, QEL_CAT_CORE, QEL_FN_CORE_GetJunctions, &req,
                CODEC(qel_xdr_api_quor_GetJunctions_req_t), &reply,
                CODEC(qel_xdr_api_quor_GetJunctions_rply_t));
  // The return code and the decoded count must agree: a code of 5 with 4 entries is refused, so
  // the copy below cannot run past the decoded array.
  if (rc >= 0 && unsigned32(rc) != reply.entryCount) rc = qelapi_RefuseReply(ts);
  // Zero is included here, so an empty page still reports End and OffsetOut.
  if (rc >= 0) {
    *End = reply.End;
    *OffsetOut = reply.OffsetOut;
  }
  if (rc > 0 && reply.JentPtr != nullptr)
    memcpy(JentPtr, reply.JentPtr, size_t(rc) * sizeof *JentPtr);
  // Must stay after the copy, which reads from the reply's own array.
  qelapi_Release(qel_xdr_api_quor_GetJunctions_rply_t, &reply);
  return rc;
}

int quor_GetSubSysStats(unsigned32 SubsystemID, subsys_stats_t* StatsOut) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!StatsOut) return -14;

  api_quor_GetSubsysStats_req_t req;
  req.SubsystemID = SubsystemID;
  // Sending and receiving are separate here, so the function sees the reply's header and takes the
  // server's result from it itself.
  rc = qelapi_send_msg(QEL_CAT_CORE, QEL_FN_CORE_GetSubsysStats, &req,
                       CODEC(qel_xdr_api_quor_GetSubsysStats_req_t), 0, 0, nullptr, ts);
  if (rc < 0) return rc;
  api_quor_GetSubsysStats_rply_t reply;
  memset(&reply, 0, sizeof reply);
  api_msghdr_t hdr;
  rc = qelapi_get_msg(ts, &hdr, &reply, CODEC(qel_xdr_api_quor_GetSubsysStats_rply_t), nullptr);
  *StatsOut = reply.StatsOut;
  // A failure to receive comes first, and hdr, which is not initialised, is read only when there
  // was none. Otherwise the server's own code is the result.
  return rc < 0 ? rc : hdr.errorcode;
}

// Answers from the site information held on the connection, without any exchange with the server.
int quorex_GetSiteInfo(quor_site_info_t* siteInfo) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!siteInfo) return -14;
  quor_connection_t* c = ts->connection;
  // With no connection there is nothing to copy; the code is -2 here, while quor_FileSetCOS uses
  // -3.
  if (!c) return -2;
  *siteInfo = c->site_info;
  return 0;
}

// Fetches the message of the day. On success the caller receives the decoded text itself, not a
// copy.
int quorex_GetMotd(int localOnly, uint32_t* msgLen, char** msgText) {
  (void)localOnly;
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!msgLen || !msgText) return -14;
  *msgLen = 0;
  *msgText = nullptr;

  api_motd_req_t req;
  req.message_offset = 0;
  req.buf_length = 0;
  api_motd_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_CONNECT, QEL_FN_CONN_GetMotd, &req, CODEC(qel_xdr_api_motd_req_t),
                &reply, CODEC(qel_xdr_api_motd_rply_t));
  // The outputs were cleared before the exchange, so after a failure the caller finds length 0 and
  // a null text.
  if (rc != 0) {
    qelapi_Release(qel_xdr_api_motd_rply_t, &reply);
    return rc;
  }
  *msgLen = reply.message_length;
  *msgText = reply.msg_text;
  // The text has passed to the caller, so the reply must not be released on this path.
  return 0;
}

// Fetches the table that relates transfer sizes to counts. The outputs are cleared once the
// pointers are checked, so a failed exchange leaves 0 and null.
int quorex_ConfGetXferConcurrency(int* RetCount, xfer_size_to_count_t** RetTable) {
  QEL_TRACE_ENTRY();
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  if (!RetCount || !RetTable) return -14;
  *RetCount = 0;
  *RetTable = nullptr;

  api_concurrent_xfer_rply_t reply;
  memset(&reply, 0, sizeof reply);
  rc = qelapi_Exchange(ts, QEL_CAT_EXT, QEL_FN_EXT_ConfGetXferConcurrency, nullptr, nullptr, &reply,
                CODEC(qel_xdr_api_concurrent_xfer_rply_t));
  if (rc != 0) {
    qelapi_Release(qel_xdr_api_concurrent_xfer_rply_t, &reply);
    return rc;
  }
  *RetCount = reply.entry_count;
  *RetTable = reply.xfer_list;
  // As with the other lists, the table is now the caller's and is not released here.
  return 0;
}
