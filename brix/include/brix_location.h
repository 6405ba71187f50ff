// Where an archive and its index live, behind one record of file
// operations: a local file, a pipe, a file in the storage service, or a
// file on the gateway host's own file system. brix_ChooseLocation picks the
// archive's place once at start-up; the operations, the formats and the
// index code call through the record and never ask which place it is. How
// a whole archive or index moves to or from a place is its pipeline's
// (brix_pipeline.h), not the place's.
//
// File operations (open to makeDirs) print nothing: a count, a descriptor
// or 0, or a negative errno-style code. Positioning and the archive
// operations report their failures in their place's own words; the archive
// operations also store the exit code. An operation a place lacks is null.
#ifndef BRIX_BRIX_LOCATION_H
#define BRIX_BRIX_LOCATION_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

struct brix_run_t;

struct brix_location_t {
  int residency;  // BRIX_FILETYPE: what the transfer record and logs name
  // Descriptors are this host's own (local file, pipe): the range reader
  // and the index share no connection, and extract must not write over them.
  bool local;
  // Read or written once, in order, never reopened (a pipe).
  bool stream;
  // Archive and index are written under temporary names and renamed into
  // place once both are complete.
  bool staged;
  // Where its temporaries' names are listed and removed (OZU_PLACE_).
  int place;
  const char* name;       // "QUOR", "remote", "local": archive messages
  const char* readWord;   // block read failures
  const char* writeWord;  // block write failures
  const char* spaceWord;  // "NO SPACE" and recovered-error lines
  const char* indexWord;  // index file messages
  const char* listWord;   // where list says it reads the index from
  // Where an index beside an archive here is opened, and where it is read
  // once open (a remote index is fetched into a local copy: the two then
  // differ).
  const brix_location_t* index;
  const brix_location_t* indexRead;

  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  // 0, or -1 after its message; *newOffset is written where the place
  // reports the new offset (storage, remote).
  int (*seek)(brix_run_t* run, int fd, uint64_t offset, int origin, int direction, uint64_t* newOffset);
  // Moves an archive's position forward by blocks 512-byte blocks, as the
  // build-index scan passes over member data: 0, or -1 after its message.
  int (*skip)(brix_run_t* run, int fd, uint64_t blocks);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* st);
  // The size of an index file; with report, a failure is told in the
  // place's words.
  int (*size)(brix_run_t* run, const char* path, uint64_t* size, bool report);
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  // Reads up to count bytes at offset of the file at path (a negative
  // offset counts back from its end), opened for this read alone, and its
  // size as opened: the bytes read, or a negative code. Null for a pipe.
  ssize_t (*peek)(const char* path, int64_t offset, void* buf, size_t count, uint64_t* size);
  int (*getcwd)(char* buffer, size_t size);
  // The directories leading to a file (path writable, restored): 0 or -1
  // after the messages.
  int (*makeDirs)(char* path, mode_t mode);
  // A path beginning with '~' in full: 0 or -1 after the message.
  int (*expandPath)(const char* path, char* out, size_t size);
  mode_t (*setUmask)(mode_t mask);

  // The archive at brix_archive: created (brix_archive_fd set), opened,
  // its attributes (st), the stripe values of a stored archive, and an
  // expiration time set on a stored file.
  int (*createArchive)(brix_run_t* run);
  int (*openArchive)(brix_run_t* run, int flags, struct stat* st);
  int (*archiveAttrs)(brix_run_t* run, struct stat* st);
  int (*readStripes)(brix_run_t* run);
  int (*setExpiration)(brix_run_t* run, const char* path);
  // An old index removed before a create writes the archive (warning only).
  void (*dropIndex)(const char* path);
  // A stored archive that is not a regular file, as list names it.
  const char* notFileMessage;
};


// Picks the archive's place from its name and -E, and sets brix_filetype
// to match: 0.
int brix_ChooseLocation(brix_run_t* run);
// Once the gateway is reached: a storage archive on a gateway that serves
// its own file system lives there instead. 0, or -1 after the message and
// exit code 71.
int brix_ConfirmLocation(brix_run_t* run);
// The place of that residency (BRIX_FILETYPE), null for none.
const brix_location_t* brix_LocationOf(int residency);
// Makes loc the archive's place (tests, and brix_ChooseLocation).
void brix_SetArchiveLocation(brix_run_t* run, const brix_location_t* loc);
// Where the index is opened, and where it is read once open.
const brix_location_t* brix_IndexOpenLoc(const brix_run_t* run);
const brix_location_t* brix_IndexLoc(const brix_run_t* run);
// The archive's stripe values when its place has them: 0 or -1.
int brix_ArchiveStripes(brix_run_t* run);

#endif
