// The directory-listing cache (15 entries), keyed by the directory and
// whether dot names were read, and the node lists it holds. Consulted and
// filled only while caching is on; commands that change a directory drop
// its entries so that a later listing reads it afresh, and turning caching
// off empties it.
#ifndef OZU_LISTCACHE_H
#define OZU_LISTCACHE_H

#include <stdint.h>

// One name of a directory being listed.
typedef struct quorDNode {
  struct quorDNode *next, *prev;
  int mode;           // 0x8000 file or hard link, 0x4000 directory, 0xA000 link, else 0
  uint16_t malloced;  // this node is the start of an allocation of its own
  char *nodename;
} quorDNode;

// Frees a list: every name, then every allocation, never reading a node
// after the allocation holding it was freed.
void RealReleasequorDNodes(quorDNode *head);
// Frees a list after display unless the cache holds it.
void ReleasequorDNodes(quorDNode *head);

quorDNode *listCacheLookup(const char *path, int allNames);
void pushListCache(const char *path, int allNames, quorDNode *list);
int listCacheCount(void);
void listVoidPath(const char *path);
void listVoidCache(void);

#endif
