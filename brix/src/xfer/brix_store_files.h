// Archives written into the storage service send the data of large
// members from the member files to the movers' sockets: a reader records
// where a piece's data lies in its file instead of reading it, the buffer
// keeps the header and padding around it, and a transfer thread sends each
// part of the buffer from where it lies (a file's part sent from the page
// cache). CRCs, which need the bytes, keep the plain path.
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
// brix_BufFromFiles    whether buf has bytes to be sent from files (1) or
//                       from memory only (0). inMemory: the caller can only
//                       send memory, so the ranges are read in first (once):
//                       0, or -1 when that failed (logged, X aborted).
// brix_BufSend          sends len bytes of buf from byte from on sock,
//                       each part from where it lies; a file that ends
//                       early is sent on as zeros, as a read of it would be
//                       archived: 0, the socket's negated errno, or -1 when
//                       a file failed (logged, transfer X aborted).
#ifndef BRIX_XFER_BRIX_STORE_FILES_H
#define BRIX_XFER_BRIX_STORE_FILES_H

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
int brix_BufFromFiles(brix_transfer_t* X, io_buffer_t* buf, bool inMemory);
int brix_BufSend(brix_transfer_t* X, io_buffer_t* buf, uint32_t from, uint64_t len, int sock, int writeSize);

#endif
