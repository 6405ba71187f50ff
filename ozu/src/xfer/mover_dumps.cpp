// The debug dumps of a parallel transfer's mover messages and I/O
// descriptors, each made in memory and written in one piece under the
// listing lock, so that neither the dumps of several connections nor other
// threads' lines split one.
#include <stdlib.h>
#include <string.h>

#include "core/ozu_util.h"
#include "ozu_locks.h"
#include "ozuvars.h"
#include "pdata.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "xfer_record.h"

namespace {

// Where the dump being made goes: a memory stream of this thread's.
thread_local FILE *out = nullptr;

// Makes one dump in memory; writes it to the listing when it ends.
struct dumpText {
  // The stream stores the buffer's address and size through these two members, and they are
  // current only after a flush or close. The buffer belongs to this object and is freed at its
  // end.
  char *text = nullptr;
  size_t len = 0;
  // All the helpers below print to this thread's one stream, so a thread may have only one
  // dumpText alive at a time: a second would replace the first's stream. If the open fails, the
  // stream is null and callers must test it before printing.
  dumpText() { out = open_memstream(&text, &len); }
  ~dumpText()
  {
    // With no stream there is no text to write or free, so a failed open costs the dump and
    // nothing else.
    if (out == nullptr)
      return;
    // The close must come before the write: it flushes the stream and settles text and len.
    fclose(out);
    out = nullptr;
    // The lock is taken only now, with the text complete, so other threads wait for one write and
    // not for the formatting.
    ozu_LockListingFile();
    fwrite(text, 1, len, listF);
    // Flushed while the lock is still held, so the whole dump leaves the listing's buffer before
    // another thread's lines follow.
    fflush(listF);
    ozu_UnlockListingFile();
    free(text);
  }
  // The open stream keeps the addresses of this object's text and len, so a copy would never see
  // its results.
  dumpText(const dumpText &) = delete;
  dumpText &operator=(const dumpText &) = delete;
};

// "    Name.......... " with the name's dots to a common column.
void field(const char *indent, const char *name)
{
  fprintf(out, "%s%s", indent, name);
  // "Flags" is 5 long and gets 14 dots; a name of 19 or more gets none and pushes its value to the
  // right.
  for (size_t n = strlen(name); n < 19; ++n)
    fputc('.', out);
  fputc(' ', out);
}

void u64Field(const char *indent, const char *name, uint64_t v)
{
  char a[32];
  field(indent, name);
  fprintf(out, "%s\n", u64tostr_r(v, a));
}

// The value goes on two lines, high half first: 0x0000000100000002 gives 0x00000001, then
// 0x00000002.
void words(const char *indent, const char *name, uint64_t v)
{
  fprintf(out, "%s%s..(high).. 0x%8.8x\n", indent, name, unsigned(v >> 32));
  // The empty string padded to the name's width puts the low half under the high one without
  // repeating the name.
  fprintf(out, "%s%*s..(low)..  0x%8.8x\n", indent, int(strlen(name)), "", unsigned(v));
}

// Reads exactly 8 bytes, so t must point to at least that many.
void ticket(const char *indent, const uint8_t *t)
{
  field(indent, "SecurityTicket");
  fprintf(out, "0x");
  for (int i = 0; i < 8; ++i)
    fprintf(out, " %2.2x", unsigned(t[i]));
  fputc('\n', out);
}

void checksum(const char *indent, uint64_t v)
{
  field(indent, "CheckSum..(high)");
  fprintf(out, "0x%8.8x\n", unsigned(v >> 32));
  field(indent, "CheckSum..(low)");
  fprintf(out, "0x%8.8x\n", unsigned(v));
}

struct flagName {
  uint32_t bit;
  const char *name;
};

// The table's order is the order of the printed lines. A flag added to the API shows by name only
// once it has an entry here.
const flagName iodFlags[] = {
    {QUOR_IOD_HOLD_RESOURCES, "QUOR_IOD_HOLD_RESOURCES"},
    {QUOR_IOD_NO_LABEL_CHECK, "QUOR_IOD_NO_LABEL_CHECK"},
    {QUOR_IOD_REPLYWHENREADY, "QUOR_IOD_REPLYWHENREADY"},
    {QUOR_IOD_CONTROL_ADDR, "QUOR_IOD_CONTROL_ADDR"},
    {QUOR_IOD_XFER_RESPONDER, "QUOR_IOD_XFER_RESPONDER"},
    {QUOR_IOD_XFEROPT_IP, "QUOR_IOD_XFEROPT_IP"},
    {QUOR_IOD_XFEROPT_SHMEM, "QUOR_IOD_XFEROPT_SHMEM"},
    {QUOR_IOD_LAST_IN_XFER, "QUOR_IOD_LAST_IN_XFER"},
    {QUOR_IOD_USE_PORT_RANGE, "QUOR_IOD_USE_PORT_RANGE"},
    {QUOR_IOD_LAST_SEG_WRITE, "QUOR_IOD_LAST_SEG_WRITE"},
    {QUOR_IOD_PDATA_PUSH, "QUOR_IOD_PDATA_PUSH"},
    {QUOR_IOD_EOM_ON_CONTROL, "QUOR_IOD_EOM_ON_CONTROL"},
    {QUOR_IOD_XFEROPT_SAN3P, "QUOR_IOD_XFEROPT_SAN3P"},
    {QUOR_IOD_COND_CTRL_ADDR, "QUOR_IOD_COND_CTRL_ADDR"},
};

// Serves the descriptor, its source and sink entries and stripe entries alike. A bit the table
// lacks still shows in the hex value, and zero flags print that line alone.
void iodFlagLines(uint32_t flags)
{
  fprintf(out, "     Flags.............. 0x%8.8x\n", flags);
  for (const flagName &f : iodFlags)
    if (flags & f.bit)
      fprintf(out, "         %s\n", f.name);
}

const char *addressName(int type)
{
  switch (type) {
  case NET_ADDRESS: return "NET_ADDRESS";
  case STRIPE_ADDRESS: return "STRIPE_ADDRESS";
  case MEMORY_ADDRESS: return "MEMORY_ADDRESS";
  case CLIENTFILE_ADDRESS: return "CLIENTFILE_ADDRESS";
  case SHM_ADDRESS: return "SHM_ADDRESS";
  case LFT_ADDRESS: return "LFT_ADDRESS";
  case SAN3P_ADDRESS: return "SAN3P_ADDRESS";
  default: return "UNKNOWN";
  }
}

// The arms both address records share (a stripe entry's address has all
// but the stripe one).
template <typename Arms>
void addressArms(int type, const Arms &u)
{
  // Other types print nothing here, so for them the caller's type line is all that appears. The
  // type must be tested before u is read, since it tells which arm is valid.
  if (type == NET_ADDRESS) {
    const netaddress_t &n = u.NetAddr;
    char a[32], text[128] = "";
    field("     ", "SockTransferID");
    fprintf(out, "%s (0x%8.8x,%8.8x)\n", u64tostr_r(n.SockTransferID, a), unsigned(n.SockTransferID >> 32),
            unsigned(n.SockTransferID));
    u64Field("     ", "SockOffset", n.SockOffset);
    // The text starts out empty, so an address that yields no text prints as an empty field.
    quor_net_getuniversaladdress(&n.SockAddr, text, sizeof text, nullptr, 0);
    field("     ", "SockAddr");
    fprintf(out, "%s\n", text);
  } else if (type == CLIENTFILE_ADDRESS) {
    field("     ", "FileDes");
    fprintf(out, "%d\n", u.ClientFileAddr.FileDes);
    u64Field("     ", "FileOffset", u.ClientFileAddr.FileOffset);
  }
}

void address(const iod_address_t *addr)
{
  fprintf(out, "  IOD Address Type: ......... %d (%s)\n", addr->Type, addressName(addr->Type));
  if (addr->Type != STRIPE_ADDRESS) {
    addressArms(addr->Type, addr->Addr_u);
    return;
  }
  int i = 0;
  // Only a null Next ends the walk; AddrListLength is printed but does not bound it.
  for (const iod_stripe_addr_t *s = &addr->Addr_u.StripeAddr; s != nullptr; s = s->Next, ++i) {
    fprintf(out, "   Stripe entry[%d] ---------------\n", i);
    u64Field("     ", "BlockSize", s->BlockSize);
    u64Field("     ", "StripeWidth", s->StripeWidth);
    field("     ", "AddrListLength");
    fprintf(out, "%d\n", s->AddrListLength);
    iodFlagLines(s->Flags);
    fprintf(out, "  IOD Address Type: ......... %d (%s)\n", s->Addr.Type, addressName(s->Addr.Type));
    addressArms(s->Addr.Type, s->Addr.Addr_u);
  }
}

void descriptorList(const iod_srcsinkdesc_t *d, int count)
{
  // The count governs, not the links: nodes past it are not shown, and a zero count prints
  // nothing. With a count of 3 and two nodes, entries 0 and 1 are printed, then the premature end
  // is reported.
  for (int i = 0; i < count; ++i, d = d->Next) {
    if (d == nullptr) {
      fprintf(out, "   PREMATURE END OF SRCSINK LIST ENCOUNTERED HERE\n");
      return;
    }
    fprintf(out, "   ------------------------------------------\n");
    fprintf(out, "srcsink descriptor %d\n", i);
    fprintf(out, "   srcsink[%d] Flags...... %u\n", i, d->Flags);
    iodFlagLines(d->Flags);
    u64Field("     ", "Offset", d->Offset);
    u64Field("     ", "Length", d->Length);
    field("     ", "ServerDefined");
    fprintf(out, "%lu\n", d->ServerDefined);
    address(&d->SrcSinkAddr);
  }
}

}  // namespace

// ozu_MvrProtMsg calls this before it checks the piece's range, so a message it then rejects is
// still in the listing. The text is written when dump goes out of scope at the return.
void ozu_DisplayInitiatorMsg(transfer_t *ctl, connection_info_t *slot, const initiator_msg_t *m)
{
  dumpText dump;
  if (out == nullptr)
    return;
  fprintf(out, "Transfer Initiation Message - Transfer # %d Connection %d\n", ctl->xferSerialNumber,
          slot->conInx);
  words("    ", "Delimiter", m->Delimiter);
  field("    ", "Flags");
  fprintf(out, "0x%8.8x\n", m->Flags);
  fprintf(out, "         MVRPROT_HOLD_RESOURCES = %d\n", (m->Flags & MVRPROT_HOLD_RESOURCES) ? 1 : 0);
  fprintf(out, "         MVRPROT_ADDR_FOLLOWS = %d\n", (m->Flags & MVRPROT_ADDR_FOLLOWS) ? 1 : 0);
  fprintf(out, "         MVRPROT_COMP_REPLY = %d\n", (m->Flags & MVRPROT_COMP_REPLY) ? 1 : 0);
  field("    ", "Type");
  fprintf(out, "%u\n", m->Type);
  u64Field("    ", "Offset", m->Offset);
  u64Field("    ", "Length", m->Length);
  u64Field("    ", "BlockSize", m->BlockSize);
  u64Field("    ", "StripeWidth", m->StripeWidth);
  u64Field("    ", "TotalLength", m->TotalLength);
  field("    ", "DevBlkSz");
  fprintf(out, "%u\n", m->DevBlkSz);
  field("    ", "DevBlkOff");
  fprintf(out, "%u\n", m->DevBlkOff);
  // The lookup may give null for an algorithm it does not know, and null must not reach %s.
  const char *crc = ozu_CksumTypeToString(int(m->DevCRCAlgo));
  field("    ", "DevCRCAlgo");
  fprintf(out, "%u (%s)\n", m->DevCRCAlgo, crc ? crc : "unknown");
  ticket("    ", m->SecurityTicket);
  checksum("    ", m->CheckSum);
}

// The direction is only the caller's label for the heading; the header is printed as it stands at
// the call.
void ozu_DisplayPdataMsg(transfer_t *ctl, connection_info_t *slot, const pdata_hdr_t *h, const char *direction)
{
  char a[32];
  dumpText dump;
  if (out == nullptr)
    return;
  fprintf(out, "%s PDATA  Header - Transfer # %d Connection %d\n", direction, ctl->xferSerialNumber,
          slot->conInx);
  words("    ", "Delimiter", h->PdataDelimiter);
  field("    ", "XferID");
  fprintf(out, "%s (0x%8.8x,%8.8x)\n", u64tostr_r(h->XferID, a), unsigned(h->XferID >> 32), unsigned(h->XferID));
  u64Field("    ", "Offset", h->Offset);
  u64Field("    ", "Length", h->Length);
  ticket("    ", h->SecurityTicket);
  checksum("    ", h->CheckSum);
}

void ozu_DisplayIOD(transfer_t *, const quor_IOD_t *iod)
{
  dumpText dump;
  if (out == nullptr)
    return;
  fprintf(out, "IOD contents\n");
  // The returned string is this function's to free; a null one prints as empty, and freeing null
  // does nothing.
  char *id = quor_RequestIDtoString(iod->RequestID);
  fprintf(out, "  RequestID.......... 0x%slu\n", id ? id : "");
  free(id);
  fprintf(out, "  Function........... %d (%s)\n", iod->Function,
          iod->Function == QUOR_IOD_READ ? "QUOR_IOD_READ" : iod->Function == QUOR_IOD_WRITE ? "QUOR_IOD_WRITE" : "UNKNOWN");
  iodFlagLines(iod->Flags);
  if (const iod_reqspec_t *r = iod->ReqSpecInfo) {
    char a[32];
    fprintf(out, "  Request-specific information:\n");
    field("     ", "SubFunction");
    fprintf(out, "%d\n", r->SubFunction);
    field("     ", "Argument");
    fprintf(out, "%d\n", r->Argument);
    field("     ", "DeviceID");
    fprintf(out, "%d\n", r->DeviceID);
    u64Field("     ", "Count", r->Count);
    field("     ", "SelectionFlags");
    fprintf(out, "%s\n", u64tostr_r(r->SelectionFlags, a));
    // ReplyAddr is one arm of a union, so it is read only when InfoType names it.
    if (r->ReqInfo_s.InfoType == IOD_REQSPEC_REPLYADDR)
      address(&r->ReqInfo_s.Info_u.ReplyAddr);
  }
  fprintf(out, "  SrcDescLength....... %d\n", iod->SrcDescLength);
  fprintf(out, "  SinkDescLength...... %d\n", iod->SinkDescLength);
  // Both lists number their entries from 0 and have no heading of their own. The lengths just
  // printed tell them apart: 1 and 2 give descriptors 0, then 0 and 1.
  descriptorList(iod->SrcDescList, iod->SrcDescLength);
  descriptorList(iod->SinkDescList, iod->SinkDescLength);
}
