// The member walk's directory reads, and helper threads that read the
// directories a walk is about to enter before it gets there.
//
// brix_ReadDirListing(path, followLinks, ruid, shareWith, ring, listing)
// opens path, takes its names (all but "", "." and "..") in byte order, and
// the status of each (of a link itself unless followLinks) and, for a
// regular file, whether the real user ruid may read it; with followLinks
// also the directory's own device and inode. ring, when not null, takes the
// statuses a batch at a time (an entry the ring fails is looked at again
// with a plain call, which gives its error); otherwise shareWith, when not
// null, lets a large directory's status calls be shared out with those
// helpers (brix_ParallelFor: the main thread only).
// 0, or -1 when the directory cannot be opened (nothing is recorded then).
//
// A status ring serves the one thread that opened it: the kernel's own
// workers make its status calls, so an entry costs no system call of the
// thread's (each costs dearly under a hypervisor). brix_StatusRingOpen is
// null where the kernel gives no ring; brix_StatusRingClose takes null.
//
// A walk-ahead reads directories on a few helper threads in the order the
// walk enters them (depth first, names in byte order: "/" sorts before any
// other byte). The walk offers the subdirectories of each directory it has
// listed, and takes a directory's listing when it enters it: the listing a
// helper has read, or is reading (the walk reads the next directory queued
// while it waits). Take is false when the walk
// must read the directory itself (nobody read it, or its read failed, so
// the walk's own attempt reports it). Taking drops whatever was read for
// directories before it, which the walk passed over (excluded, not
// searchable). Helpers hold at most a bounded number of listings read and
// not yet taken, and then wait for the walk.
//
// brix_WalkAheadTake's ring is the walk's own, for the directories it
// reads while it waits; each helper has its own.
//
// brix_WalkAheadStart: null when the process may run on one processor only
// (helpers would only take turns with the walk) or no thread can be had.
// brix_WalkAheadDrain drops everything and returns once no helper is
// reading: a relative path means something else after a change of
// directory. brix_WalkAheadStop drains, ends and joins the helpers and
// frees the walk-ahead (null is allowed).
#ifndef BRIX_BRIX_WALK_AHEAD_H
#define BRIX_BRIX_WALK_AHEAD_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct brix_dir_entry_t {
  size_t nameAt;  // in brix_dir_listing_t::names
  int statErr;    // errno of the status call, 0 when st holds it
  bool readable;  // regular files only
  struct stat st;
};

struct brix_dir_listing_t {
  std::vector<char> names;
  std::vector<brix_dir_entry_t> entries;
  bool haveSelf = false;
  dev_t selfDev = 0;
  ino_t selfIno = 0;
  const char* name(size_t i) const { return names.data() + entries[i].nameAt; }
};

struct brix_helpers_t;
struct brix_status_ring_t;
brix_status_ring_t* brix_StatusRingOpen(void);
void brix_StatusRingClose(brix_status_ring_t* ring);
int brix_ReadDirListing(const char* path, bool followLinks, uid_t ruid, brix_helpers_t** shareWith,
                        brix_status_ring_t* ring, brix_dir_listing_t* listing);
// Whether the real user ruid may read (R_OK) or search (X_OK) name in
// dirFd, as access() would answer on a local file system, without a system
// call when the answer is known: the super-user may, an owner has the
// owner's bits.
bool brix_UserMay(uid_t ruid, int dirFd, const char* name, const struct stat& st, int what);

struct brix_walk_ahead_t;

brix_walk_ahead_t* brix_WalkAheadStart(bool followLinks, uid_t ruid);
// The subdirectories of the directory path (as listed): path "/" name each.
void brix_WalkAheadOffer(brix_walk_ahead_t* ahead, const std::string& path, const brix_dir_listing_t& listing);
bool brix_WalkAheadTake(brix_walk_ahead_t* ahead, brix_status_ring_t* ring, const std::string& path,
                        brix_dir_listing_t* listing);
void brix_WalkAheadDrain(brix_walk_ahead_t* ahead);
void brix_WalkAheadStop(brix_walk_ahead_t* ahead);

#endif
