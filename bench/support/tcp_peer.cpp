// The plain loopback TCP baseline of the transfer benchmarks, as programs:
// a served side that stands where gwsim's movers stand, and a client that
// stands where ozu or brix stands, each a whole process, so that a client
// is set against ozu or brix start to end, its buffers, start and exit
// inside the clock as theirs are.
//
//   bench_tcp_peer serve [--conns N]
//       Listens on a loopback port, prints "port N" and serves N
//       connections (1), one thread each, then exits. On a connection, each
//       request (16 bytes: an operation and a count, host order) is
//       answered: 'S' sends count bytes from memory; 'D' receives count
//       bytes, drops them and answers with 8 bytes. It moves the bytes as
//       gwsim's memory store does: through 1 MiB buffers made before the
//       port is printed and kept from one connection to the next, in calls
//       of up to 1 MiB.
//   bench_tcp_peer get|put|relay --port N [--port2 N] [--streams S]
//       --bytes B [--buffer B] [--piece P] [--buffers K] [--file PATH]...
//       [--sendfile] [--call C] [--reconnect] [--plain]
//       get: each of S streams asks for its share of B (in calls of C
//       bytes, the call split over the streams; one call when C is 0) and
//       receives it into its buffers (K of B bytes, 8 MiB, cycled), each
//       buffer, once full, written into PATH at its offset when given.
//       put: each stream sends its share in sends of P bytes, from the
//       files (one after the other, as one source; read into its buffer,
//       or with --sendfile straight from the file) or from its buffer, and
//       waits for the answer. relay: one stream received from --port and
//       sent to --port2, a receiving and a sending thread over K buffers
//       (2). --reconnect connects anew for every call. --plain: the client
//       as a user writes it: each stream's thread allocates its one buffer
//       itself (malloc: small pages, touched as the bytes come), where the
//       others are made as the shell's pool is. Prints "span WALL CPU": the
//       seconds from before the first connect to the last answer, and the
//       process's CPU seconds in them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kResidentBelow = size_t(8) << 20;
constexpr size_t kPeerBuffer = size_t(1) << 20;
constexpr uint64_t kSend = 'S';
constexpr uint64_t kDrain = 'D';

struct request_t {
  uint64_t op;
  uint64_t count;
};

[[noreturn]] void die(const char *what)
{
  perror(what);
  exit(2);
}

[[noreturn]] void fatal(const char *what)
{
  fprintf(stderr, "%s\n", what);
  exit(2);
}

// Buffers made as the shell's pool makes them: one mapping, huge pages
// offered from 2 MiB buffers up, cleared by the kernel as the data first
// fills them; a small mapping made resident at once.
char *mapBuffers(size_t len, bool huge)
{
  size_t slack = huge ? kHugePage : 0;
  void *p = mmap(nullptr, len + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    die("mmap");
  char *base = static_cast<char *>(p);
  if (huge) {
    uintptr_t at = reinterpret_cast<uintptr_t>(base);
    uintptr_t aligned = (at + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    size_t head = size_t(aligned - at);
    if (head != 0)
      munmap(base, head);
    if (slack - head != 0)
      munmap(reinterpret_cast<char *>(aligned) + len, slack - head);
    base = reinterpret_cast<char *>(aligned);
    madvise(base, len & ~(kHugePage - 1), MADV_HUGEPAGE);
  }
  if (len < kResidentBelow)
    madvise(base, len, MADV_POPULATE_WRITE);
  return base;
}

void sendAll(int fd, const char *p, size_t n)
{
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0)
      die("send");
    p += k;
    n -= size_t(k);
  }
}

// False at a clean end of the stream before any byte.
bool recvAll(int fd, char *p, size_t n)
{
  size_t got = 0;
  while (got < n) {
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k == 0 && got == 0)
      return false;
    if (k <= 0)
      die("recv");
    got += size_t(k);
  }
  return true;
}

int connectTo(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    die("connect");
  return fd;
}

// The peer's buffers, kept from one connection to the next.
struct peer_pool_t {
  std::mutex lock;
  std::vector<char *> free;
};

char *takeBuffer(peer_pool_t &pool)
{
  {
    std::lock_guard<std::mutex> l(pool.lock);
    if (!pool.free.empty()) {
      char *b = pool.free.back();
      pool.free.pop_back();
      return b;
    }
  }
  return mapBuffers(kPeerBuffer, false);
}

void giveBuffer(peer_pool_t &pool, char *b)
{
  std::lock_guard<std::mutex> l(pool.lock);
  pool.free.push_back(b);
}

void serveConnection(int fd, const char *source, peer_pool_t *pool)
{
  char *sink = nullptr;
  request_t rq;
  while (recvAll(fd, reinterpret_cast<char *>(&rq), sizeof rq)) {
    if (rq.op == kSend) {
      for (uint64_t sent = 0; sent < rq.count;) {
        size_t n = size_t(std::min<uint64_t>(kPeerBuffer, rq.count - sent));
        sendAll(fd, source, n);
        sent += n;
      }
    } else if (rq.op == kDrain) {
      if (sink == nullptr)
        sink = takeBuffer(*pool);
      for (uint64_t got = 0; got < rq.count;) {
        ssize_t k = recv(fd, sink, size_t(std::min<uint64_t>(kPeerBuffer, rq.count - got)), 0);
        if (k <= 0)
          die("recv");
        got += uint64_t(k);
      }
      sendAll(fd, reinterpret_cast<const char *>(&rq.count), sizeof rq.count);
    } else {
      fprintf(stderr, "bad request %llu\n", (unsigned long long)rq.op);
      exit(2);
    }
  }
  if (sink != nullptr)
    giveBuffer(*pool, sink);
  close(fd);
}

int serve(int conns)
{
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1024) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    die("listen");
  // What is sent, and the buffers bytes are dropped into, are resident
  // before the port is known, as the memory store's are before a client
  // asks.
  char *source = mapBuffers(kPeerBuffer, false);
  memset(source, 0, kPeerBuffer);
  peer_pool_t pool;
  for (int i = 0; i < std::min(conns, 32); ++i)
    pool.free.push_back(mapBuffers(kPeerBuffer, false));
  printf("port %d\n", ntohs(a.sin_port));
  fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0)
      die("accept");
    threads.emplace_back(serveConnection, fd, source, &pool);
  }
  for (std::thread &t : threads)
    t.join();
  close(lfd);
  return 0;
}

struct client_t {
  std::string mode;
  int port = 0;
  int port2 = 0;
  int streams = 1;
  uint64_t bytes = 0;
  size_t buffer = size_t(8) << 20;
  size_t piece = 0;
  int buffers = 0;
  std::vector<std::string> files;
  bool sendfile = false;
  uint64_t call = 0;
  bool reconnect = false;
  bool plain = false;
};

// The files of a put, read as one source.
struct source_t {
  std::vector<int> fds;
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  // The file holding source byte at, where in it, and how much of it
  // follows there.
  size_t find(uint64_t at, off_t* in, uint64_t* left) const {
    size_t k = 0;
    while (k + 1 < sizes.size() && at >= sizes[k]) at -= sizes[k++];
    *in = off_t(at);
    *left = sizes[k] - at;
    return k;
  }
};

// Stream i's share of n bytes: equal shares, the last taking the rest.
uint64_t shareOf(uint64_t n, int streams, int i)
{
  uint64_t each = n / uint64_t(streams);
  return i == streams - 1 ? n - each * uint64_t(streams - 1) : each;
}

struct stream_t {
  int fd = -1;
  char *bufs = nullptr;  // K buffers of the stream (--plain: made by its thread)
  int next = 0;          // the buffer filled next
  uint64_t at = 0;       // the stream's place in the file
  size_t made = 0;       // how much of its buffer holds bytes to send
};

void getShare(const client_t &c, stream_t &s, int file, uint64_t count)
{
  request_t rq = {kSend, count};
  sendAll(s.fd, reinterpret_cast<const char *>(&rq), sizeof rq);
  for (uint64_t got = 0; got < count;) {
    char *buf = s.bufs + size_t(s.next) * c.buffer;
    s.next = (s.next + 1) % c.buffers;
    size_t want = size_t(std::min<uint64_t>(c.buffer, count - got));
    if (!recvAll(s.fd, buf, want))
      fatal("the stream ended early");
    if (file >= 0 && pwrite(file, buf, want, off_t(s.at)) != ssize_t(want))
      die("pwrite");
    s.at += want;
    got += want;
  }
}

void putShare(const client_t &c, stream_t &s, const source_t &src, uint64_t count)
{
  request_t rq = {kDrain, count};
  sendAll(s.fd, reinterpret_cast<const char *>(&rq), sizeof rq);
  size_t inBuf = 0;  // where the next piece from memory starts
  for (uint64_t sent = 0; sent < count;) {
    size_t n = size_t(std::min<uint64_t>(c.piece, count - sent));
    if (!src.fds.empty()) {
      // Past the source's end, its start again: the bytes an archive adds
      // (headers, index) come from a file too.
      off_t from;
      uint64_t left;
      int file = src.fds[src.find(s.at % src.total, &from, &left)];
      n = size_t(std::min<uint64_t>(n, left));
      if (c.sendfile) {
        for (size_t done = 0; done < n;) {
          ssize_t k = ::sendfile(s.fd, file, &from, n - done);
          if (k <= 0)
            die("sendfile");
          done += size_t(k);
        }
      } else {
        n = std::min(n, c.buffer);
        ssize_t k = pread(file, s.bufs, n, from);
        if (k <= 0)
          die("pread");
        n = size_t(k);
        sendAll(s.fd, s.bufs, n);
      }
    } else {
      if (inBuf + n > c.buffer)
        inBuf = 0;
      n = std::min(n, c.buffer - inBuf);
      // Bytes are made where they are first sent from, as a program makes
      // what it sends: no more of the buffer is touched than is used.
      if (s.made < inBuf + n) {
        memset(s.bufs + s.made, 'x', inBuf + n - s.made);
        s.made = inBuf + n;
      }
      sendAll(s.fd, s.bufs + inBuf, n);
      inBuf += n;
    }
    s.at += n;
    sent += n;
  }
  uint64_t answer = 0;
  if (!recvAll(s.fd, reinterpret_cast<char *>(&answer), sizeof answer) || answer != count) {
    fprintf(stderr, "no answer for %llu bytes\n", (unsigned long long)count);
    exit(2);
  }
}

// One receiving and one sending thread over the buffers, a queue between
// them, as a copy through a program's reader and writer.
void relay(const client_t &c, char *bufs)
{
  int in = connectTo(c.port), out = connectTo(c.port2);
  request_t rq = {kSend, c.bytes};
  sendAll(in, reinterpret_cast<const char *>(&rq), sizeof rq);
  rq.op = kDrain;
  sendAll(out, reinterpret_cast<const char *>(&rq), sizeof rq);
  std::mutex m;
  std::condition_variable cv;
  std::vector<size_t> filled(size_t(c.buffers), 0);
  int produced = 0, consumed = 0;
  std::thread writer([&] {
    for (uint64_t sent = 0; sent < c.bytes;) {
      size_t n;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return consumed < produced; });
        n = filled[size_t(consumed % c.buffers)];
      }
      sendAll(out, bufs + size_t(consumed % c.buffers) * c.buffer, n);
      sent += n;
      std::lock_guard<std::mutex> l(m);
      ++consumed;
      cv.notify_all();
    }
  });
  for (uint64_t got = 0; got < c.bytes;) {
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return produced - consumed < c.buffers; });
    }
    size_t n = size_t(std::min<uint64_t>(c.buffer, c.bytes - got));
    if (!recvAll(in, bufs + size_t(produced % c.buffers) * c.buffer, n))
      fatal("the stream ended early");
    got += n;
    std::lock_guard<std::mutex> l(m);
    filled[size_t(produced % c.buffers)] = n;
    ++produced;
    cv.notify_all();
  }
  writer.join();
  uint64_t answer = 0;
  if (!recvAll(out, reinterpret_cast<char *>(&answer), sizeof answer) || answer != c.bytes)
    fatal("no answer for the relayed bytes");
  close(in);
  close(out);
}

double cpuSeconds()
{
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int runClient(client_t &c)
{
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds();
  if (c.piece == 0)
    c.piece = c.buffer;
  if (c.buffers <= 0)
    c.buffers = c.mode == "relay" ? 2 : 1;
  size_t stride = (c.buffer + 4095) / 4096 * 4096;
  int streams = c.mode == "relay" ? 1 : c.streams;
  // A put from a file with sendfile needs no buffer, as the shell's does
  // not; plain streams make their own.
  bool needBuffers = !(c.mode == "put" && c.sendfile && !c.files.empty()) && !c.plain;
  size_t len = stride * size_t(c.buffers) * size_t(streams);
  char *bufs = needBuffers ? mapBuffers(len, c.buffer >= kHugePage) : nullptr;
  if (c.mode == "relay") {
    relay(c, bufs);
  } else {
    int file = -1;
    source_t src;
    if (c.mode == "get" && c.files.size() > 1)
      fatal("a get writes one file");
    for (const std::string &path : c.files) {
      int fd = c.mode == "get" ? open(path.c_str(), O_WRONLY | O_CREAT, 0644) : open(path.c_str(), O_RDONLY);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0)
        die(path.c_str());
      if (c.mode == "get") {
        file = fd;
        continue;
      }
      if (st.st_size == 0) {
        fprintf(stderr, "%s is empty\n", path.c_str());
        return 2;
      }
      src.fds.push_back(fd);
      src.sizes.push_back(uint64_t(st.st_size));
      src.total += uint64_t(st.st_size);
    }
    std::vector<stream_t> ss(static_cast<size_t>(streams));
    for (int i = 0; i < streams; ++i) {
      if (bufs != nullptr)
        ss[size_t(i)].bufs = bufs + size_t(i) * size_t(c.buffers) * stride;
      ss[size_t(i)].at = c.bytes / uint64_t(streams) * uint64_t(i);
    }
    uint64_t call = c.call > 0 ? c.call : c.bytes;
    for (uint64_t done = 0; done < c.bytes; done += call) {
      uint64_t n = std::min(call, c.bytes - done);
      for (stream_t &s : ss)
        if (s.fd < 0)
          s.fd = connectTo(c.port);
      auto one = [&](int i) {
        stream_t &st = ss[size_t(i)];
        if (c.plain && st.bufs == nullptr && !(c.mode == "put" && c.sendfile && !src.fds.empty())) {
          st.bufs = static_cast<char *>(malloc(c.buffer));
          if (st.bufs == nullptr)
            fatal("out of memory");
        }
        uint64_t mine = shareOf(n, streams, i);
        if (c.mode == "get")
          getShare(c, st, file, mine);
        else
          putShare(c, st, src, mine);
      };
      // A call's streams move at once; the calls follow one another.
      std::vector<std::thread> threads;
      for (int i = 1; i < streams; ++i)
        threads.emplace_back(one, i);
      one(0);
      for (std::thread &t : threads)
        t.join();
      if (c.reconnect)
        for (stream_t &s : ss) {
          close(s.fd);
          s.fd = -1;
        }
    }
    for (stream_t &s : ss) {
      if (s.fd >= 0)
        close(s.fd);
      if (c.plain)
        free(s.bufs);
    }
    if (file >= 0)
      close(file);
    for (int fd : src.fds)
      close(fd);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("span %.6f %.6f\n", wall, cpuSeconds() - c0);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: bench_tcp_peer serve|get|put|relay [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  client_t c;
  c.mode = mode;
  int conns = 1;
  size_t piece = 0;
  for (int i = 2; i < argc; ++i) {
    std::string o = argv[i];
    auto value = [&]() -> unsigned long long {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", o.c_str());
        exit(2);
      }
      return strtoull(argv[++i], nullptr, 10);
    };
    if (o == "--conns")
      conns = int(value());
    else if (o == "--piece" && mode != "serve")
      piece = size_t(value());
    else if (o == "--port")
      c.port = int(value());
    else if (o == "--port2")
      c.port2 = int(value());
    else if (o == "--streams")
      c.streams = std::max(1, int(value()));
    else if (o == "--bytes")
      c.bytes = value();
    else if (o == "--buffer")
      c.buffer = std::max<size_t>(1, size_t(value()));
    else if (o == "--buffers")
      c.buffers = int(value());
    else if (o == "--call")
      c.call = value();
    else if (o == "--file" && i + 1 < argc)
      c.files.push_back(argv[++i]);
    else if (o == "--sendfile")
      c.sendfile = true;
    else if (o == "--plain")
      c.plain = true;
    else if (o == "--reconnect")
      c.reconnect = true;
    else {
      fprintf(stderr, "unknown option %s\n", o.c_str());
      return 2;
    }
  }
  if (mode == "serve")
    return serve(conns);
  if (mode != "get" && mode != "put" && mode != "relay") {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  c.piece = piece;
  return runClient(c);
}
