// User and group names and ids through the connection's caches, then the
// gateway, and the groups of the log-in.
#ifndef OZU_IDCACHE_H
#define OZU_IDCACHE_H

#include <stdint.h>

int ozu_GetLoginGroups(int32_t **group_list);

// Names and ids through the connection's cache, then the gateway.
long lookupUid(const char *name);
long lookupGid(const char *name);
// Never null; a static buffer valid until the next call. An id without a
// name gives its number, "%.6d" for users and "%6d" for groups.
const char *lookupUname(long id);
const char *lookupGname(long id);
// The same lookups, but null for an id without a name: the namespace
// commands print such an id as a plain number in the name's column.
const char *lookupUnameIfAny(long id);
const char *lookupGnameIfAny(long id);
// New string the caller frees, or null.
char *lookupHomeDir(const char *who);

#endif
