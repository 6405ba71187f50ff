// The gateway's extensions against gwsim: copies between connections,
// stored digests, expiration times and ACL copies.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_files.h"

namespace {

// Builds the storage the tests start from. Most of them use its text unchanged through kConfig; a
// test that needs a further section calls this again and adds to its own copy. Uid 1001 is alice,
// the user the tests log in as, so the objects marked with it are hers; /src/data and /a/src are
// given no owner here.
GwsimConfig gateway() {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100);
  c.dir("/out").set("Uid", 1001).set("Mode", "0755");
  // Twenty bytes, the same number as the length that the copy tests ask for.
  c.file("/src/data").set("Data", "0123456789abcdefghij");
  c.file("/d/f").set("Uid", 1001).set("Data", "abc");
  c.file("/d/g").set("Uid", 1001).set("Data", "def");
  // 0x28 is 0x20 + 0x08, so of the three kinds the ACL test asks for (0x08, 0x10, 0x20) the source
  // lacks 0x10. That gap lets the test tell a copied absence from a kind that was left alone.
  c.file("/a/src").set("ACL", "0x28");
  // The sinks that start with 0x10 hold just the bit the source lacks: it must survive a copy of
  // another kind and vanish when its own kind, or every kind, is copied.
  c.file("/a/s1").set("Uid", 1001).set("ACL", "0x10");
  c.file("/a/s2").set("Uid", 1001).set("ACL", "0x10");
  c.file("/a/s3").set("Uid", 1001).set("ACL", "0x00");
  c.file("/a/s4").set("Uid", 1001).set("ACL", "0x10");
  return c;
}

// Each fixture gets this same text, so no test depends on what another one stored.
const std::string kConfig = gateway().text();

// A client whose gateway cannot be reached: start-up fails.
void deadEnv() {
  // These calls change the environment of the whole process, so the function belongs inside
  // runInChild, where the change ends with the child.
  setenv("QUOR_SERVER_HOST", "127.0.0.1/1", 1);
  setenv("QUOR_HOSTNAME", "localhost", 1);
  setenv("QUOR_TEST_TIMESCALE", "1000", 1);
  // Settings inherited from whoever runs the tests would otherwise reach the client and could
  // change how its start-up fails.
  unsetenv("QUOR_CFG_FILE_PATH");
  unsetenv("QUOR_AUTH_METHOD");
  unsetenv("QUOR_NET_FAMILY");
  unsetenv("QUOR_USE_NETRC_FILE");
  quor_SetCombo("alice", "wonderland");
}

// A sink file opened for writing, or a negative code.
int openSink(const char* path) {
  // The configuration gives /out to alice with mode 0755, so the client must run as her to create
  // a file there.
  return quor_Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr, nullptr, nullptr);
}

// The return code and the outputs of one quorex_QueryCopy call, kept together so that a test can
// check them after the call.
struct CopyState {
  int rc, error, state;
  uint32_t info;
  uint64_t bytes;
};

// The state is zeroed before the call, so an output that the call leaves alone reads 0. The
// default size 0 and null msg ask for no message text.
CopyState query(uint32_t flags, uint32_t handle, int size = 0, char* msg = nullptr) {
  CopyState s{};
  s.rc = quorex_QueryCopy(flags, handle, size, &s.error, &s.state, &s.info, &s.bytes, msg);
  return s;
}

}  // namespace

// ---- copies between connections ----

// The copy's request as journalled, and its listen addresses: the data
// itself is pushed by another gateway's movers (copy_remote_test.cpp).
TEST(ExtensionsCopy, ACopyAnswersListenAddressesWithItsTransferId) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  // The client runs in a child process, where a failed gtest assertion would not reach this one.
  // The lambda therefore counts its failed checks and returns the count, and the parent requires
  // status 0.
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int fd = openSink("/out/sink");
    CHILD_CHECK(failures, fd >= 0);
    if (fd < 0) return failures;
    // The journal names the sink by the gateway's descriptor, which can differ from the client's
    // fd. The child prints it so that the parent can find it in the captured stderr and build the
    // expected journal line.
    fprintf(stderr, "GWFD=%d\n", qelapi_io_getQUORFd(fd));
    uint32_t count = 4, handle = 77;
    netaddress_t* addrs = nullptr;
    // The eight bytes all differ, so a lost half or a swapped order would show. In decimal this is
    // 1234605616436508552, the form the journal line has.
    const uint64_t reqid = 0x1122334455667788ULL;
    CHILD_EQ(failures,
             quorex_CopyRemoteFile(0, &count, fd, reqid, 5, 20, "/src/data", &handle, &addrs), 0);
    CHILD_EQ(failures, count, 4);
    CHILD_CHECK(failures, handle != 0 && addrs != nullptr);
    // The test on addrs keeps a failed call, which may leave no array, from turning into a crash
    // that hides the checks already counted.
    for (uint32_t i = 0; addrs && i < count; i++) {
      CHILD_EQ(failures, addrs[i].SockTransferID, reqid);
      // 16 bytes is the size of an IPv4 sockaddr_in, matching the AF_INET socket that connects
      // below.
      CHILD_EQ(failures, addrs[i].SockAddr.hs_addrlen, 16);
      // Each address listens.
      int s = socket(AF_INET, SOCK_STREAM, 0);
      // A connect succeeds only if something listens there. The socket is closed again without
      // sending, so the byte count checked further down must still be 0.
      CHILD_EQ(failures, connect(s, reinterpret_cast<sockaddr*>(&addrs[i].SockAddr.hs_addr),
                                 addrs[i].SockAddr.hs_addrlen), 0);
      close(s);
    }
    // The array belongs to the caller and is released with a single free, whatever the number of
    // addresses.
    free(addrs);
    // Nothing arrived yet: the copy is in its first state; a completion
    // notice reports it done with nothing, and is the copy's last word.
    char msg[100];
    CopyState s = query(0, handle, sizeof msg, msg);
    CHILD_EQ(failures, s.rc, 0);
    CHILD_EQ(failures, s.state, 1);
    CHILD_EQ(failures, s.bytes, 0);
    CHILD_CHECK(failures, strstr(msg, "state 1, 0 bytes") != nullptr);
    // Flags 5 turns the query into the completion notice. It still succeeds and reports state 6,
    // after which the gateway no longer knows the handle.
    s = query(5, handle);
    CHILD_EQ(failures, s.rc, 0);
    CHILD_EQ(failures, s.state, 6);
    s = query(0, handle);
    // -2 is the negated ENOENT: the handle that answered a moment ago names no copy now.
    CHILD_EQ(failures, s.rc, -2);
    CHILD_EQ(failures, s.state, 0);
    CHILD_EQ(failures, s.bytes, 0);
    CHILD_EQ(failures, quor_Close(fd), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  size_t at = r.stderrText.find("GWFD=");
  // Without this stop, a child that failed before printing would leave at as npos, and the pointer
  // computed below would be meaningless.
  ASSERT_NE(at, std::string::npos);
  // Skips the five characters of "GWFD="; atoi stops at the newline that follows the number.
  int gwfd = atoi(r.stderrText.c_str() + at + 5);
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0300",
                       " flags=0 sink=" + std::to_string(gwfd) +
                           " listen=4 reqid=1234605616436508552 offset=5 length=20 path=/src/data"),
            1);
  // The plain queries carry flags=0, so just the one completion notice may match.
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0301", " flags=5 handle="), 1);
}

// Takes one copy through both kinds of cancel: flags 2 aborts it but leaves it there to be
// queried, flags 0 drops it altogether.
TEST(ExtensionsCopy, CancelAbortsOrForgetsACopy) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int fd = openSink("/out/sink");
    CHILD_CHECK(failures, fd >= 0);
    uint32_t count = 1, handle = 0;
    netaddress_t* addrs = nullptr;
    CHILD_EQ(failures, quorex_CopyRemoteFile(0, &count, fd, 1, 0, 20, "/src/data", &handle, &addrs),
             0);
    free(addrs);
    CHILD_EQ(failures, quorex_CancelCopy(2, handle), 0);  // the user's interrupt
    CopyState s = query(0, handle);
    // The aborted copy still answers, with state 3 as its failed state and -4, the negated EINTR,
    // as its error.
    CHILD_EQ(failures, s.state, 3);
    CHILD_EQ(failures, s.error, -4);
    // After this the handle is gone, so a query and a second cancel both get -2.
    CHILD_EQ(failures, quorex_CancelCopy(0, handle), 0);
    CHILD_EQ(failures, query(0, handle).rc, -2);
    CHILD_EQ(failures, quorex_CancelCopy(0, handle), -2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0302", " flags=2 handle="), 1);
  // Two lines, although the second of these cancels failed: its -2 is the gateway's answer and not
  // a check made in the client.
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0302", " flags=0 handle="), 2);
}

TEST(ExtensionsCopy, StateMessageFitsTheCallersBuffer) {
  const std::string info(100, 'I');  // the whole field, no terminator
  GwsimConfig c = gateway();
  // FailAt 1 makes the first copy fail, and -28 is the error it must then report. Info replaces
  // the state text with one that fills its field to the last byte.
  c.section("Copies").set("Info", info).set("FailAt", 1).set("Error", -28);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int fd = openSink("/out/sink");
    uint32_t count = 2, handle = 0;
    netaddress_t* addrs = nullptr;
    CHILD_EQ(failures, quorex_CopyRemoteFile(0, &count, fd, 1, 0, 20, "/src/data", &handle, &addrs),
             0);
    free(addrs);
    // One buffer size to offer and the text length to expect for it.
    struct Size {
      int size;
      size_t length;  // of the text written; SIZE_MAX: untouched
    };
    // The text is cut to the smaller of size - 1 and 99: size 10 gives 9 characters, size 2 gives
    // 1, and sizes 100 and 500 both give 99, since the last byte of the 100-byte field gives way
    // to the terminator. Sizes 1, 0 and -3 leave the buffer alone, without even a terminator.
    const Size sizes[] = {{500, 99},     {100, 99},     {10, 9},       {2, 1},
                          {1, SIZE_MAX}, {0, SIZE_MAX}, {-3, SIZE_MAX}};
    for (const Size& z : sizes) {
      char msg[600];
      // The info text has no 'z' in it, so any byte the call did not write can be recognised.
      memset(msg, 'z', sizeof msg);
      CopyState s = query(0, handle, z.size, msg);
      // The query succeeds for every size in the table, the negative one included; the size
      // decides about the text and nothing else.
      CHILD_EQ(failures, s.rc, 0);
      if (z.length == SIZE_MAX) {
        CHILD_EQ(failures, msg[0], 'z');
      } else {
        CHILD_EQ(failures, strlen(msg), z.length);
        CHILD_EQ(failures, msg[0], 'I');
        // For size 10 the text fills bytes 0 to 8, the terminator is byte 9 and byte 10 must still
        // be 'z'. For size 500 the same check on byte 100 shows that the rest of the buffer is not
        // padded.
        CHILD_EQ(failures, msg[z.length + 1], 'z');  // nothing written past the terminator
      }
    }
    // The configured failure hit this first copy.
    CopyState s = query(0, handle, 0, nullptr);
    CHILD_EQ(failures, s.state, 3);
    CHILD_EQ(failures, s.error, -28);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(ExtensionsCopy, ListenAddressCountsAsTheGatewayAnswers) {
  // One setting of the gateway, one request and what must come of it.
  struct Case {
    int listen;  // Copies ListenCount (-1: as asked)
    uint32_t asked;
    int result;  // 1: success expected, 0: failure expected
    uint32_t count;
  };
  // The count that comes back can exceed the count asked for: the last row asks for 8 and gets 64.
  // A caller must therefore walk the array by the returned count and not by its own request.
  const Case cases[] = {
      {-1, 0, 1, 0},                     // none asked: none given, no array
      {-1, 64, 1, 64}, {-1, 80, 1, 64},  // the gateway gives at most 64
      {3, 8, 1, 3},                      // fewer than asked: the count says how many
      {70, 8, 1, 64},                    // more than the record holds: what fits
  };
  for (const Case& c : cases) {
    // The listen count is part of the gateway's configuration, so each case needs a gateway of its
    // own.
    GwsimConfig config = gateway();
    // For -1 the setting is left out, and the gateway goes by the number asked for.
    if (c.listen >= 0) config.section("Copies").set("ListenCount", c.listen);
    GwsimFixture gw(config.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    ChildResult r = runInChild([&] {
      int failures = 0;
      clientEnvAs(gw, "alice", "wonderland");
      int fd = openSink("/out/sink");
      uint32_t count = c.asked, handle = 99;
      // A non-null start value. When no address is given, the null checked below can then only
      // have been written by the call.
      netaddress_t* addrs = reinterpret_cast<netaddress_t*>(&count);
      int rc = quorex_CopyRemoteFile(0, &count, fd, 1, 0, 20, "/src/data", &handle, &addrs);
      if (c.result) {
        CHILD_EQ(failures, rc, 0);
        CHILD_EQ(failures, count, c.count);
        CHILD_CHECK(failures, handle != 0);
        // The array is null exactly when the count is 0, so free and the loop work unchanged for
        // an empty answer.
        CHILD_CHECK(failures, (addrs == nullptr) == (c.count == 0));
        for (uint32_t i = 0; addrs && i < count; i++)
          CHILD_EQ(failures, addrs[i].SockTransferID, 1);
        free(addrs);
        // The connection goes on after any of these replies.
        CopyState s = query(0, handle, 0, nullptr);
        CHILD_CHECK(failures, s.rc == 0);
      } else {
        CHILD_CHECK(failures, rc < 0);
        CHILD_EQ(failures, handle, 0);
        CHILD_CHECK(failures, addrs == nullptr);
        CHILD_EQ(failures, count, c.asked);
      }
      return failures;
    });
    // The loop variables go into the message because the cases share one test and the child's
    // output does not say which one ran.
    EXPECT_EQ(r.status, 0) << "listen " << c.listen << " asked " << c.asked << "\n" << r.stderrText;
  }
}

// ---- digests ----

TEST(ExtensionsDigest, StoredDigestsComeBackAsSet) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    quor_file_hash_digest_t d[2];
    // Clears the unused ends of the buffers and any padding as well, because the result is
    // compared with memcmp over the whole structures.
    memset(d, 0, sizeof d);
    d[0].Flags = QUOR_FILE_HASH_DIGEST_VALID | QUOR_FILE_HASH_SET_BY_USER;
    strcpy(d[0].Creator, "alice");
    d[0].ModifyTime = 1700000000;
    d[0].Type = QUOR_HASH_SHA256;
    // Thirty-two bytes for SHA-256, running 1, 8, 15 up to 218. They are all different, so a
    // shifted or shortened digest cannot match.
    for (int i = 0; i < 32; i++) d[0].Buffer[i] = (unsigned char)(i * 7 + 1);
    d[1].Flags = QUOR_FILE_HASH_GENERATED;
    d[1].Type = QUOR_HASH_MD5;
    // Sixteen bytes for MD5, from 0xF0 down to 0xE1. All have the top bit set, which would show a
    // mistake in treating them as signed.
    for (int i = 0; i < 16; i++) d[1].Buffer[i] = (unsigned char)(0xF0 - i);
    quor_file_hash_digest_list_t list = {2, d};
    // The 5 and the 4096 are stored along with the digests and must come back from the read below
    // as flags and stripe.
    CHILD_EQ(failures, ozugw_FdigestSetCksum(5, "/d/f", &list, 4096), 0);

    uint32_t flags = 99;
    uint64_t stripe = 0;
    // The length 7 and the 99 in flags differ from the values expected, so an output the call
    // forgot to set fails its check.
    quor_file_hash_digest_list_t out = {7, nullptr};
    CHILD_EQ(failures, ozugw_FdigestGetCksum(0, "/d/f", &flags, &out, &stripe), 0);
    CHILD_EQ(failures, flags, 5);
    CHILD_EQ(failures, stripe, 4096);
    CHILD_EQ(failures, out.List_len, 2);
    // Compares the digests in order and with every field. The length test before it keeps memcmp
    // from reading past a shorter list.
    if (out.List_len == 2) CHILD_CHECK(failures, memcmp(out.List_val, d, sizeof d) == 0);
    free(out.List_val);

    // A file without digests: the gateway's code, RetFlags 0, an empty list.
    flags = 99;
    out.List_len = 7;
    // The list points at a stack array on purpose: the call must overwrite the pointer and must
    // not try to free it. What a list held before remains the caller's to release.
    out.List_val = d;
    CHILD_EQ(failures, ozugw_FdigestGetCksum(0, "/d/g", &flags, &out, &stripe), -2);
    CHILD_EQ(failures, flags, 0);
    CHILD_EQ(failures, out.List_len, 0);
    CHILD_CHECK(failures, out.List_val == nullptr);
    // A missing file gives the same -2 as a file without digests, so the code alone does not tell
    // the two apart.
    CHILD_EQ(failures, ozugw_FdigestGetCksum(0, "/d/none", &flags, &out, &stripe), -2);
    CHILD_EQ(failures, ozugw_FdigestSetCksum(0, "/d/none", &list, 0), -2);
    // An empty list is stored too, and replaces the old one.
    quor_file_hash_digest_list_t none = {0, nullptr};
    // Afterwards /d/f has a digest record with no entries. Reading it succeeds with length 0,
    // unlike /d/g, which never had a record and gives -2.
    CHILD_EQ(failures, ozugw_FdigestSetCksum(1, "/d/f", &none, 0), 0);
    CHILD_EQ(failures, ozugw_FdigestGetCksum(0, "/d/f", &flags, &out, &stripe), 0);
    CHILD_EQ(failures, flags, 1);
    CHILD_EQ(failures, out.List_len, 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x1800 fn=0x0120", " flags=5 path=/d/f stripe=4096 digests=2"), 1);
  EXPECT_EQ(countLines(j, "cat=0x1800 fn=0x0110", " flags=0 path=/d/g"), 1);
}

TEST(ExtensionsDigest, OutputsAreClearedEvenWhenTheLibraryCannotStart) {
  // No fixture is started, since the calls must fail before they could talk to a gateway.
  ChildResult r = runInChild([&] {
    int failures = 0;
    deadEnv();
    uint32_t flags = 99;
    uint64_t stripe = 5;
    quor_file_hash_digest_t d;
    quor_file_hash_digest_list_t out = {3, &d};
    int rc = ozugw_FdigestGetCksum(0, "/d/f", &flags, &out, &stripe);
    // -14 is the negated EFAULT, the code for a bad pointer. It is excluded because the arguments
    // here are good and the failure has to come from start-up.
    CHILD_CHECK(failures, rc < 0 && rc != -14);
    CHILD_EQ(failures, flags, 0);
    CHILD_EQ(failures, out.List_len, 0);
    CHILD_CHECK(failures, out.List_val == nullptr);
    // The stripe is the exception among the outputs: on failure it keeps the caller's value.
    CHILD_EQ(failures, stripe, 5);
    // Output checks come before start-up.
    CHILD_EQ(failures, ozugw_FdigestGetCksum(0, "/d/f", nullptr, &out, &stripe), -14);
    // The list is empty and acceptable by now, so the null path is what gets refused.
    CHILD_EQ(failures, ozugw_FdigestSetCksum(0, nullptr, &out, 0), -14);
    uint32_t count = 1, handle = 5;
    netaddress_t* addrs = nullptr;
    CHILD_EQ(failures, quorex_CopyRemoteFile(0, nullptr, 0, 0, 0, 0, "/x", &handle, &addrs), -14);
    CHILD_EQ(failures, handle, 5);  // before the outputs are touched
    CHILD_EQ(failures, quorex_CopyRemoteFile(0, &count, 0, 0, 0, 0, "/x", nullptr, &addrs), -14);
    handle = 5;
    // All pointers are good this time, so the call gets as far as start-up and fails there, with
    // the handle already set to 0.
    rc = quorex_CopyRemoteFile(0, &count, 0, 0, 0, 0, "/x", &handle, &addrs);
    CHILD_CHECK(failures, rc < 0 && rc != -14);
    CHILD_EQ(failures, handle, 0);
    int e, st;
    uint32_t info;
    uint64_t bytes;
    // This query leaves out the error output and the next one the byte count. Both get -14
    // although no gateway can be reached, so the pointers are checked first.
    CHILD_EQ(failures, quorex_QueryCopy(0, 1, 0, nullptr, &st, &info, &bytes, nullptr), -14);
    CHILD_EQ(failures, quorex_QueryCopy(0, 1, 0, &e, &st, &info, nullptr, nullptr), -14);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- expiration and ACLs ----

TEST(ExtensionsExpiration, ExpirationTimeIsStoredWithTheFile) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    // 0x100000005 is 2^32 + 5, or 4294967301. A value cut to 32 bits anywhere on the way would be
    // stored as 5.
    CHILD_EQ(failures, ozugw_UdaSetExpiration("/d/f", 0x100000005ULL), 0);
    CHILD_EQ(failures, ozugw_UdaSetExpiration("/d/none", 1), -2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(objectColumn(gw, "expiration", "/d/f"), "4294967301");
  EXPECT_EQ(countLines(gw.journalLines(), "cat=0x1700 fn=0x0342", " path=/d/f expire=4294967301"),
            1);
}

// The flags pick the kinds to copy. A picked kind takes the source's state, whether present or
// absent; the sink's other kinds stay as they are; and 0 picks all of them.
TEST(ExtensionsACL, CopiesTheKindsItIsAskedFor) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    CHILD_EQ(failures, quorex_CopyACL(0x08, "/a/src", "/a/s1"), 0);
    CHILD_EQ(failures, quorex_CopyACL(0x10, "/a/src", "/a/s2"), 0);
    CHILD_EQ(failures, quorex_CopyACL(0x20, "/a/src", "/a/s3"), 0);
    CHILD_EQ(failures, quorex_CopyACL(0, "/a/src", "/a/s4"), 0);
    // The missing source must leave the sink alone: /a/s4 still has to hold 40 from the copy
    // before when the parent looks.
    CHILD_EQ(failures, quorex_CopyACL(0, "/a/none", "/a/s4"), -2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The source holds 0x08 and 0x20; each sink started with its own bits.
  EXPECT_EQ(objectColumn(gw, "acl", "/a/s1"), "24");  // 0x10 + 0x08
  // The source has no 0x10, so copying that kind removes it from the sink: 0x10 becomes 0.
  EXPECT_EQ(objectColumn(gw, "acl", "/a/s2"), "0");   // 0x10 cleared
  EXPECT_EQ(objectColumn(gw, "acl", "/a/s3"), "32");  // 0x20
  EXPECT_EQ(objectColumn(gw, "acl", "/a/s4"), "40");  // all kinds
  EXPECT_EQ(countLines(gw.journalLines(), "cat=0x0800 fn=0x0310", " flags=8 src=/a/src sink=/a/s1"),
            1);
}

// ---- argument checks ----

TEST(ExtensionsChecks, RefusedArgumentsSendNothing) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    qelapi_tcontext_t* ts = nullptr;
    // Starts the client before the table runs, so the refusals are those of a running library and
    // not a failed start-up.
    CHILD_EQ(failures, qelapi_init(&ts), 0);
    const std::string p1024 = "/" + std::string(1023, 'p');  // 1024 characters
    const std::string p1025 = p1024 + "q";
    // The lambdas capture these by reference. The values the loop sets before each call are
    // therefore the ones the call sees.
    uint32_t count = 1, handle, flags;
    uint64_t stripe;
    netaddress_t* addrs;
    quor_file_hash_digest_list_t list = {0, nullptr};
    // Claims two digests but has no array, which is refused. The list above is also without an
    // array but has length 0, and that is acceptable.
    quor_file_hash_digest_list_t broken = {2, nullptr};
    struct Refusal {
      const char* what;
      std::function<int()> call;
      int expect;
    };
    // A null pointer gives -14, an empty path -2, a path that is too long -86 and a sink that is
    // not open -24. Where one call has two faults, the row fixes which is noticed first: an empty
    // sink path wins over a source that is too long.
    const Refusal table[] = {
        {"CopyRemoteFile null path",
         [&] { return quorex_CopyRemoteFile(0, &count, 0, 0, 0, 0, nullptr, &handle, &addrs); },
         -14},
        {"CopyRemoteFile empty path",
         [&] { return quorex_CopyRemoteFile(0, &count, 0, 0, 0, 0, "", &handle, &addrs); }, -2},
        {"CopyRemoteFile 1024-character path",
         [&] {
           // Sink 0 is not open either, as this child opens no file. Getting -86 here and not -24
           // shows that the path is checked before the sink.
           return quorex_CopyRemoteFile(0, &count, 0, 0, 0, 0, p1024.c_str(), &handle, &addrs);
         },
         -86},
        {"CopyRemoteFile closed sink",
         [&] { return quorex_CopyRemoteFile(0, &count, 5, 0, 0, 0, "/src/data", &handle, &addrs); },
         -24},
        {"CopyRemoteFile sink out of range",
         [&] {
           // The path is good in this row and the one before, so the sink is the only reason to
           // refuse.
           return quorex_CopyRemoteFile(0, &count, 250, 0, 0, 0, "/src/data", &handle, &addrs);
         },
         -24},
        {"FdigestGetCksum empty path",
         [&] { return ozugw_FdigestGetCksum(0, "", &flags, &list, &stripe); }, -2},
        {"FdigestGetCksum null path",
         [&] { return ozugw_FdigestGetCksum(0, nullptr, &flags, &list, &stripe); }, -14},
        {"FdigestGetCksum null stripe",
         [&] { return ozugw_FdigestGetCksum(0, "/d/f", &flags, &list, nullptr); }, -14},
        {"FdigestGetCksum 1025-character path",
         [&] { return ozugw_FdigestGetCksum(0, p1025.c_str(), &flags, &list, &stripe); }, -86},
        {"FdigestSetCksum null list", [&] { return ozugw_FdigestSetCksum(0, "/d/f", nullptr, 0); },
         -14},
        {"FdigestSetCksum list without array",
         [&] { return ozugw_FdigestSetCksum(0, "/d/f", &broken, 0); }, -14},
        {"FdigestSetCksum empty path", [&] { return ozugw_FdigestSetCksum(0, "", &list, 0); }, -2},
        {"FdigestSetCksum 1025-character path",
         [&] { return ozugw_FdigestSetCksum(0, p1025.c_str(), &list, 0); }, -86},
        {"UdaSetExpiration null path", [&] { return ozugw_UdaSetExpiration(nullptr, 1); }, -14},
        {"UdaSetExpiration empty path", [&] { return ozugw_UdaSetExpiration("", 1); }, -2},
        {"UdaSetExpiration 1025-character path",
         [&] { return ozugw_UdaSetExpiration(p1025.c_str(), 1); }, -86},
        {"CopyACL null source", [&] { return quorex_CopyACL(0, nullptr, "/a/s1"); }, -14},
        {"CopyACL empty source", [&] { return quorex_CopyACL(0, "", "/a/s1"); }, -2},
        {"CopyACL null sink", [&] { return quorex_CopyACL(0, "/a/src", nullptr); }, -14},
        {"CopyACL empty sink", [&] { return quorex_CopyACL(0, "/a/src", ""); }, -2},
        {"CopyACL empty sink after a long source",
         [&] { return quorex_CopyACL(0, p1024.c_str(), ""); }, -2},
        {"CopyACL 1024-character source", [&] { return quorex_CopyACL(0, p1024.c_str(), "/a/s1"); },
         -86},
        {"CopyACL 1024-character sink", [&] { return quorex_CopyACL(0, "/a/src", p1024.c_str()); },
         -86},
    };
    for (const Refusal& t : table) {
      handle = 9;
      // Any non-null value will do, since the pointer is compared and never followed.
      addrs = reinterpret_cast<netaddress_t*>(&count);
      int rc = t.call();
      if (rc != t.expect) {
        // Prints the row's name, because all rows share this one check, and goes on so that one
        // run reports every wrong row.
        fprintf(stderr, "CHECK FAILED %s: %d, wanted %d\n", t.what, rc, t.expect);
        failures++;
      }
      // A refused copy still leaves no handle and no addresses behind.
      if (strncmp(t.what, "CopyRemoteFile", 14) == 0 && (handle != 0 || addrs != nullptr)) {
        fprintf(stderr, "CHECK FAILED %s: outputs not cleared\n", t.what);
        failures++;
      }
    }
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  // The calls in the table use these three categories: copies and ACLs 0x0800, expiration 0x1700,
  // digests 0x1800. Counting by category leaves out whatever start-up itself has journalled.
  EXPECT_EQ(countLines(j, "cat=0x0800"), 0);
  EXPECT_EQ(countLines(j, "cat=0x1700"), 0);
  EXPECT_EQ(countLines(j, "cat=0x1800"), 0);
}

TEST(ExtensionsChecks, LongestPathsThatFitAreSent) {
  GwsimFixture gw(kConfig);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    // The two limits differ by one: quorex_CopyACL takes up to 1023 characters, the digest and
    // expiration calls up to 1024. Each path here is one character shorter than the one refused in
    // the test above.
    const std::string p1023 = "/" + std::string(1022, 'p');
    const std::string p1024 = p1023 + "q";
    uint32_t flags;
    uint64_t stripe;
    quor_file_hash_digest_list_t list = {0, nullptr};
    // No such objects: what matters is that the requests go out whole
    // (the journal below), whatever the gateway answers.
    (void)ozugw_FdigestGetCksum(0, p1024.c_str(), &flags, &list, &stripe);
    // Does nothing if the call left the list null, which is what a missing object gives.
    free(list.List_val);
    (void)ozugw_UdaSetExpiration(p1024.c_str(), 1);
    (void)quorex_CopyACL(0, p1023.c_str(), "/a/s1");
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Built again because the child's strings exist only inside the lambda.
  const std::string p1023 = "/" + std::string(1022, 'p');
  auto j = gw.journalLines();
  // The trailing q is the 1024th character, so a path cut by one would not match.
  EXPECT_EQ(countLines(j, "cat=0x1800 fn=0x0110", " path=" + p1023 + "q"), 1);
  EXPECT_EQ(countLines(j, "cat=0x1700 fn=0x0342", " path=" + p1023 + "q expire=1"), 1);
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0310", " src=" + p1023 + " sink=/a/s1"), 1);
}
