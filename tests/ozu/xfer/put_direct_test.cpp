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
#include <sys/socket.h>
#include <unistd.h>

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
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Captured err, list;
    auto ctl = std::make_unique<transfer_t>();
    ctl->out.err = err.f;
    ctl->out.list = list.f;
    ASSERT_EQ(ozu_InitXferLocks(ctl.get()), 0);
    ctl->xferOperation = IOP_PUT;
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

}  // namespace
