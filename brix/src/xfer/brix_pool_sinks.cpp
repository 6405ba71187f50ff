// What the reader pool's buffers go to (brix_pool_sink_t): the pipelines that
// send them on, whose large members may stay in their files for the movers,
// and the local archive's writer, into which the kernel may copy large
// members itself.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "brix_pool_internal.h"
#include "brix_buffer_files.h"

namespace brix_pool {
namespace {

// Large members of a local archive without CRCs: copied by the kernel from
// their files into the archive, which holds address 0 at the sink's
// copyBase.
constexpr uint64_t LFW_KERNEL_COPY = 1u << 20;

// Archives in the storage service without CRCs: the data of members this
// large stay in their files and go from there to the movers, in pieces of
// at least LFW_FILE_PIECE (smaller ones are not worth a range of their own).
constexpr uint64_t LFW_FROM_FILE = 1u << 20;
constexpr uint64_t LFW_FILE_PIECE = 64u << 10;

// Copies up to data bytes of the member from offset T straight to the
// piece's place in the archive; the bytes copied. It stops at the file's
// end, a read error or where the kernel or the file systems refuse: the
// caller reads the rest into the buffer, which tells those apart.
uint64_t copyInKernel(const brix_pool_sink_t* sink, int fd, lfw_task_t* t, uint64_t T, uint64_t data) {
  io_buffer_t* b = t->reqBuffer;
  brix_buffer_t* ext = brix_BufExt(b);
  int slot = -1;
  qel_mutex_lock(&b->bufLock);
  if (ext->kernelCopied < int(sizeof ext->kernelAt / sizeof ext->kernelAt[0])) {
    slot = ext->kernelCopied++;
    ext->kernelAt[slot] = uint32_t(t->bufOffset);
    ext->kernelLen[slot] = 0;
  }
  qel_mutex_unlock(&b->bufLock);
  if (slot < 0) return 0;
  loff_t in = loff_t(T);
  loff_t to = loff_t(sink->copyBase + b->fileOffset + uint64_t(t->bufOffset));
  uint64_t done = 0;
  while (done < data) {
    ssize_t n = copy_file_range(fd, &in, sink->copyFd, &to, size_t(data - done), 0);
    if (n > 0) {
      done += uint64_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  qel_mutex_lock(&b->bufLock);
  ext->kernelLen[slot] = uint32_t(done);
  qel_mutex_unlock(&b->bufLock);
  return done;
}

// Whether fd's file holds its first size bytes now (a file cut shorter is
// read, so that its end shows where and as it always did).
bool fileHolds(int fd, uint64_t size) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= size;
}

// The writer's sink: a large member's data copied into the archive.
uint64_t takeIntoArchive(const brix_pool_sink_t* sink, lfw_task_t* t, int fd, const char*, uint64_t Z, uint64_t T,
                         uint64_t data, uint64_t done) {
  if (sink->copyFd < 0 || t->memberCount != 1 || Z < LFW_KERNEL_COPY || done >= data) return 0;
  uint64_t n = copyInKernel(sink, fd, t, T, data);
  t->members[0]->got += n;
  return n;
}

// The movers' sink: a large member's data left in its file, to be sent
// from there.
uint64_t leaveInFile(const brix_pool_sink_t*, lfw_task_t* t, int fd, const char* path, uint64_t Z, uint64_t T,
                     uint64_t data, uint64_t done) {
  if (Z < LFW_FROM_FILE || done != 0 || data < LFW_FILE_PIECE || !fileHolds(fd, T + data)) return 0;
  return brix_BufLeaveInFile(t->reqBuffer, uint32_t(t->bufOffset), uint32_t(data), fd, T, path) ? data : 0;
}

}  // namespace
}  // namespace brix_pool

brix_pool_sink_t brix_LfwSendSink(bool fromFiles) {
  using namespace brix_pool;
  brix_pool_sink_t sink = {};
  sink.sharedPieces = true;
  sink.takeData = fromFiles ? leaveInFile : nullptr;
  sink.copyFd = -1;
  return sink;
}

uint64_t brix_LfwBytesInBuffers(const brix_run_t* run, uint64_t bufferBytes) {
  using namespace brix_pool;
  uint64_t all = run->arc.brix_archive_filesize;
  if (crcOn(run)) return all;
  const uint64_t least = std::max(LFW_FROM_FILE, bufferBytes);
  uint64_t inFiles = 0;
  for (int64_t i = 0; i < run->mem.brix_FileListEntries; i++) {
    const brix_FileItem_t& m = run->mem.brix_FileList[i];
    if (m.objectType == BTO_FILE && !m.notArchived && m.size >= least) inFiles += m.size;
  }
  return all - std::min(all, inFiles);
}

brix_pool_sink_t brix_LfwWriterSink(int archiveFd, uint64_t base) {
  using namespace brix_pool;
  brix_pool_sink_t sink = {};
  sink.writerTells = true;
  sink.takeData = archiveFd >= 0 ? takeIntoArchive : nullptr;
  sink.copyFd = archiveFd;
  sink.copyBase = base;
  return sink;
}
