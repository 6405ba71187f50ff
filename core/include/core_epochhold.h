// A file written where it stands (no temporary takes its place) is dated
// at the epoch until it is whole, so that no later look by date (cget,
// get -U, a restore that passes by newer files) takes a file cut short for
// an up-to-date one. The kernel dates every write, so a date set before
// the first byte does not last: a small process, forked for the file,
// holds it open and dates it at the epoch once the writer is gone without
// having called it whole, whatever ended the writer (kill -9 among them).
//
// core_HoldAtEpoch   dates the regular file open on fd at the epoch and
//                   starts its keeper; nothing for a pipe or a device, nor
//                   for a file the caller may not date (another user's,
//                   written through its group: only its owner may).
//                   0 (also when the keeper could not be started: the file
//                   is dated, and the writer's end leaves its last date),
//                   or -errno when fd cannot be looked at.
// core_ReleaseEpoch  ends the hold and waits for the keeper. whole: the
//                   file keeps the date the writer gave it (set it
//                   first); else it is dated at the epoch. Does nothing
//                   for a hold that never began, and may be called twice.
#ifndef CORE_EPOCHHOLD_H
#define CORE_EPOCHHOLD_H

#include <sys/types.h>

struct core_epoch_hold_t {
  bool dated = false;  // the file was dated at the epoch: the writer dates it once whole
  pid_t keeper = -1;
  int signalFd = -1;   // the keeper's socket: a byte says whole, its end says not
};

int core_HoldAtEpoch(int fd, core_epoch_hold_t *hold);
void core_ReleaseEpoch(core_epoch_hold_t *hold, bool whole);

#endif
