// The transfer control record's buffer pool and queues, the progress text,
// and the resynchronisation asked of the buffers' manager.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brix_reader_pool.h"
#include "brix_run.h"
#include "brix_store.h"
#include "brix_store_files.h"
#include "brix_test_util.h"
#include "brix_xfer.h"
#include "event_wait.h"
#include "process_memory.h"

namespace {

class Xfer : public ::testing::Test {
 protected:
  void SetUp() override {
    resetBrixState();
    ctl = new brix_transfer_t();
    ctl->run = &brix_run;
    ASSERT_EQ(brix_InitXferLocks(ctl), 0);
  }
  void TearDown() override {
    brix_CleanupIoBuffers(ctl);
    brix_FreeXferLocks(ctl);
    delete ctl;
  }
  std::vector<io_buffer_t*> queue(io_buffer_t* head) {
    std::vector<io_buffer_t*> v;
    for (; head; head = head->next) v.push_back(head);
    return v;
  }
  brix_transfer_t* ctl = nullptr;
};

}  // namespace

TEST_F(Xfer, PoolIsTwoBuffersPerStripeOfWholeBlocks) {
  brix_run.opt.brix_iobufsize = 524289;
  brix_run.arc.brix_archive_stripewidth = 1;
  ASSERT_EQ(brix_AllocateIoBuffers(ctl), 0);
  auto bufs = queue(ctl->bufEmptyQueue);
  ASSERT_EQ(bufs.size(), 2u);
  for (io_buffer_t* b : bufs) {
    EXPECT_EQ(brix_BufExt(b)->bufSizeBlocks, 1025);
    EXPECT_EQ(b->bufSize, 524800);
    EXPECT_EQ(b->state, IOB_STATE_READING);
    EXPECT_EQ(b->bufFlags & 3u, 3u);
  }
  brix_CleanupIoBuffers(ctl);
  brix_run.arc.brix_archive_stripewidth = 3;
  ASSERT_EQ(brix_AllocateIoBuffers(ctl), 0);
  EXPECT_EQ(queue(ctl->bufEmptyQueue).size(), 6u);
  brix_run.arc.brix_archive_stripewidth = 1;
}

// Buffers that will hold the archive's bytes go on huge pages; those that
// will hold little more than headers, the data of large members going
// from their files, stay on small pages: a huge page is cleared whole for
// the one header written into it.
TEST_F(Xfer, BuffersThatHoldLittleStayOnSmallPages) {
  const uint64_t buffer = 8u << 20, big = 64u << 20, mid = 2u << 20, small = 100u << 10;
  struct Member {
    uint32_t type;
    uint64_t size;
  };
  struct Count {
    const char* what;
    std::vector<Member> members;
    bool crc;
    uint64_t held;  // besides the headers
  };
  const Count counts[] = {
      {"a large file's data goes from the file", {{BTO_FILE, big}, {BTO_FILE, small}, {BTO_DIRECTORY, 4096}}, false,
       small},
      {"a checksum reads every byte", {{BTO_FILE, big}, {BTO_FILE, small}}, true, big + small},
      {"files shorter than a buffer share one past its ranges", {{BTO_FILE, mid}, {BTO_FILE, mid}, {BTO_FILE, big}},
       false, 2 * mid},
      {"a link has no data of its own", {{BTO_HARDLINK, big}, {BTO_FILE, small}}, false, small},
  };
  // The cases lend the run their own member tables; the run's own comes
  // back after them.
  brix_FileItem_t* const ownList = brix_run.mem.brix_FileList;
  const int64_t ownEntries = brix_run.mem.brix_FileListEntries;
  for (const Count& c : counts) {
    SCOPED_TRACE(c.what);
    std::vector<brix_FileItem_t> items(c.members.size());
    uint64_t all = 10 * 512;
    for (size_t i = 0; i < items.size(); i++) {
      items[i].objectType = c.members[i].type;
      items[i].size = c.members[i].size;
      if (c.members[i].type == BTO_FILE) all += c.members[i].size;
    }
    brix_run.mem.brix_FileList = items.data();
    brix_run.mem.brix_FileListEntries = int64_t(items.size());
    brix_run.arc.brix_archive_filesize = all;
    if (c.crc) brix_run.opt.brix_option_flags |= BRIX_OPT_CRC;
    EXPECT_EQ(brix_LfwBytesInBuffers(&brix_run, buffer), c.held + 10 * 512);
    brix_run.opt.brix_option_flags &= ~BRIX_OPT_CRC;
  }
  {
    // A member left out of the archive (a name tar cannot hold) sends
    // nothing from its file: the archive is all small members.
    std::vector<brix_FileItem_t> items(2);
    items[0].objectType = items[1].objectType = BTO_FILE;
    items[0].size = 10 * big;
    items[0].notArchived = 1;
    items[1].size = big / 2;
    brix_run.mem.brix_FileList = items.data();
    brix_run.mem.brix_FileListEntries = 2;
    brix_run.arc.brix_archive_filesize = big / 2 + 3 * 512;
    EXPECT_EQ(brix_LfwBytesInBuffers(&brix_run, big), big / 2 + 3 * 512);
  }
  brix_run.mem.brix_FileList = ownList;
  brix_run.mem.brix_FileListEntries = ownEntries;

  brix_run.opt.brix_iobufsize = 8 << 20;
  brix_run.arc.brix_archive_stripewidth = 2;
  ctl->transferLength = uint64_t(1) << 30;
  const uint64_t pool = 4 * (uint64_t(8) << 20);
  struct Case {
    uint64_t held;
    int huge;
  };
  for (Case c : {Case{UINT64_MAX, 1}, Case{pool / 4, 1}, Case{pool / 4 - 1, 0}, Case{small, 0}}) {
    SCOPED_TRACE(c.held);
    ASSERT_EQ(brix_AllocateIoBuffers(ctl, c.held), 0);
    for (io_buffer_t* b : queue(ctl->bufEmptyQueue)) {
      EXPECT_EQ(addressOnHugePages(getpid(), b->buffer), c.huge);
      EXPECT_EQ(addressOnHugePages(getpid(), b->buffer + b->bufSize - 1), c.huge);
    }
    brix_CleanupIoBuffers(ctl);
  }
  brix_run.arc.brix_archive_stripewidth = 1;
}

TEST_F(Xfer, ReturningBuffersKeepsQueueOrder) {
  brix_run.arc.brix_archive_stripewidth = 3;
  ASSERT_EQ(brix_AllocateIoBuffers(ctl), 0);
  brix_run.arc.brix_archive_stripewidth = 1;
  auto all = queue(ctl->bufEmptyQueue);
  ASSERT_EQ(all.size(), 6u);
  for (auto* b : all) b->next = nullptr;
  // empty: 0; ready: 1 2 (by offset); fill: 3 4 5
  ctl->bufEmptyQueue = all[0];
  ctl->bufReadyQueue = nullptr;
  all[2]->fileOffset = 100;
  all[1]->fileOffset = 100;
  brix_InsertReadyQueue(ctl, all[2]);
  brix_InsertReadyQueue(ctl, all[1]);  // equal offset: goes first
  EXPECT_EQ(queue(ctl->bufReadyQueue), (std::vector<io_buffer_t*>{all[1], all[2]}));
  ctl->bufFillQueue = all[3];
  all[3]->next = all[4];
  all[4]->next = all[5];
  ctl->bufFillQueueTail = all[5];
  all[4]->bufFlags |= BUF_RESTART | BUF_EOD;
  all[4]->dataLength = 77;
  all[4]->ioCount = 2;
  all[4]->fileOffset = 4096;
  brix_MoveBuffersToEmptyQueue(ctl);
  EXPECT_EQ(queue(ctl->bufEmptyQueue), all);
  EXPECT_EQ(ctl->bufReadyQueue, nullptr);
  EXPECT_EQ(ctl->bufFillQueue, nullptr);
  EXPECT_EQ(all[4]->bufFlags, BUF_LOCK_INIT | BUF_COND_INIT);
  EXPECT_EQ(all[4]->dataLength, 0u);
  EXPECT_EQ(all[4]->ioCount, 0);
  EXPECT_EQ(all[4]->fileOffset, 4096u);
}

TEST_F(Xfer, SharedMemoryIsRefusedAndEmptyBuffersCleanUp) {
  brix_buffer_t b;
  memset(static_cast<void*>(&b), 0, sizeof b);
  EXPECT_EQ(brix_InitRwBuf(&brix_run, &b, 1), -1);
  EXPECT_EQ(brix_CleanIoBuf(&brix_run, &b), 0);
  EXPECT_EQ(brix_CleanupIoBuffers(nullptr), 0);
}

TEST(XferProgress, Texts) {
  char t[96];
  brix_FormatXferProgress(1500000, 3000000, t, sizeof t);
  EXPECT_STREQ(t, "1.5 MB transferred (50.0%)");
  brix_FormatXferProgress(5000000, 3000000, t, sizeof t);
  EXPECT_STREQ(t, "3.0 MB transferred (100.0%)");
  brix_FormatXferProgress(0, 0, t, sizeof t);
  EXPECT_STREQ(t, "0.0 MB transferred ");
}

namespace {

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

}  // namespace

// A buffer whose data lie partly in member files: sent, each part from
// where it lies and a file that ended early as zeros; read into memory for
// a mover answered from there; four ranges at most; every descriptor it
// took is closed when it is dropped.
TEST_F(Xfer, BufferRangesInFilesAreSentAndReadInAsArchived) {
  brix_run.opt.brix_iobufsize = 1 << 20;
  brix_run.arc.brix_archive_stripewidth = 1;
  ASSERT_EQ(brix_AllocateIoBuffers(ctl), 0);
  io_buffer_t* b = ctl->bufEmptyQueue;
  std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/xfer_ranges." +
                     std::to_string(getpid());
  std::string file(300000, '\0');
  for (size_t i = 0; i < file.size(); i++) file[i] = char('a' + i % 23);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int before = openFds();
  b->dataLength = 600000;
  memset(b->buffer, 'H', b->dataLength);
  // Memory, file [0, 300000), memory, file [100000, 200000), file from
  // 280000 (20000 bytes, then the file ends), file [0, 10).
  ASSERT_TRUE(brix_BufLeaveInFile(b, 512, 300000, fd, 0, path.c_str()));
  ASSERT_TRUE(brix_BufLeaveInFile(b, 400000, 100000, fd, 100000, path.c_str()));
  ASSERT_TRUE(brix_BufLeaveInFile(b, 500000, 50000, fd, 280000, path.c_str()));
  ASSERT_TRUE(brix_BufLeaveInFile(b, 590000, 10, fd, 0, path.c_str()));
  EXPECT_FALSE(brix_BufLeaveInFile(b, 595000, 10, fd, 0, path.c_str()));
  EXPECT_EQ(openFds(), before + 4);
  std::string want(b->dataLength, 'H');
  want.replace(512, 300000, file);
  want.replace(400000, 100000, file.substr(100000, 100000));
  want.replace(500000, 20000, file.substr(280000));
  want.replace(520000, 30000, std::string(30000, '\0'));
  want.replace(590000, 10, file.substr(0, 10));
  EXPECT_EQ(brix_BufFromFiles(nullptr, b, false), 1);
  // Sent from inside one range across the next memory and ranges.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = read(sv[1], chunk, sizeof chunk)) > 0) got.append(chunk, size_t(n));
  });
  EXPECT_EQ(brix_BufSend(nullptr, b, 1000, 599000 - 1000, sv[0], -1), 0);
  close(sv[0]);
  reader.join();
  close(sv[1]);
  EXPECT_TRUE(got == want.substr(1000, 599000 - 1000)) << got.size();
  // Answered from memory: the ranges are read in, once.
  EXPECT_EQ(brix_BufFromFiles(nullptr, b, true), 0);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(b->buffer), b->dataLength) == want);
  EXPECT_EQ(brix_BufFromFiles(nullptr, b, false), 0);
  brix_BufDropFiles(b);
  EXPECT_EQ(brix_BufFileRanges(b), 0);
  EXPECT_EQ(openFds(), before);
  close(fd);
  unlink(path.c_str());
}

namespace {

// The scheduling state of one of this process's threads ('S' asleep).
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

}  // namespace

// A forced shutdown that the manager sees after the driver asked it to
// resynchronise (the driver already past its look at the abort flag, asleep
// until the resynchronisation ends): the manager leaves for the shutdown,
// and the driver's wait ends with the transfer aborted rather than never.
TEST_F(Xfer, ResynchronisationAskedAsAShutdownEndsTheManagerIsAnswered) {
  ASSERT_EQ(brix_AllocateIoBuffers(ctl), 0);
  brix_pool_sink_t sink = brix_LfwSendSink(true);
  ASSERT_EQ(brix_InitThreadPool(ctl, &sink), 0);
  ctl->transfer_active = 1;
  std::atomic<int> result{1};
  std::atomic<pid_t> driverTid{0};
  std::thread driver([&] {
    driverTid = pid_t(syscall(SYS_gettid));
    result = brix_ResyncAfterQUORWriteError(ctl);
  });
  // Asked, and asleep in the wait for the answer: no manager runs yet, so
  // the driver found no abort.
  EXPECT_TRUE(waitUntil([&] {
    return driverTid.load() != 0 && ctl->errorResyncFlag.load() == 1 && threadState(driverTid) == 'S' &&
           result.load() == 1;
  }));
  brix_run.brix_shutdown_signalled = 1;
  pthread_t mgr;
  ASSERT_EQ(pthread_create(&mgr, nullptr, brix_LocalFileMgrThread, ctl), 0);
  bool answered = waitUntil([&] { return result.load() != 1; });
  EXPECT_TRUE(answered) << "the driver still waits for the resynchronisation";
  if (!answered) {
    pthread_mutex_lock(&ctl->controlLock);
    ctl->errorResyncFlag = 0;
    pthread_cond_broadcast(&ctl->localFileCond);
    pthread_mutex_unlock(&ctl->controlLock);
  }
  driver.join();
  pthread_join(mgr, nullptr);
  EXPECT_EQ(result.load(), -1);
  EXPECT_NE(ctl->abortSignalled.load(), 0);
  EXPECT_EQ(ctl->errorResyncFlag.load(), 0);
  brix_EndThreadPool(ctl);
  brix_run.brix_shutdown_signalled = 0;
}

// A resynchronisation asked after the transfer was aborted is skipped; the
// exit code says an internal error, unless the abort was a forced
// shutdown's, whose run ends with the forced shutdown's own code.
TEST_F(Xfer, ResynchronisationAfterAnAbortSaysInternalErrorUnlessForced) {
  const struct {
    int forced;
    int code;
  } cases[] = {{0, BRIX_EX_SOFTWARE}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forced);
    brix_run.brix_exit_code = 0;
    brix_run.brix_shutdown_signalled = c.forced;
    ctl->errorResyncFlag = 0;
    ctl->abortSignalled = 1;
    EXPECT_EQ(brix_ResyncAfterQUORWriteError(ctl), -1);
    EXPECT_EQ(brix_run.brix_exit_code.load(), c.code);
  }
  brix_run.brix_shutdown_signalled = 0;
}
