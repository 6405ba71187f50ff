// The ranges of a transfer buffer whose bytes were left in member files
// (a store write sends them from there: brix_store_files.h), kept with the
// buffer.
//
// brix_BufLeaveInFile   records bytes [at, at + len) of buf as len bytes of
//                       fd from pos (fd duplicated, path kept for messages):
//                       true, or false when buf has no room for another
//                       range (the caller reads them in).
// brix_BufDropFiles     closes buf's ranges; buf then holds no file bytes.
// brix_BufFreeFiles     closes them and frees buf's table of ranges (made
//                       by brix_BufLeaveInFile when first needed).
// brix_BufFileRanges    how many ranges buf has (read as its callers read
//                       the buffer's other fields).
#ifndef BRIX_XFER_BRIX_BUFFER_FILES_H
#define BRIX_XFER_BRIX_BUFFER_FILES_H

#include <stdint.h>

#include "brix_xfer.h"

// A buffer's ranges whose bytes were left in their member files (fileFd,
// owned here, at filePos) and go to the movers from there; set by the
// readers under bufLock, closed when the buffer goes back to the empty
// queue. fileInMemory: read in after all, for a mover that must be
// answered from memory.
struct io_buffer_files {
  int fileRanges;
  int fileInMemory;
  uint32_t fileAt[4];
  uint32_t fileLen[4];
  int fileFd[4];
  uint64_t filePos[4];
  char filePath[4][BRIX_LOCAL_PATH_MAX];
};

bool brix_BufLeaveInFile(io_buffer_t* buf, uint32_t at, uint32_t len, int fd, uint64_t pos, const char* path);
void brix_BufDropFiles(io_buffer_t* buf);
void brix_BufFreeFiles(io_buffer_t* buf);
inline int brix_BufFileRanges(const io_buffer_t* buf) {
  const io_buffer_files* f = brix_BufExt(buf)->files;
  return f ? f->fileRanges : 0;
}

#endif
