/*
 * Fills a message header from plain arguments and converts it to and from its wire form with one
 * routine for both directions.
 */
#include "ozugw_msghdr.h"

#include <string.h>

void ozugw_BuildMsgHdr(api_msghdr_t* MsgHdr, uint32_t MsgRequestID, uint32_t MsgFlags,
                       uint32_t MsgTime, uint32_t TaskId, uint16_t Category,
                       uint16_t SubFunction, int32_t ErrorCode) {
  // Copies exactly eight bytes without a terminating NUL, so sanity must not be read as a C
  // string.
  memcpy(MsgHdr->sanity, API_MSGH_SANITY, API_MSGH_SANITY_LEN);
  MsgHdr->msgRequestID = MsgRequestID;
  MsgHdr->msgFlags = MsgFlags;
  MsgHdr->msgTime = MsgTime;
  MsgHdr->threadID = TaskId;
  MsgHdr->category = Category;
  MsgHdr->function = SubFunction;
  MsgHdr->errorcode = ErrorCode;
}

bool_t qel_xdr_api_msghdr_t(XDR* xdrs, api_msghdr_t* objp) {
  // XDR widens the two 16-bit fields to four bytes each, so the size is 8 + 7 * 4 = 36.
  return qel_xdr_opaque(xdrs, objp->sanity, API_MSGH_SANITY_LEN) &&
         xdr_uint32_t(xdrs, &objp->msgRequestID) && xdr_uint32_t(xdrs, &objp->msgFlags) &&
         xdr_uint32_t(xdrs, &objp->msgTime) && xdr_uint32_t(xdrs, &objp->threadID) &&
         xdr_uint16_t(xdrs, &objp->category) && xdr_uint16_t(xdrs, &objp->function) &&
         xdr_int32_t(xdrs, &objp->errorcode);
}
