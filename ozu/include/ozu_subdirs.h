// Directories on the current connection (on the gateway's own file system
// in local run mode): whether a path is one, and making the missing ones
// of a path (mkdir -p, put and copy).
#ifndef OZU_SUBDIRS_H
#define OZU_SUBDIRS_H

#include <sys/types.h>

// 0 and whether path is a directory; or the storage error.
int ozu_StatIsDir(const char *path, bool *isDir);
// Makes every missing directory of the absolute path dirPath (its text is
// the same again on return): intermediate ones with createMode | 0700, the
// last with createMode. 0 when the whole path is a directory afterwards (a
// bare name that does not exist: 0, nothing made), -1 after the message
// (exit result 72).
int ozu_MakeAllSubdirs(char *dirPath, mode_t createMode);

#endif
