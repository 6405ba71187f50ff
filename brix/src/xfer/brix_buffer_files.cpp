// A buffer's ranges left in member files (brix_buffer_files.h).
#include "brix_buffer_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int kRanges = int(sizeof(io_buffer_files::fileAt) / sizeof(io_buffer_files::fileAt[0]));

}  // namespace

bool brix_BufLeaveInFile(io_buffer_t* buf, uint32_t at, uint32_t len, int fd, uint64_t pos, const char* path) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  qel_mutex_lock(&buf->bufLock);
  // Made on first use and kept with the buffer; without it the caller
  // reads the bytes in, as when the table is full.
  brix_buffer_t* ext = brix_BufExt(buf);
  if (!ext->files) ext->files = static_cast<io_buffer_files*>(calloc(1, sizeof(io_buffer_files)));
  io_buffer_files* f = ext->files;
  int k = f && f->fileRanges < kRanges ? f->fileRanges++ : -1;
  if (k >= 0) {
    f->fileAt[k] = at;
    f->fileLen[k] = len;
    f->fileFd[k] = own;
    f->filePos[k] = pos;
    snprintf(f->filePath[k], sizeof f->filePath[k], "%s", path);
  }
  qel_mutex_unlock(&buf->bufLock);
  if (k < 0) close(own);
  return k >= 0;
}

void brix_BufDropFiles(io_buffer_t* buf) {
  if (brix_BufFileRanges(buf) == 0) return;
  qel_mutex_lock(&buf->bufLock);
  io_buffer_files* f = brix_BufExt(buf)->files;
  for (int k = 0; k < f->fileRanges; k++) close(f->fileFd[k]);
  f->fileRanges = 0;
  f->fileInMemory = 0;
  qel_mutex_unlock(&buf->bufLock);
}

void brix_BufFreeFiles(io_buffer_t* buf) {
  brix_BufDropFiles(buf);
  brix_buffer_t* ext = brix_BufExt(buf);
  free(ext->files);
  ext->files = nullptr;
}
