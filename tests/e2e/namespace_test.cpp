// The namespace calls and the API configuration calls against the gateway
// simulator's storage namespace: argument checks that send nothing, stat
// and attribute calls, attribute changes, directories and their
// descriptors, links and names, times, modes and owners, the working
// directory and mask, path fault rules, and many threads on one connection.
// Each case runs the client in a forked child.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <utime.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "msg_conn.h"
#include "quor_api.h"
#include "quor_api_internal.h"
#include "quor_program.h"

namespace {

// alice owns the namespace's root; objects without an owner are root's (the
// host's, as gwsim runs).
GwsimConfig gateway() {
  // Returned by value, so a test can add its own files, classes or fault rules to the result
  // before it calls text(). Many expected numbers further down come from this tree, so a change
  // here has to be carried into those tests.
  GwsimConfig c;
  // The first quor_Umask call in a session has to report this value, and a directory made with
  // 0775 comes out as 0755 because of it.
  c.server().set("umask", "022");
  // Group 55 is the one extra group that the chown test may switch to, while 56 is refused there.
  // Account 7 is what a directory newly made by alice must carry.
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Groups", 55)
      .set("Accounts", 7);
  c.dir("/").set("Uid", 1001).set("Gid", 100).set("Mode", "0755");
  c.dir("/data").set("Uid", 1001).set("Gid", 100).set("Mode", "0755");
  // The five bytes of "hello" are the size 5 that the stat tests look for. Family and Comment are
  // there to show that a rename or a hard link keeps what is stored about the file.
  c.file("/data/disk.txt").set("Data", "hello").set("Uid", 1001).set("Gid", 100).set("Mode", "0644")
      .set("Family", 3).set("Comment", "plain disk file");
  // This file gives a Size but no Data. Each tape entry reads as volume, position and physical
  // volume, with an optional shelf mark: the first gives VOL001 at position 17 on PV0001, the
  // second VOL002 at position 3 on a shelved volume of the same name.
  c.file("/data/tape.bin").set("Uid", 1001).set("Size", 4096)
      .set("Tape", "VOL001:17:PV0001 VOL002:3:VOL002:shelf").set("Account", 7).set("COS", 5)
      .set("Comment", "on tape");
  // The target is 14 characters long, which is both the size quor_Lstat reports for the link and
  // the length quor_Readlink returns.
  c.file("/data/link").set("Type", "symlink").set("Target", "/data/disk.txt");
  // With its single entry this directory gives an EntryCount of 1, cannot be removed by
  // quor_Rmdir, and cannot be the new name in a rename.
  c.dir("/full");
  c.file("/full/a").set("Data", "x");
  c.file("/proj").set("Type", "junction");
  return c;
}

std::string config() { return gateway().text(); }

int login(const GwsimFixture& gw) { return clientLogin(gw, "alice", "wonderland"); }

// Journal lines of namespace requests with function fn (0x0500 category).
int nsLines(const GwsimFixture& gw, unsigned fn, const std::string& more = "") {
  // The %x format writes lower-case digits, so a call with 0x0C04 searches for "fn=0x0c04". The
  // closing space ends the field. The key takes 21 characters and a terminator, well within the 40
  // bytes.
  char key[40];
  snprintf(key, sizeof key, "cat=0x0500 fn=0x%04x ", fn);
  return countLines(gw.journalLines(), key, more);
}

// Leak checks of a child: LeakSanitizer where it runs, else the heap's
// bytes in use, which leaks of a few hundred bytes per call over many calls
// push well past the allocator's own slack.
#if defined(__SANITIZE_ADDRESS__)
int leakCheckRounds() { return 3; }
// No baseline is needed here, because LeakSanitizer finds unreachable blocks by itself. The 0 just
// lets the caller use the same sequence of calls in both builds.
size_t heapInUse() { return 0; }
// The recoverable check returns nonzero when it finds leaks and lets the process go on, so the
// child can still count the failure and report it with the others.
bool noLeakSince(size_t) { return __lsan_do_recoverable_leak_check() == 0; }
#else
// The allowance below is 12 KiB, so over 60 rounds a leak of more than about 205 bytes per call
// (12288 / 60) goes past it.
int leakCheckRounds() { return 60; }
size_t heapInUse() { return mallinfo2().uordblks; }
// The baseline has to be taken after the connection's buffers have reached their usual size, or
// their growth would count as a leak. The heap may also shrink: the difference is printed only
// when it is positive, so the unsigned subtraction cannot wrap.
bool noLeakSince(size_t before) {
  size_t now = heapInUse();
  if (now > before + 12 * 1024) fprintf(stderr, "heap grew by %zu bytes\n", now - before);
  return now <= before + 12 * 1024;
}
#endif

// Looks at raw bytes, padding included, so it passes for a record cleared as a whole but may fail
// for one whose fields were set to zero one by one.
bool allZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Creates n empty files dir/f000 ... in the namespace root, from outside.
void makeFiles(const GwsimFixture& gw, const std::string& dir, int n) {
  // Writes straight into the host directory behind the namespace root, without a client or a
  // journal line. The name is simply joined on, so dir has to begin with a slash.
  std::string host = gw.rootDir() + dir;
  mkdir(host.c_str(), 0755);
  for (int i = 0; i < n; i++) {
    char name[16];
    snprintf(name, sizeof name, "/f%03d", i);
    // File number i gets i bytes: f000 is empty and f024 holds 24. The listing and thread tests
    // use this to check that a size belongs to its name. The temporary stream closes at the end of
    // the statement, so the bytes are written out before a client looks.
    std::ofstream(host + name) << std::string(size_t(i), 'x');
  }
}

}  // namespace

// ---- the call frame ----

// Every argument check answers before anything reaches the gateway.
TEST(NamespaceFrame, ArgumentChecksSendNothing) {
  // The child runs a table of bad calls and compares each return code; the parent then searches
  // the gateway's journal for namespace requests. Both halves are needed, since the right code
  // alone would not show that the client refused the call without asking.
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  // The child is a separate process, so a gtest failure recorded in it would never reach the
  // parent. It counts its failures instead and returns the count, which the parent expects to be
  // 0, with the child's stderr as the explanation.
  ChildResult r = runInChild([&] {
    int failures = 0;
    // Logging in first matters: a session that cannot start is reported ahead of a bad argument,
    // so without it the table would show the start-up code instead of the codes it is after.
    CHILD_CHECK(failures, login(gw) == 0);
    quor_stat_t st;
    quor_Attrs_t attrs;
    quor_fileattr_t fa, fb;
    quor_xfileattr_t xa;
    quor_dirent_t de;
    ns_DirEntry_t ents[2];
    uint32_t end;
    uint64_t off;
    char buf[64];
    struct utimbuf times = {1, 2};
    std::string longPath = "/" + std::string(1024, 'p');  // 1025 characters
    // One slash and 1023 letters make 1024 characters, the shortest path that quor_Utime refuses.
    // Its code for this is -36, while quor_Stat answers -86 for its own overlong path.
    std::string utime1024 = "/" + std::string(1023, 'u');
    struct Case {
      const char* what;
      std::function<int()> call;
      int want;
    };
    // A null pointer gives -14 and an empty path -2. Where two arguments are bad, the row fixes
    // which check comes first: quor_Getcwd with size 0 and a null buffer gives -22, so the size is
    // looked at before the pointer.
    const Case cases[] = {
        {"Stat null path", [&] { return quor_Stat(nullptr, &st); }, -14},
        {"Stat null both", [&] { return quor_Stat(nullptr, nullptr); }, -14},
        {"Stat empty", [&] { return quor_Stat("", &st); }, -2},
        {"Stat null buf", [&] { return quor_Stat("/data", nullptr); }, -14},
        {"Stat too long", [&] { return quor_Stat(longPath.c_str(), &st); }, -86},
        {"Lstat empty", [&] { return quor_Lstat("", &st); }, -2},
        {"Lstat null buf", [&] { return quor_Lstat("/data", nullptr); }, -14},
        {"GetListAttrs null", [&] { return quor_GetListAttrs(nullptr, &attrs); }, -14},
        {"GetListAttrs empty", [&] { return quor_GetListAttrs("", &attrs); }, -2},
        {"GetListAttrs null out", [&] { return quor_GetListAttrs("/data", nullptr); }, -14},
        {"FileGetAttributes empty", [&] { return quor_FileGetAttributes("", &fa); }, -2},
        {"FileGetAttributes null out", [&] { return quor_FileGetAttributes("/data", nullptr); },
         -14},
        {"FileGetXAttributes null", [&] { return quor_FileGetXAttributes(nullptr, 8, 0, &xa); },
         -14},
        {"FileGetXAttributes null out",
         [&] { return quor_FileGetXAttributes("/data", 8, 0, nullptr); }, -14},
        {"FileSetAttributes empty", [&] { return quor_FileSetAttributes("", 1, &fa, &fb); }, -2},
        {"FileSetAttributes null in",
         [&] { return quor_FileSetAttributes("/data", 1, nullptr, &fb); }, -14},
        {"FileSetAttributes null out",
         [&] { return quor_FileSetAttributes("/data", 1, &fa, nullptr); }, -14},
        {"Chdir null", [&] { return quor_Chdir(nullptr); }, -14},
        {"Chdir empty", [&] { return quor_Chdir(""); }, -2},
        {"Getcwd size 0, null buf", [&] { return quor_Getcwd(nullptr, 0); }, -22},
        {"Getcwd null buf", [&] { return quor_Getcwd(nullptr, 10); }, -14},
        {"Mkdir empty", [&] { return quor_Mkdir("", 0755); }, -2},
        {"Rmdir null", [&] { return quor_Rmdir(nullptr); }, -14},
        {"Link null new", [&] { return quor_Link("/data/disk.txt", nullptr); }, -14},
        {"Link empty existing", [&] { return quor_Link("", "/x"); }, -2},
        {"Rename null old", [&] { return quor_Rename(nullptr, "/x"); }, -14},
        {"Rename empty new", [&] { return quor_Rename("/data", ""); }, -2},
        {"Symlink empty path", [&] { return quor_Symlink("/data", ""); }, -2},
        {"Symlink null contents", [&] { return quor_Symlink(nullptr, "/x"); }, -14},
        {"Readlink null", [&] { return quor_Readlink(nullptr, buf, sizeof buf); }, -14},
        {"Readlink null out", [&] { return quor_Readlink("/data/link", nullptr, 10); }, -14},
        {"Unlink empty", [&] { return quor_Unlink(""); }, -2},
        {"Utime empty", [&] { return quor_Utime("", &times); }, -2},
        {"Utime 1024", [&] { return quor_Utime(utime1024.c_str(), &times); }, -36},
        {"Utime null times", [&] { return quor_Utime("/data", nullptr); }, -14},
        {"Chmod null", [&] { return quor_Chmod(nullptr, 0644); }, -14},
        {"Chown empty", [&] { return quor_Chown("", 1, 1); }, -2},
        {"Opendir empty", [&] { return quor_Opendir(""); }, -2},
        {"Readdir null out", [&] { return quor_Readdir(0, nullptr); }, -14},
        {"ReadAttrs size 0", [&] { return quor_ReadAttrs(0, 0, 0, 1, &end, &off, ents); }, -22},
        // Below one entry: refused before the null pointers are looked at.
        {"ReadAttrs below one entry",
         [&] {
           return quor_ReadAttrs(0, 0, sizeof(ns_DirEntry_t) - 1, 1, nullptr, nullptr, nullptr);
         },
         -22},
        {"ReadAttrs null end",
         [&] { return quor_ReadAttrs(0, 0, sizeof ents, 1, nullptr, &off, ents); }, -14},
        {"ReadAttrs null offset",
         [&] { return quor_ReadAttrs(0, 0, sizeof ents, 1, &end, nullptr, ents); }, -14},
        {"ReadAttrs null array",
         [&] { return quor_ReadAttrs(0, 0, sizeof ents, 1, &end, &off, nullptr); }, -14},
    };
    // The loop goes on after a mismatch, so one run prints every row that is wrong, by its label.
    for (const Case& c : cases) {
      int got = c.call();
      if (got != c.want) {
        fprintf(stderr, "%s: got %d, want %d\n", c.what, got, c.want);
        failures++;
      }
    }
    // Refused outputs stay as they were: no zeroing before the checks pass.
    memset(&st, 0x5a, sizeof st);
    CHILD_CHECK(failures, quor_Stat("", &st) == -2);
    CHILD_CHECK(failures, reinterpret_cast<unsigned char*>(&st)[0] == 0x5a);
    (void)de;
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The login may leave lines of its own in the journal, so the test looks for the namespace
  // category and does not ask for an empty journal.
  for (const std::string& l : gw.journalLines())
    EXPECT_EQ(l.find("cat=0x0500"), std::string::npos) << "sent: " << l;
}

// A path of 1023 characters is sent; one of 1024 is not (Utime's limit).
TEST(NamespaceFrame, UtimeSendsA1023CharacterPath) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    struct utimbuf times = {1, 2};
    // A slash and 1022 letters make exactly 1023 characters, one below the length refused in the
    // test above.
    std::string p1023 = "/" + std::string(1022, 'u');
    int rc = quor_Utime(p1023.c_str(), &times);
    // No such file exists, so the call must fail, but the exact code is left open. It only must
    // not be -36, the code of the client's own length check; the journal count at the end shows
    // that the request went out.
    CHILD_CHECK(failures, rc < 0 && rc != -36);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(nsLines(gw, 0x1501), 1);
}

// With a running gateway, quor_Stat with two null pointers gives -14. Here the gateway is gone,
// and the same call has to give -50, which shows that the session is started before any argument
// is looked at.
TEST(NamespaceFrame, StartUpFailureComesBeforeArgumentChecks) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  gw.stop();  // nothing listens on the port any more
  ChildResult r = runInChild([&] {
    int failures = 0;
    // Only the environment is prepared, with no login, so that the first API call has to start the
    // session itself and run into the failure.
    clientEnv(gw);
    CHILD_CHECK(failures, quor_Stat(nullptr, nullptr) == -50);
    // The mask call gives a mode, never a code: 0 when it fails; the
    // programs' own call gives the code.
    CHILD_CHECK(failures, quor_Umask(022) == 0);
    CHILD_CHECK(failures, qelapi_Umask(022) == -50);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- stat and attributes ----

TEST(NamespaceAttributes, StatCallsFollowLinksAsEachShould) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    struct Case {
      const char* what;
      std::function<int(quor_stat_t*)> call;
      uint32_t fmt;
      uint32_t type;
      uint64_t size;
    };
    // The plain and the linked path give the same answer from quor_Stat, while quor_Lstat
    // describes the link, whose size 14 is the length of its target. A junction has the mode of a
    // directory, and only type 133 against 132 tells the two apart.
    const Case cases[] = {
        {"Stat file", [](quor_stat_t* b) { return quor_Stat("/data/disk.txt", b); }, S_IFREG, 129,
         5},
        {"Stat link", [](quor_stat_t* b) { return quor_Stat("/data/link", b); }, S_IFREG, 129, 5},
        {"Lstat link", [](quor_stat_t* b) { return quor_Lstat("/data/link", b); }, S_IFLNK, 130,
         14},
        {"Stat dir", [](quor_stat_t* b) { return quor_Stat("/data", b); }, S_IFDIR, 132, 0},
        {"Stat junction", [](quor_stat_t* b) { return quor_Stat("/proj", b); }, S_IFDIR, 133, 0},
    };
    // Sizes are not compared for directories, so the 0 in those two rows is a filler and not an
    // expected value.
    for (const Case& c : cases) {
      quor_stat_t st;
      int rc = c.call(&st);
      if (rc != 0 || (st.st_mode & S_IFMT) != c.fmt || st.st_type != c.type ||
          (c.fmt != S_IFDIR && st.st_size != c.size)) {
        fprintf(stderr, "%s: rc %d mode %o type %u size %llu\n", c.what, rc, st.st_mode, st.st_type,
                (unsigned long long)st.st_size);
        failures++;
      }
    }
    quor_stat_t st;
    CHILD_CHECK(failures, quor_Stat("/data/disk.txt", &st) == 0);
    CHILD_CHECK(failures, st.st_uid == 1001 && st.st_gid == 100);
    CHILD_CHECK(failures, (st.st_mode & 07777) == 0644);
    CHILD_CHECK(failures, st.st_nlink == 1);
    // A refused path: the gateway's code, and no body left Buf all zero.
    memset(&st, 0x5a, sizeof st);
    CHILD_CHECK(failures, quor_Stat("/data/missing", &st) == -2);
    CHILD_CHECK(failures, allZero(&st, sizeof st));
    // The path goes on below a regular file, which gives -20 and not the -2 of a name that is
    // missing.
    CHILD_CHECK(failures, quor_Stat("/data/disk.txt/below", &st) == -20);
    CHILD_CHECK(failures, quor_Stat("/data/../data/./disk.txt", &st) == 0 && st.st_size == 5);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The link was asked about twice, by quor_Stat and by quor_Lstat, but the two use different
  // function numbers. One line with 0x0C04 therefore means that only quor_Lstat sent this one.
  EXPECT_EQ(nsLines(gw, 0x0C04, "path=/data/link"), 1);
}

// The same link is read through two calls: quor_GetListAttrs gives type 130, the link itself, and
// quor_FileGetAttributes gives type 129 with the size and family of the file it points to.
TEST(NamespaceAttributes, ListAttrsKeepLinksFileAttributesFollowThem) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    quor_Attrs_t a;
    CHILD_CHECK(failures, quor_GetListAttrs("/data/link", &a) == 0);
    CHILD_CHECK(failures, a.Type == 130);
    CHILD_CHECK(failures, quor_GetListAttrs("/data/tape.bin", &a) == 0);
    CHILD_CHECK(failures, a.Type == 129 && a.DataLength == 4096 && a.Account == 7);
    CHILD_CHECK(failures, a.COSId == 5 && strcmp(a.Comment, "on tape") == 0);
    CHILD_CHECK(failures, quor_GetListAttrs("/full", &a) == 0);
    // EntryCount counts the one file in /full; the names "." and ".." that a listing shows are not
    // part of it.
    CHILD_CHECK(failures, a.Type == 132 && a.EntryCount == 1);
    memset(&a, 0x5a, sizeof a);
    CHILD_CHECK(failures, quor_GetListAttrs("/nothing", &a) == -2);
    CHILD_CHECK(failures, allZero(&a, sizeof a));

    quor_fileattr_t fa;
    CHILD_CHECK(failures, quor_FileGetAttributes("/data/link", &fa) == 0);
    CHILD_CHECK(failures, fa.Attrs.Type == 129 && fa.ObjectHandle.Type == 129);
    CHILD_CHECK(failures, fa.Attrs.DataLength == 5 && fa.Attrs.FamilyId == 3);
    CHILD_CHECK(failures, fa.Attrs.UID == 1001 && fa.Attrs.GID == 100);
    // 0644: owner read and write, group and others read.
    CHILD_CHECK(failures, fa.Attrs.UserPerms == 0x60 && fa.Attrs.GroupPerms == 0x20 &&
                              fa.Attrs.OtherPerms == 0x20 && fa.Attrs.ModePerms == 0);
    // The two calls differ on failure. quor_GetListAttrs above clears the caller's record, whereas
    // quor_FileGetAttributes leaves it as it was, so the fill byte must still be there afterwards.
    memset(&fa, 0x5a, sizeof fa);
    CHILD_CHECK(failures, quor_FileGetAttributes("/nothing", &fa) == -2);
    CHILD_CHECK(failures, reinterpret_cast<unsigned char*>(&fa)[0] == 0x5a);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// Level 0 is the disk and level 1 the tape. The test reads a file that is on tape only, then one
// that is on disk only, and in between checks who frees the volume lists and how often that may be
// done.
TEST(NamespaceAttributes, ExtendedAttributesShowTheStorageLevels) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    quor_xfileattr_t x;
    CHILD_CHECK(failures, quor_FileGetXAttributes("/data/tape.bin", 8, 0, &x) == 0);
    // Tape only: the disk level holds nothing, the tape level everything.
    CHILD_CHECK(failures, x.SCAttrib[0].Flags == 0x1 && x.SCAttrib[0].BytesAtLevel == 0);
    // Across both files, 0x1 marks the disk level and 0x2 the tape level, whether or not they hold
    // anything. 0x4 is added at the level that has the data.
    CHILD_CHECK(failures, x.SCAttrib[1].Flags == (0x2 | 0x4));
    CHILD_CHECK(failures, x.SCAttrib[1].BytesAtLevel == 4096);
    CHILD_CHECK(failures, x.SCAttrib[1].NumberOfVVs == 2);
    // These are references into x and not copies, so the check after quor_FreeXAttributes can see
    // through them that the PVList pointers were cleared.
    const bf_vv_attrib_t& v0 = x.SCAttrib[1].VVAttrib[0];
    const bf_vv_attrib_t& v1 = x.SCAttrib[1].VVAttrib[1];
    // The names are compared over six bytes with memcmp, so the check does not depend on a
    // terminator after them.
    CHILD_CHECK(failures, memcmp(v0.VVID.Bytes, "VOL001", 6) == 0 && v0.RelPosition == 17);
    CHILD_CHECK(failures, memcmp(v1.VVID.Bytes, "VOL002", 6) == 0 && v1.RelPosition == 3);
    // Only the sum is fixed; how the 4096 bytes are divided between the two volumes is left open.
    CHILD_CHECK(failures, v0.BytesOnVV + v1.BytesOnVV == 4096);
    CHILD_CHECK(failures, v0.PVList && v0.PVList->List_len == 1 &&
                              memcmp(v0.PVList->List_val[0].Name, "PV0001", 6) == 0);
    CHILD_CHECK(failures, v1.PVList && v1.PVList->List_len == 1 &&
                              memcmp(v1.PVList->List_val[0].Name, "VOL002", 6) == 0);
    // Only the second physical volume is on the shelf.
    CHILD_CHECK(failures, v0.PVList && v0.PVList->List_val[0].Flags == 0);
    CHILD_CHECK(failures, v1.PVList && v1.PVList->List_val[0].Flags == 0x8);
    CHILD_CHECK(failures, x.Attrs.Account == 7 && x.Attrs.COSId == 5);
    // The volume lists are separate memory that the caller has to release after a successful call
    // and before the record is used again. Releasing sets the pointers to null, which is why the
    // second call on the same record is harmless; a null record is accepted too.
    quor_FreeXAttributes(&x);
    CHILD_CHECK(failures, v0.PVList == nullptr && v1.PVList == nullptr);
    quor_FreeXAttributes(&x);
    quor_FreeXAttributes(nullptr);
    // Flags 1: the one level asked for.
    CHILD_CHECK(failures, quor_FileGetXAttributes("/data/tape.bin", 1, 0, &x) == 0);
    CHILD_CHECK(failures, x.SCAttrib[0].Flags == 0x1);
    // The earlier call had filled level 1 of this same record. Finding it all zero now shows that
    // the call clears what it was not asked for and does not leave old values standing.
    CHILD_CHECK(failures, allZero(&x.SCAttrib[1], sizeof x.SCAttrib[1]));
    // A new-style disk file: level 0 holds its bytes.
    CHILD_CHECK(failures, quor_FileGetXAttributes("/data/disk.txt", 8, 0, &x) == 0);
    CHILD_CHECK(failures, x.SCAttrib[0].Flags == (0x1 | 0x4) && x.SCAttrib[0].BytesAtLevel == 5);
    CHILD_CHECK(failures, x.SCAttrib[1].Flags == 0x2 && x.SCAttrib[1].BytesAtLevel == 0);
    CHILD_CHECK(failures, quor_FileGetXAttributes("/data/nothing", 8, 0, &x) == -2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// Two classes are added to the usual gateway, one with a stripe length and one without, each with
// a file in it. The client has to see a usable length in both cases.
TEST(NamespaceAttributes, StripeLengthIsTheClassesOrOneASiteWouldUse) {
  // Clients cut stripe blocks of stripe length / width: a class that names
  // no length gives 1 MiB blocks at width 16, not 64 KiB.
  GwsimConfig c = gateway();
  // 8 << 20 is 8 MiB, which at width 4 makes blocks of 2 MiB. A length that the class does name
  // must come back unchanged.
  c.cos(4).set("Name", "named").set("StripeWidth", 4).set("StripeLength", 8 << 20);
  // No StripeLength is set, so the gateway has to supply one: 16 << 20 is expected, and divided by
  // the width of 16 that is 1 MiB.
  c.cos(16).set("Name", "unnamed").set("StripeWidth", 16);
  // The class number on the file is what ties it to its class, and so to the width and length
  // reported for it.
  c.file("/data/w4").set("Data", "x").set("COS", 4);
  c.file("/data/w16").set("Data", "x").set("COS", 16);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    const struct {
      const char* path;
      uint32_t width;
      uint64_t length;
    } cases[] = {{"/data/w4", 4, 8u << 20}, {"/data/w16", 16, 16u << 20}};
    for (const auto& k : cases) {
      quor_xfileattr_t x;
      CHILD_CHECK(failures, quor_FileGetXAttributes(k.path, 8, 0, &x) == 0);
      CHILD_EQ(failures, x.SCAttrib[0].StripeWidth, k.width);
      CHILD_EQ(failures, x.SCAttrib[0].StripeLength, k.length);
      quor_FreeXAttributes(&x);
    }
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// The input record carries values in several fields, but the bit mask alone decides which of them
// are stored. The test therefore reads the file back with a separate call and checks both what
// changed and what did not.
TEST(NamespaceAttributes, SetAttributesChangesOnlySelectedFields) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    quor_fileattr_t in, out;
    memset(&in, 0, sizeof in);
    in.Attrs.FamilyId = 42;
    in.Attrs.COSId = 99;  // not selected: must not change
    strcpy(in.Attrs.Comment, "not selected");
    in.Attrs.OptionFlags = 1;
    struct Case {
      const char* what;
      quor_fileattrbits_t bits;
      int want;
    };
    // Each mask has a single bit set: bit 52 for FamilyId, bit 41 for OptionFlags, bit 55 for
    // DataLength. The last row must be refused with -22, and the length is checked again
    // afterwards.
    const Case cases[] = {
        {"FamilyId", 1ULL << 52, 0},
        {"OptionFlags", 0x0000020000000000ULL, 0},
        {"DataLength cannot be set", 1ULL << 55, -22},
    };
    for (const Case& c : cases) {
      int rc = quor_FileSetAttributes("/data/tape.bin", c.bits, &in, &out);
      if (rc != c.want) {
        fprintf(stderr, "%s: got %d want %d\n", c.what, rc, c.want);
        failures++;
      }
    }
    quor_fileattr_t now;
    CHILD_CHECK(failures, quor_FileGetAttributes("/data/tape.bin", &now) == 0);
    CHILD_CHECK(failures, now.Attrs.FamilyId == 42 && now.Attrs.OptionFlags == 1);
    // The input held COSId 99 and another comment, neither of them selected, so the values from
    // gateway() must still be there.
    CHILD_CHECK(failures, now.Attrs.COSId == 5 && strcmp(now.Attrs.Comment, "on tape") == 0);
    CHILD_CHECK(failures, now.Attrs.DataLength == 4096);
    // The comment bit, and the reply is the resulting record.
    strcpy(in.Attrs.Comment, "annotated");
    CHILD_CHECK(failures,
                quor_FileSetAttributes("/data/tape.bin", 0x0400000000000000ULL, &in, &out) == 0);
    CHILD_CHECK(failures, strcmp(out.Attrs.Comment, "annotated") == 0 && out.Attrs.FamilyId == 42);
    // Permission words map onto the mode.
    in.Attrs.UserPerms = 0xE0;
    in.Attrs.GroupPerms = 0x20;
    in.Attrs.OtherPerms = 0;
    in.Attrs.ModePerms = 0x80;
    // The four permission words go in with one call, so their bits are combined into one mask.
    quor_fileattrbits_t perms = (1ULL << 28) | (1ULL << 45) | (1ULL << 40) | (1ULL << 43);
    CHILD_CHECK(failures, quor_FileSetAttributes("/data/disk.txt", perms, &in, &out) == 0);
    quor_stat_t st;
    // 0xE0 is read, write and execute for the user (7), 0x20 is read for the group (4), 0 is
    // nothing for others, and 0x80 in ModePerms is the sticky bit 01000. Together that makes
    // 01740, where the file began as 0644.
    CHILD_CHECK(failures, quor_Stat("/data/disk.txt", &st) == 0 && (st.st_mode & 07777) == 01740);
    CHILD_CHECK(failures, quor_FileSetAttributes("/nothing", 1ULL << 52, &in, &out) == -2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- working directory and mask ----

TEST(NamespaceSession, WorkingDirectoryAndMask) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    char buf[64];
    // A new session starts in the root directory.
    CHILD_CHECK(failures, quor_Getcwd(buf, sizeof buf) == 0 && strcmp(buf, "/") == 0);
    CHILD_CHECK(failures, quor_Chdir("/data") == 0);
    CHILD_CHECK(failures, quor_Getcwd(buf, sizeof buf) == 0 && strcmp(buf, "/data") == 0);
    // "/data" is five characters: a buffer of six holds it, five does not.
    CHILD_CHECK(failures, quor_Getcwd(buf, 6) == 0);
    memset(buf, 'z', sizeof buf);
    // A buffer that is too small gives -34 and gets no part of the path, so its first byte is
    // still the fill character.
    CHILD_CHECK(failures, quor_Getcwd(buf, 5) == -34 && buf[0] == 'z');
    // Relative paths start at the working directory.
    quor_stat_t st;
    CHILD_CHECK(failures, quor_Stat("disk.txt", &st) == 0 && st.st_size == 5);
    CHILD_CHECK(failures, quor_Chdir("disk.txt") == -20);
    CHILD_CHECK(failures, quor_Chdir("missing") == -2);
    // The two refused changes above must have left the working directory at /data, from where ".."
    // leads to the root.
    CHILD_CHECK(failures, quor_Chdir("..") == 0);
    CHILD_CHECK(failures, quor_Getcwd(buf, sizeof buf) == 0 && strcmp(buf, "/") == 0);
    // The link is resolved before ".." is applied, and it leads to a regular file, so the walk
    // fails with -20. Shortening the path as text would have given /data and a false success.
    CHILD_CHECK(failures, quor_Chdir("/data/link/..") == -20);
    // The mask: the site's first, then whatever was set.
    CHILD_CHECK(failures, quor_Umask(077) == 022);
    CHILD_CHECK(failures, quor_Mkdir("/private", 0777) == 0);
    // 0777 without the bits of mask 077 is 0700.
    CHILD_CHECK(failures, quor_Stat("/private", &st) == 0 && (st.st_mode & 0777) == 0700);
    // The call returns the mask it replaces, which also confirms that 077 was in force; 022 is
    // then set again.
    CHILD_CHECK(failures, quor_Umask(022) == 077);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// A refused mask call gives a mask of 0 (never -13 taken as a mask), and
// the programs' own call the refusal.
TEST(NamespaceSession, UmaskReportsARefusal) {
  // The number before the code in each rule picks the request it hits, here the first and the
  // third mask call. In order, the four calls are refused, return 022, are refused, and return
  // 077, so each success shows that the refusal before it changed nothing.
  GwsimFixture gw(
      gateway().fault("Error", "0x0500 0x1500 1 -13").fault("Error", "0x0500 0x1500 3 -13").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    CHILD_CHECK(failures, quor_Umask(077) == 0);
    CHILD_CHECK(failures, quor_Umask(077) == 022);  // the refused call changed nothing
    CHILD_CHECK(failures, qelapi_Umask(022) == -13);
    CHILD_CHECK(failures, qelapi_Umask(022) == 077);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- directories ----

TEST(NamespaceDirectories, MakeAndRemove) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    struct Case {
      const char* what;
      std::function<int()> call;
      int want;
    };
    // The rows depend on their order. The second needs the directory made by the first, and the
    // last finds it gone because the row before removed it.
    const Case cases[] = {
        {"mkdir", [] { return quor_Mkdir("/data/new", 0777); }, 0},
        {"mkdir again", [] { return quor_Mkdir("/data/new", 0777); }, -17},
        {"mkdir over a file", [] { return quor_Mkdir("/data/disk.txt", 0777); }, -17},
        {"mkdir without parent", [] { return quor_Mkdir("/no/such", 0777); }, -2},
        {"rmdir not empty", [] { return quor_Rmdir("/full"); }, -17},
        {"rmdir a file", [] { return quor_Rmdir("/data/disk.txt"); }, -20},
        {"rmdir missing", [] { return quor_Rmdir("/data/none"); }, -2},
        {"rmdir root", [] { return quor_Rmdir("/"); }, -16},
        {"rmdir", [] { return quor_Rmdir("/data/new"); }, 0},
        {"rmdir gone", [] { return quor_Rmdir("/data/new"); }, -2},
    };
    for (const Case& c : cases) {
      int rc = c.call();
      if (rc != c.want) {
        fprintf(stderr, "%s: got %d want %d\n", c.what, rc, c.want);
        failures++;
      }
    }
    // The new directory was made with the mask applied and the caller as owner.
    quor_stat_t st;
    CHILD_CHECK(failures, quor_Mkdir("/data/mine", 0775) == 0);
    CHILD_CHECK(failures, quor_Stat("/data/mine", &st) == 0);
    // 0775 without the bits of mask 022 is 0755. User 1001 and group 100 are those of alice, not
    // those of the process that runs the gateway.
    CHILD_CHECK(failures, (st.st_mode & 07777) == 0755 && st.st_uid == 1001 && st.st_gid == 100);
    quor_Attrs_t a;
    // A new directory takes the account of the user who makes it, and alice has account 7.
    CHILD_CHECK(failures, quor_GetListAttrs("/data/mine", &a) == 0 && a.Account == 7);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// The end of a listing is a success with an empty name and not an error code, so a caller has to
// look at d_name and not just at the return value.
TEST(NamespaceDirectories, ReaddirGivesOneEntryAtATimeThenAnEmptyName) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    int d = quor_Opendir("/data");
    CHILD_CHECK(failures, d == 0);  // the first descriptor is 0, and valid
    int d2 = quor_Opendir("/full");
    // This second directory stays open, so when descriptor 0 is closed and handed out again below,
    // it is the lowest free number and not a fresh count.
    CHILD_CHECK(failures, d2 == 1);
    std::vector<std::string> names;
    // Five entries and the empty name take six turns. The limit of ten keeps a listing that never
    // ends from hanging the child.
    for (int i = 0; i < 10; i++) {
      quor_dirent_t e;
      if (quor_Readdir(d, &e) != 0) {
        failures++;
        break;
      }
      if (e.d_name[0] == '\0') break;
      CHILD_CHECK(failures, e.d_namelen == strlen(e.d_name));
      // Offsets count from 1: the first entry has offset 1, which is also the number of entries
      // read up to and including it.
      CHILD_CHECK(failures, e.d_offset == names.size() + 1);
      names.push_back(e.d_name);
    }
    // The listing gives "." and ".." first and then the names in alphabetical order, not in the
    // order in which gateway() declares them.
    std::vector<std::string> want = {".", "..", "disk.txt", "link", "tape.bin"};
    CHILD_CHECK(failures, names == want);
    quor_dirent_t e;
    // Reading on after the end is allowed and gives the empty name again.
    CHILD_CHECK(failures, quor_Readdir(d, &e) == 0 && e.d_name[0] == '\0');
    CHILD_CHECK(failures, quor_Closedir(d) == 0);
    CHILD_CHECK(failures, quor_Closedir(d) == -9);
    CHILD_CHECK(failures, quor_Readdir(d, &e) == -9);
    // The freed descriptor is handed out again.
    CHILD_CHECK(failures, quor_Opendir("/full") == 0);
    CHILD_CHECK(failures, quor_Opendir("/data/disk.txt") == -20);
    CHILD_CHECK(failures, quor_Opendir("/nothing") == -2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// Pages through a directory with OffsetOut: every entry once, in order, and
// never more per call than the buffer holds.
TEST(NamespaceDirectories, ReadAttrsPagesWithOffsetOut) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeFiles(gw, "/many", 25);
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    int d = quor_Opendir("/many");
    CHILD_CHECK(failures, d >= 0);
    // Room for 4 entries and a guard entry the call must never touch.
    std::vector<ns_DirEntry_t> buf(5);
    memset(&buf[4], 0x5a, sizeof buf[4]);
    // The size is one byte short of five entries, so only four whole ones fit. Rounding up instead
    // of down would write into the guard entry.
    uint32_t size = uint32_t(4 * sizeof(ns_DirEntry_t) + sizeof(ns_DirEntry_t) - 1);
    std::vector<std::string> names;
    uint64_t offset = 0;
    uint32_t end = 0;
    int calls = 0;
    // The directory has 27 entries, 25 files with "." and "..", so pages of four take seven calls:
    // six full ones and a last one with three. The limit of 20 stops the loop if End never comes.
    while (!end && calls < 20) {
      uint64_t next = 0;
      int n = quor_ReadAttrs(d, offset, size, 1, &end, &next, buf.data());
      calls++;
      CHILD_CHECK(failures, n >= 0 && n <= 4);
      if (n < 0) break;
      for (int i = 0; i < n; i++) {
        names.push_back(buf[size_t(i)].Name);
        // ObjOffset is the offset that follows the entry: the first entry of a page read from
        // offset 4 has 5. Passing it back continues after that entry.
        CHILD_CHECK(failures, buf[size_t(i)].ObjOffset == offset + uint64_t(i) + 1);
        std::string nm = buf[size_t(i)].Name;
        if (nm[0] == 'f') {
          // File fNNN holds NNN bytes.
          CHILD_CHECK(failures, buf[size_t(i)].Attrs.DataLength == uint64_t(atoi(nm.c_str() + 1)));
          CHILD_CHECK(failures,
                      buf[size_t(i)].Attrs.Type == 129 && buf[size_t(i)].ObjHandle.Type == 129);
        }
      }
      // The new offset moves on by the entries actually returned and not by the room in the
      // buffer, which matters on the short last page.
      CHILD_CHECK(failures, next == offset + uint64_t(n));
      offset = next;
    }
    CHILD_CHECK(failures, names.size() == 27 && calls == 7);
    CHILD_CHECK(failures, names.size() >= 3 && names[0] == "." && names[1] == ".." &&
                              names[2] == "f000" && names.back() == "f024");
    // A set drops duplicates, so equal sizes mean that no entry came twice across the page
    // borders.
    CHILD_CHECK(failures, std::set<std::string>(names.begin(), names.end()).size() == names.size());
    const unsigned char* guard = reinterpret_cast<const unsigned char*>(&buf[4]);
    CHILD_CHECK(failures, std::all_of(guard, guard + sizeof buf[4],
                                      [](unsigned char c) { return c == 0x5a; }));
    // Resuming from an offset in the middle gives the same entries again.
    uint64_t next;
    CHILD_CHECK(failures, quor_ReadAttrs(d, 10, size, 0, &end, &next, buf.data()) == 4);
    // Offsets start at 0, so a read from 10 begins with names[10] and gives entries 10 to 13. The
    // next offset is then 14, and End stays 0 because 13 entries remain.
    CHILD_CHECK(failures, names.size() == 27 && names[10] == buf[0].Name && next == 14 && !end);
    // Past the end: nothing, and End.
    CHILD_CHECK(failures, quor_ReadAttrs(d, 27, size, 0, &end, &next, buf.data()) == 0);
    CHILD_CHECK(failures, end == 1 && next == 27);
    CHILD_CHECK(failures, quor_Closedir(d) == 0);
    // A negative code leaves End and OffsetOut alone.
    end = 7;
    next = 9;
    // The descriptor was closed just above, so the call fails with -9.
    CHILD_CHECK(failures, quor_ReadAttrs(d, 0, size, 0, &end, &next, buf.data()) == -9);
    CHILD_CHECK(failures, end == 7 && next == 9);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Each request asked for exactly the 4 entries the buffer holds.
  EXPECT_GE(nsLines(gw, 0x1201), 7);
}

// A gateway that answers more entries than asked: the reply is refused as
// a reply that fails to decode, and nothing of it reaches the caller's
// array, End or OffsetOut. The next call opens the connection again.
TEST(NamespaceDirectories, ReadAttrsRefusesAnOverfullReply) {
  GwsimFixture gw(gateway().fault("Overfill", "0x0500 0x1201 1 1").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeFiles(gw, "/many", 10);
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    int d = quor_Opendir("/many");
    CHILD_CHECK(failures, d >= 0);
    std::vector<ns_DirEntry_t> buf(6);
    // The whole array is filled, though the call below is told of only two entries. The others are
    // real memory, so a surplus entry would show up as changed bytes and not as a write outside
    // the array.
    memset(buf.data(), 0x5a, buf.size() * sizeof buf[0]);
    uint32_t end = 7;
    uint64_t next = 9;
    int n = quor_ReadAttrs(d, 0, uint32_t(2 * sizeof(ns_DirEntry_t)), 1, &end, &next, buf.data());
    CHILD_EQ(failures, n, -5000);
    CHILD_CHECK(failures, end == 7 && next == 9);
    const unsigned char* all = reinterpret_cast<const unsigned char*>(buf.data());
    CHILD_CHECK(failures, std::all_of(all, all + buf.size() * sizeof buf[0],
                                      [](unsigned char c) { return c == 0x5a; }));
    // A new session lists the directory whole once the gateway behaves.
    d = quor_Opendir("/many");
    CHILD_CHECK(failures, d >= 0);
    // The directory holds 12 entries, ten files with "." and "..", so six of them do not reach the
    // end and End has to go from 7 to 0.
    n = quor_ReadAttrs(d, 0, uint32_t(6 * sizeof(ns_DirEntry_t)), 1, &end, &next, buf.data());
    CHILD_EQ(failures, n, 6);
    CHILD_CHECK(failures, end == 0 && next == 6);
    CHILD_EQ(failures, quor_Closedir(d), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Two requests were sent, the one whose reply was refused and the one that worked, so the client
  // did not repeat the failed read by itself.
  EXPECT_EQ(nsLines(gw, 0x1201), 2);
  // This function number is journalled once per session: one for the login and one for the session
  // that the second quor_Opendir had to start.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0104"), 2);
}

// A reply with more entries than asked, or whose header count the body
// does not bear out (one short, one over): refused whole, nothing handed
// over, and the program can tell that the reply could not be read. The
// descriptor went with the broken session: its close sends nothing and
// opens no new session for it; the next open does, and lists whole.
TEST(NamespaceDirectories, ReadAttrsRefusesAReplyThatContradictsItsRequest) {
  const struct {
    const char* kind;
    const char* rule;
  } cases[] = {{"Overfill", "0x0500 0x1201 1 3"},
               {"CountExtra", "0x0500 0x1201 1 -1"},
               {"CountExtra", "0x0500 0x1201 1 1"}};
  // Each rule hits the first read of a gateway, so every case gets a gateway of its own, with a
  // fresh count and a fresh journal.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.rule);
    GwsimFixture gw(gateway().fault(c.kind, c.rule).text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    makeFiles(gw, "/many", 10);
    ChildResult r = runInChild([&] {
      int failures = 0;
      CHILD_CHECK(failures, login(gw) == 0);
      int d = quor_Opendir("/many");
      CHILD_CHECK(failures, d >= 0);
      std::vector<ns_DirEntry_t> buf(8);
      memset(buf.data(), 0x5a, buf.size() * sizeof buf[0]);
      uint32_t end = 7;
      uint64_t next = 9;
      int n = quor_ReadAttrs(d, 0, uint32_t(4 * sizeof(ns_DirEntry_t)), 1, &end, &next, buf.data());
      CHILD_EQ(failures, n, -5000);
      CHILD_CHECK(failures, end == 7 && next == 9);
      // The code -5000 alone does not say why a call failed; this flag does. It must still be set
      // after the close below, which sends nothing, and it is cleared once the next quor_Opendir
      // has succeeded.
      CHILD_EQ(failures, qelapi_ReplyUnreadable(), 1);
      CHILD_EQ(failures, quor_Closedir(d), 0);
      CHILD_EQ(failures, qelapi_ReplyUnreadable(), 1);
      d = quor_Opendir("/many");
      CHILD_CHECK(failures, d >= 0);
      CHILD_EQ(failures, qelapi_ReplyUnreadable(), 0);
      n = quor_ReadAttrs(d, 0, uint32_t(8 * sizeof(ns_DirEntry_t)), 1, &end, &next, buf.data());
      CHILD_EQ(failures, n, 8);
      CHILD_CHECK(failures, end == 0 && next == 8);
      CHILD_EQ(failures, quor_Closedir(d), 0);
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    // Two descriptors were closed, but just one close request was sent. The first belonged to the
    // broken session, so the client answered it with 0 on its own.
    EXPECT_EQ(nsLines(gw, 0x0309), 1);
    EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0104"), 2);
  }
}

// ---- links and names ----

TEST(NamespaceNames, LinksRenamesAndRemoval) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    // Contents first, the new link second.
    CHILD_CHECK(failures, quor_Symlink("/data/disk.txt", "/data/s2") == 0);
    CHILD_CHECK(failures, quor_Symlink("/data/disk.txt", "/data/s2") == -17);
    char text[32];
    // The result is the length of the text without its terminator, although the terminator is
    // written as well.
    CHILD_CHECK(failures, quor_Readlink("/data/s2", text, sizeof text) == 14);
    CHILD_CHECK(failures, strcmp(text, "/data/disk.txt") == 0);
    // The terminator needs room: 14 bytes are too few, 15 enough.
    memset(text, 'z', sizeof text);
    CHILD_CHECK(failures, quor_Readlink("/data/s2", text, 14) == -86 && text[0] == 'z');
    CHILD_CHECK(failures, quor_Readlink("/data/s2", text, 15) == 14);
    CHILD_CHECK(failures, quor_Readlink("/data/disk.txt", text, sizeof text) == -22);
    quor_Attrs_t a;
    CHILD_CHECK(failures, quor_GetListAttrs("/data/s2", &a) == 0 && a.Type == 130);
    CHILD_CHECK(failures, a.UID == 1001);

    CHILD_CHECK(failures, quor_Link("/data/disk.txt", "/data/hard") == 0);
    CHILD_CHECK(failures, quor_GetListAttrs("/data/hard", &a) == 0);
    // The new name has type 131 and shows the family number of the first one. LinkCount is 2
    // because both names now lead to the same file.
    CHILD_CHECK(failures, a.Type == 131 && a.LinkCount == 2 && a.FamilyId == 3);
    // A directory cannot be given a second name by a hard link, and the code for that is -1.
    CHILD_CHECK(failures, quor_Link("/data", "/data2") == -1);
    CHILD_CHECK(failures, quor_Link("/data/disk.txt", "/data/hard") == -17);

    // Renaming keeps what the database holds; the old name is gone.
    CHILD_CHECK(failures, quor_Rename("/data/disk.txt", "/data/renamed.txt") == 0);
    quor_fileattr_t fa;
    CHILD_CHECK(failures, quor_FileGetAttributes("/data/renamed.txt", &fa) == 0);
    CHILD_CHECK(failures,
                fa.Attrs.FamilyId == 3 && strcmp(fa.Attrs.Comment, "plain disk file") == 0);
    CHILD_CHECK(failures, quor_FileGetAttributes("/data/disk.txt", &fa) == -2);
    // A directory takes the rows below it along.
    CHILD_CHECK(failures, quor_Rename("/data", "/moved") == 0);
    quor_xfileattr_t x;
    CHILD_CHECK(failures, quor_FileGetXAttributes("/moved/tape.bin", 8, 0, &x) == 0);
    // The path has changed, yet the volumes and the class are still found, so what is stored about
    // a file has to move when a directory above it is renamed.
    CHILD_CHECK(failures, x.SCAttrib[1].BytesAtLevel == 4096 && x.SCAttrib[1].NumberOfVVs == 2);
    CHILD_CHECK(failures, x.Attrs.COSId == 5);
    // A directory cannot be moved to a place below itself; the path would then contain itself.
    CHILD_CHECK(failures, quor_Rename("/moved", "/moved/inside") == -22);
    CHILD_CHECK(failures, quor_Rename("/nothing", "/x") == -2);
    CHILD_CHECK(failures, quor_Rename("/moved", "/full") == -17);

    CHILD_CHECK(failures, quor_Unlink("/moved/renamed.txt") == 0);
    CHILD_CHECK(failures, quor_Unlink("/moved/renamed.txt") == -2);
    CHILD_CHECK(failures, quor_Unlink("/moved") == -21);
    // The hard link still holds the data.
    quor_stat_t st;
    CHILD_CHECK(failures,
                quor_Stat("/moved/hard", &st) == 0 && st.st_size == 5 && st.st_nlink == 1);
    // Unlinking a symbolic link leaves its target.
    CHILD_CHECK(failures, quor_Unlink("/moved/s2") == 0);
    // The link's target name went away with the renames above, so quor_Unlink has to work on the
    // link itself without following it. This looks at another file in the same directory to see
    // that it is still there.
    CHILD_CHECK(failures, quor_Stat("/moved/tape.bin", &st) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The request carries the link path first.
  EXPECT_EQ(nsLines(gw, 0x130C, "path=/data/s2"), 2);
}

// A directory gets a family number, is removed, and is made again under the same name. If removal
// left the stored record behind, the new directory would show the old 9 in place of 0.
TEST(NamespaceNames, RemovedNamesLeaveNoMetadataBehind) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    quor_fileattr_t in, out;
    memset(&in, 0, sizeof in);
    in.Attrs.FamilyId = 9;
    CHILD_CHECK(failures, quor_Mkdir("/t", 0755) == 0);
    CHILD_CHECK(failures, quor_FileSetAttributes("/t", 1ULL << 52, &in, &out) == 0);
    CHILD_CHECK(failures, quor_Rmdir("/t") == 0);
    CHILD_CHECK(failures, quor_Mkdir("/t", 0755) == 0);
    quor_Attrs_t a;
    CHILD_CHECK(failures, quor_GetListAttrs("/t", &a) == 0 && a.FamilyId == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- times, modes and owners ----

TEST(NamespaceModes, UtimeChmodChown) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    // The first field is the access time and the second the modification time. They differ so that
    // a swap would be noticed.
    struct utimbuf t = {1000000000, 1200000000};
    CHILD_CHECK(failures, quor_Utime("/data/link", &t) == 0);  // follows the link
    quor_stat_t st;
    CHILD_CHECK(failures, quor_Stat("/data/disk.txt", &st) == 0);
    CHILD_CHECK(failures, st.quor_st_atime == 1000000000 && st.quor_st_mtime == 1200000000);
    quor_Attrs_t a;
    CHILD_CHECK(failures, quor_GetListAttrs("/data/disk.txt", &a) == 0);
    // The attribute record has to agree with the stat call: the access time appears as
    // TimeLastRead and the modification time as TimeLastWritten.
    CHILD_CHECK(failures, a.TimeLastWritten == 1200000000 && a.TimeLastRead == 1000000000);

    CHILD_CHECK(failures, quor_Chmod("/data/disk.txt", 04751) == 0);
    CHILD_CHECK(failures, quor_Stat("/data/disk.txt", &st) == 0);
    // The whole mode word is compared, so a chmod that lost the file type or the set-user-ID bit
    // would fail here.
    CHILD_CHECK(failures, st.st_mode == (S_IFREG | 04751));
    CHILD_CHECK(failures, quor_GetListAttrs("/data/disk.txt", &a) == 0);
    // In each word 0x20 is read, 0x40 write and 0x80 execute: 7 becomes 0xE0, 5 becomes 0xA0 and 1
    // becomes 0x80. In ModePerms, 0x20 is the set-user-ID bit from 04000.
    CHILD_CHECK(failures, a.UserPerms == 0xE0 && a.GroupPerms == 0xA0 && a.OtherPerms == 0x80 &&
                              a.ModePerms == 0x20);

    // The owner cannot give the file away, but may pick a group of its own
    // (root's powers are in permissions_test.cpp).
    CHILD_CHECK(failures, quor_Chown("/data/disk.txt", 1234, gid_t(-1)) == -1);
    // An id of -1 leaves that half as it is. Group 56 is not one of alice's groups and is refused,
    // while 55 in the next line is one and is accepted.
    CHILD_CHECK(failures, quor_Chown("/data/disk.txt", uid_t(-1), 56) == -1);
    CHILD_CHECK(failures, quor_Chown("/data/disk.txt", uid_t(-1), 55) == 0);
    CHILD_CHECK(failures, quor_Stat("/data/disk.txt", &st) == 0);
    CHILD_CHECK(failures, st.st_uid == 1001 && st.st_gid == 55);

    CHILD_CHECK(failures, quor_Chmod("/nothing", 0644) == -2);
    CHILD_CHECK(failures, quor_Chown("/nothing", 1, 1) == -2);
    CHILD_CHECK(failures, quor_Utime("/nothing", &t) == -2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- fault rules by path ----

TEST(NamespaceFaults, RulesByPathBusyAndOnceOnly) {
  GwsimConfig c = gateway();
  // A rule names the category, the function, which requests it hits (a star for all of them), for
  // some kinds a value, and last the path it applies to, where a trailing star matches any ending.
  // The three rules use three different functions, so they do not disturb each other.
  c.fault("Error", "0x0500 0x1309 * -13 /data/secret*")
      .fault("Busy", "0x0500 0x0C04 * 2 /data/disk.txt")
      .fault("EioOnce", "0x0500 0x0602 * /data/tape.bin");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    quor_stat_t st;
    // No such file was ever made, and a missing path would give -2. Getting -13 shows that the
    // rule takes effect before the path is looked up.
    CHILD_CHECK(failures, quor_Stat("/data/secret.key", &st) == -13);
    // The busy rule names this very path but the function number of quor_Lstat, so quor_Stat must
    // get through and must not use up one of the refusals.
    CHILD_CHECK(failures, quor_Stat("/data/disk.txt", &st) == 0);
    // The rule matches the resolved path, whatever the client wrote.
    CHILD_CHECK(failures, quor_Chdir("/data") == 0);
    CHILD_CHECK(failures, quor_Stat("secret.2", &st) == -13);
    CHILD_CHECK(failures, quor_Stat("../data/./secret.3", &st) == -13);
    // Busy twice, then through; other paths are neither refused nor counted.
    CHILD_CHECK(failures, quor_Lstat("/data/tape.bin", &st) == 0);
    // The relative path is resolved from /data, so this call and the next one count as the two
    // busy answers for the same file.
    CHILD_CHECK(failures, quor_Lstat("disk.txt", &st) == -16);
    CHILD_CHECK(failures, quor_Lstat("/data/disk.txt", &st) == -16);
    CHILD_CHECK(failures, quor_Lstat("/data/disk.txt", &st) == 0 && st.st_size == 5);
    // -5 once, then success.
    quor_fileattr_t fa;
    CHILD_CHECK(failures, quor_FileGetAttributes("/data/disk.txt", &fa) == 0);
    CHILD_CHECK(failures, quor_FileGetAttributes("/data/tape.bin", &fa) == -5);
    CHILD_CHECK(failures, quor_FileGetAttributes("/data/tape.bin", &fa) == 0);
    CHILD_CHECK(failures, fa.Attrs.DataLength == 4096);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(nsLines(gw, 0x1309, "fault=error"), 3);
  EXPECT_EQ(nsLines(gw, 0x0C04, "fault=error"), 2);
  EXPECT_EQ(nsLines(gw, 0x0602, "fault=error"), 1);
}

// A success that lacks the text it promises is no answer: the call fails
// and leaves the caller's buffer alone, and the connection goes on.
TEST(NamespaceFaults, SuccessWithoutItsTextIsRefused) {
  GwsimConfig c = gateway();
  // Both rules send a bare result in place of a full reply, once each: 0 is the usual success of
  // quor_Getcwd, and 14 is the right length of the link's text. The number looks correct and only
  // the text is absent.
  c.fault("Error", "0x0500 0x0707 1 0").fault("Error", "0x0500 0x1205 1 14");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    char buf[64];
    memset(buf, 'z', sizeof buf);
    CHILD_EQ(failures, quor_Getcwd(buf, sizeof buf), -5000);
    CHILD_CHECK(failures, buf[0] == 'z');
    CHILD_EQ(failures, quor_Readlink("/data/link", buf, sizeof buf), -5000);
    CHILD_CHECK(failures, buf[0] == 'z');
    // The rules covered just the first request of each kind, so the same calls now work.
    CHILD_EQ(failures, quor_Getcwd(buf, sizeof buf), 0);
    CHILD_CHECK(failures, strcmp(buf, "/") == 0);
    CHILD_EQ(failures, quor_Readlink("/data/link", buf, sizeof buf), 14);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // One session in the whole journal: unlike a reply that cannot be decoded, a reply without its
  // text does not cost the connection.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0104"), 1);
}

// A reply cut short after the volume lists were decoded: the call fails
// and frees them (a failure that leaked them would pile up here, call
// after call, each opening the connection again).
TEST(NamespaceAttributes, ExtendedAttributesCutShortLeakNothing) {
  GwsimConfig c = gateway();
  // Ten volumes with a physical volume each give the decoder ten lists to allocate per reply, so
  // that a leak on the failure path would be large enough to measure.
  c.file("/ten").set("Size", 100).set(
      "Tape", "V1:1:P1 V2:2:P2 V3:3:P3 V4:4:P4 V5:5:P5 V6:6:P6 V7:7:P7 V8:8:P8 V9:9:P9 V10:10:P10");
  // The star makes the rule hit every such request, so none of the calls below ever succeeds.
  c.fault("CutBody", "0x0500 0x0603 * 4");
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvNetrc(gw, "alice", "wonderland");
    quor_xfileattr_t x;
    memset(&x, 0, sizeof x);
    // Two rounds first: the stream buffers of a reopened connection settle.
    for (int i = 0; i < 2; i++)
      CHILD_EQ(failures, quor_FileGetXAttributes("/ten", 8, 0, &x), -5000);
    const int rounds = leakCheckRounds();
    // The baseline is taken after the two settling rounds, so it already includes the memory that
    // a reopened connection keeps.
    size_t before = heapInUse();
    for (int i = 0; i < rounds; i++)
      CHILD_EQ(failures, quor_FileGetXAttributes("/ten", 8, 0, &x), -5000);
    CHILD_CHECK(failures, noLeakSince(before));
    // The record must hold no pointer to a list that the failed call has already freed, or a later
    // quor_FreeXAttributes on it would free that memory twice.
    CHILD_CHECK(failures, allZero(&x, sizeof x));
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- many threads on one connection ----

TEST(NamespaceThreads, EightThreadsStatAndListOnOneConnection) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  makeFiles(gw, "/many", 30);
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    // The worker threads share this counter, so it has to be atomic. The plain failures count is
    // touched by the child's main thread alone, after the join.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&, t] {
        // Each thread has its own buffer, since quor_ReadAttrs writes into it while the others are
        // running.
        std::vector<ns_DirEntry_t> buf(8);
        for (int i = 0; i < 60; i++) {
          quor_stat_t st;
          char path[32];
          // The start differs by thread, so at any moment they tend to ask for different files.
          // Thread 2 at step 20 takes (14 + 20) % 30 = 4, which is f004 with 4 bytes; a reply
          // handed to the wrong thread would show as a wrong size.
          snprintf(path, sizeof path, "/many/f%03d", (t * 7 + i) % 30);
          if (quor_Stat(path, &st) != 0 || st.st_size != uint64_t((t * 7 + i) % 30)) bad++;
          // Every tenth step also lists the directory, six times per thread, so that descriptors
          // are opened, read and closed while other threads send stat requests.
          if (i % 10 != 0) continue;
          int d = quor_Opendir("/many");
          if (d < 0) {
            bad++;
            continue;
          }
          uint64_t off = 0, next = 0;
          uint32_t end = 0;
          size_t seen = 0;
          while (!end) {
            int n = quor_ReadAttrs(d, off, uint32_t(buf.size() * sizeof buf[0]), 1, &end, &next,
                                   buf.data());
            if (n < 0) {
              bad++;
              break;
            }
            seen += size_t(n);
            off = next;
          }
          // 30 files with "." and ".." make 32 entries. Another number would mean that listings
          // running side by side had mixed up their positions.
          if (seen != 32) bad++;
          if (quor_Closedir(d) != 0) bad++;
        }
      });
    for (std::thread& th : threads) th.join();
    CHILD_CHECK(failures, bad.load() == 0);
    // All eight threads must have shared the connection that the login opened, without opening
    // more.
    CHILD_CHECK(failures, qelapi_connection_count == 1);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Each of the 480 quor_Stat calls shows up as exactly one request, so none was lost or sent
  // twice.
  EXPECT_EQ(nsLines(gw, 0x1309), 8 * 60);
  EXPECT_EQ(countLines(gw.journalLines(), " open"), 1);
}

// ---- API configuration ----

TEST(ApiConfiguration, GetAndSetKeepTheClientsHostName) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    CHILD_CHECK(failures, login(gw) == 0);
    api_config_t cfg;
    // The gateway says "gwsim"; the record names this client.
    CHILD_CHECK(failures, quor_GetConfiguration(&cfg) == 0);
    CHILD_CHECK(failures, strcmp(cfg.HostName, "localhost") == 0);
    // A 64-character name: the record keeps 63 and the terminator.
    std::string host(64, 'h');
    // The library's own host name buffer is overwritten directly, since this is where
    // quor_GetConfiguration takes the name from.
    snprintf(qelapi_API_Hostname, sizeof qelapi_API_Hostname, "%s", host.c_str());
    memset(&cfg, 0x5a, sizeof cfg);
    CHILD_CHECK(failures, quor_GetConfiguration(&cfg) == 0);
    CHILD_CHECK(failures, cfg.HostName[63] == '\0' && strlen(cfg.HostName) == 63);
    CHILD_CHECK(failures, strncmp(cfg.HostName, host.c_str(), 63) == 0);
    CHILD_CHECK(failures, cfg.NumRetries == 3 && strcmp(cfg.DescName, "gwsim") == 0);
    cfg.ReuseDataConnections = 1;
    // A negative count is used to show that the sign survives the way to the gateway and back.
    cfg.NumRetries = -1;
    // This text must stay in the client: it comes back empty in the next record, and the journal
    // is searched for it at the end.
    snprintf(cfg.Application, sizeof cfg.Application, "%s", "secret-app");
    CHILD_CHECK(failures, quor_SetConfiguration(&cfg) == 0);
    api_config_t back;
    CHILD_CHECK(failures, quor_GetConfiguration(&back) == 0);
    CHILD_CHECK(failures, back.ReuseDataConnections == 1 && back.NumRetries == -1);
    CHILD_CHECK(failures, back.Application[0] == '\0');
    // Refused before sending.
    CHILD_CHECK(failures, quor_GetConfiguration(nullptr) == -14);
    CHILD_CHECK(failures, quor_SetConfiguration(nullptr) == -14);
    memset(cfg.HostName, 'x', sizeof cfg.HostName);  // no terminator
    CHILD_CHECK(failures, quor_SetConfiguration(&cfg) == -86);
    // Clearing the first byte is enough to make the name empty, and putting that byte back
    // restores the whole name. With no name to fill in, the call has to fail.
    char saved = qelapi_API_Hostname[0];
    qelapi_API_Hostname[0] = '\0';
    CHILD_CHECK(failures, quor_GetConfiguration(&back) == -5000);
    qelapi_API_Hostname[0] = saved;
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Five calls were made to get the configuration, but the one with a null pointer and the one
  // with an empty host name were refused before sending, which leaves three.
  EXPECT_EQ(nsLines(gw, 0x0706), 3);
  // Of the three calls to set it, the null one and the one with an unterminated name were never
  // sent.
  EXPECT_EQ(nsLines(gw, 0x1304), 1);
  // The application name never reaches the gateway.
  EXPECT_EQ(nsLines(gw, 0x1304, "reuse=1 retries=-1"), 1);
  EXPECT_EQ(nsLines(gw, 0x1304, "secret-app"), 0);
}
