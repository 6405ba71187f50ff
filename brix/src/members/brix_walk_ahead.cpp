// Reading one directory for the member walk, and the helpers that read the
// directories the walk enters next while it takes the ones before.
#include "brix_walk_ahead.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "brix_member_list.h"
#include "brix_parallel.h"
#include "brix_uring.h"

namespace {

// Three helpers and the walk keep four status calls in flight; more cost
// CPU in wakes and contended kernel locks for little time saved.
constexpr int AHEAD_HELPERS_MAX = 3;
// Listings read and not yet taken: entries and directories. A few MiB at
// most, however large the tree.
constexpr size_t AHEAD_ENTRIES_MAX = 16384;
constexpr size_t AHEAD_DIRS_MAX = 1024;

// The order the walk enters directories: byte order, with "/" before every
// other byte, so a directory comes before what is below it and "d/x" before
// "d-e".
struct walkOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
      unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x == y) continue;
      if (x == '/') return true;
      if (y == '/') return false;
      return x < y;
    }
    return a.size() < b.size();
  }
};

// Statuses asked of a status ring at once.
constexpr unsigned STATUS_BATCH = 256;
constexpr int STATUS_NONE = 1;  // no completion came (no errno is positive)

enum aheadState { AHEAD_QUEUED, AHEAD_READING, AHEAD_READ };

struct aheadSlot {
  aheadState state = AHEAD_QUEUED;
  bool dropped = false;  // left by the walk while a helper reads it: the helper frees it
  int rc = 0;
  brix_dir_listing_t listing;
};

}  // namespace

struct brix_status_ring_t {
  brix_uring_t ring;
  bool broken = false;  // a wait failed: requests may still be in the kernel's hands
  struct statx got[STATUS_BATCH];
  int res[STATUS_BATCH];
};

struct brix_walk_ahead_t {
  std::mutex lock;
  std::condition_variable work;  // helpers: something queued, room, or the end
  std::condition_variable read;  // the walk: a read finished
  std::map<std::string, aheadSlot*, walkOrder> slots;
  std::set<std::string, walkOrder> queued;
  size_t heldEntries = 0;
  size_t heldDirs = 0;
  int reading = 0;
  bool stopping = false;
  bool followLinks = false;
  uid_t ruid = 0;
  std::vector<std::thread> helpers;
};

namespace {

bool roomToRead(const brix_walk_ahead_t& a) {
  return a.heldEntries < AHEAD_ENTRIES_MAX && a.heldDirs < AHEAD_DIRS_MAX;
}

// Called with the lock held.
void offerLocked(brix_walk_ahead_t* a, const std::string& path, const brix_dir_listing_t& listing) {
  for (size_t i = 0; i < listing.entries.size(); i++) {
    const brix_dir_entry_t& e = listing.entries[i];
    if (e.statErr != 0 || !S_ISDIR(e.st.st_mode)) continue;
    const char* nm = listing.name(i);
    size_t n = strlen(nm);
    // The walk refuses such a path without reading it.
    if (path.size() + n + 2 > BRIX_MAX_PATH - 1) continue;
    std::string sub;
    sub.reserve(path.size() + 1 + n);
    sub.append(path).append(1, '/').append(nm, n);
    auto got = a->slots.emplace(sub, nullptr);
    if (!got.second) continue;
    got.first->second = new aheadSlot;
    a->queued.insert(std::move(sub));
  }
}

// Called with the lock held; the slot is out of the map.
void dropLocked(brix_walk_ahead_t* a, const std::string& key, aheadSlot* s) {
  if (s->state == AHEAD_QUEUED) {
    a->queued.erase(key);
    delete s;
  } else if (s->state == AHEAD_READING) {
    s->dropped = true;
  } else {
    a->heldEntries -= s->listing.entries.size();
    a->heldDirs--;
    delete s;
  }
}

// Reads the first directory queued, the lock released meanwhile.
void readFirstQueued(brix_walk_ahead_t* a, brix_status_ring_t* ring, std::unique_lock<std::mutex>& g) {
  std::string key = *a->queued.begin();
  a->queued.erase(a->queued.begin());
  aheadSlot* s = a->slots.at(key);
  s->state = AHEAD_READING;
  a->reading++;
  g.unlock();
  brix_dir_listing_t listing;
  int rc = brix_ReadDirListing(key.c_str(), a->followLinks, a->ruid, nullptr, ring, &listing);
  g.lock();
  a->reading--;
  if (s->dropped) {
    delete s;
  } else {
    s->rc = rc;
    s->listing = std::move(listing);
    s->state = AHEAD_READ;
    a->heldEntries += s->listing.entries.size();
    a->heldDirs++;
    // Following links, a link back up would be read deeper and deeper
    // ahead: there only the walk offers what it will enter.
    if (rc == 0 && !a->followLinks) {
      size_t before = a->queued.size();
      offerLocked(a, key, s->listing);
      if (a->queued.size() > before) a->work.notify_all();
    }
  }
  a->read.notify_all();
}

void helperLoop(brix_walk_ahead_t* a) {
  brix_status_ring_t* ring = brix_StatusRingOpen();
  std::unique_lock<std::mutex> g(a->lock);
  for (;;) {
    a->work.wait(g, [a] { return a->stopping || (!a->queued.empty() && roomToRead(*a)); });
    if (a->stopping) break;
    readFirstQueued(a, ring, g);
  }
  g.unlock();
  brix_StatusRingClose(ring);
}

void drainLocked(brix_walk_ahead_t* a, std::unique_lock<std::mutex>& g) {
  for (auto& [key, s] : a->slots) dropLocked(a, key, s);
  a->slots.clear();
  a->queued.clear();
  a->read.wait(g, [a] { return a->reading == 0; });
}

}  // namespace

namespace {

void statusDone(void* arg, uint64_t userData, int res) {
  auto* r = static_cast<brix_status_ring_t*>(arg);
  if (userData < STATUS_BATCH) r->res[userData] = res;
}

// What fstatat would have filled in from the same look.
void statFromStatx(const struct statx& x, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = x.stx_ino;
  st->st_mode = x.stx_mode;
  st->st_nlink = x.stx_nlink;
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st->st_size = off_t(x.stx_size);
  st->st_blksize = blksize_t(x.stx_blksize);
  st->st_blocks = blkcnt_t(x.stx_blocks);
  st->st_atim = {time_t(x.stx_atime.tv_sec), long(x.stx_atime.tv_nsec)};
  st->st_mtim = {time_t(x.stx_mtime.tv_sec), long(x.stx_mtime.tv_nsec)};
  st->st_ctim = {time_t(x.stx_ctime.tv_sec), long(x.stx_ctime.tv_nsec)};
}

// The statuses of entries [from, to) through the ring; an entry it did not
// give one (an error, or a ring that failed) is left with statErr -1.
void ringStatus(brix_status_ring_t* r, int dfd, int flag, const std::vector<char>& names,
                std::vector<brix_dir_entry_t>& entries, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) entries[i].statErr = -1;
  for (size_t at = from; at < to && !r->broken;) {
    size_t n = std::min(size_t(STATUS_BATCH), to - at);
    size_t asked = 0;
    for (; asked < n; asked++) {
      io_uring_sqe* q = brix_UringNext(&r->ring);
      if (!q) break;
      r->res[asked] = STATUS_NONE;
      q->opcode = IORING_OP_STATX;
      q->fd = dfd;
      q->addr = uint64_t(uintptr_t(names.data() + entries[at + asked].nameAt));
      q->len = STATX_BASIC_STATS;
      // As the plain call asks: no automount is set off by a look.
      q->statx_flags = uint32_t(flag | AT_NO_AUTOMOUNT);
      q->addr2 = uint64_t(uintptr_t(&r->got[asked]));
      q->user_data = asked;
    }
    if (asked == 0 || brix_UringRun(&r->ring, statusDone, r) != 0) {
      r->broken = true;
      break;
    }
    for (size_t k = 0; k < asked; k++) {
      if (r->res[k] != 0) continue;
      statFromStatx(r->got[k], &entries[at + k].st);
      entries[at + k].statErr = 0;
    }
    at += asked;
  }
}

}  // namespace

brix_status_ring_t* brix_StatusRingOpen(void) {
  auto* r = new brix_status_ring_t;
  if (brix_UringInit(&r->ring, STATUS_BATCH, 0) != 0) {
    delete r;
    return nullptr;
  }
  // As many of the kernel's workers as the process may have processors: more
  // only take turns.
  unsigned workers[2] = {unsigned(std::max(1, brix_UsableCpus())), 0};
  syscall(__NR_io_uring_register, r->ring.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, workers, 2);
  return r;
}

void brix_StatusRingClose(brix_status_ring_t* r) {
  if (!r) return;
  brix_UringClose(&r->ring);
  // Requests left with the kernel by a failed wait may still write into
  // the record: it stays.
  if (!r->broken) delete r;
}

bool brix_UserMay(uid_t ruid, int dirFd, const char* name, const struct stat& st, int what) {
  if (ruid == 0) return true;
  if (st.st_uid == ruid) return (st.st_mode & (what == R_OK ? S_IRUSR : S_IXUSR)) != 0;
  return faccessat(dirFd, name, what, 0) == 0;
}

int brix_ReadDirListing(const char* path, bool followLinks, uid_t ruid, brix_helpers_t** shareWith,
                        brix_status_ring_t* ring, brix_dir_listing_t* listing) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int dfd = dirfd(d);
  if (followLinks) {
    struct stat self;
    if (fstat(dfd, &self) == 0) {
      listing->haveSelf = true;
      listing->selfDev = self.st_dev;
      listing->selfIno = self.st_ino;
    }
  }
  // The names into one block, then the status of each relative to the open
  // directory, which is closed before the walk goes below it: a deep tree
  // never holds a descriptor per level.
  std::vector<char>& names = listing->names;
  std::vector<size_t> starts;
  while (struct dirent* de = readdir(d)) {
    const char* nm = de->d_name;
    if (!nm[0] || strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0) continue;
    starts.push_back(names.size());
    names.insert(names.end(), nm, nm + strlen(nm) + 1);
  }
  std::sort(starts.begin(), starts.end(),
            [&](size_t a, size_t b) { return strcmp(names.data() + a, names.data() + b) < 0; });
  int flag = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
  std::vector<brix_dir_entry_t>& entries = listing->entries;
  entries.resize(starts.size());
  for (size_t i = 0; i < entries.size(); i++) entries[i].nameAt = starts[i];
  if (ring) ringStatus(ring, dfd, flag, names, entries, 0, entries.size());
  auto statRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      brix_dir_entry_t& e = entries[i];
      const char* nm = names.data() + e.nameAt;
      if (!ring || e.statErr != 0) e.statErr = fstatat(dfd, nm, &e.st, flag) == 0 ? 0 : errno;
      e.readable = e.statErr == 0 && S_ISREG(e.st.st_mode) && brix_UserMay(ruid, dfd, nm, e.st, R_OK);
    }
  };
  if (!ring && shareWith && entries.size() >= 256) brix_ParallelFor(shareWith, entries.size(), 64, statRange);
  else statRange(0, entries.size());
  closedir(d);
  return 0;
}

brix_walk_ahead_t* brix_WalkAheadStart(bool followLinks, uid_t ruid) {
  int cpus = brix_UsableCpus();
  int want = std::min(AHEAD_HELPERS_MAX, cpus - 1);
  if (want <= 0) return nullptr;
  auto* a = new brix_walk_ahead_t;
  a->followLinks = followLinks;
  a->ruid = ruid;
  for (int i = 0; i < want; i++) {
    try {
      a->helpers.emplace_back(helperLoop, a);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (a->helpers.empty()) {
    delete a;
    return nullptr;
  }
  return a;
}

void brix_WalkAheadOffer(brix_walk_ahead_t* a, const std::string& path, const brix_dir_listing_t& listing) {
  if (!a) return;
  bool offered;
  {
    std::lock_guard<std::mutex> g(a->lock);
    size_t before = a->queued.size();
    offerLocked(a, path, listing);
    offered = a->queued.size() > before;
  }
  if (offered) a->work.notify_all();
}

bool brix_WalkAheadTake(brix_walk_ahead_t* a, brix_status_ring_t* ring, const std::string& path,
                        brix_dir_listing_t* listing) {
  if (!a) return false;
  std::unique_lock<std::mutex> g(a->lock);
  bool wasFull = !roomToRead(*a);
  // Whatever comes before path the walk has passed over for good.
  auto it = a->slots.begin();
  while (it != a->slots.end() && walkOrder()(it->first, path)) {
    dropLocked(a, it->first, it->second);
    it = a->slots.erase(it);
  }
  bool taken = false;
  if (it != a->slots.end() && it->first == path) {
    aheadSlot* s = it->second;
    if (s->state != AHEAD_QUEUED) {
      // Only the walk drops slots, so s stays while it waits; meanwhile it
      // reads what comes next rather than idle.
      while (s->state != AHEAD_READ) {
        if (!a->queued.empty() && roomToRead(*a)) readFirstQueued(a, ring, g);
        else a->read.wait(g);
      }
      taken = s->rc == 0;
      a->heldEntries -= s->listing.entries.size();
      a->heldDirs--;
      if (taken) *listing = std::move(s->listing);
      delete s;
    } else {
      dropLocked(a, it->first, s);
    }
    a->slots.erase(it);
  }
  bool wake = wasFull && roomToRead(*a) && !a->queued.empty();
  g.unlock();
  if (wake) a->work.notify_all();
  return taken;
}

void brix_WalkAheadDrain(brix_walk_ahead_t* a) {
  if (!a) return;
  std::unique_lock<std::mutex> g(a->lock);
  drainLocked(a, g);
}

void brix_WalkAheadStop(brix_walk_ahead_t* a) {
  if (!a) return;
  {
    std::unique_lock<std::mutex> g(a->lock);
    drainLocked(a, g);
    a->stopping = true;
  }
  a->work.notify_all();
  for (std::thread& t : a->helpers) t.join();
  delete a;
}
