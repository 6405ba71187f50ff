// The storage file copy engine: one stored file onto a storage path, on one
// connection (the service copies it, or the shell moves the bytes when the
// service declines) or between two connections (the methods of
// copy_remote.cpp). The copy commands run one copy job per file (xfer_Copy).
//
// A copy never leaves the user with less than before: the new file is
// written under a unique temporary name in the sink's own directory and
// renamed over the sink only once complete; a failed copy removes it.
//
// The methods between connections receive the record with both files open
// (quorFile on its conHandle, *quor2ndFile on its own), Flags, srcMode,
// quorFile.attrs, the offsets and the final transferLength (not 0) set,
// and return 0 or negative. They do not close files, log, or release the
// record: the engine's finishing steps and end do that.
#ifndef OZU_XFER_COPY_ENGINE_H
#define OZU_XFER_COPY_ENGINE_H

#include <stdint.h>

#include "quor_types.h"
#include "xfer_record.h"

// One copy job (xfer_job.h): quorPath on conn onto sinkPath on sinkConn;
// offsets and length 0 for a whole file, attrs when the command has them,
// the method for two connections. The calling thread speaks to each
// gateway through a hold on its connection; the session's current
// connection is left as it is. 0; -11 when no record could be reserved;
// -12 on an allocation failure; else negative.
int ozu_CopyJob(const xfer_job_t *job);

// ---- the engine's steps, each on a record that ozu_CopyJob reserved ----
// Opens the source and fills quorFile.attrs and srcMode (attrs null: looked
// up). 0, or -1 after its message (exit result 72).
int copy_OpenSource(transfer_t *ctl, const quor_Attrs_t *attrs);
// Class-of-service hints of the new sink in *quor2ndFile (on the sink's
// connection).
void copy_SinkHints(transfer_t *ctl);
// Creates the new sink writable by its owner, with the family id, under a
// temporary name beside the sink (ctl->sinkTemp; none when the sink is a
// directory, whose create then fails). 0, or -1 after its message.
int copy_CreateSink(transfer_t *ctl);
// After success (on the sink's connection): checks that the sink holds the
// bytes sent, closes it and renames the temporary over it. 0, or -1 after
// its message.
int copy_Commit(transfer_t *ctl);
int positionFiles(transfer_t *ctl);
// The copy within one connection: the service's copy, else the shell's
// reader and writer. 0 or negative.
int copyTheFile(transfer_t *ctl);
// After success: owner, times, expiration, mode, purge; failures are
// reported, the copy stays a success.
void copy_Finish(transfer_t *ctl);
void preserveOwnerAndGroup(transfer_t *ctl);
void preserveTimeStamp(transfer_t *ctl);
// The end of every copy: closes both files, removes the temporary of a
// failed copy, writes the transfer log record and says what a failure
// left, lowers the active count and releases the record. Returns result.
int copy_End(transfer_t *ctl, int result);

// Moves transferLength bytes from the source descriptor to the sink
// descriptor through the record's two hand-off buffers, a reader and a
// writer started by a control thread; each holds its own file's
// connection (quorFile.conHandle, quor2ndFile->conHandle). With xio, the
// extended calls (FX_USE_XIO_SRC, FX_USE_XIO_SINK). Returns only after the
// control thread, reader and writer have ended: 0, or -1 when either side
// failed (a write of 0 bytes fails as -5). who names the caller in its
// messages ("copyTheFile", "xqcp_LM_read_quor_thread"...).
int copy_ThroughShell(transfer_t *ctl, const char *who);

// ---- between two connections (copy_remote.cpp) ----
int xqcp_LM_Main(transfer_t *ctl);
int xqcp_QEL_Main(transfer_t *ctl);

#endif
