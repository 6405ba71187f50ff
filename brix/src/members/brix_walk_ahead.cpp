// Reading one directory for the member walk, and the helpers that read the
// directories the walk enters next while it takes the ones before.
#include "brix_walk_ahead.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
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

enum aheadState { AHEAD_QUEUED, AHEAD_READING, AHEAD_READ };

struct aheadSlot {
  aheadState state = AHEAD_QUEUED;
  bool dropped = false;  // left by the walk while a helper reads it: the helper frees it
  int rc = 0;
  brix_dir_listing_t listing;
};

}  // namespace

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
void readFirstQueued(brix_walk_ahead_t* a, std::unique_lock<std::mutex>& g) {
  std::string key = *a->queued.begin();
  a->queued.erase(a->queued.begin());
  aheadSlot* s = a->slots.at(key);
  s->state = AHEAD_READING;
  a->reading++;
  g.unlock();
  brix_dir_listing_t listing;
  int rc = brix_ReadDirListing(key.c_str(), a->followLinks, a->ruid, nullptr, &listing);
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
  std::unique_lock<std::mutex> g(a->lock);
  for (;;) {
    a->work.wait(g, [a] { return a->stopping || (!a->queued.empty() && roomToRead(*a)); });
    if (a->stopping) return;
    readFirstQueued(a, g);
  }
}

void drainLocked(brix_walk_ahead_t* a, std::unique_lock<std::mutex>& g) {
  for (auto& [key, s] : a->slots) dropLocked(a, key, s);
  a->slots.clear();
  a->queued.clear();
  a->read.wait(g, [a] { return a->reading == 0; });
}

}  // namespace

bool brix_UserMay(uid_t ruid, int dirFd, const char* name, const struct stat& st, int what) {
  if (ruid == 0) return true;
  if (st.st_uid == ruid) return (st.st_mode & (what == R_OK ? S_IRUSR : S_IXUSR)) != 0;
  return faccessat(dirFd, name, what, 0) == 0;
}

int brix_ReadDirListing(const char* path, bool followLinks, uid_t ruid, brix_helpers_t** shareWith,
                        brix_dir_listing_t* listing) {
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
  auto statRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      brix_dir_entry_t& e = entries[i];
      e.nameAt = starts[i];
      const char* nm = names.data() + e.nameAt;
      e.statErr = fstatat(dfd, nm, &e.st, flag) == 0 ? 0 : errno;
      e.readable = e.statErr == 0 && S_ISREG(e.st.st_mode) && brix_UserMay(ruid, dfd, nm, e.st, R_OK);
    }
  };
  if (shareWith && entries.size() >= 256) brix_ParallelFor(shareWith, entries.size(), 64, statRange);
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

bool brix_WalkAheadTake(brix_walk_ahead_t* a, const std::string& path, brix_dir_listing_t* listing) {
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
        if (!a->queued.empty() && roomToRead(*a)) readFirstQueued(a, g);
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
