// List reads and writes with caller-built I/O descriptors, and the release
// of the parts an I/O reply's decoder allocates.
#include <stdlib.h>
#include <string.h>

#include "msg_files.h"
#include "quor_api.h"
#include "quor_data_io.h"
#include "quor_files.h"
#include "xdr_iod.h"

namespace {

// Walks count elements of one list. 0, or the validation error.
int walkList(iod_srcsinkdesc_t* list, int32_t count, bool fileAllowed, quor_connection_t** conn,
             clientfileaddress_t** fileAddr) {
  // The caller passes the same conn and fileAddr for both lists, so a client file found in the
  // first is still known during the second. Elements linked beyond count are not looked at.
  iod_srcsinkdesc_t* e = list;
  for (int32_t i = 0; i < count; i++, e = e->Next) {
    // A list that ends early is an error, not a shorter list: a count of 3 with two elements gives
    // -34 on the third pass.
    if (e == nullptr) return -34;
    switch (e->SrcSinkAddr.Type) {
      case CLIENTFILE_ADDRESS: {
        // The order of the tests decides the code. A file on the wrong side gives -22 even when it
        // is also a second one or its descriptor is not open.
        if (!fileAllowed) return -22;
        if (*fileAddr != nullptr) return -16;
        qelapi_file_t* f = qelapi_io_lookup(e->SrcSinkAddr.Addr_u.ClientFileAddr.FileDes);
        if (f == nullptr) return -9;
        *conn = f->connection;
        *fileAddr = &e->SrcSinkAddr.Addr_u.ClientFileAddr;
        break;
      }
      case NET_ADDRESS:
      case STRIPE_ADDRESS:
      case MEMORY_ADDRESS:
      case SHM_ADDRESS:
        break;
      default:
        return -64;
    }
  }
  return 0;
}

int listCall(uint16_t function, xdrproc_t reqCodec, xdrproc_t replyCodec, quor_IOD_t* IOD,
             uint32_t Flags, quor_IOR_t* IOR, void (*sent)(void*) = nullptr, void* sentCtx = nullptr) {
  api_quor_list_req_t req;
  memset(&req, 0, sizeof req);
  api_quor_list_rply_t reply;
  memset(&reply, 0, sizeof reply);
  qelapi_tcontext_t* ts = nullptr;
  int rc = qelapi_init(&ts);
  if (rc < 0) return rc;
  // Tested before validation, which reads IOD without a null check of its own.
  if (IOD == nullptr || IOR == nullptr) return -14;
  quor_connection_t* conn = nullptr;
  clientfileaddress_t* file = nullptr;
  rc = qelapi_validate_IOD(IOD, Flags, &conn, &file);
  if (rc < 0) return rc;
  qelapi_BindThreadConnection(ts, conn);

  // The request must carry the descriptor number that qelapi_io_getQUORFd gives, not the client's.
  // The list elements are shared with the caller, because copying IOD into req copies only the
  // list pointers, so the number is swapped in the caller's own element for the time of the send.
  int32_t clientFd = file->FileDes;
  file->FileDes = qelapi_io_getQUORFd(clientFd);
  req.theIOD = *IOD;
  req.Flags = Flags;
  rc = qelapi_send_msg(QEL_CAT_CORE, function, &req, reqCodec, 0, 0, conn, ts);
  // Put back before rc is looked at, so that a failed send also leaves the caller's descriptor as
  // it was.
  file->FileDes = clientFd;
  if (rc < 0) return rc;
  // Runs between send and receive, so a slow callback delays the reading of the reply.
  if (sent != nullptr) sent(sentCtx);
  api_msghdr_t hdr;
  // On a receive error IOR is left untouched. Otherwise it takes over the reply's pointers, even
  // when errorcode reports a failure, and free_quor_ior_mem releases what they point to.
  rc = qelapi_get_msg(ts, &hdr, &reply, replyCodec, conn);
  if (rc < 0) return rc;
  *IOR = reply.theIOR;
  return hdr.errorcode;
}

}  // namespace

int qelapi_validate_IOD(quor_IOD_t* IOD, uint32_t, quor_connection_t** Conn,
                        clientfileaddress_t** FileAddr) {
  // Results are gathered in locals and handed out only at the end, so after any error the caller
  // sees null in both outputs.
  quor_connection_t* conn = nullptr;
  clientfileaddress_t* file = nullptr;
  if (Conn) *Conn = nullptr;
  if (FileAddr) *FileAddr = nullptr;
  if (IOD->Function != QUOR_IOD_READ && IOD->Function != QUOR_IOD_WRITE) return -22;
  if (IOD->SrcDescLength <= 0 || IOD->SinkDescLength <= 0 || IOD->SrcDescList == nullptr ||
      IOD->SinkDescList == nullptr)
    return -22;
  bool read = IOD->Function == QUOR_IOD_READ;
  // Both lists are walked before a missing client file counts, so that one
  // on the wrong side is reported as such (-22), not as missing.
  int rc = walkList(IOD->SrcDescList, IOD->SrcDescLength, read, &conn, &file);
  if (rc < 0) return rc;
  rc = walkList(IOD->SinkDescList, IOD->SinkDescLength, !read, &conn, &file);
  if (rc < 0) return rc;
  if (file == nullptr) return -14;
  if (Conn) *Conn = conn;
  if (FileAddr) *FileAddr = file;
  return 0;
}

int qelapi_free_srcsinkrply(int Count, iod_srcsinkreply_t** Head) {
  int freed = 0;
  iod_srcsinkreply_t* e = *Head;
  while (freed < Count && e != nullptr) {
    // Next must be read before the element is freed.
    iod_srcsinkreply_t* next = e->Next;
    e->Next = nullptr;
    free(e);
    freed++;
    // An element that links to itself ends the walk.
    e = next == e ? nullptr : next;
  }
  *Head = nullptr;
  return freed;
}

// Frees what the reply holds but not the IOR structure itself. Each pointer released is set to
// null, so a second call on the same IOR finds nothing to free.
void free_quor_ior_mem(quor_IOR_t* IOR) {
  if (IOR == nullptr) return;
  if (IOR->ReqSpecReply != nullptr) {
    XDR fx{};
    // XDR_FREE makes the codec release what it allocated inside the structure; the structure
    // itself is freed separately afterwards.
    fx.x_op = XDR_FREE;
    qel_xdr_iod_reqspecreply_t(&fx, IOR->ReqSpecReply);
    free(IOR->ReqSpecReply);
    IOR->ReqSpecReply = nullptr;
  }
  if (IOR->SrcReplyList != nullptr && IOR->SrcReplyLength > 0)
    qelapi_free_srcsinkrply(IOR->SrcReplyLength, &IOR->SrcReplyList);
  if (IOR->SinkReplyList != nullptr && IOR->SinkReplyLength > 0)
    qelapi_free_srcsinkrply(IOR->SinkReplyLength, &IOR->SinkReplyList);
}

int quor_ReadList(quor_IOD_t* IOD, uint32_t Flags, quor_IOR_t* IOR) {
  QEL_TRACE_ENTRY();
  return listCall(QEL_FN_CORE_ReadList,
                  reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_ReadList_req_t),
                  reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_ReadList_rply_t), IOD, Flags, IOR);
}

int quor_WriteList(quor_IOD_t* IOD, uint32_t Flags, quor_IOR_t* IOR) {
  QEL_TRACE_ENTRY();
  return listCall(QEL_FN_CORE_WriteList,
                  reinterpret_cast<xdrproc_t>(qel_xdr_quor_WriteList_req_t),
                  reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_WriteList_rply_t), IOD, Flags, IOR);
}

int qelapi_ListCallSent(quor_IOD_t* IOD, uint32_t Flags, quor_IOR_t* IOR, void (*sent)(void*),
                        void* ctx) {
  // A null IOD counts as a write here, only to choose the name and codecs; listCall then returns
  // -14 for it. A Function that is neither read nor write takes the same path and gets -22 from
  // the validation.
  bool read = IOD != nullptr && IOD->Function == QUOR_IOD_READ;
  // Traced as the call it stands for.
  if (qelapi_logging_level & QEL_LOG_ENTRY)
    qelapi_logmsg(7, read ? "quor_ReadList" : "quor_WriteList", "Entering function\n", QEL_LOG_BOTH, __FILE__,
                  __LINE__);
  return listCall(read ? QEL_FN_CORE_ReadList : QEL_FN_CORE_WriteList,
                  read ? reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_ReadList_req_t)
                       : reinterpret_cast<xdrproc_t>(qel_xdr_quor_WriteList_req_t),
                  read ? reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_ReadList_rply_t)
                       : reinterpret_cast<xdrproc_t>(qel_xdr_api_quor_WriteList_rply_t),
                  IOD, Flags, IOR, sent, ctx);
}
