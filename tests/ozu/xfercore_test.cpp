// Transfer services of the shared core: releasing what an extended-
// attribute reply allocated, the interchange mode, and the trace of a
// direct transfer's connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_xfercore.h"
#include "xattrs_reply.h"

namespace {

// Under the sanitizer builds a list left behind fails the run as a leak.
TEST(XAttrsVolumeLists, EveryListOfEveryLevelIsFreedOnce)
{
  // The helper builds a reply whose volume lists are allocated, as a decoded one's would be. The
  // two asserts check lists in the first and a later level, so the null checks after the release
  // mean something.
  quor_xfileattr_t got;
  xattrsReply(&got);
  ASSERT_NE(got.SCAttrib[0].VVAttrib[0].PVList, nullptr);
  ASSERT_NE(got.SCAttrib[3].VVAttrib[9].PVList, nullptr);
  EXPECT_STREQ(got.SCAttrib[0].VVAttrib[0].PVList->List_val[1].Name, "VOL001");
  // A null output is accepted and the lists are still freed.
  ozu_FreeXAttrsPVList(&got, nullptr);
  for (const auto &level : got.SCAttrib)
    for (const auto &vv : level.VVAttrib)
      EXPECT_EQ(vv.PVList, nullptr);
  // The first call nulled each pointer, which is what keeps this repeat from freeing a list twice.
  ozu_FreeXAttrsPVList(&got, nullptr);  // nothing left to free
}

// Entries past a level's count were never filled by the decoder: they are
// not the reply's to free.
TEST(XAttrsVolumeLists, EntriesPastTheCountAreLeftAlone)
{
  quor_xfileattr_t x;
  memset(&x, 0, sizeof x);
  // This list lives on the stack, so freeing it would be an invalid free. It sits at index 1 of a
  // level whose count is 1, just past the end.
  pv_list_t stranger{};
  x.SCAttrib[2].NumberOfVVs = 1;
  x.SCAttrib[2].VVAttrib[0].PVList = xattrsVolumes(3);
  x.SCAttrib[2].VVAttrib[1].PVList = &stranger;
  // The count must be held to the array's size: the list at index 9 is still freed, but the walk
  // may not run on to 99.
  x.SCAttrib[4].NumberOfVVs = 99;  // more than a level holds
  x.SCAttrib[4].VVAttrib[9].PVList = xattrsVolumes(1);
  FILE *out = tmpfile();
  // Level 2 is enough for this trace line, and the null lock functions mean it is written without
  // locking.
  const core_core_output_t to = {2, out, nullptr, nullptr};
  ozu_FreeXAttrsPVList(&x, &to);
  rewind(out);
  char line[200] = "";
  EXPECT_STREQ(fgets(line, sizeof line, out),
               "/debug/ozu_FreeXAttrsPVList: freeing memory from quor_FileGetXAttributes call\n");
  fclose(out);
  EXPECT_EQ(x.SCAttrib[2].VVAttrib[0].PVList, nullptr);
  EXPECT_EQ(x.SCAttrib[2].VVAttrib[1].PVList, &stranger);
  EXPECT_EQ(x.SCAttrib[4].VVAttrib[9].PVList, nullptr);
  ozu_FreeXAttrsPVList(nullptr, nullptr);
}

TEST(InterchangeMode, TypeAndPermissionBits)
{
  // The type bits are compared with fixed numbers, not the platform's macros, because the
  // interchange form may not vary by system. The low twelve bits pass through, so 06755 keeps
  // set-user-ID and set-group-ID, and a mode without a type gains none.
  struct {
    unsigned local, wire;
  } cases[] = {
      {S_IFREG | 0644, 0x8000 | 0644}, {S_IFDIR | 01777, 0x4000 | 01777},
      {S_IFLNK | 0777, 0xA000 | 0777}, {S_IFIFO | 06755, 0x1000 | 06755},
      {S_IFSOCK | 0600, 0xC000 | 0600}, {S_IFBLK, 0x6000}, {S_IFCHR | 0400, 0x2000 | 0400},
      {0644, 0644},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ozu_LocalModeToInterchangeMode(c.local), c.wire) << std::oct << c.local;
}

// The lock hooks are plain functions without an argument, so their counts have to live outside the
// test.
int locks = 0, unlocks = 0;
int countLock(void) { return ++locks, 0; }
int countUnlock(void) { return ++unlocks, 0; }

TEST(SocketTrace, AtDebugLevelThreeUnderTheListingLock)
{
  FILE *out = tmpfile();
  core_core_output_t to = {2, out, countLock, countUnlock};
  quor_sockaddr_t peer;
  memset(&peer, 0, sizeof peer);
  auto *in = reinterpret_cast<sockaddr_in *>(&peer.hs_addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(1217);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.hs_addrlen = sizeof(sockaddr_in);
  locks = unlocks = 0;
  debugSocketConnect(7, &peer, CORE_SOCKET_INBOUND, &to);
  // The position counts buffered bytes too, so no flush is needed before this check.
  EXPECT_EQ(ftell(out), 0) << "level 2 says nothing";
  to.debugLevel = 3;
  debugSocketConnect(7, &peer, CORE_SOCKET_INBOUND, &to);
  debugSocketConnect(9, &peer, CORE_SOCKET_OUTBOUND, &to);
  // Three calls but two locks: the silent one at level 2 never took the lock, and each lock was
  // released.
  EXPECT_EQ(locks, 2);
  EXPECT_EQ(unlocks, 2);
  rewind(out);
  char buf[512] = "";
  std::string text;
  while (fgets(buf, sizeof buf, out))
    text += buf;
  fclose(out);
  EXPECT_EQ(text.find("/debug/local file xfer: FD 7 Inbound connection from 127.0.0.1"), 0u) << text;
  // The leading newline proves that the second trace starts on a line of its own.
  EXPECT_NE(text.find("\n/debug/local file xfer: FD 9 Outbound connection to 127.0.0.1"),
            std::string::npos)
      << text;
}

}  // namespace
