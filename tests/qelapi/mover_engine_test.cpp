// The mover-serving engine against stand-in movers: pieces announced by
// initiator messages over a data connection and by data headers on the
// control connection, in both directions, each placed by the caller and
// released exactly once, whatever the mover does.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mover_engine.h"
#include "mvr_protocol.h"
#include "quor_net.h"

// Every getsockname of this program, counted and passed on to the C
// library's: how often the site's network options were looked up.
std::atomic<int> socknameCalls{0};

extern "C" int getsockname(int fd, struct sockaddr* __restrict addr, socklen_t* __restrict len) noexcept {
  using real_t = int (*)(int, struct sockaddr*, socklen_t*);
  static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "getsockname"));
  socknameCalls.fetch_add(1);
  return real(fd, addr, len);
}

namespace {

const uint64_t kXfer = 0x0badc0ffee0ddf00ULL;

std::vector<char> pattern(size_t n, int seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = char((i * 131 + size_t(seed)) & 0xff);
  return v;
}

// What the engine asked of the caller, in order.
struct Event {
  std::string what;
  uint64_t a = 0, b = 0;
  int ok = 0, gone = 0;
};

// The caller: places pieces in regions it was given, one after the other,
// and records every call.
struct Caller {
  std::vector<std::vector<char>*> regions;  // the places, in turn
  std::vector<uint32_t> limits;             // how much each place takes
  size_t next = 0;
  std::mutex m;
  std::vector<Event> events;
  std::vector<int> failedSteps;
  void add(Event e) {
    std::lock_guard<std::mutex> hold(m);
    events.push_back(e);
  }
  int count(const std::string& what) {
    int n = 0;
    for (auto& e : events) n += e.what == what;
    return n;
  }
};

int place(void* ctx, mover_conn_t*, mover_piece_t* p) {
  auto* c = static_cast<Caller*>(ctx);
  c->add({"place", p->Offset, p->Length});
  if (c->next >= c->regions.size()) return -1;
  size_t i = c->next++;
  p->how = MOVER_AT_BUFFER;
  p->data = c->regions[i]->data();
  p->count = uint32_t(std::min<uint64_t>(p->Length, c->limits[i]));
  p->token = c->regions[i];
  return 0;
}

int release(void* ctx, mover_conn_t*, mover_piece_t* p, uint64_t moved, int ok) {
  static_cast<Caller*>(ctx)->add({"release", p->Offset, moved, ok, p->gone});
  return 0;
}

void served(void* ctx, mover_conn_t*, uint64_t offset, uint64_t moved, const completion_msg_t*) {
  static_cast<Caller*>(ctx)->add({"served", offset, moved});
}

void failed(void* ctx, mover_conn_t*, int step, int, const mover_piece_t*, const void*) {
  auto* c = static_cast<Caller*>(ctx);
  std::lock_guard<std::mutex> hold(c->m);
  c->failedSteps.push_back(step);
}

// A loopback listen socket in place of the client port range.
int loopbackListen(void*, mover_conn_t* c) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  if (quor_net_getsockname(fd, &c->localNetAddr, nullptr, 0) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  c->listenSocket = fd;
  return 0;
}

mover_place_ops_t opsWith(int flags) {
  mover_place_ops_t ops;
  memset(&ops, 0, sizeof ops);
  ops.place = place;
  ops.release = release;
  ops.served = served;
  ops.open_listen = loopbackListen;
  ops.failed = failed;
  ops.flags = flags;
  ops.caller = "mover_engine_test";
  return ops;
}

// The stand-in mover's side of one TCP/IP piece up to its data connection:
// the initiator message out, the reply and the address in, connected.
struct MoverPiece {
  initiator_msg_t reply;
  int data = -1;
};

void announce(int ctl, uint32_t type, uint64_t offset, uint64_t length, MoverPiece* out) {
  initiator_msg_t m;
  memset(&m, 0, sizeof m);
  m.Type = type;
  m.Offset = offset;
  m.Length = length;
  ASSERT_EQ(mvrprot_send_initmsg(ctl, &m), 0);
  ASSERT_EQ(mvrprot_recv_initmsg(ctl, &out->reply), 0);
  initiator_ipaddr_t ip;
  ASSERT_EQ(mvrprot_recv_ipaddr(ctl, &ip), 0);
  EXPECT_EQ(ip.IpAddr.SockTransferID, kXfer);
  int port = quor_net_getport(&ip.IpAddr.SockAddr, nullptr, 0);
  out->data = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(out->data, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
}

void complete(int ctl, int32_t status, uint64_t moved) {
  completion_msg_t k;
  memset(&k, 0, sizeof k);
  k.Status = status;
  k.BytesMoved = moved;
  ASSERT_EQ(mvrprot_send_compmsg(ctl, &k), 0);
}

struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    if (fd[1] >= 0) close(fd[1]);
  }
  int fd[2];
};

int serve(Caller* caller, const mover_place_ops_t& ops, int ctl, int direction) {
  mover_conn_t c;
  mover_conn_init(&c, ctl, direction, kXfer);
  int rc = mover_conn_serve(&c, &ops, caller);
  mover_conn_close(&c);
  return rc;
}

TEST(MoverEngine, InitiatorPiecesLandWhereTheCallerPlacesThem) {
  // Two pieces on one control connection: the second reuses the data
  // connection, and each reply offers only what its place takes.
  std::vector<char> a(1000), b(600);
  Caller caller;
  caller.regions = {&a, &b};
  caller.limits = {1000, 600};
  std::vector<char> src = pattern(4096, 3);
  Pair p;
  std::thread mover([&] {
    MoverPiece one;
    announce(p.fd[1], MVRPROT_TYPE_TCPIP, 100, 4096, &one);
    EXPECT_EQ(one.reply.Length, 1000u);
    EXPECT_EQ(one.reply.Flags, uint32_t(MVRPROT_ADDR_FOLLOWS | MVRPROT_COMP_REPLY));
    EXPECT_EQ(mover_socket_send_buffer_timeout_size(one.data, kXfer, 100, src.data(), 1000, nullptr, 5, 0), 1000);
    complete(p.fd[1], 0, 1000);
    initiator_msg_t m;
    memset(&m, 0, sizeof m);
    m.Type = MVRPROT_TYPE_TCPIP;
    m.Offset = 1100;
    m.Length = 3096;
    ASSERT_EQ(mvrprot_send_initmsg(p.fd[1], &m), 0);
    ASSERT_EQ(mvrprot_recv_initmsg(p.fd[1], &m), 0);
    EXPECT_EQ(m.Length, 600u);
    initiator_ipaddr_t ip;
    ASSERT_EQ(mvrprot_recv_ipaddr(p.fd[1], &ip), 0);
    // The second half first: a packet may start anywhere in the window.
    EXPECT_EQ(mover_socket_send_buffer_timeout_size(one.data, kXfer, 1100, src.data() + 1000, 600, nullptr, 5, 0),
              600);
    complete(p.fd[1], 0, 600);
    close(one.data);
    close(p.fd[1]);
    p.fd[1] = -1;
  });
  EXPECT_EQ(serve(&caller, opsWith(0), p.fd[0], MOVER_RECEIVE), 0);
  mover.join();
  EXPECT_EQ(std::vector<char>(a.begin(), a.end()), std::vector<char>(src.begin(), src.begin() + 1000));
  EXPECT_EQ(std::vector<char>(b.begin(), b.end()), std::vector<char>(src.begin() + 1000, src.begin() + 1600));
  ASSERT_EQ(caller.events.size(), 6u);
  EXPECT_EQ(caller.events[1].what, "release");
  EXPECT_EQ(caller.events[1].b, 1000u);
  EXPECT_EQ(caller.events[1].ok, 1);
  EXPECT_EQ(caller.events[2].what, "served");
  EXPECT_EQ(caller.events[2].a, 100u);
  EXPECT_EQ(caller.events[5].what, "served");
  EXPECT_EQ(caller.events[5].a, 1100u);
  EXPECT_EQ(caller.events[5].b, 600u);
  EXPECT_TRUE(caller.failedSteps.empty());
}

// A completion counts only when it is clean and names what arrived; else the
// piece is given back, once, and the connection fails.
TEST(MoverEngine, CompletionThatDisagreesGivesThePieceBack) {
  struct Case {
    const char* name;
    int32_t status;
    uint64_t reported;
  } cases[] = {{"more than arrived", 0, 513}, {"fewer than arrived", 0, 100}, {"an error status", -5, 512}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<char> dst(512);
    Caller caller;
    caller.regions = {&dst};
    caller.limits = {512};
    std::vector<char> src = pattern(512, 9);
    Pair p;
    std::thread mover([&] {
      MoverPiece one;
      announce(p.fd[1], MVRPROT_TYPE_TCPIP, 0, 512, &one);
      EXPECT_EQ(mover_socket_send_buffer_timeout_size(one.data, kXfer, 0, src.data(), 512, nullptr, 5, 0), 512);
      complete(p.fd[1], k.status, k.reported);
      close(one.data);
    });
    EXPECT_LT(serve(&caller, opsWith(0), p.fd[0], MOVER_RECEIVE), 0);
    mover.join();
    EXPECT_EQ(caller.count("release"), 1);
    EXPECT_EQ(caller.count("served"), 0);
    ASSERT_EQ(caller.events.back().what, "release");
    EXPECT_EQ(caller.events.back().ok, 0);
    EXPECT_EQ(caller.failedSteps, std::vector<int>{MOVER_STEP_COMP_CHECK});
  }
}

// A write's data header answered from two places is still one packet of
// the length asked, the bytes in order.
TEST(MoverEngine, DataRequestSpanningPlacesIsAnsweredAsOnePacket) {
  std::vector<char> a = pattern(300, 1), b = pattern(900, 2);
  Caller caller;
  caller.regions = {&a, &b};
  caller.limits = {300, 900};
  Pair p;
  std::vector<char> got(1000);
  pdata_hdr_t answer;
  memset(&answer, 0, sizeof answer);
  std::thread mover([&] {
    pdata_hdr_t req;
    memset(&req, 0, sizeof req);
    req.XferID = kXfer;
    req.Offset = 5000;
    req.Length = 1000;
    ASSERT_EQ(pdata_send_hdr_timeout(p.fd[1], &req, 5), PDATA_HDR_LEN);
    ASSERT_EQ(pdata_recv_hdr_timeout(p.fd[1], &answer, 5), PDATA_HDR_LEN);
    ASSERT_EQ(mover_socket_read_data_timeout(p.fd[1], got.data(), 1000, 5), 1000);
    close(p.fd[1]);
    p.fd[1] = -1;
  });
  EXPECT_EQ(serve(&caller, opsWith(0), p.fd[0], MOVER_SEND), 0);
  mover.join();
  EXPECT_EQ(answer.Offset, 5000u);
  EXPECT_EQ(answer.Length, 1000u);
  std::vector<char> want(a);
  want.insert(want.end(), b.begin(), b.begin() + 700);
  EXPECT_EQ(got, want);
  ASSERT_EQ(caller.count("release"), 2);
  EXPECT_EQ(caller.events[0].a, 5000u);
  EXPECT_EQ(caller.events[2].a, 5300u);
  EXPECT_EQ(caller.events[2].b, 700u);
  EXPECT_EQ(caller.events[3].b, 700u);
}

// A piece the caller sends from a file: the answer's header first, then
// the caller's bytes for the whole request, on a data header and on a data
// connection alike.
int sendFromFile(void* ctx, mover_conn_t* c, uint64_t offset, uint64_t length) {
  auto* caller = static_cast<Caller*>(ctx);
  caller->add({"file", offset, length});
  std::vector<char> bytes = pattern(size_t(length), int(offset));
  return write(c->transferSocket, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : -EPIPE;
}

int placeInFile(void* ctx, mover_conn_t*, mover_piece_t* p) {
  static_cast<Caller*>(ctx)->add({"place", p->Offset, p->Length});
  p->how = MOVER_AT_FILE;
  p->count = uint32_t(std::min<uint64_t>(p->Length, 1500));
  return 0;
}

TEST(MoverEngine, FilePieceIsTheHeaderThenTheCallersBytes) {
  for (bool initiator : {false, true}) {
    SCOPED_TRACE(initiator ? "initiator" : "data header");
    Caller caller;
    mover_place_ops_t ops = opsWith(0);
    ops.place = placeInFile;
    ops.send_file = sendFromFile;
    Pair p;
    pdata_hdr_t answer;
    memset(&answer, 0, sizeof answer);
    std::vector<char> got(1500);
    std::thread mover([&] {
      int sd = p.fd[1];
      MoverPiece one;
      if (initiator) {
        announce(p.fd[1], MVRPROT_TYPE_TCPIP, 2000, 9000, &one);
        EXPECT_EQ(one.reply.Length, 1500u);
        sd = one.data;
      }
      pdata_hdr_t req;
      memset(&req, 0, sizeof req);
      req.XferID = kXfer;
      req.Offset = 2000;
      req.Length = 1500;
      ASSERT_EQ(pdata_send_hdr_timeout(sd, &req, 5), PDATA_HDR_LEN);
      ASSERT_EQ(pdata_recv_hdr_timeout(sd, &answer, 5), PDATA_HDR_LEN);
      ASSERT_EQ(mover_socket_read_data_timeout(sd, got.data(), 1500, 5), 1500);
      if (initiator) {
        complete(p.fd[1], 0, 1500);
        close(one.data);
      }
      close(p.fd[1]);
      p.fd[1] = -1;
    });
    EXPECT_EQ(serve(&caller, ops, p.fd[0], MOVER_SEND), 0);
    mover.join();
    EXPECT_EQ(answer.Offset, 2000u);
    EXPECT_EQ(answer.Length, 1500u);
    EXPECT_EQ(got, pattern(1500, 2000));
    ASSERT_EQ(caller.count("file"), 1);
    EXPECT_EQ(caller.events[1].a, 2000u);
    EXPECT_EQ(caller.events[1].b, 1500u);
    EXPECT_EQ(caller.count("release"), 1);
    EXPECT_TRUE(caller.failedSteps.empty());
  }
}

// Sends from memory or from the file, as the programs do: the file's
// sender asks the record for the size of its sends.
int sendFromFileSized(void* ctx, mover_conn_t* c, uint64_t offset, uint64_t length) {
  EXPECT_EQ(mover_conn_write_size(c), -1);
  return sendFromFile(ctx, c, offset, length);
}

TEST(MoverEngine, SiteOptionsAreAskedOncePerConnection) {
  // Sixteen requests of 64 KiB on one connection: the socket's network
  // options (its local address) are looked up for the first alone.
  const size_t kPiece = size_t(64) << 10;
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from the file" : "from memory");
    std::vector<std::vector<char>> places(16, pattern(kPiece, 9));
    Caller caller;
    for (auto& v : places) {
      caller.regions.push_back(&v);
      caller.limits.push_back(uint32_t(kPiece));
    }
    mover_place_ops_t ops = opsWith(0);
    if (fromFile) {
      ops.place = placeInFile;
      ops.send_file = sendFromFileSized;
    }
    Pair p;
    int answered = 0;
    std::thread mover([&] {
      std::vector<char> got(kPiece);
      for (size_t i = 0; i < places.size(); i++) {
        pdata_hdr_t req;
        memset(&req, 0, sizeof req);
        req.XferID = kXfer;
        req.Offset = i * kPiece;
        req.Length = fromFile ? 1500 : kPiece;
        ASSERT_EQ(pdata_send_hdr_timeout(p.fd[1], &req, 5), PDATA_HDR_LEN);
        ASSERT_EQ(pdata_recv_hdr_timeout(p.fd[1], &req, 5), PDATA_HDR_LEN);
        ASSERT_EQ(mover_socket_read_data_timeout(p.fd[1], got.data(), int(req.Length), 5), int(req.Length));
        answered++;
      }
      close(p.fd[1]);
      p.fd[1] = -1;
    });
    int before = socknameCalls.load();
    EXPECT_EQ(serve(&caller, ops, p.fd[0], MOVER_SEND), 0);
    int asked = socknameCalls.load() - before;
    mover.join();
    EXPECT_EQ(answered, 16);
    EXPECT_LE(asked, 1);
  }
}

// A mover that goes away inside a data packet is done with its connection:
// no failure of the transfer, the piece given back as gone.
TEST(MoverEngine, MoverGoneInsideAPacketEndsOnlyItsConnection) {
  std::vector<char> dst(4096);
  Caller caller;
  caller.regions = {&dst};
  caller.limits = {4096};
  Pair p;
  std::thread mover([&] {
    pdata_hdr_t h;
    memset(&h, 0, sizeof h);
    h.XferID = kXfer;
    h.Offset = 0;
    h.Length = 4096;
    ASSERT_EQ(pdata_send_hdr_timeout(p.fd[1], &h, 5), PDATA_HDR_LEN);
    char some[10] = {};
    ASSERT_EQ(write(p.fd[1], some, sizeof some), ssize_t(sizeof some));
    close(p.fd[1]);
    p.fd[1] = -1;
  });
  EXPECT_EQ(serve(&caller, opsWith(0), p.fd[0], MOVER_RECEIVE), 0);
  mover.join();
  ASSERT_EQ(caller.count("release"), 1);
  EXPECT_EQ(caller.events[1].ok, 0);
  EXPECT_EQ(caller.events[1].gone, 1);
  EXPECT_EQ(caller.failedSteps, std::vector<int>{MOVER_STEP_GONE});
}

// Released once sent, a write's piece is not released again when its
// completion never comes.
TEST(MoverEngine, PieceReleasedOnSendIsReleasedOnce) {
  std::vector<char> src = pattern(2048, 5);
  Caller caller;
  caller.regions = {&src};
  caller.limits = {2048};
  Pair p;
  std::vector<char> got(2048);
  std::thread mover([&] {
    MoverPiece one;
    announce(p.fd[1], MVRPROT_TYPE_TCPIP, 0, 2048, &one);
    pdata_hdr_t req;
    memset(&req, 0, sizeof req);
    req.XferID = kXfer;
    req.Length = 2048;
    ASSERT_EQ(pdata_send_hdr_timeout(one.data, &req, 5), PDATA_HDR_LEN);
    ASSERT_EQ(pdata_recv_hdr_timeout(one.data, &req, 5), PDATA_HDR_LEN);
    EXPECT_EQ(mover_socket_read_data_timeout(one.data, got.data(), 2048, 5), 2048);
    close(one.data);
    close(p.fd[1]);
    p.fd[1] = -1;
  });
  EXPECT_LT(serve(&caller, opsWith(MOVER_RELEASE_ON_SEND), p.fd[0], MOVER_SEND), 0);
  mover.join();
  EXPECT_EQ(got, src);
  ASSERT_EQ(caller.count("release"), 1);
  EXPECT_EQ(caller.events[1].ok, 1);
  EXPECT_EQ(caller.events[1].b, 2048u);
  EXPECT_EQ(caller.failedSteps, std::vector<int>{MOVER_STEP_RECV_COMP});
}

// serve() with every wait bounded: a byte lost makes a failure, not a hang.
int serveBounded(Caller* caller, const mover_place_ops_t& ops, int ctl, int direction) {
  mover_conn_t c;
  mover_conn_init(&c, ctl, direction, kXfer);
  c.msgWait = c.packetWait = c.compWait = 10;
  int rc = mover_conn_serve(&c, &ops, caller);
  mover_conn_close(&c);
  return rc;
}

// Writes all of bytes in sends whose sizes cycle through odd cuts, so that
// messages and packets arrive split and run together.
void sendInCuts(int fd, const std::vector<unsigned char>& bytes) {
  const size_t cuts[] = {1, 7, 13, 255, 4096, 39, 100000};
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); i++) {
    size_t n = std::min(cuts[i % (sizeof cuts / sizeof cuts[0])], bytes.size() - at);
    for (size_t end = at + n; at < end;) {
      ssize_t w = send(fd, bytes.data() + at, end - at, MSG_NOSIGNAL);
      ASSERT_GT(w, 0) << strerror(errno);
      at += size_t(w);
    }
  }
}

void appendHeader(std::vector<unsigned char>* out, uint64_t offset, uint64_t length) {
  pdata_hdr_t h;
  memset(&h, 0, sizeof h);
  h.PdataDelimiter = PDATA_DELIMITER;
  h.XferID = kXfer;
  h.Offset = offset;
  h.Length = length;
  pdata_build_checksum(&h, &h.CheckSum);
  unsigned char b[PDATA_HDR_LEN];
  pdata_encode_hdr(&h, b);
  out->insert(out->end(), b, b + sizeof b);
}

// Packets sent back to back, cut anywhere: every byte lands in its own
// piece's place, in order, whatever one read of the connection takes.
TEST(MoverEngine, PacketsThatArriveTogetherLandWholeAndInOrder) {
  const std::vector<size_t> sizes = {1, 47, 48, 200, 255, 256, 257, 3000, 84, 70000, 40};
  std::vector<std::vector<char>> places, sent;
  Caller caller;
  for (size_t i = 0; i < sizes.size(); i++) {
    places.emplace_back(sizes[i]);
    sent.push_back(pattern(sizes[i], int(i) + 20));
  }
  for (size_t i = 0; i < sizes.size(); i++) {
    caller.regions.push_back(&places[i]);
    caller.limits.push_back(uint32_t(sizes[i]));
  }
  std::vector<unsigned char> stream;
  uint64_t offset = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    appendHeader(&stream, offset, sizes[i]);
    stream.insert(stream.end(), sent[i].begin(), sent[i].end());
    offset += sizes[i];
  }
  Pair p;
  std::thread mover([&] {
    sendInCuts(p.fd[1], stream);
    close(p.fd[1]);
    p.fd[1] = -1;
  });
  EXPECT_EQ(serveBounded(&caller, opsWith(0), p.fd[0], MOVER_RECEIVE), 0);
  mover.join();
  EXPECT_TRUE(caller.failedSteps.empty());
  for (size_t i = 0; i < sizes.size(); i++) EXPECT_EQ(places[i], sent[i]) << "piece " << i;
  std::vector<uint64_t> released;
  for (const Event& e : caller.events)
    if (e.what == "release") {
      EXPECT_EQ(e.ok, 1);
      released.push_back(e.a);
    }
  ASSERT_EQ(released.size(), sizes.size());
  EXPECT_TRUE(std::is_sorted(released.begin(), released.end()));
}

// A mover that sends each completion and its next initiator message in
// one write, split at odd places: a write's pieces go out whole and in
// order, each answered once.
TEST(MoverEngine, CompletionAndNextInitiatorTogetherServeEveryPieceInOrder) {
  const std::vector<uint32_t> sizes = {1, 4097, 300, 65536, 77};
  std::vector<std::vector<char>> places;
  Caller caller;
  for (size_t i = 0; i < sizes.size(); i++) places.push_back(pattern(sizes[i], int(i) + 40));
  for (size_t i = 0; i < sizes.size(); i++) {
    caller.regions.push_back(&places[i]);
    caller.limits.push_back(sizes[i]);
  }
  std::vector<std::vector<char>> got(sizes.size());
  Pair p;
  std::thread mover([&] {
    int data = -1;
    uint64_t offset = 0;
    std::vector<unsigned char> out;
    for (size_t i = 0; i < sizes.size(); i++) {
      initiator_msg_t m;
      memset(&m, 0, sizeof m);
      m.Delimiter = MVRPROT_DELIMITER;
      m.Type = MVRPROT_TYPE_TCPIP;
      m.Offset = offset;
      m.Length = sizes[i];
      m.CheckSum = mvrprot_initmsg_checksum(&m);
      unsigned char b[MVRPROT_INITMSG_LEN];
      mvrprot_encode_initmsg(&m, b);
      out.insert(out.end(), b, b + sizeof b);
      sendInCuts(p.fd[1], out);
      out.clear();
      // Whatever fails here closes the connections as the lambda ends.
      struct closer {
        int* fds[2];
        bool done = false;
        ~closer() {
          if (done) return;
          for (int* f : fds)
            if (*f >= 0) shutdown(*f, SHUT_RDWR);
        }
      } onFailure{{&data, &p.fd[1]}};
      initiator_msg_t reply;
      ASSERT_EQ(mvrprot_recv_initmsg_timeout(p.fd[1], &reply, 10), 0);
      ASSERT_EQ(reply.Length, sizes[i]);
      initiator_ipaddr_t ip;
      ASSERT_EQ(mvrprot_recv_ipaddr_timeout(p.fd[1], &ip, 10), 0);
      if (data < 0) {
        data = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(uint16_t(quor_net_getport(&ip.IpAddr.SockAddr, nullptr, 0)));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(data, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
      }
      pdata_hdr_t req;
      memset(&req, 0, sizeof req);
      req.XferID = kXfer;
      req.Offset = offset;
      req.Length = sizes[i];
      ASSERT_EQ(pdata_send_hdr_timeout(data, &req, 5), PDATA_HDR_LEN);
      ASSERT_EQ(pdata_recv_hdr_timeout(data, &req, 5), PDATA_HDR_LEN);
      ASSERT_EQ(req.Offset, offset);
      got[i].resize(sizes[i]);
      ASSERT_EQ(mover_socket_read_data_timeout(data, got[i].data(), int(sizes[i]), 5), int(sizes[i]));
      onFailure.done = true;
      completion_msg_t k;
      memset(&k, 0, sizeof k);
      k.Delimiter = MVRPROT_DELIMITER;
      k.BytesMoved = sizes[i];
      k.CheckSum = mvrprot_compmsg_checksum(&k);
      unsigned char kb[MVRPROT_COMPMSG_LEN];
      mvrprot_encode_compmsg(&k, kb);
      out.insert(out.end(), kb, kb + sizeof kb);  // goes with the next initiator
      offset += sizes[i];
    }
    sendInCuts(p.fd[1], out);
    if (data >= 0) close(data);
    close(p.fd[1]);
    p.fd[1] = -1;
  });
  EXPECT_EQ(serveBounded(&caller, opsWith(0), p.fd[0], MOVER_SEND), 0);
  mover.join();
  EXPECT_TRUE(caller.failedSteps.empty());
  for (size_t i = 0; i < sizes.size(); i++) EXPECT_EQ(got[i], places[i]) << "piece " << i;
  ASSERT_EQ(caller.count("served"), int(sizes.size()));
  uint64_t offset = 0;
  size_t i = 0;
  for (const Event& e : caller.events)
    if (e.what == "served") {
      EXPECT_EQ(e.a, offset);
      EXPECT_EQ(e.b, sizes[i]);
      offset += sizes[i++];
    }
}

// Messages the caller does not serve fail before anything is placed.
TEST(MoverEngine, UnservedMessagesFailBeforeAnyPlace) {
  struct Case {
    const char* name;
    uint32_t type;
    int flags;
    int step;
  } cases[] = {{"an unknown transfer type", 7, 0, MOVER_STEP_BAD_TYPE},
               {"SAN3P when not served", MVRPROT_TYPE_SAN3P, 0, MOVER_STEP_BAD_TYPE},
               {"an initiator where only data headers go", MVRPROT_TYPE_TCPIP, MOVER_DATA_ONLY,
                MOVER_STEP_RECV_MSG}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<char> dst(64);
    Caller caller;
    caller.regions = {&dst};
    caller.limits = {64};
    Pair p;
    initiator_msg_t m;
    memset(&m, 0, sizeof m);
    m.Type = k.type;
    m.Length = 64;
    ASSERT_EQ(mvrprot_send_initmsg(p.fd[1], &m), 0);
    EXPECT_EQ(serve(&caller, opsWith(k.flags), p.fd[0], MOVER_RECEIVE), -22);
    EXPECT_TRUE(caller.events.empty());
    EXPECT_EQ(caller.failedSteps, std::vector<int>{k.step});
  }
}

}  // namespace
