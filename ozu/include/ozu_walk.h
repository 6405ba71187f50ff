// Directory walkers of the recursive commands: a directory's entries go to
// the entry callback; with recursion its subdirectories follow (a negative
// subdirectory callback skips one); the end callback runs once the
// directory and all below it are done. 0, or -1 when an error was counted.
// Every walker stops when the command is interrupted.
#ifndef OZU_WALK_H
#define OZU_WALK_H

#include <dirent.h>
#include <sys/stat.h>

#include "quor_types.h"

typedef int (*quordir_ent_func_t)(ns_DirEntry_t *entry, int isdir, const char *dirPath,
                                  const char *fullPath);
typedef int (*quordir_subdir_func_t)(const char *name, const char *fullPath, ns_DirEntry_t *entry);
typedef int (*localdir_ent_func_t)(struct dirent64 *entry, struct stat64 *st, int isdir,
                                   const char *dirPath, const char *fullPath);
typedef int (*remotedir_ent_func_t)(struct stat64 *st, int isdir, const char *dirPath,
                                    const char *fullPath);
typedef int (*statdir_subdir_func_t)(const char *name, const char *fullPath, struct stat64 *st);
typedef void (*dir_enddir_func_t)(const char *dirPath);

int readQUORdir(const char *path, int recurse, quordir_ent_func_t entCallback,
                quordir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback);
int readLocalDir(const char *path, int recurse, localdir_ent_func_t entCallback,
                 statdir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback);
// A directory of the gateway's own file system (local run mode), through
// the lfx calls; like readLocalDir, the directory stays open while its
// subdirectories are walked.
int readRemoteDir(const char *path, int recurse, remotedir_ent_func_t entCallback,
                  statdir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback);

// 1 when a listed name is one component (not empty, "." or "..", no
// "/"); the gateway walkers report and skip entries whose names are not.
int ozu_IsEntryName(const char *name);

// A name a gateway listed in dir, as the walkers and the wildcards take
// it: 1 when it is one component; 0 for "." and ".."; -1, reported as an
// illegal entry name of the named caller (exit code 72), otherwise.
int ozu_ListedName(const char *caller, const char *name, const char *dir);

// One batch of quor_ReadAttrs (withAttrs 1: with attributes), read again
// each second while the gateway answers busy (-16) and the command is not
// interrupted; the wait shows on the console status line. The call's
// result, as quor_ReadAttrs gives it.
int ozu_ReadAttrsWaiting(int dirdes, uint64_t offset, ns_DirEntry_t *batch, size_t count,
                         int withAttrs, uint32_t *end, uint64_t *next, const char *dir);

#endif
