// SAN3P list transfers against gwsim's SAN3P movers: the client answers
// each type-14 initiator message as the shell's mover handler does, moves
// the piece between its buffer and the SAN disk (a file beside gwsim's
// root) with quor_SAN3PRead / quor_SAN3PWrite, and reports a completion.
// The disk is named by path, and by UUID through the device-id file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "mvr_protocol.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_san3p.h"
#include "quorclntaddr.h"

namespace {

// The same text goes into gwsim's San3p section and into the device-id file, and the two must
// match for the client to find the disk.
const char kUuid[] = "6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8";

std::string config(const std::string& san3pLines) {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100);
  c.dir("/").set("Uid", 1001).set("Mode", "0755");
  // 3000 is not a multiple of the 512-byte block, so pieces begin and end inside blocks. A
  // 20000-byte file makes six pieces of 3000 and one of 2000.
  c.movers().set("PacketSize", 3000);
  // Data starts at block 2 plus 100 bytes, which is 2 * 512 + 100 = 1124. The caller's lines land
  // in this same section, which is how a test adds a Uuid.
  c.section("San3p")
      .set("Disk", "@SHORTDIR@/sandisk")
      .set("BlockSize", 512)
      .set("Block", 2)
      .set("BlockOffset", 100)
      .lines(san3pLines);
  return c.text();
}

std::vector<char> pattern(size_t n, unsigned seed) {
  std::vector<char> v(n);
  // i * 31 alone repeats every 256 bytes, so i / 512 is added to tell blocks apart: with seed 3,
  // byte 0 is 21 and byte 512 is 22. A piece put in the wrong block then shows up in the
  // comparison.
  for (size_t i = 0; i < n; i++) v[i] = char((i * 31 + seed * 7 + i / 512) & 0xff);
  return v;
}

// The SAN disk, zeroed and larger than any transfer here.
void makeDisk(const GwsimFixture& gw) {
  std::vector<char> zero(1 << 20, 0);
  FILE* f = fopen((gw.shortDir() + "/sandisk").c_str(), "wb");
  if (f) {
    fwrite(zero.data(), 1, zero.size(), f);
    fclose(f);
  }
}

int acceptWithin(int lfd, int ms) {
  struct pollfd p = {lfd, POLLIN, 0};
  // The wait is bounded so that a mover that never connects ends in an error; otherwise the join
  // in transfer would hang.
  if (poll(&p, 1, ms) != 1) return -1;
  return quor_net_accept(lfd, nullptr, nullptr, 0);
}

// Serves one mover's control connection as the shell's mover handler does
// for SAN3P: 0 once the mover closes, else the first failure.
int serveSan3p(int lfd, uint64_t xfer, char* buf, bool read, uint64_t* moved) {
  int ctl = acceptWithin(lfd, kEventBudgetMs);
  if (ctl < 0) return -110;
  int rc = 0;
  for (;;) {
    int type = 0;
    initiator_msg_t init;
    pdata_hdr_t hdr;
    rc = mover_socket_recv_protmsg_timeout(ctl, xfer, &type, &init, &hdr, 10);
    // Zero means the mover closed the connection, the normal end; a negative value is a failure.
    // Both leave through rc.
    if (rc <= 0) break;
    if (type != MVRPROT_MSG_INITIATOR || init.Type != MVRPROT_TYPE_SAN3P) {
      rc = -71;
      break;
    }
    // The answer starts as a copy, so everything but the flags goes back as the mover sent it.
    initiator_msg_t answer = init;
    // The flags announce an address, so the address message has to be the next thing sent.
    answer.Flags = MVRPROT_HOLD_RESOURCES | MVRPROT_ADDR_FOLLOWS;
    if ((rc = mvrprot_send_initmsg(ctl, &answer)) < 0) break;
    initiator_san3paddr_t a;
    memset(&a, 0, sizeof a);
    a.San3pAddr.SAN3PTransferID = xfer;
    if ((rc = mvrprot_send_san3paddr(ctl, &a)) < 0) break;
    uint32_t got = 0;
    // init.Offset counts from the start of the transfer, so it indexes the caller's buffer
    // directly. Reading the file takes bytes from the disk into the buffer, writing does the
    // reverse.
    int st = read ? quor_SAN3PRead(&a.San3pAddr, ctl, buf + init.Offset, uint32_t(init.Length), &got)
                  : quor_SAN3PWrite(&a.San3pAddr, ctl, buf + init.Offset, uint32_t(init.Length), &got);
    completion_msg_t c;
    memset(&c, 0, sizeof c);
    // A failed piece is reported too, before the loop gives up, so that the mover learns the
    // status. The same status then becomes the result.
    c.Status = st;
    c.BytesMoved = got;
    memcpy(c.SecurityTicket, init.SecurityTicket, 8);
    if ((rc = mvrprot_send_compmsg(ctl, &c)) < 0) break;
    if (st < 0) {
      rc = st;
      break;
    }
    *moved += got;
  }
  close(ctl);
  return rc;
}

// One list transfer of the whole file through SAN3P: the engine's result;
// *rc the list call's.
int transfer(int fd, char* buf, uint64_t size, bool write, int* rc) {
  quor_sockaddr_t addr;
  int lfd = -1;
  // The socket must be listening before the list call, because its address travels in the network
  // descriptor.
  if (ozugw_SockGetListenSocket(0, 1, &lfd, &addr) != 0 || quor_net_listen(lfd, 8, nullptr, 0) != 0)
    return -1;
  quor_reqid_t id = quor_GetUniqueRequestID();
  // The request id doubles as the transfer id, which the descriptor and the mover messages both
  // carry.
  uint64_t xfer = quor_RequestIDtoU64(id);
  uint64_t moved = 0;
  int engine = 1;
  // The list call below occupies this thread, so the mover is served from another one.
  std::thread server([&] { engine = serveSan3p(lfd, xfer, buf, !write, &moved); });
  iod_srcsinkdesc_t file, net;
  memset(&file, 0, sizeof file);
  file.Length = size;
  file.SrcSinkAddr.Type = CLIENTFILE_ADDRESS;
  file.SrcSinkAddr.Addr_u.ClientFileAddr.FileDes = fd;
  memset(&net, 0, sizeof net);
  net.Flags = QUOR_IOD_CONTROL_ADDR | QUOR_IOD_XFEROPT_IP;
  net.Length = size;
  net.SrcSinkAddr.Type = NET_ADDRESS;
  net.SrcSinkAddr.Addr_u.NetAddr.SockTransferID = xfer;
  net.SrcSinkAddr.Addr_u.NetAddr.SockAddr = addr;
  quor_IOD_t iod;
  memset(&iod, 0, sizeof iod);
  iod.RequestID = id;
  iod.Function = write ? QUOR_IOD_WRITE : QUOR_IOD_READ;
  iod.SrcDescLength = iod.SinkDescLength = 1;
  // A write takes from the network and sinks into the file; a read swaps the two descriptors.
  iod.SrcDescList = write ? &net : &file;
  iod.SinkDescList = write ? &file : &net;
  quor_IOR_t ior;
  memset(&ior, 0, sizeof ior);
  *rc = write ? quor_WriteList(&iod, 0, &ior) : quor_ReadList(&iod, 0, &ior);
  // The thread holds references to engine, moved and lfd, so they may be read or closed only after
  // the join.
  server.join();
  close(lfd);
  free_quor_ior_mem(&ior);
  // A clean close with too few bytes still counts as a failure: 17000 of 20000 moved gives -5.
  return engine == 0 && moved != size ? -5 : engine;
}

void roundTrip(const GwsimFixture& gw, const std::vector<char>& data) {
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
    setenv("QUOR_TEST_SAN3P_DIR", gw.dir().c_str(), 1);
    int fd = quor_Open("/san", O_RDWR | O_CREAT, 0644, nullptr, nullptr, nullptr);
    CHILD_CHECK(failures, fd >= 0);
    std::vector<char> out = data;
    int rc = 1;
    CHILD_EQ(failures, transfer(fd, out.data(), out.size(), true, &rc), 0);
    CHILD_EQ(failures, rc, 0);
    // The write moved the file position, and the read has to start at the beginning again.
    CHILD_EQ(failures, quor_Lseek(fd, 0, SEEK_SET), 0);
    std::vector<char> back(data.size(), 0);
    CHILD_EQ(failures, transfer(fd, back.data(), back.size(), false, &rc), 0);
    CHILD_EQ(failures, rc, 0);
    CHILD_CHECK(failures, back == data);
    quor_Close(fd);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(San3pTransfers, AFileGoesThroughTheDiskNamedByPath) {
  GwsimFixture gw(config(""));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeDisk(gw);
  std::vector<char> data = pattern(20000, 3);  // pieces of 3000 across 512-byte blocks
  roundTrip(gw, data);
  EXPECT_EQ(readFile(gw.rootDir() + "/san"), std::string(data.begin(), data.end()));
  // The bytes lie on the disk where the device addresses said.
  // Packets of 3000 bytes, a device block apart.
  std::string disk = readFile(gw.shortDir() + "/sandisk");
  // This guards the substr calls below: 1124 + 20000 + 6 * 512 = 24196 bytes are needed.
  ASSERT_GE(disk.size(), 2 * 512 + 100 + data.size() + data.size() / 3000 * 512);
  for (size_t at = 0; at < data.size(); at += 3000) {
    size_t n = std::min<size_t>(3000, data.size() - at);
    // The piece at 3000, for example, lies at 1124 + 3000 + 512 = 4636.
    EXPECT_EQ(disk.substr(2 * 512 + 100 + at + at / 3000 * 512, n), std::string(data.begin() + long(at), data.begin() + long(at + n))) << at;
  }
  EXPECT_EQ(disk.substr(0, 2 * 512 + 100), std::string(2 * 512 + 100, '\0'));
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x1701", " moved=20000"), 1);
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x1207", " moved=20000"), 1);
}

TEST(San3pTransfers, AFileGoesThroughTheDiskNamedById) {
  GwsimFixture gw(config(std::string("  Uuid = ") + kUuid + "\n"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeDisk(gw);
  FILE* ids = fopen((gw.dir() + "/quor_san3p.0.ids").c_str(), "w");
  ASSERT_NE(ids, nullptr);
  fprintf(ids, "# test disk\n%s/sandisk %s 0000000100000002\n", gw.shortDir().c_str(), kUuid);
  fclose(ids);
  // 7777 bytes make two full pieces and a last one of 1777, which ends inside a block.
  std::vector<char> data = pattern(7777, 5);
  roundTrip(gw, data);
  EXPECT_EQ(readFile(gw.rootDir() + "/san"), std::string(data.begin(), data.end()));
}

TEST(San3pTransfers, AClientThatCannotReachTheDiskFailsThePiece) {
  // No device-id file: the UUID is unknown to the client.
  GwsimFixture gw(config(std::string("  Uuid = ") + kUuid + "\n"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  // The disk itself exists, so only the unknown UUID can stop the client.
  makeDisk(gw);
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (clientLogin(gw, "alice", "wonderland") != 0) return 1;
    setenv("QUOR_TEST_SAN3P_DIR", gw.dir().c_str(), 1);
    int fd = quor_Open("/san", O_RDWR | O_CREAT, 0644, nullptr, nullptr, nullptr);
    std::vector<char> data = pattern(1000, 1);
    int rc = 0;
    // The -2 comes from quor_SAN3PWrite by way of serveSan3p; the 1000 bytes fit in one piece, so
    // the first failure ends it.
    CHILD_EQ(failures, transfer(fd, data.data(), data.size(), true, &rc), -2);
    CHILD_CHECK(failures, rc < 0);
    quor_Close(fd);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_NE(r.stderrText.find(std::string("OpenDev: device ") + kUuid + ", not found"),
            std::string::npos);
  // The mover's side must have received that status in the completion message.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x1701", "san3p status -2"), 1);
}

}  // namespace
