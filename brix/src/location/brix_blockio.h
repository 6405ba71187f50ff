// Archive and index bytes in any place (brix_location.h): block reads,
// writes and positioning with their retry rules, and creating, opening and
// closing archives.
//
// The block reader, writer and positioning keep no state and may run in
// several threads at once, each on its own descriptor.
#ifndef BRIX_BRIX_BLOCKIO_H
#define BRIX_BRIX_BLOCKIO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "brix.h"
#include "brix_index_records.h"
#include "brix_location.h"
#include "quor_types.h"

ssize_t brix_BlockRead(brix_run_t* run, int fd, const char* path, const brix_location_t* loc, size_t count, void* buffer);
ssize_t brix_BlockWrite(brix_run_t* run, int fd, const char* path, const brix_location_t* loc, size_t count,
                        const void* buffer);
// Reads the archive in its place (standard input for a pipe, whatever fd).
ssize_t brix_ReadArchive(brix_run_t* run, int fd, size_t count, void* buffer);
int brix_PositionFile(brix_run_t* run, int fd, const brix_location_t* loc, uint64_t offset, int origin, int direction,
                      uint64_t* newOffset);
const char* posToString(int origin);
const char* directionToString(int direction);
int brix_CreateArchiveFile(brix_run_t* run);
int brix_OpenArchiveFile(brix_run_t* run, int flags, struct stat* st);
// The archive's attributes; for a stored archive st holds its data length
// and, by brix_StoredObjectMode, its kind.
int brix_GetArchiveXAttrs(brix_run_t* run, struct stat* st);
// Closes fd where loc says: 0, or -1 with errno the failure's error number
// (the close's own result, whichever place it was).
int brix_CloseFile(int fd, const brix_location_t* loc);
// The file kind (S_IFREG, S_IFLNK, S_IFDIR) of a storage object type: a
// hard link is a file, a junction or fileset root a directory; 0 for any
// other type.
mode_t brix_StoredObjectMode(uint32_t type);
// Sets width, optimum access size and tape flag from the attributes
// levels; stageFlag (the nostage bit) takes the level holding the data.
int brix_GetArchiveStripeInfo(brix_run_t* run, int stageFlag, const quor_xfileattr_t* xattr);
// The storage subsystem of the path's parent directory, or 0.
uint32_t brix_GetParentSubsysID(const char* path);
int brix_SetFamilyID(brix_run_t* run, const char* path, int familyId);
// Sets a storage file's expiration from the site's table when rc
// enable_expiration is on: 0, or the failing call's result.
int brix_ExpireSetExpiration(brix_run_t* run, const char* path);
int brix_MakeAllSubdirs(char* path, mode_t mode, const brix_location_t* loc);
int brix_CheckFileTruncated(uint64_t archiveSize, const bif_entry_t* entry, int64_t ordinal);

// How long the writer waits after ENOSPC before trying again, and how many
// zero-count writes in a row it accepts before giving up (tests shorten the
// wait through the library's time seam).
constexpr int BRIX_NOSPACE_WAIT = 30;
constexpr int BRIX_MAX_ZERO_WRITES = 100;

// pread until count bytes, end of file or an error: the bytes read, or -1
// with errno set.
ssize_t brix_PreadFull(int fd, void* buf, size_t count, off_t offset);

#endif
