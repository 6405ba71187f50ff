/*
 * Codes transfer descriptors and their replies, including their linked lists and typed address
 * unions. Address types and list lengths precede the parts they govern, because decoding reads
 * them back from the record to choose an arm or size a list. Descriptor and reply lists share
 * listCodec; a stripe list has its own codec because its first element lies inside the caller's
 * record. Release goes through the same codecs, and the list walks first count distinct elements
 * so that a chain looping back on itself is not freed twice.
 */
#include "xdr_iod.h"

#include <stdlib.h>

namespace {

// Number of distinct elements reachable from head. A chain that loops back
// counts each element once, so a walk of that many steps frees nothing twice.
template <typename T>
size_t distinctElements(const T* head) {
  const T* slow = head;
  const T* fast = head;
  // fast moves two elements for each one of slow, so it either runs off the end of the list or
  // meets slow inside a loop.
  while (fast != nullptr && fast->Next != nullptr) {
    slow = slow->Next;
    fast = fast->Next->Next;
    if (slow == fast) {
      // Walking one step at a time from head and from the meeting point, the two next meet where
      // the loop begins. For A, B, C with C pointing back to B, tail is 1 and loop is 2, giving 3.
      size_t tail = 0;
      const T* a = head;
      const T* b = slow;
      while (a != b) {
        a = a->Next;
        b = b->Next;
        tail++;
      }
      size_t loop = 1;
      for (const T* c = a->Next; c != a; c = c->Next) loop++;
      return tail + loop;
    }
  }
  // Reached only when the chain ends in null; a null head gives 0.
  size_t n = 0;
  for (const T* p = head; p != nullptr; p = p->Next) n++;
  return n;
}

// Frees the first n elements along Next, releasing each one's parts first.
template <typename T, typename Parts>
void freeElements(T* head, size_t n, Parts releaseParts) {
  T* p = head;
  for (size_t i = 0; i < n && p != nullptr; i++) {
    // Next must be read before the element is freed. In a looping chain the count n, not a null
    // pointer, ends the walk.
    T* next = p->Next;
    p->Next = nullptr;
    releaseParts(p);
    free(p);
    p = next;
  }
}

XDR freeStream() {
  XDR fx{};
  fx.x_op = XDR_FREE;
  return fx;
}

// Arms shared by the address and the in-stripe address; the union's arms
// all start at its first byte.
bool_t addressArm(XDR* xdrs, int32_t type, void* arm, bool stripes) {
  switch (type) {
    case NET_ADDRESS:
      return qel_xdr_netaddress_t(xdrs, static_cast<netaddress_t*>(arm));
    case STRIPE_ADDRESS:
      // Within a stripe element a nested stripe address sends nothing beyond its type, so the
      // codecs do not recurse into each other.
      return stripes ? qel_xdr_iod_stripe_addr_t(xdrs, static_cast<iod_stripe_addr_t*>(arm))
                     : TRUE;
    // Encoding or decoding this type fails the whole record, while release still succeeds so that
    // a clean-up is not cut short.
    case MEMORY_ADDRESS:
      // A pointer into this process means nothing to the gateway.
      return xdrs->x_op == XDR_FREE;
    case CLIENTFILE_ADDRESS:
      return qel_xdr_clientfileaddress_t(xdrs, static_cast<clientfileaddress_t*>(arm));
    case SHM_ADDRESS:
      return qel_xdr_shmaddress_t(xdrs, static_cast<shmaddress_t*>(arm));
    case LFT_ADDRESS:
      return qel_xdr_lftaddress_t(xdrs, static_cast<lftaddress_t*>(arm));
    case SAN3P_ADDRESS:
      return qel_xdr_san3paddress_t(xdrs, static_cast<san3paddress_t*>(arm));
    // An unknown type is not an error: its type word travels alone, with no address bytes after
    // it.
    default:
      return TRUE;
  }
}

bool_t stripeElement(XDR* xdrs, iod_stripe_addr_t* e) {
  return qel_xdr_unsigned64(xdrs, &e->BlockSize) && qel_xdr_unsigned64(xdrs, &e->StripeWidth) &&
         qel_xdr_signed32(xdrs, &e->AddrListLength) && qel_xdr_unsigned32(xdrs, &e->Flags) &&
         qel_xdr_iod_straddr_t(xdrs, &e->Addr);
}

bool_t descElement(XDR* xdrs, iod_srcsinkdesc_t* e) {
  // ServerDefined is not sent, so a decoded element gets a fixed value for it.
  if (xdrs->x_op == XDR_DECODE) e->ServerDefined = 0;
  return qel_xdr_unsigned32(xdrs, &e->Flags) && qel_xdr_unsigned64(xdrs, &e->Offset) &&
         qel_xdr_unsigned64(xdrs, &e->Length) && qel_xdr_iod_address_t(xdrs, &e->SrcSinkAddr);
}

bool_t replyElement(XDR* xdrs, iod_srcsinkreply_t* e) {
  return qel_xdr_unsigned32(xdrs, &e->Flags) && qel_xdr_signed32(xdrs, &e->Status) &&
         qel_xdr_unsigned64(xdrs, &e->BytesMoved);
}

// One codec for both linked lists: count elements in list order.
template <typename T>
bool_t listCodec(XDR* xdrs, T** list, int32_t count, bool_t (*element)(XDR*, T*),
                 int (*release)(T*), const char* name) {
  if (xdrs->x_op == XDR_FREE) {
    // Release follows the links and ignores count, so it also works when the stored length does
    // not match the chain.
    release(*list);
    *list = nullptr;
    return TRUE;
  }
  // The sign is tested first; a negative count cast to unsigned would otherwise be judged as a
  // huge one.
  if (count < 0 || static_cast<uint32_t>(count) > QEL_XDR_MAX_COUNT) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) {
    T* e = *list;
    // count decides how much is sent: a shorter chain fails, and elements beyond count are left
    // out without a message.
    for (int32_t i = 0; i < count; i++, e = e->Next) {
      if (e == nullptr) {
        qel_xdr_errmsg("%s: NULL pointer encountered in list\n", name);
        return FALSE;
      }
      if (!element(xdrs, e)) return FALSE;
    }
    return TRUE;
  }
  *list = nullptr;
  T* head = nullptr;
  T* tail = nullptr;
  for (int32_t i = 0; i < count; i++) {
    T* e = static_cast<T*>(calloc(1, sizeof(T)));
    if (e == nullptr) {
      qel_xdr_memory_error(name, __FILE__, __LINE__, 1, int(sizeof(T)));
      release(head);
      return FALSE;
    }
    // Linked before it is filled, so a half-decoded element is freed too.
    if (tail == nullptr)
      head = e;
    else
      tail->Next = e;
    tail = e;
    if (!element(xdrs, e)) {
      // The partial list is freed here and *list stays null, so the owner's later release cannot
      // free it a second time.
      release(head);
      return FALSE;
    }
  }
  *list = head;
  return TRUE;
}

}  // namespace

bool_t qel_xdr_netaddress_t(XDR* xdrs, netaddress_t* objp) {
  return qel_xdr_unsigned64(xdrs, &objp->SockTransferID) &&
         qel_xdr_quor_sockaddr_t(xdrs, &objp->SockAddr) &&
         qel_xdr_unsigned64(xdrs, &objp->SockOffset);
}

bool_t qel_xdr_clientfileaddress_t(XDR* xdrs, clientfileaddress_t* objp) {
  return qel_xdr_signed32(xdrs, &objp->FileDes) && qel_xdr_unsigned64(xdrs, &objp->FileOffset);
}

bool_t qel_xdr_shmaddress_t(XDR* xdrs, shmaddress_t* objp) {
  return qel_xdr_unsigned32(xdrs, &objp->Flags) && qel_xdr_unsigned32(xdrs, &objp->ShmID) &&
         qel_xdr_unsigned32(xdrs, &objp->ShmOffset);
}

bool_t qel_xdr_lftaddress_t(XDR* xdrs, lftaddress_t* objp) {
  return qel_xdr_unsigned64(xdrs, &objp->Offset) && qel_xdr_unsigned32(xdrs, &objp->Flags) &&
         qel_xdr_unsigned32(xdrs, &objp->Uid) && qel_xdr_unsigned32(xdrs, &objp->Gid) &&
         qel_xdr_unsigned32(xdrs, &objp->RealmId) &&
         qel_xdr_fstring(xdrs, objp->PathName, IOD_LFT_PATHNAME_LEN);
}

bool_t qel_xdr_san3paddress_t(XDR* xdrs, san3paddress_t* objp) {
  // The token has a fixed size known to both sides, so no length word precedes it.
  return qel_xdr_unsigned64(xdrs, &objp->SAN3PTransferID) &&
         qel_xdr_opaque(xdrs, reinterpret_cast<char*>(objp->SanSecurityToken.Bytes),
                    sizeof objp->SanSecurityToken.Bytes);
}

bool_t qel_xdr_gapinfo_t(XDR* xdrs, gapinfo_t* objp) {
  return qel_xdr_unsigned64(xdrs, &objp->Offset) && qel_xdr_unsigned64(xdrs, &objp->Length);
}

bool_t qel_xdr_iod_straddr_t(XDR* xdrs, iod_straddr_t* objp) {
  if (xdrs->x_op == XDR_FREE) return TRUE;  // no arm owns memory
  // The type has to be coded first: on decode, addressArm is handed the value that has just been
  // read.
  return qel_xdr_signed32(xdrs, &objp->Type) && addressArm(xdrs, objp->Type, &objp->Addr_u, false);
}

bool_t qel_xdr_iod_address_t(XDR* xdrs, iod_address_t* objp) {
  // Release relies on Type still naming the arm that was filled in. Only the stripe arm has memory
  // to give back.
  if (xdrs->x_op == XDR_FREE) return addressArm(xdrs, objp->Type, &objp->Addr_u, true);
  return qel_xdr_signed32(xdrs, &objp->Type) && addressArm(xdrs, objp->Type, &objp->Addr_u, true);
}

bool_t qel_xdr_iod_stripe_addr_t(XDR* xdrs, iod_stripe_addr_t* objp) {
  static const char kName[] = "qel_xdr_iod_stripe_addr_t";
  switch (xdrs->x_op) {
    case XDR_FREE: {
      // The first element is the caller's; only the ones after it were allocated.
      size_t n = distinctElements(objp);
      iod_stripe_addr_t* rest = objp->Next;
      objp->Next = nullptr;
      if (n > 1) freeElements(rest, n - 1, [](iod_stripe_addr_t*) {});
      return TRUE;
    }
    case XDR_ENCODE: {
      if (objp->AddrListLength < 0) return FALSE;
      // A length of 0 still sends the one element embedded in the record, just as decoding a 0
      // leaves exactly one.
      int32_t want = objp->AddrListLength > 0 ? objp->AddrListLength : 1;
      int32_t found = 1;
      const iod_stripe_addr_t* p = objp;
      while (found < want && p->Next != nullptr) {
        p = p->Next;
        found++;
      }
      // The chain is measured before any element is written. A length of 3 with only two linked
      // elements stops here with found 2.
      if (found < want) {
        qel_xdr_errmsg("/%s/inconsistent stripe width detected. count=%d,found %d\n", kName,
                       objp->AddrListLength, found);
        return FALSE;
      }
      // Surplus elements only cause a warning; the first want elements are still sent.
      if (p->Next != nullptr)
        qel_xdr_errmsg("/%s/warning: unterminated linked list detected -list length =%d\n", kName,
                       objp->AddrListLength);
      iod_stripe_addr_t* e = objp;
      for (int32_t i = 0; i < want; i++, e = e->Next)
        if (!stripeElement(xdrs, e)) return FALSE;
      return TRUE;
    }
    case XDR_DECODE:
      break;
  }
  // Cleared before the first read, so a failure at any later point leaves a chain that release can
  // follow.
  objp->Next = nullptr;
  if (!stripeElement(xdrs, objp)) return FALSE;
  if (objp->AddrListLength < 0 || static_cast<uint32_t>(objp->AddrListLength) > QEL_XDR_MAX_COUNT)
    return FALSE;
  // Each element is linked before it is filled: a failure leaves the chain
  // whole for the owner's release.
  iod_stripe_addr_t* prev = objp;
  // Starts at 1 because the first element already exists: a length of 3 allocates two more. Only
  // the first element's length controls the loop; those in later elements are just stored.
  for (int32_t i = 1; i < objp->AddrListLength; i++) {
    auto* e = static_cast<iod_stripe_addr_t*>(calloc(1, sizeof(iod_stripe_addr_t)));
    if (e == nullptr) {
      qel_xdr_memory_error(kName, __FILE__, __LINE__, 1, int(sizeof(iod_stripe_addr_t)));
      return FALSE;
    }
    prev->Next = e;
    prev = e;
    if (!stripeElement(xdrs, e)) return FALSE;
  }
  return TRUE;
}

bool_t qel_xdr_iod_reqspec_t(XDR* xdrs, iod_reqspec_t* objp) {
  // The plain fields own no memory, so release goes straight to the union.
  if (xdrs->x_op != XDR_FREE &&
      !(qel_xdr_signed32(xdrs, &objp->SubFunction) && qel_xdr_signed32(xdrs, &objp->Argument) &&
        qel_xdr_signed32(xdrs, &objp->DeviceID) && qel_xdr_unsigned64(xdrs, &objp->Count) &&
        qel_xdr_unsigned64(xdrs, &objp->SelectionFlags)))
    return FALSE;
  switch (objp->ReqInfo_s.InfoType) {
    case IOD_REQSPEC_RESERVED:
      return qel_xdr_signed32(xdrs, &objp->ReqInfo_s.Info_u.Reserved);
    case IOD_REQSPEC_REPLYADDR:
      // This arm can own memory through a stripe address, so release must reach it too.
      return qel_xdr_iod_address_t(xdrs, &objp->ReqInfo_s.Info_u.ReplyAddr);
    default:
      return TRUE;
  }
}

bool_t qel_xdr_iod_reqspecreply_t(XDR* xdrs, iod_reqspecreply_t* objp) {
  if (xdrs->x_op != XDR_FREE &&
      !(qel_xdr_unsigned32(xdrs, &objp->Flags) && qel_xdr_signed32(xdrs, &objp->Status) &&
        qel_xdr_signed32(xdrs, &objp->CountProcessed) &&
        qel_xdr_signed32(xdrs, &objp->ReqListLength) &&
        qel_xdr_signed32(xdrs, &objp->ReqReply_s.ReqReplyType)))
    return FALSE;
  switch (objp->ReqReply_s.ReqReplyType) {
    case IOD_REQREPLY_RESERVED:
      return qel_xdr_signed32(xdrs, &objp->ReqReply_s.Reply_u.Reserved);
    case IOD_REQREPLY_LISTENLIST:
      // ReqListLength was decoded a few words earlier and sizes this list; a negative or oversized
      // value makes the whole reply fail.
      return qel_xdr_iod_srcsinkdesc_t(xdrs, &objp->ReqReply_s.Reply_u.ListenList,
                                       objp->ReqListLength);
    case IOD_REQREPLY_GAPINFO:
      return qel_xdr_gapinfo_t(xdrs, &objp->ReqReply_s.Reply_u.GapInfo);
    // Unknown reply types are accepted with no payload.
    default:
      return TRUE;
  }
}

bool_t qel_xdr_iod_srcsinkdesc_t(XDR* xdrs, iod_srcsinkdesc_t** list, int32_t count) {
  return listCodec(xdrs, list, count, descElement, qel_xdr_free_iod_srcsinkdesc_t,
                   "nc_iod_srcsinkdesc_t");
}

bool_t qel_xdr_iod_srcsinkreply_t(XDR* xdrs, iod_srcsinkreply_t** list, int32_t count) {
  return listCodec(xdrs, list, count, replyElement, qel_xdr_free_iod_srcsinkreply_t,
                   "qel_xdr_iod_srcsinkreply_t");
}

bool_t qel_xdr_quor_IOD_t(XDR* xdrs, quor_IOD_t* objp) {
  // While freeing, each step returns true, so the chain runs to its end and reaches both lists.
  // After a failed decode this works only if the record was cleared first, since parts not yet
  // reached must still be null.
  return qel_xdr_quor_reqid_t(xdrs, &objp->RequestID) &&
         qel_xdr_signed32(xdrs, &objp->Function) && qel_xdr_unsigned32(xdrs, &objp->Flags) &&
         qel_xdr_optional(xdrs, reinterpret_cast<void**>(&objp->ReqSpecInfo),
                          sizeof(iod_reqspec_t),
                          reinterpret_cast<xdrproc_t>(qel_xdr_iod_reqspec_t), "qel_xdr_IOD_t") &&
         qel_xdr_signed32(xdrs, &objp->SrcDescLength) &&
         qel_xdr_signed32(xdrs, &objp->SinkDescLength) &&
         qel_xdr_iod_srcsinkdesc_t(xdrs, &objp->SrcDescList, objp->SrcDescLength) &&
         qel_xdr_iod_srcsinkdesc_t(xdrs, &objp->SinkDescList, objp->SinkDescLength);
}

bool_t qel_xdr_quor_IOR_t(XDR* xdrs, quor_IOR_t* objp) {
  // Release matters here for ReqSpecReply, which may hold a listen list, and for the two reply
  // lists.
  return qel_xdr_quor_reqid_t(xdrs, &objp->RequestID) &&
         qel_xdr_unsigned32(xdrs, &objp->Flags) && qel_xdr_signed32(xdrs, &objp->Status) &&
         qel_xdr_optional(xdrs, reinterpret_cast<void**>(&objp->ReqSpecReply),
                          sizeof(iod_reqspecreply_t),
                          reinterpret_cast<xdrproc_t>(qel_xdr_iod_reqspecreply_t),
                          "qel_xdr_quorIOR_t") &&
         qel_xdr_signed32(xdrs, &objp->SrcReplyLength) &&
         qel_xdr_signed32(xdrs, &objp->SinkReplyLength) &&
         qel_xdr_iod_srcsinkreply_t(xdrs, &objp->SrcReplyList, objp->SrcReplyLength) &&
         qel_xdr_iod_srcsinkreply_t(xdrs, &objp->SinkReplyList, objp->SinkReplyLength);
}

// Returns the number of elements freed, which is 0 for a null list. The caller's pointer is not
// cleared; listCodec does that itself after calling here.
int qel_xdr_free_iod_srcsinkdesc_t(iod_srcsinkdesc_t* list) {
  size_t n = distinctElements(list);
  freeElements(list, n, [](iod_srcsinkdesc_t* e) {
    XDR fx = freeStream();
    // A stripe address hangs its further elements off the descriptor, so they must go before the
    // descriptor itself is freed.
    qel_xdr_iod_address_t(&fx, &e->SrcSinkAddr);
  });
  return static_cast<int>(n);
}

int qel_xdr_free_iod_srcsinkreply_t(iod_srcsinkreply_t* list) {
  size_t n = distinctElements(list);
  // Reply elements hold only plain numbers, so there are no parts to release first.
  freeElements(list, n, [](iod_srcsinkreply_t*) {});
  return static_cast<int>(n);
}
