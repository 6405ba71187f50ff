// Owner and group names of member files from the local databases, each kept
// in the run's small cache of the most recently added ids.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "brix.h"
#include "brix_run.h"

namespace {

using nameCache = brix_name_cache_t;

// Looks the id up in the cache, then in the database through lookup, which
// fills text (at most 31 characters) and answers whether the id has a name.
template <typename Lookup>
int cachedName(nameCache& cache, uint32_t id, char* buffer, size_t size, Lookup lookup) {
  if (size > 0) buffer[0] = '\0';
  const char* name = nullptr;
  if (cache.count == 0) {
    memset(cache.slots, 0, sizeof cache.slots);
  } else {
    for (int i = 0; i < cache.count; i++)
      if (cache.slots[i].id == id && cache.slots[i].name) {
        if (cache.slots[i].missing) return -1;
        name = cache.slots[i].name;
        break;
      }
  }
  if (!name) {
    char found[32];
    bool missing = !lookup(id, found);
    if (missing) found[0] = '\0';
    char* slotBuf = cache.slots[9].name;
    if (!slotBuf) {
      slotBuf = static_cast<char*>(malloc(33));
      if (!slotBuf) return -1;
    }
    brix_strlcpy(slotBuf, found, 32);
    // Every searched slot moves back one; the last slot's buffer was taken
    // for the new name and is overwritten by the shift when the cache is full.
    for (int i = cache.count; i > 0; i--) cache.slots[i] = cache.slots[i - 1];
    cache.slots[0].id = id;
    cache.slots[0].name = slotBuf;
    cache.slots[0].missing = missing;
    if (cache.count < 9) cache.count++;
    if (missing) return -1;
    name = slotBuf;
  }
  if (size > 0) brix_strlcpy(buffer, name, size);
  return 0;
}

bool lookupUser(uint32_t id, char out[32]) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid_t(id), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  brix_strlcpy(out, pw.pw_name, 32);
  return true;
}

bool lookupGroup(uint32_t id, char out[32]) {
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buf(65536);
  if (getgrgid_r(gid_t(id), &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  brix_strlcpy(out, gr.gr_name, 32);
  return true;
}

}  // namespace

int brix_GetOwnerName(brix_run_t* run, uid_t uid, char* buffer, size_t size) {
  return cachedName(run->ownerNames, uint32_t(uid), buffer, size, lookupUser);
}

int brix_GetGroupName(brix_run_t* run, gid_t gid, char* buffer, size_t size) {
  return cachedName(run->groupNames, uint32_t(gid), buffer, size, lookupGroup);
}
