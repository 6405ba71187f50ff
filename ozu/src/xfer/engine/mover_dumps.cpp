// The debug dumps of a parallel transfer's mover messages and I/O
// descriptors (formatted by the library), each made in memory and written
// in one piece under the listing lock, so that neither the dumps of several
// connections nor other threads' lines split one.
#include <stdio.h>
#include <stdlib.h>

#include "core_util.h"
#include "ozu_locks.h"
#include "ozu_process.h"
#include "quor_program.h"
#include "xfer_record.h"

namespace {

// Makes one dump in memory; writes it to the listing when it ends.
struct dumpText {
  char *text = nullptr;
  size_t len = 0;
  FILE *out;
  FILE *dest;  // the transfer's listing output
  explicit dumpText(const transfer_t *ctl) : dest(ctl->out.list) { out = open_memstream(&text, &len); }
  ~dumpText()
  {
    if (out == nullptr)
      return;
    fclose(out);
    ozu_LockListingFile();
    fwrite(text, 1, len, dest);
    fflush(dest);
    ozu_UnlockListingFile();
    free(text);
  }
  dumpText(const dumpText &) = delete;
  dumpText &operator=(const dumpText &) = delete;
};

}  // namespace

void ozu_DisplayInitiatorMsg(transfer_t *ctl, connection_info_t *slot, const void *msg)
{
  dumpText dump(ctl);
  if (dump.out != nullptr)
    mover_dump_initiator(dump.out, MOVER_DUMP_SHELL, ctl->xferSerialNumber, slot->conInx, static_cast<const initiator_msg_t *>(msg),
                         ozu_CksumTypeToString);
}

void ozu_DisplayPdataMsg(transfer_t *ctl, connection_info_t *slot, const void *hdr, const char *direction)
{
  dumpText dump(ctl);
  if (dump.out != nullptr)
    mover_dump_pdata(dump.out, direction, ctl->xferSerialNumber, slot->conInx, static_cast<const pdata_hdr_t *>(hdr));
}

void ozu_DisplayIOD(transfer_t *ctl, const quor_IOD_t *iod)
{
  dumpText dump(ctl);
  if (dump.out != nullptr)
    mover_dump_iod(dump.out, iod);
}
