// A piece's bytes taken from a local file by the library: sent whole, in
// order, through sendfile or, where the file system has none, through the
// thread's own buffer; I/O errors tried again a few times in a row and
// counted, so that the caller can tell one recovered from one that ended
// the piece.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "mover_engine.h"

namespace {

// The file reads fail with err from the skip-th call on, count times.
struct Faults {
  int err = 0, skip = 0, count = 0;
  int sendfileErr = 0;  // every sendfile fails with it
  int preadErr = 0;     // every pread fails with it
};
thread_local Faults faults;
thread_local int preadCalls = 0;
thread_local int sendfileCalls = 0;

bool failNow() {
  if (faults.count <= 0) return false;
  if (faults.skip > 0) {
    faults.skip--;
    return false;
  }
  faults.count--;
  errno = faults.err;
  return true;
}

ssize_t faultyPread(int fd, void* buf, size_t len, off_t off) {
  preadCalls++;
  if (faults.preadErr != 0) {
    errno = faults.preadErr;
    return -1;
  }
  if (failNow()) return -1;
  return pread(fd, buf, len, off);
}

ssize_t faultySendfile(int sock, int fd, off_t* off, size_t len) {
  sendfileCalls++;
  if (faults.sendfileErr != 0) {
    errno = faults.sendfileErr;
    return -1;
  }
  if (failNow()) return -1;
  return sendfile(sock, fd, off, len);
}

struct TempFile {
  std::string path;
  int fd = -1;
  explicit TempFile(const std::string& data) {
    path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/mover_file_XXXXXX";
    fd = mkstemp(path.data());
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
};

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + 3) & 0xff);
  return s;
}

// Sends through a socket pair of type: mover_file_send's result, with what
// arrived in *got and the largest single read in *largest (one send each
// on a SOCK_SEQPACKET pair).
int sendThroughPair(const mover_file_t& src, uint64_t addr, uint64_t length, int writeSize,
                    mover_file_note_t* note, std::string* got, size_t* largest = nullptr, int type = SOCK_STREAM) {
  int sv[2];
  if (socketpair(AF_UNIX, type, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair: " << strerror(errno);
    return -1;
  }
  size_t most = 0;
  std::thread reader([&] {
    char b[65536];
    for (ssize_t n; (n = read(sv[1], b, sizeof b)) > 0;) {
      got->append(b, size_t(n));
      most = std::max(most, size_t(n));
    }
  });
  int rc = mover_file_send(&src, sv[0], addr, length, writeSize, note);
  close(sv[0]);
  reader.join();
  close(sv[1]);
  if (largest) *largest = most;
  return rc;
}

TEST(MoverFile, PiecesComeWholeOrTellWhyNot) {
  // Larger than the staging buffer, so that a piece read through memory
  // takes several reads.
  const std::string data = bytes((3 << 20) + 1234);
  const uint64_t size = data.size();
  TempFile f(data);
  // A file system without sendfile sends through memory.
  constexpr int kNoSendfile = EINVAL;
  struct Case {
    const char* name;
    Faults faults;
    uint64_t addr, length;
    int writeSize;
    int wantRc;
    int wantEio;
  } cases[] = {
      {"sent by sendfile", {}, 1000, 200000, 4096, 0, 0},
      {"sent by sendfile, the file never read", {0, 0, 0, 0, EBADF}, 11, size - 11, -1, 0, 0},
      {"I/O errors retried up to four in a row", {EIO, 1, 4, 0}, 0, 100000, 8192, 0, 4},
      {"a fifth in a row fails the piece", {EIO, 1, 5, 0}, 0, 100000, 8192, MOVER_FILE_FAILED, 5},
      {"a piece past the file's end", {}, size - 50000, 100000, -1, MOVER_FILE_ENDED, 0},
      {"through memory: several reads", {0, 0, 0, kNoSendfile}, 7, size - 7, -1, 0, 0},
      {"through memory in the site's write size", {0, 0, 0, kNoSendfile}, 3, 300001, 65536, 0, 0},
      {"through memory, I/O errors retried", {EIO, 2, 4, kNoSendfile}, 0, size, -1, 0, 4},
      {"through memory, a fifth in a row fails the piece", {EIO, 1, 5, kNoSendfile}, 0, size, -1, MOVER_FILE_FAILED,
       5},
      {"through memory, any other read error is the file's", {EBADF, 0, 1, kNoSendfile}, 0, 100000, -1,
       MOVER_FILE_FAILED, 0},
      {"through memory, past the file's end", {0, 0, 0, kNoSendfile}, size - 50000, 2 << 20, -1, MOVER_FILE_ENDED,
       0},
      {"no sendfile: ENOSYS", {0, 0, 0, ENOSYS}, 9, size - 9, 4096, 0, 0},
      {"no sendfile: EOPNOTSUPP", {0, 0, 0, EOPNOTSUPP}, 9, size - 9, 4096, 0, 0},
      // The read after it tells whose the error was.
      {"sendfile's error, the connection fine: through memory", {0, 0, 0, EPIPE}, 0, size, -1, 0, 0},
      {"sendfile's error, the file's: named by the read", {ESTALE, 0, 0, ESTALE, ESTALE}, 0, size, -1,
       MOVER_FILE_FAILED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    mover_file_note_t note;
    mover_file_t src = {f.fd, faultyPread, faultySendfile, 0};
    faults = c.faults;
    int rc = sendThroughPair(src, c.addr, c.length, c.writeSize, &note, &got);
    faults = Faults{};
    EXPECT_EQ(rc, c.wantRc);
    EXPECT_EQ(note.eio, c.wantEio);
    if (rc == 0) {
      EXPECT_EQ(got, data.substr(c.addr, c.length));
    }
    if (rc == MOVER_FILE_FAILED) {
      EXPECT_EQ(note.err, c.faults.err);
    }
    if (rc == MOVER_FILE_ENDED) {
      EXPECT_EQ(note.endedAt, data.size());
      EXPECT_EQ(got, data.substr(c.addr));
    }
  }
}

TEST(MoverFile, ASmallWriteSizeDoesNotShrinkTheReads) {
  // A read per 4 KiB send would make the file's reads the transfer's cost.
  const std::string data = bytes((3 << 20) + 1234);
  TempFile f(data);
  mover_file_t src = {f.fd, faultyPread, faultySendfile, 0};
  mover_file_note_t note;
  std::string got;
  size_t largest = 0;
  preadCalls = 0;
  faults.sendfileErr = EINVAL;
  // A packet socket keeps each send apart, so the write size shows.
  EXPECT_EQ(sendThroughPair(src, 0, data.size(), 4096, &note, &got, &largest, SOCK_SEQPACKET), 0);
  faults = Faults{};
  EXPECT_EQ(preadCalls, 4);
  EXPECT_EQ(largest, 4096u);
  EXPECT_EQ(got, data);
}

TEST(MoverFile, StagedByTheCallerNeverTakesSendfile) {
  const std::string data = bytes((3 << 20) + 1234);
  TempFile f(data);
  struct Case {
    uint64_t addr, length;
    int writeSize;
    int wantReads;  // 1 MiB at most each
  } cases[] = {{0, data.size(), -1, 4}, {5, 1 << 20, 65536, 1}, {100, 200, 4096, 1}, {(1 << 20) - 1, 2 << 20, -1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.addr) + "+" + std::to_string(c.length));
    mover_file_t src = {f.fd, faultyPread, faultySendfile, 1};
    mover_file_note_t note;
    std::string got;
    preadCalls = sendfileCalls = 0;
    EXPECT_EQ(sendThroughPair(src, c.addr, c.length, c.writeSize, &note, &got), 0);
    EXPECT_EQ(sendfileCalls, 0);
    EXPECT_EQ(preadCalls, c.wantReads);
    EXPECT_EQ(got, data.substr(c.addr, c.length));
  }
  // Not staged, the same piece goes by sendfile and no read.
  mover_file_t src = {f.fd, faultyPread, faultySendfile, 0};
  mover_file_note_t note;
  std::string got;
  preadCalls = sendfileCalls = 0;
  EXPECT_EQ(sendThroughPair(src, 0, data.size(), -1, &note, &got), 0);
  EXPECT_GT(sendfileCalls, 0);
  EXPECT_EQ(preadCalls, 0);
  EXPECT_EQ(got, data);
}

TEST(MoverFile, AReadIntoMemoryRetriesAndCountsItsErrors) {
  const std::string data = bytes(70000);
  TempFile f(data);
  mover_file_t src = {f.fd, faultyPread, nullptr, 0};
  std::string dst(50000, '\0');
  mover_file_note_t note;
  faults = Faults{EIO, 0, 2, 0};
  EXPECT_EQ(mover_file_read(&src, 10000, dst.data(), uint32_t(dst.size()), &note), 0);
  EXPECT_EQ(note.eio, 2);
  EXPECT_EQ(note.eioAt, 10000u);
  EXPECT_EQ(dst, data.substr(10000, 50000));
  faults = Faults{};
  EXPECT_EQ(mover_file_read(&src, 60000, dst.data(), uint32_t(dst.size()), &note), MOVER_FILE_ENDED);
  EXPECT_EQ(note.endedAt, 70000u);
}

}  // namespace
