// The directory-listing cache, which the listing commands fill and every
// command that changes a directory empties of it.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ozu_listcache.h"
#include "ozuvars.h"

void RealReleasequorDNodes(quorDNode *head)
{
  // Remember the allocations first: a node inside a block must not be read
  // once the block is gone.
  std::vector<quorDNode *> blocks;
  for (quorDNode *n = head; n; n = n->next) {
    free(n->nodename);
    n->nodename = nullptr;
    if (n->malloced)
      blocks.push_back(n);
  }
  for (quorDNode *b : blocks)
    free(b);
}

namespace {

struct cacheEnt {
  char *path;
  int allNames;
  quorDNode *dnode;
  uint64_t reftime;  // when stored or last found, in uses of the cache
};
const int kCacheSize = 15;
cacheEnt cache[kCacheSize];
// A count rather than the clock: the entry used longest ago is known even
// within one second.
uint64_t cacheTick = 0;

void dropEntry(cacheEnt &e)
{
  RealReleasequorDNodes(e.dnode);
  free(e.path);
  e = cacheEnt{nullptr, 0, nullptr, 0};
}

bool cacheHolds(const quorDNode *list)
{
  for (const cacheEnt &e : cache)
    if (e.dnode && e.dnode == list)
      return true;
  return false;
}

}  // namespace

quorDNode *listCacheLookup(const char *path, int allNames)
{
  if (!cacheFlag)
    return nullptr;
  for (cacheEnt &e : cache)
    if (e.dnode && e.allNames == allNames && strcmp(e.path, path) == 0) {
      e.reftime = ++cacheTick;
      return e.dnode;
    }
  return nullptr;
}

void pushListCache(const char *path, int allNames, quorDNode *list)
{
  if (!cacheFlag || list == nullptr)
    return;
  int slot = -1;
  for (int i = 0; i < kCacheSize && slot < 0; ++i)
    if (cache[i].dnode == nullptr)
      slot = i;
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < kCacheSize; ++i)
      if (cache[i].reftime < cache[slot].reftime)
        slot = i;
    dropEntry(cache[slot]);
  }
  char *copy = strdup(path);
  if (copy == nullptr)
    return;
  cache[slot] = cacheEnt{copy, allNames, list, ++cacheTick};
}

void listVoidPath(const char *pathIn)
{
  std::string path = pathIn ? pathIn : "";
  if (path.size() > 1 && path.back() == '/')
    path.pop_back();
  for (cacheEnt &e : cache)
    if (e.dnode && path == e.path)
      dropEntry(e);
}

void listVoidCache(void)
{
  for (cacheEnt &e : cache)
    if (e.dnode)
      dropEntry(e);
}

int listCacheCount(void)
{
  int n = 0;
  for (const cacheEnt &e : cache)
    n += e.dnode != nullptr;
  return n;
}

void ReleasequorDNodes(quorDNode *head)
{
  if (!cacheHolds(head))
    RealReleasequorDNodes(head);
}

