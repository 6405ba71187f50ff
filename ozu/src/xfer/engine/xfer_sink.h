// Where a transfer writes and what a failed one leaves. A whole file goes
// to a temporary name beside its target and is renamed into place only
// once whole and checked: a failure then leaves neither a partial copy
// under the target's name nor less than was there before.
//
// ozu_SinkTempName     the temporary name for target on place (attempt n):
//                      in the target's own directory (so the rename never
//                      crosses file systems), hidden, naming the operation
//                      (tag), the host, the process and the target
//                      (core_tempname.h); "" when no such name fits.
// ozu_SweepTarget      a transfer to target (on place, through the calling
//                      thread's connection of that handle; -1 for a local
//                      file) first removes the temporaries earlier
//                      transfers left of it. Each directory is listed once
//                      per batch (ozu_ForgetSweeps at its start).
// ozu_WarnInPlace      the warning of a whole file written in place over an
//                      existing one, and why (exit code 0).
// ozu_SinkName         the name the sink's bytes go to now: the record's
//                      temporary, else target.
// ozu_CreateLocalTemp  creates the record's local temporary beside target
//                      (exclusively, mode given) and records it in
//                      ctl->sinkTemp: the descriptor, or -errno.
// ozu_DropLocalTemp    removes the record's local temporary (after a
//                      failure) or forgets it (after its rename): true when
//                      nothing of it is left.
// ozu_KeepStoredSink   gives the stored temporary (open on fd, on the
//                      connection conn) what the stored file path it
//                      replaces (attributes old) keeps when written in
//                      place (core_keepattrs.h): true, also when the old
//                      file goes aside under its "~" name and keeps it
//                      there (aside, -B). Else *why
//                      says what cannot be carried, and the temporary is
//                      closed, removed and forgotten: the caller writes
//                      path in place.
// ozu_XferNote         a user line about a transfer (exit code 0): to the
//                      listing and the local log, and to the gateway's log
//                      unless the transfer was abandoned.
// ozu_SinkIsFile       true for a get whose sink is an open regular file or
//                      the null device, which takes writes as a file does:
//                      it gets small buffers on small pages.
// ozu_NoteLeftTemp     remembers a storage temporary the gateway of conn
//                      could not remove when its transfer failed;
// ozu_RemoveLeftTemps  removes those of the connection handle now (at the
//                      end of a transfer command that used it, once it
//                      answers again).
// ozu_StoredSinkAt     puts the offset of the stored file open on fd at pos
//                      (the EIO retry rule), where the bytes of a write tried
//                      again belong: a failed write may have left it past
//                      bytes never stored. 0, or negative (not reported).
// ozu_CheckStoredSize  whether the stored file open on fd (the user's path)
//                      holds sent bytes, neither more nor less, before it is
//                      called whole: 0, or -1 after its message (exit 74).
#ifndef OZU_XFER_SINK_H
#define OZU_XFER_SINK_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "core_tempname.h"
#include "quor_types.h"
#include "xfer_job.h"

struct transfer;

std::string ozu_SinkTempName(const char *target, const char *tag, int attempt, core_place_t place);
void ozu_SweepTarget(const struct transfer *ctl, int handle, core_place_t place, const char *target);
void ozu_ForgetSweeps(void);
void ozu_WarnInPlace(const struct transfer *ctl, const char *path, const char *why);
const char *ozu_SinkName(const struct transfer *ctl, const char *target);
bool ozu_KeepStoredSink(struct transfer *ctl, const xfer_conn_t &conn, const quor_Attrs_t *old, const char *path,
                        int fd, bool aside, std::string *why);
int ozu_CreateLocalTemp(struct transfer *ctl, const char *target, mode_t mode);
bool ozu_DropLocalTemp(struct transfer *ctl, bool remove);
void ozu_XferNote(const struct transfer *ctl, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool ozu_SinkIsFile(const struct transfer *ctl);
// A get's sink is the null device.
bool ozu_SinkDiscards(const struct transfer *ctl);
// The local sink takes writes at any place (not a pipe, FIFO or terminal).
bool ozu_SinkSeeks(const struct transfer *ctl);
void ozu_NoteLeftTemp(const xfer_conn_t &conn, const char *path);
void ozu_RemoveLeftTemps(int handle);
int ozu_StoredSinkAt(const struct transfer *ctl, int fd, uint64_t pos);
int ozu_CheckStoredSize(const struct transfer *ctl, int fd, const char *path, uint64_t sent);

#endif
