// User and group names through per-connection caches of 100 entries each,
// least recently used out first, and the groups of the log-in.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ozu_context.h"
#include "ozu_idcache.h"
#include "core_util.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// Translates between ids and names for users and groups, asking the server only when its own lists
// have no answer. Each of the two lists is shared by all connections, and an entry carries the
// handle of the connection it came from. Searches start at a cursor left on the entry used last,
// and a miss ends in cacheAddID, which may evict an entry first. Nothing here takes a lock, and
// names are returned in one static buffer, so callers must copy a name they want to keep.
struct idList {
  idList *next, *prev;  // sorted by ascending id
  int handle;
  long ref;
  long id;
  char *val;
  bool named;  // false: val is the number text of an id without a name
};

// cur is the entry touched last, not the head, which is found by walking prev. ref is a running
// count stamped on an entry at each use, so the lowest stamp marks the least recently used one.
struct idHead {
  idList *cur = nullptr;
  long ref = 0;
  int entries = 0;
  int max = 100;
};

idHead uidList, gidList;

// The connection a lookup belongs to; -1 (any) before a keyset is in force.
int scopeHandle(void)
{
  if (keyset != nullptr && keyset->curContext != nullptr)
    return keyset->curContext->handle;
  return -1;
}

// A negative handle accepts an entry of any connection.
bool inScope(const idList *e, int handle) { return handle < 0 || e->handle == handle; }

// The order by id says nothing about names, so the search goes back from the cursor and then
// forward from it. Returns -1 when the name is not cached.
long cacheLookupName(idHead &t, const char *name)
{
  int h = scopeHandle();
  for (idList *e = t.cur; e; e = e->prev) {
    if (inScope(e, h) && strcmp(e->val, name) == 0) {
      t.cur = e;
      e->ref = t.ref++;
      if (debug >= 4)
        fprintf(listF, "cacheLookupName: found `%s' in cache\n", name);
      return e->id;
    }
  }
  for (idList *e = t.cur ? t.cur->next : nullptr; e; e = e->next) {
    if (inScope(e, h) && strcmp(e->val, name) == 0) {
      t.cur = e;
      e->ref = t.ref++;
      if (debug >= 4)
        fprintf(listF, "cacheLookupName: found `%s' in cache\n", name);
      return e->id;
    }
  }
  return -1;
}

// The order by id fixes the direction: with the cursor at 500, a search for 700 only goes forward
// and stops at the first id above 700. The returned string belongs to the entry and dies with it.
// On a miss *named is left unset.
const char *cacheLookupID(idHead &t, long id, bool *named)
{
  int h = scopeHandle();
  idList *e = t.cur;
  if (e == nullptr)
    return nullptr;
  if (id >= e->id) {
    while (e && id >= e->id) {
      if (e->id == id && inScope(e, h))
        break;
      e = e->next;
    }
  } else {
    while (e && id <= e->id) {
      if (e->id == id && inScope(e, h))
        break;
      e = e->prev;
    }
  }
  if (e == nullptr || e->id != id || !inScope(e, h))
    return nullptr;
  t.cur = e;
  e->ref = t.ref++;
  if (debug >= 4)
    fprintf(listF, "found uid %ld [%s] in cache\n", id, e->val);
  *named = e->named;
  return e->val;
}

// Finds the lowest ref by scanning from the head, since the list is ordered by id and not by age.
void removeOldest(idHead &t)
{
  idList *first = t.cur;
  while (first && first->prev)
    first = first->prev;
  idList *oldest = first;
  for (idList *e = first; e; e = e->next)
    if (e->ref < oldest->ref)
      oldest = e;
  if (oldest == nullptr)
    return;
  if (debug >= 2)
    fprintf(listF, "cache overflow - removing oldest entry, id=%ld [%s]\n", oldest->id, oldest->val);
  if (oldest->prev)
    oldest->prev->next = oldest->next;
  if (oldest->next)
    oldest->next->prev = oldest->prev;
  // The cursor must leave the entry before it is freed. It becomes null only when the list is now
  // empty.
  if (t.cur == oldest)
    t.cur = oldest->prev ? oldest->prev : oldest->next;
  free(oldest->val);
  free(oldest);
  t.entries--;
}

// Failure to allocate is silent: the answer is simply not cached, and the caller already has it.
void cacheAddID(idHead &t, const char *name, long id, bool named)
{
  int h = keyset != nullptr && keyset->curContext != nullptr ? keyset->curContext->handle
                                                              : quorex_GetCurConHandle();
  idList *first = t.cur;
  while (first && first->prev)
    first = first->prev;
  for (idList *e = first; e; e = e->next)
    if (e->id == id && e->handle == h)
      return;
  // Evicting before the insert keeps entries from passing max.
  if (t.entries >= t.max)
    removeOldest(t);
  auto *n = static_cast<idList *>(calloc(1, sizeof(idList)));
  if (n == nullptr)
    return;
  n->val = strdup(name);
  if (n->val == nullptr) {
    free(n);
    return;
  }
  n->ref = t.ref++;
  n->handle = h;
  n->id = id;
  n->named = named;
  if (debug >= 4)
    fprintf(listF, "newIDentry: created new entry for id=%ld [%s]\n", id, name);
  // The head is looked up again because removeOldest may have freed the earlier one.
  first = t.cur;
  while (first && first->prev)
    first = first->prev;
  // after ends on the last entry whose id is not above the new one. Adding 20 to 10, 20, 30 puts
  // it behind the existing 20, which belongs to another connection.
  idList *after = nullptr;
  for (idList *e = first; e && e->id <= id; e = e->next)
    after = e;
  if (after == nullptr) {
    n->next = first;
    if (first)
      first->prev = n;
  } else {
    n->prev = after;
    n->next = after->next;
    if (after->next)
      after->next->prev = n;
    after->next = n;
  }
  t.cur = n;
  t.entries++;
}

// A name made only of digits is taken as the id itself, without asking the cache or the server.
// Returns -1 for a null or empty name, a number above 32 bits or a failed conversion.
long nameToId(idHead &t, const char *name, namespec_type_t type)
{
  if (name == nullptr || *name == '\0')
    return -1;
  if (core_AllDigits(name)) {
    long v = strtol(name, nullptr, 10);
    return v > 0xffffffffL ? -1 : v;
  }
  long hit = cacheLookupName(t, name);
  if (hit >= 0)
    return hit;
  api_namespec_t item;
  memset(&item, 0, sizeof item);
  item.Type = type;
  snprintf(item.Name, sizeof item.Name, "%.127s", name);
  if (quor_ConvertNamesToIds(1, &item) != 0)
    return -1;
  cacheAddID(t, name, long(item.Id), true);
  return long(item.Id);
}

// An id without a name yields its number as text: 42 becomes "000042" for a user and 42 padded
// with blanks to six places for a group. That text is cached with named false, so the server is
// not asked again while the entry lasts. The next call for a user or a group overwrites result.
const char *idToName(idHead &t, long id, namespec_type_t type, const char *fmt, bool *named)
{
  static char result[129];
  const char *hit = cacheLookupID(t, id, named);
  if (hit != nullptr) {
    snprintf(result, sizeof result, "%s", hit);
    return result;
  }
  api_namespec_t item;
  memset(&item, 0, sizeof item);
  item.Type = type;
  item.Id = unsigned32(id);
  *named = quor_ConvertIdsToNames(1, &item) == 0 && item.Name[0] != '\0';
  if (*named)
    snprintf(result, sizeof result, "%.128s", item.Name);
  else
    snprintf(result, sizeof result, fmt, int(id));
  cacheAddID(t, result, id, *named);
  return result;
}

const char *userName(long id, bool *named)
{
  return idToName(uidList, id, NS_NAMESPEC_USER, "%.6d", named);
}

const char *groupName(long id, bool *named)
{
  return idToName(gidList, id, NS_NAMESPEC_GROUP, "%6d", named);
}

}  // namespace

long lookupUid(const char *name) { return nameToId(uidList, name, NS_NAMESPEC_USER); }
long lookupGid(const char *name) { return nameToId(gidList, name, NS_NAMESPEC_GROUP); }
const char *lookupUname(long id)
{
  bool named;
  return userName(id, &named);
}

const char *lookupGname(long id)
{
  bool named;
  return groupName(id, &named);
}

// Returns nullptr where lookupUname would give the number text.
const char *lookupUnameIfAny(long id)
{
  bool named;
  const char *name = userName(id, &named);
  return named ? name : nullptr;
}

const char *lookupGnameIfAny(long id)
{
  bool named;
  const char *name = groupName(id, &named);
  return named ? name : nullptr;
}

char *lookupHomeDir(const char *who)
{
  return quor_LookupHomeDir(who);
}

// A negative result is reported and still handed back, so callers must test it before using the
// list.
int ozu_GetLoginGroups(int32_t **group_list)
{
  int n = quor_GetGroupList(group_list);
  if (n < 0)
    fprintf(errFile, "** Error %d getting group list **\n", n);
  return n;
}
