// A put's piece sent straight from the local file: the file's bytes at the
// piece's address, in sends no larger than the write size; a file that
// ends early fails the transfer with one report; a mover gone away is the
// connection's failure, not the file's.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_data.h"
#include "xfer_record.h"

namespace {

struct Captured {
  FILE *f = tmpfile();
  ~Captured()
  {
    if (f)
      fclose(f);
  }
  std::string text()
  {
    fflush(f);
    std::string s;
    rewind(f);
    char b[4096];
    for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;)
      s.append(b, n);
    return s;
  }
};

size_t occurrences(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(PutFromFile, PieceIsTheFileBytesAtItsAddress)
{
  const std::string data = randomBytes(100000, 17);
  std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/put_direct_XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));

  struct Case {
    const char *name;
    int sockType;
    uint64_t addr, length;
    int writeSize;     // -1: the whole piece in one send
    int wantRc;        // 0, -1 (the file failed), or the connection's error
    bool peerGone;
    size_t wantBody;   // bytes of the file that arrive
  } cases[] = {
      {"a piece inside the file", SOCK_STREAM, 4097, 50000, -1, 0, false, 50000},
      {"sends bounded by the write size", SOCK_SEQPACKET, 0, 100000, 4096, 0, false, 100000},
      {"a piece past the file's end", SOCK_STREAM, 90000, 20000, -1, -1, false, 10000},
      {"a mover gone away", SOCK_STREAM, 0, 1000, -1, -EPIPE, true, 0},
  };
  // Each case through either send: sendfile, and the connection's buffer.
  for (int staged = 0; staged < 2; ++staged)
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (staged ? ", read and sent" : ", by sendfile"));
    Captured err, list;
    auto ctl = std::make_unique<transfer_t>();
    ctl->out.err = err.f;
    ctl->out.list = list.f;
    ASSERT_EQ(ozu_InitXferLocks(ctl.get()), 0);
    ctl->xferOperation = IOP_PUT;
    ctl->directStaged = staged;
    ctl->localFile.localFD = fd;
    ctl->localFile.localPath = path.data();
    ctl->srcOffset = 0;
    ctl->transferLength = c.addr + c.length;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, c.sockType, 0, sv), 0);
    std::string got;
    std::vector<size_t> sends;
    std::thread reader;
    if (c.peerGone) {
      // As in the shell, which ignores the signal, the gone peer is the
      // send's failure.
      signal(SIGPIPE, SIG_IGN);
      close(sv[1]);
    } else {
      reader = std::thread([&] {
        std::vector<char> b(1 << 20);
        for (ssize_t n; (n = recv(sv[1], b.data(), b.size(), 0)) > 0;) {
          got.append(b.data(), size_t(n));
          sends.push_back(size_t(n));
        }
      });
    }
    int rc = ozu_SendPieceFromFile(ctl.get(), sv[0], c.addr, c.length, c.writeSize < 0 ? int(c.length) : c.writeSize);
    close(sv[0]);
    if (reader.joinable())
      reader.join();
    else
      close(sv[1]);
    EXPECT_EQ(rc, c.wantRc);
    std::string told = err.text();
    if (c.wantRc == -1) {
      EXPECT_GT(ctl->abortSignalled.load(), 0);
      EXPECT_EQ(occurrences(told, "*** local file " + path + " ended at 100000, before the 110000 bytes to store"), 1u)
          << told;
    } else {
      EXPECT_EQ(ctl->abortSignalled.load(), 0) << told;
      EXPECT_EQ(told, "");
    }
    if (!c.peerGone) {
      EXPECT_EQ(got, data.substr(c.addr, c.wantBody));
    }
    if (c.writeSize > 0) {
      // No send of the body is over the bound.
      ASSERT_GT(sends.size(), 1u);
      for (size_t i = 0; i < sends.size(); ++i)
        EXPECT_LE(sends[i], size_t(c.writeSize)) << "send " << i;
    }
    ozu_FreeXferLocks(ctl.get());
  }
  close(fd);
  unlink(path.c_str());
}

TEST(PutFromFile, SendIsReadIntoTheBufferOnlyWhereThatMeasuredFaster)
{
  constexpr uint64_t GiB = uint64_t(1) << 30;
  struct Case {
    uint64_t length;
    int width;
    bool cached;
    int want;  // 1: read and sent, 0: sendfile
  } cases[] = {
      {GiB, 1, true, 1},          {4 * GiB, 1, true, 1},      {4 * GiB, 4, true, 1},
      {4 * GiB, 2, true, 1},      {GiB - 1, 1, true, 0},      {GiB, 4, true, 0},
      {4 * GiB - 1, 4, true, 0},  {8 * GiB, 8, true, 0},      {4 * GiB, 8, true, 0},
      {64 * GiB, 16, true, 0},    {4 * GiB, 1, false, 0},     {4 * GiB, 4, false, 0},
      {4 * GiB, 0, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, width " + std::to_string(c.width) +
                 (c.cached ? ", cached" : ", not cached"));
    EXPECT_EQ(ozu_PutSendChoice(c.length, c.width, c.cached), c.want);
  }
}

TEST(PutFromFile, RangeInThePageCacheIsToldApartFromOneThatIsNot)
{
  const std::string data = randomBytes(4 << 20, 5);
  std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/put_cached_XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  // Just written: every page is held.
  EXPECT_TRUE(ozu_RangeCached(fd, 0, data.size()));
  EXPECT_TRUE(ozu_RangeCached(fd, 12345, 1 << 20));
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  // A file system that keeps its pages whatever it is told (tmpfs) cannot
  // show the other side; mincore says whether the pages went.
  void *map = mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> held(data.size() / 4096);
  ASSERT_EQ(mincore(map, data.size(), held.data()), 0);
  munmap(map, data.size());
  bool dropped = std::all_of(held.begin(), held.end(), [](unsigned char v) { return (v & 1) == 0; });
  if (dropped) {
    EXPECT_FALSE(ozu_RangeCached(fd, 0, data.size()));
  }
  // One page read back makes a range that holds only it cached, the whole
  // still not.
  char b[4096];
  ASSERT_EQ(pread(fd, b, sizeof b, 1 << 20), ssize_t(sizeof b));
  EXPECT_TRUE(ozu_RangeCached(fd, 1 << 20, 100));
  if (dropped) {
    EXPECT_FALSE(ozu_RangeCached(fd, 0, data.size()));
  }
  close(fd);
  unlink(path.c_str());
}

}  // namespace
