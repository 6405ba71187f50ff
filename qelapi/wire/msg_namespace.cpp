/*
 * Encodes, decodes and releases the bodies of the namespace calls: paths, attributes, stat
 * results, name and id lists, and directory, fileset and junction listings. Each codec handles its
 * fields in wire order and stops at the first failure, leaning on a few shared helpers. Results
 * are stored in two ways. Strings, name lists and the fileset and junction listings are reached
 * through pointers the record owns, and a run with XDR_FREE releases them. Stat results and
 * ReadAttrs entries go into memory the caller attaches before decoding, and a release leaves that
 * alone.
 */
#include "msg_namespace.h"

namespace {

// Paths, link contents and the working directory all pass through here, so one limit holds for
// them alike. The address of the pointer is passed so that a decode can store a string in the
// record and a release can find it.
bool_t path(XDR* xdrs, char** p) { return qel_xdr_string(xdrs, p, QEL_NS_PATH_MAX); }

bool_t namespecs(XDR* xdrs, api_quor_ns_namespecs_t* objp) {
  if (!xdr_int32_t(xdrs, &objp->NumEntries)) return FALSE;
  // Encoding and decoding fail on a negative count, but a release succeeds without freeing
  // anything. The count is stored before this test, so a refused record still holds it when it is
  // released; cast to u_int, -1 would read as 4294967295 entries.
  if (objp->NumEntries < 0) return xdrs->x_op == XDR_FREE;
  return qel_xdr_elements(xdrs, reinterpret_cast<void**>(&objp->Specs),
                          static_cast<u_int>(objp->NumEntries), sizeof(api_namespec_t),
                          (xdrproc_t)qel_xdr_api_namespec_t, QEL_XDR_MAX_COUNT,
                          "qel_xdr_api_namespec_t");
}

// Stat replies decode into the record the caller points at, which is never
// released here. Without one a reply is read off into scratch space, as a
// reply whose caller gave up waiting is dropped, and the stream stays in
// step.
bool_t stat_into(XDR* xdrs, quor_stat_t* buf) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  quor_stat_t scratch;
  // Only a decode may fall back on scratch space; encoding has no record to send without a buffer
  // and fails on the next line.
  if (buf == nullptr && xdrs->x_op == XDR_DECODE) buf = &scratch;
  return buf != nullptr && qel_xdr_quor_stat_t(xdrs, buf);
}

// Count, offset and end flag, then entryCount entries into an array the
// decoder allocates. A reply with more entries than the caller asked for
// (capacity, when set) is refused before any entry is read: its offset and
// end flag speak for all of them, so keeping what fits would skip the rest.
template <typename R, typename E>
bool_t listing(XDR* xdrs, R* objp, E** entries, bool_t (*codec)(XDR*, E*), const char* memname) {
  // The header order is count, offset, end flag. R can be either listing reply because both use
  // the same names for these fields.
  if (!xdr_uint32_t(xdrs, &objp->entryCount) || !qel_xdr_u_signed64(xdrs, &objp->OffsetOut) ||
      !xdr_uint32_t(xdrs, &objp->End))
    return FALSE;
  // The limit is local to the receiver and so is tested on decode only. With EntryCapacity 100,
  // 100 entries pass and 101 fail. The separate CapacitySet flag lets a capacity of 0 count as a
  // real limit instead of meaning none was given.
  if (xdrs->x_op == XDR_DECODE && objp->CapacitySet && objp->entryCount > objp->EntryCapacity)
    return FALSE;
  // The typed codec parameter makes the compiler check that codec and array agree on E before this
  // cast drops the types. The count is unsigned, so only the upper bound is needed.
  return qel_xdr_elements(xdrs, reinterpret_cast<void**>(entries), objp->entryCount, sizeof(E),
                          (xdrproc_t)codec, QEL_XDR_MAX_COUNT, memname);
}

}  // namespace

bool_t qel_xdr_api_quor_Chdir_req_t(XDR* xdrs, api_quor_Chdir_req_t* objp) {
  return path(xdrs, &objp->Path);
}

bool_t qel_xdr_api_quor_Chmod_req_t(XDR* xdrs, api_quor_Chmod_req_t* objp) {
  return path(xdrs, &objp->Path) && qel_xdr_mode_t(xdrs, &objp->Mode);
}

bool_t qel_xdr_api_quor_Chown_req_t(XDR* xdrs, api_quor_Chown_req_t* objp) {
  return path(xdrs, &objp->Path) && qel_xdr_uid_t(xdrs, &objp->Owner) &&
         qel_xdr_gid_t(xdrs, &objp->Group);
}

bool_t qel_xdr_api_quor_Closedir_req_t(XDR* xdrs, api_quor_Closedir_req_t* objp) {
  return xdr_int32_t(xdrs, &objp->Dirdes);
}

// Requests and replies of both conversions are typedefs of one record, so a change to namespecs
// alters all four messages.
bool_t qel_xdr_api_quor_ConvertIdsToNames_req_t(XDR* xdrs, api_quor_ConvertIdsToNames_req_t* objp) {
  return namespecs(xdrs, objp);
}

bool_t qel_xdr_api_quor_ConvertIdsToNames_rply_t(XDR* xdrs,
                                                 api_quor_ConvertIdsToNames_rply_t* objp) {
  return namespecs(xdrs, objp);
}

bool_t qel_xdr_api_quor_ConvertNamesToIds_req_t(XDR* xdrs, api_quor_ConvertNamesToIds_req_t* objp) {
  return namespecs(xdrs, objp);
}

bool_t qel_xdr_api_quor_ConvertNamesToIds_rply_t(XDR* xdrs,
                                                 api_quor_ConvertNamesToIds_rply_t* objp) {
  return namespecs(xdrs, objp);
}

bool_t qel_xdr_api_quor_FileGetAttributes_req_t(XDR* xdrs, api_quor_FileGetAttributes_req_t* objp) {
  return path(xdrs, &objp->Path);
}

bool_t qel_xdr_api_quor_FileGetAttributes_rply_t(XDR* xdrs,
                                                 api_quor_FileGetAttributes_rply_t* objp) {
  return qel_xdr_quor_fileattr_t(xdrs, &objp->AttrOut);
}

bool_t qel_xdr_api_quor_FileGetXAttributes_req_t(XDR* xdrs,
                                                 api_quor_FileGetXAttributes_req_t* objp) {
  return path(xdrs, &objp->Path) && xdr_uint32_t(xdrs, &objp->Flags) &&
         xdr_uint32_t(xdrs, &objp->StorageLevel);
}

// AttrOut is embedded but holds volume lists of its own, so a release has to be passed down to its
// codec.
bool_t qel_xdr_api_quor_FileGetXAttributes_rply_t(XDR* xdrs,
                                                  api_quor_FileGetXAttributes_rply_t* objp) {
  return qel_xdr_quor_xfileattr_t(xdrs, &objp->AttrOut);
}

// SelFlags does not shorten the message: AttrIn is sent whole whichever bits are set.
bool_t qel_xdr_api_quor_FileSetAttributes_req_t(XDR* xdrs, api_quor_FileSetAttributes_req_t* objp) {
  return path(xdrs, &objp->Path) && qel_xdr_u_signed64(xdrs, &objp->SelFlags) &&
         qel_xdr_quor_fileattr_t(xdrs, &objp->AttrIn);
}

bool_t qel_xdr_api_quor_FileSetAttributes_rply_t(XDR* xdrs,
                                                 api_quor_FileSetAttributes_rply_t* objp) {
  return qel_xdr_quor_fileattr_t(xdrs, &objp->AttrOut);
}

// The four use flags go first so that the decoder knows which values follow. With only useID set,
// the wire holds 0, 1, 0, 0, then FilesetId, then FilesetAttrBits.
bool_t qel_xdr_api_quor_FilesetGetAttrs_req_t(XDR* xdrs, api_quor_FilesetGetAttrs_req_t* objp) {
  if (!(xdr_int32_t(xdrs, &objp->useName) && xdr_int32_t(xdrs, &objp->useID) &&
        xdr_int32_t(xdrs, &objp->useHandle) && xdr_int32_t(xdrs, &objp->useSrvrID)))
    return FALSE;
  // The name goes as the whole fixed array with no length in front, so both ends must agree on
  // QUOR_FILESET_NAME_LEN.
  if (objp->useName && !qel_xdr_opaque(xdrs, objp->Name, sizeof objp->Name)) return FALSE;
  if (objp->useID && !qel_xdr_u_signed64(xdrs, &objp->FilesetId)) return FALSE;
  if (objp->useHandle && !qel_xdr_ns_ObjHandle_t(xdrs, &objp->FilesetHandle)) return FALSE;
  if (objp->useSrvrID && !qel_xdr_quor_srvr_id_t(xdrs, &objp->CoreServerID)) return FALSE;
  return qel_xdr_u_signed64(xdrs, &objp->FilesetAttrBits);
}

bool_t qel_xdr_api_quor_FilesetGetAttrs_rply_t(XDR* xdrs, api_quor_FilesetGetAttrs_rply_t* objp) {
  return qel_xdr_ns_FilesetAttrs_t(xdrs, &objp->FilesetAttrs);
}

// Entries is the number the caller also puts into the reply's EntryCapacity, which lets the
// decoder refuse a longer answer.
bool_t qel_xdr_api_quor_FilesetListAll_req_t(XDR* xdrs, api_quor_FilesetListAll_req_t* objp) {
  return qel_xdr_u_signed64(xdrs, &objp->OffsetIn) && xdr_uint32_t(xdrs, &objp->Entries);
}

bool_t qel_xdr_api_quor_FilesetListAll_rply_t(XDR* xdrs, api_quor_FilesetListAll_rply_t* objp) {
  return listing(xdrs, objp, &objp->FSentPtr, qel_xdr_quor_global_fsent_t,
                 "qel_xdr_api_quor_FilesetListAll_rply_t");
}

bool_t qel_xdr_api_quor_Getcwd_rply_t(XDR* xdrs, api_quor_Getcwd_rply_t* objp) {
  return path(xdrs, &objp->Buf);
}

bool_t qel_xdr_api_quor_GetJunctions_req_t(XDR* xdrs, api_quor_GetJunctions_req_t* objp) {
  return xdr_uint32_t(xdrs, &objp->SubsystemID) && qel_xdr_u_signed64(xdrs, &objp->OffsetIn) &&
         xdr_uint32_t(xdrs, &objp->Entries);
}

bool_t qel_xdr_api_quor_GetJunctions_rply_t(XDR* xdrs, api_quor_GetJunctions_rply_t* objp) {
  return listing(xdrs, objp, &objp->JentPtr, qel_xdr_quor_junction_ent_t,
                 "qel_xdr_api_quor_GetJunctions_rply_t");
}

bool_t qel_xdr_api_quor_GetListAttrs_req_t(XDR* xdrs, api_quor_GetListAttrs_req_t* objp) {
  return path(xdrs, &objp->Path);
}

bool_t qel_xdr_api_quor_GetListAttrs_rply_t(XDR* xdrs, api_quor_GetListAttrs_rply_t* objp) {
  return qel_xdr_quor_Attrs_t(xdrs, &objp->AttrOut);
}

// Existing goes before New; both are char pointers, so the compiler would not notice a swap.
bool_t qel_xdr_api_quor_Link_req_t(XDR* xdrs, api_quor_Link_req_t* objp) {
  return path(xdrs, &objp->Existing) && path(xdrs, &objp->New);
}

bool_t qel_xdr_api_quor_Lstat_req_t(XDR* xdrs, api_quor_Lstat_req_t* objp) {
  return path(xdrs, &objp->Path);
}

// The pointer is passed by value, so decoding fills the caller's record or scratch space but never
// changes StatBuf itself.
bool_t qel_xdr_api_quor_Lstat_rply_t(XDR* xdrs, api_quor_Lstat_rply_t* objp) {
  return stat_into(xdrs, objp->StatBuf);
}

bool_t qel_xdr_api_quor_Mkdir_req_t(XDR* xdrs, api_quor_Mkdir_req_t* objp) {
  return path(xdrs, &objp->Path) && qel_xdr_mode_t(xdrs, &objp->Mode);
}

bool_t qel_xdr_api_quor_Opendir_req_t(XDR* xdrs, api_quor_Opendir_req_t* objp) {
  return path(xdrs, &objp->DirName);
}

bool_t qel_xdr_api_quor_ReadAttrs_req_t(XDR* xdrs, api_quor_ReadAttrs_req_t* objp) {
  return xdr_int32_t(xdrs, &objp->Dirdes) && qel_xdr_u_signed64(xdrs, &objp->OffsetIn) &&
         xdr_uint32_t(xdrs, &objp->EntryCount) && xdr_uint32_t(xdrs, &objp->GetAttributes);
}

// The end flag comes before the offset here, the reverse of the fileset and junction listings, so
// this header cannot be handed to listing().
bool_t qel_xdr_api_quor_ReadAttrs_rply_t(XDR* xdrs, api_quor_ReadAttrs_rply_t* objp) {
  // The entries live in the caller's array and own nothing.
  if (xdrs->x_op == XDR_FREE) return TRUE;
  // The count travels in a local because entryCount, after a decode, must report what the array
  // received rather than what the peer announced.
  uint32_t count = objp->entryCount;
  if (!xdr_uint32_t(xdrs, &count)) return FALSE;
  if (!xdr_uint32_t(xdrs, &objp->End) || !qel_xdr_u_signed64(xdrs, &objp->OffsetOut))
    return FALSE;
  if (xdrs->x_op == XDR_ENCODE) {
    // An empty reply may have a null Dirent; the array is needed only when there are entries to
    // send.
    if (count > 0 && objp->Dirent == nullptr) return FALSE;
    for (uint32_t i = 0; i < count; i++)
      if (!qel_xdr_ns_DirEntry_t(xdrs, &objp->Dirent[i])) return FALSE;
    return TRUE;
  }
  // Only decoding gets this far. The bound also covers the read-and-drop loop below, which has no
  // capacity to limit it.
  if (count > QEL_XDR_MAX_COUNT) return FALSE;
  // From here on a failure leaves the record claiming no entries until some have really been
  // stored.
  objp->entryCount = 0;
  // Without an array nobody wants the entries (a reply dropped unread):
  // they are read past, so that the stream stays in step.
  if (objp->Dirent == nullptr) {
    for (uint32_t i = 0; i < count; i++) {
      ns_DirEntry_t scratch;
      if (!qel_xdr_ns_DirEntry_t(xdrs, &scratch)) return FALSE;
    }
    // entryCount stays 0 although count entries were read, since none were kept.
    return TRUE;
  }
  // More than was asked for: the reply is refused whole, before the array
  // is touched. Handing over only what fits would leave the rest of the
  // directory out without anyone knowing, since End and OffsetOut speak
  // for every entry the gateway sent.
  if (count > objp->DirentCapacity) return FALSE;
  for (uint32_t i = 0; i < count; i++) {
    if (!qel_xdr_ns_DirEntry_t(xdrs, &objp->Dirent[i])) return FALSE;
    // Raised only after an entry is complete: if the third of five fails, entryCount is 2 and the
    // first two are usable.
    objp->entryCount = i + 1;
  }
  return TRUE;
}

bool_t qel_xdr_api_quor_Readdir_req_t(XDR* xdrs, api_quor_Readdir_req_t* objp) {
  return xdr_int32_t(xdrs, &objp->DirDes);
}

bool_t qel_xdr_api_quor_Readdir_rply_t(XDR* xdrs, api_quor_Readdir_rply_t* objp) {
  return qel_xdr_quor_dirent_t(xdrs, &objp->DirentOut);
}

bool_t qel_xdr_api_quor_Readlink_req_t(XDR* xdrs, api_quor_Readlink_req_t* objp) {
  return path(xdrs, &objp->Path);
}

bool_t qel_xdr_api_quor_Readlink_rply_t(XDR* xdrs, api_quor_Readlink_rply_t* objp) {
  return path(xdrs, &objp->Contents);
}

// Old goes before New, and as with Link the types would not reveal a swap.
bool_t qel_xdr_api_quor_Rename_req_t(XDR* xdrs, api_quor_Rename_req_t* objp) {
  return path(xdrs, &objp->Old) && path(xdrs, &objp->New);
}

bool_t qel_xdr_api_quor_Rmdir_req_t(XDR* xdrs, api_quor_Rmdir_req_t* objp) {
  return path(xdrs, &objp->Path);
}

bool_t qel_xdr_api_quor_Stat_req_t(XDR* xdrs, api_quor_Stat_req_t* objp) {
  return path(xdrs, &objp->Path);
}

bool_t qel_xdr_api_quor_Stat_rply_t(XDR* xdrs, api_quor_Stat_rply_t* objp) {
  return stat_into(xdrs, objp->StatBuf);
}

// The new link's path goes first and its target second; the lfx symlink request sends them the
// other way round.
bool_t qel_xdr_api_quor_Symlink_req_t(XDR* xdrs, api_quor_Symlink_req_t* objp) {
  return path(xdrs, &objp->Path) && path(xdrs, &objp->Contents);
}

bool_t qel_xdr_api_quor_Umask_req_t(XDR* xdrs, api_quor_Umask_req_t* objp) {
  return qel_xdr_mode_t(xdrs, &objp->CMask);
}

bool_t qel_xdr_api_quor_Umask_rply_t(XDR* xdrs, api_quor_Umask_rply_t* objp) {
  return qel_xdr_mode_t(xdrs, &objp->OMask);
}

// Times is embedded in the record, so Path is the only pointer field here.
bool_t qel_xdr_api_quor_Utime_req_t(XDR* xdrs, api_quor_Utime_req_t* objp) {
  return path(xdrs, &objp->Path) && qel_xdr_utimbuf_t(xdrs, &objp->Times);
}

bool_t qel_xdr_api_quor_Unlink_req_t(XDR* xdrs, api_quor_Unlink_req_t* objp) {
  return path(xdrs, &objp->Path);
}
