// The debug dumps of the movers' messages and of I/O descriptors, field by
// field, for a program's trace hook. See mover_engine.h.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mover_engine.h"
#include "quor_api.h"
#include "quor_convert.h"
#include "quor_iod_clnt.h"
#include "quor_net.h"

namespace {

// "    Name.......... " with the name's dots to column width.
void field(FILE *out, const char *indent, const char *name, size_t width = 19)
{
  // Writes the label and padding but no line end: the caller prints the value and the newline
  // straight after.
  fprintf(out, "%s%s", indent, name);
  // A name of width or more gets no dots, just the space, so long names push their value right
  // instead of being cut. "Offset" at width 19 gets 13 dots.
  for (size_t n = strlen(name); n < width; ++n)
    fputc('.', out);
  fputc(' ', out);
}

void u64Field(FILE *out, const char *indent, const char *name, uint64_t v, size_t width = 19)
{
  char a[32];
  field(out, indent, name, width);
  fprintf(out, "%s\n", u64tostr_r(v, a));
}

// Splits v into its upper and lower 32 bits, one line each. The second line pads with as many
// blanks as the name has letters, so the two halves stand under each other: 0x0000000100000002
// gives 0x00000001 above 0x00000002.
void words(FILE *out, const char *indent, const char *name, uint64_t v)
{
  fprintf(out, "%s%s..(high).. 0x%8.8x\n", indent, name, unsigned(v >> 32));
  fprintf(out, "%s%*s..(low)..  0x%8.8x\n", indent, int(strlen(name)), "", unsigned(v));
}

// Reads exactly eight bytes from t, which must hold that many, and prints them in memory order, so
// the output does not depend on the host's byte order.
void ticket(FILE *out, const char *indent, const uint8_t *t, size_t width = 19)
{
  field(out, indent, "SecurityTicket", width);
  fprintf(out, "0x");
  for (int i = 0; i < 8; ++i)
    fprintf(out, " %2.2x", unsigned(t[i]));
  fputc('\n', out);
}

// Repeats the label on both lines, unlike words(), so that each can follow the caller's width. The
// labels are 16 and 15 characters long, so width 19 adds three and four dots and both values start
// in one column.
void checksum(FILE *out, const char *indent, uint64_t v, size_t width = 19)
{
  field(out, indent, "CheckSum..(high)", width);
  fprintf(out, "0x%8.8x\n", unsigned(v >> 32));
  field(out, indent, "CheckSum..(low)", width);
  fprintf(out, "0x%8.8x\n", unsigned(v));
}

struct flagName {
  uint32_t bit;
  const char *name;
};

// Table order is print order. A flag added to the interface needs a row here to be shown by name.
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

void iodFlagLines(FILE *out, uint32_t flags)
{
  // The raw value comes first, so a bit with no row in the table still shows in the hex.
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
  // The callers print the number beside this name, so an unlisted type can still be identified.
  default: return "UNKNOWN";
  }
}

// The arms both address records share (a stripe entry's address has all
// but the stripe one).
template <typename Arms>
void addressArms(FILE *out, int type, const Arms &u)
{
  // The type decides which union arm may be read. A type other than the two handled here prints
  // nothing more than the type line its caller wrote.
  if (type == NET_ADDRESS) {
    const netaddress_t &n = u.NetAddr;
    // Starts as an empty string, so the line below prints a blank address if the conversion leaves
    // it untouched; its result is not checked.
    char a[32], text[128] = "";
    field(out, "     ", "SockTransferID");
    fprintf(out, "%s (0x%8.8x,%8.8x)\n", u64tostr_r(n.SockTransferID, a), unsigned(n.SockTransferID >> 32),
            unsigned(n.SockTransferID));
    u64Field(out, "     ", "SockOffset", n.SockOffset);
    quor_net_getuniversaladdress(&n.SockAddr, text, sizeof text, nullptr, 0);
    field(out, "     ", "SockAddr");
    fprintf(out, "%s\n", text);
  } else if (type == CLIENTFILE_ADDRESS) {
    field(out, "     ", "FileDes");
    fprintf(out, "%d\n", u.ClientFileAddr.FileDes);
    u64Field(out, "     ", "FileOffset", u.ClientFileAddr.FileOffset);
  }
}

void address(FILE *out, const iod_address_t *addr)
{
  fprintf(out, "  IOD Address Type: ......... %d (%s)\n", addr->Type, addressName(addr->Type));
  if (addr->Type != STRIPE_ADDRESS) {
    addressArms(out, addr->Type, addr->Addr_u);
    return;
  }
  int i = 0;
  // The first entry lies inside the address itself, so at least one is printed. The walk ends at a
  // null Next, not at AddrListLength, which is just shown: the chain must be null-terminated.
  for (const iod_stripe_addr_t *s = &addr->Addr_u.StripeAddr; s != nullptr; s = s->Next, ++i) {
    fprintf(out, "   Stripe entry[%d] ---------------\n", i);
    u64Field(out, "     ", "BlockSize", s->BlockSize);
    u64Field(out, "     ", "StripeWidth", s->StripeWidth);
    field(out, "     ", "AddrListLength");
    fprintf(out, "%d\n", s->AddrListLength);
    iodFlagLines(out, s->Flags);
    fprintf(out, "  IOD Address Type: ......... %d (%s)\n", s->Addr.Type, addressName(s->Addr.Type));
    addressArms(out, s->Addr.Type, s->Addr.Addr_u);
  }
}

void descriptorList(FILE *out, const iod_srcsinkdesc_t *d, int count)
{
  // The count rules, not the chain: nodes beyond it are not shown, and a count of zero prints
  // nothing, so the list may then be null.
  for (int i = 0; i < count; ++i, d = d->Next) {
    // Tested before d is used, which also keeps the loop's step to d->Next valid. With a count of
    // 3 and two nodes, descriptors 0 and 1 print and the third round ends here.
    if (d == nullptr) {
      fprintf(out, "   PREMATURE END OF SRCSINK LIST ENCOUNTERED HERE\n");
      return;
    }
    fprintf(out, "   ------------------------------------------\n");
    fprintf(out, "srcsink descriptor %d\n", i);
    fprintf(out, "   srcsink[%d] Flags...... %u\n", i, d->Flags);
    iodFlagLines(out, d->Flags);
    u64Field(out, "     ", "Offset", d->Offset);
    u64Field(out, "     ", "Length", d->Length);
    field(out, "     ", "ServerDefined");
    fprintf(out, "%lu\n", d->ServerDefined);
    address(out, &d->SrcSinkAddr);
  }
}

}  // namespace

void mover_dump_initiator(FILE *out, int layout, int serial, int conInx, const initiator_msg_t *m,
                          const char *(*digestName)(int type))
{
  // The archiver's dump sets most fields a column to the left, and shows
  // the type in hex.
  const bool brix = layout == MOVER_DUMP_ARCHIVER;
  // Passed to most fields below; the three Dev fields keep the default width in both layouts.
  const size_t w = brix ? 18 : 19;
  fprintf(out, "Transfer Initiation Message - Transfer # %d Connection %d\n", serial, conInx);
  words(out, "    ", "Delimiter", m->Delimiter);
  field(out, "    ", "Flags", w);
  // The archiver's extra blank makes up for its missing dot, so this value starts in the same
  // column in both layouts.
  fprintf(out, brix ? " 0x%8.8x\n" : "0x%8.8x\n", m->Flags);
  // These lines print 1 or 0 whether or not the bit is set, unlike iodFlagLines(), which names the
  // set bits alone.
  fprintf(out, "         MVRPROT_HOLD_RESOURCES = %d\n", (m->Flags & MVRPROT_HOLD_RESOURCES) ? 1 : 0);
  fprintf(out, "         MVRPROT_ADDR_FOLLOWS = %d\n", (m->Flags & MVRPROT_ADDR_FOLLOWS) ? 1 : 0);
  fprintf(out, "         MVRPROT_COMP_REPLY = %d\n", (m->Flags & MVRPROT_COMP_REPLY) ? 1 : 0);
  field(out, "    ", "Type", w);
  fprintf(out, brix ? "0x%8.8x\n" : "%u\n", m->Type);
  u64Field(out, "    ", "Offset", m->Offset, w);
  u64Field(out, "    ", "Length", m->Length, w);
  u64Field(out, "    ", "BlockSize", m->BlockSize, w);
  u64Field(out, "    ", "StripeWidth", m->StripeWidth, w);
  u64Field(out, "    ", "TotalLength", m->TotalLength, w);
  field(out, "    ", "DevBlkSz");
  fprintf(out, "%u\n", m->DevBlkSz);
  field(out, "    ", "DevBlkOff");
  fprintf(out, "%u\n", m->DevBlkOff);
  // The lookup is optional: a null digestName, or a null answer for this type, shows as "unknown"
  // beside the number.
  const char *crc = digestName ? digestName(int(m->DevCRCAlgo)) : nullptr;
  field(out, "    ", "DevCRCAlgo");
  fprintf(out, "%u (%s)\n", m->DevCRCAlgo, crc ? crc : "unknown");
  ticket(out, "    ", m->SecurityTicket, w);
  checksum(out, "    ", m->CheckSum, w);
}

// Prints the header as it stands in memory, with the stored checksum: nothing is decoded,
// recomputed or verified. The caller's direction text opens the title line.
void mover_dump_pdata(FILE *out, const char *direction, int serial, int conInx, const pdata_hdr_t *h)
{
  char a[32];
  fprintf(out, "%s PDATA  Header - Transfer # %d Connection %d\n", direction, serial, conInx);
  words(out, "    ", "Delimiter", h->PdataDelimiter);
  field(out, "    ", "XferID");
  fprintf(out, "%s (0x%8.8x,%8.8x)\n", u64tostr_r(h->XferID, a), unsigned(h->XferID >> 32), unsigned(h->XferID));
  u64Field(out, "    ", "Offset", h->Offset);
  u64Field(out, "    ", "Length", h->Length);
  ticket(out, "    ", h->SecurityTicket);
  checksum(out, "    ", h->CheckSum);
}

void mover_dump_iod(FILE *out, const quor_IOD_t *iod)
{
  fprintf(out, "IOD contents\n");
  // The string is ours to free once printed. A null one prints as empty, and free() accepts it.
  char *id = quor_RequestIDtoString(iod->RequestID);
  fprintf(out, "  RequestID.......... 0x%slu\n", id ? id : "");
  free(id);
  fprintf(out, "  Function........... %d (%s)\n", iod->Function,
          iod->Function == QUOR_IOD_READ ? "QUOR_IOD_READ" : iod->Function == QUOR_IOD_WRITE ? "QUOR_IOD_WRITE" : "UNKNOWN");
  iodFlagLines(out, iod->Flags);
  // This block is optional: a null pointer leaves it out of the dump.
  if (const iod_reqspec_t *r = iod->ReqSpecInfo) {
    char a[32];
    fprintf(out, "  Request-specific information:\n");
    field(out, "     ", "SubFunction");
    fprintf(out, "%d\n", r->SubFunction);
    field(out, "     ", "Argument");
    fprintf(out, "%d\n", r->Argument);
    field(out, "     ", "DeviceID");
    fprintf(out, "%d\n", r->DeviceID);
    u64Field(out, "     ", "Count", r->Count);
    field(out, "     ", "SelectionFlags");
    fprintf(out, "%s\n", u64tostr_r(r->SelectionFlags, a));
    // Info_u is read as an address just when InfoType says it holds one.
    if (r->ReqInfo_s.InfoType == IOD_REQSPEC_REPLYADDR)
      address(out, &r->ReqInfo_s.Info_u.ReplyAddr);
  }
  // Both lengths come before the lists, so a list reported as ending early can be held against its
  // stated count.
  fprintf(out, "  SrcDescLength....... %d\n", iod->SrcDescLength);
  fprintf(out, "  SinkDescLength...... %d\n", iod->SinkDescLength);
  // Sources first, then sinks. Each call numbers its descriptors from 0, so the order tells the
  // two lists apart.
  descriptorList(out, iod->SrcDescList, iod->SrcDescLength);
  descriptorList(out, iod->SinkDescList, iod->SinkDescLength);
}
