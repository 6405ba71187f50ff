// The stage scheduler's queue without a gateway: files given with their
// attributes, grouped by volume, sorted, walked, looked up, and a session
// of disk files only. Each case runs in a child, since the scheduler and
// its thread live for the whole process.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client_process.h"
#include "quor_api_internal.h"
#include "quor_sched_internal.h"
#include "quor_scheduler.h"

namespace {

// Called inside the child and before the first scheduler call, so the settings end with that
// process and the next case starts from the environment of the test program.
void offlineEnv() {
  // The library starts but never connects: nothing listens there.
  setenv("QUOR_SERVER_HOST", "127.0.0.1/9", 1);
  setenv("QUOR_HOSTNAME", "localhost", 1);
  // Shrinks the library's waits: a scale of 100 turns 120 seconds into 1.2, so 1000 would make it
  // 0.12.
  setenv("QUOR_TEST_TIMESCALE", "1000", 1);
  // Values inherited from the shell that runs the tests would otherwise reach the library.
  unsetenv("QUOR_CFG_FILE_PATH");
  unsetenv("OZU_DEBUG_AUTOSCHEDULER");
}

// Twelve characters fill a label completely; the second entry is there to show that only the first
// volume of the list is reported.
pv_list_element_t labels[2] = {{{'L', 'A', 'B', 'E', 'L', 'X', 'Y', 'Z', '1', '2', '3', '4'}, 0},
                               {{'Q'}, 0}};
// Static, because the attribute records hold its address and are copied and returned by value.
pv_list_t labelList = {2, labels};

// A 1000-byte file whose data lies at level 1. The record is zeroed first, so the unused tail of
// the volume id is zero and two calls with the same name give equal ids. The name is copied
// without its terminator and must fit the id.
quor_xfileattr_t tapeAttrs(const char* vol, int32_t pos, uint64_t off, bool withLabel = false) {
  quor_xfileattr_t a;
  memset(&a, 0, sizeof a);
  a.Attrs.Type = 129;
  a.Attrs.DataLength = 1000;
  bf_sc_attrib_t& l = a.SCAttrib[1];
  // Both bits are needed for the file to be accepted: with 0x4 cleared the add is refused with -9,
  // as the grouping case shows.
  l.Flags = 0x2 | 0x4;
  l.BytesAtLevel = 1000;
  l.NumberOfVVs = 1;
  memcpy(l.VVAttrib[0].VVID.Bytes, vol, strlen(vol));
  l.VVAttrib[0].RelPosition = pos;
  l.VVAttrib[0].RelPositionOffset = off;
  if (withLabel) l.VVAttrib[0].PVList = &labelList;
  return a;
}

// Builds on the tape record but takes 0x4 from level 1 and gives it to level 0. The volume id and
// position at level 0 are deliberately not zero, so a test can see the scheduler clear them.
quor_xfileattr_t diskAttrs(uint32_t type = 129) {
  quor_xfileattr_t a = tapeAttrs("ignored", 9, 9);
  a.Attrs.Type = type;
  a.SCAttrib[1].Flags = 0x2;  // a tape copy without the data
  a.SCAttrib[0].Flags = 0x1 | 0x4;
  a.SCAttrib[0].BytesAtLevel = 1000;
  a.SCAttrib[0].NumberOfVVs = 1;
  memcpy(a.SCAttrib[0].VVAttrib[0].VVID.Bytes, "DISKVV", 6);
  a.SCAttrib[0].VVAttrib[0].RelPosition = 4;
  return a;
}

// Takes the attributes by value, so what the scheduler clears in the record is lost with the copy;
// a test that checks the clearing calls quorex_SchedAddFile itself. The handle comes before the
// result here, the other way round from the library call.
int add(const char* path, quor_xfileattr_t a, quor_sched_handle_t* h = nullptr,
        int* res = nullptr, quoroid_t* vv = nullptr) {
  return quorex_SchedAddFile(path, &a, res, h, vv, nullptr);
}

// The paths of the whole queue, walked in order.
std::vector<std::string> walk(const quoroid_t* vv = nullptr) {
  std::vector<std::string> out;
  // Each call stores the index to ask for next, which the loop feeds back in. With a volume given,
  // indexes count within that volume.
  int next = 0;
  for (int at = 0;; at = next) {
    char* path = nullptr;
    quor_sched_handle_t h;
    char label[13];
    int32_t pos;
    uint64_t size;
    // Any error ends the walk, not just the index past the last entry, so an empty result alone
    // does not prove an empty queue.
    if (quorex_SchedGetQueueEntry(vv, at, &next, &path, &h, label, &pos, &size) != 0) break;
    out.push_back(path);
  }
  return out;
}

// Before a start the working calls answer -22, while asking for a session and freeing the queue
// are allowed and return 0. The child returns its failure count, and the parent expects status 0.
TEST(SchedQueue, RefusedBeforeStart) {
  ChildResult r = runInChild([] {
    int failures = 0;
    offlineEnv();
    quor_xfileattr_t a = tapeAttrs("VOL", 1, 0);
    char* path = nullptr;
    quor_sched_handle_t h{};
    int n = 0, st = 0;
    char label[13];
    int32_t pos;
    uint64_t size;
    CHILD_EQ(failures, quorex_SchedAddFile("/a", &a, nullptr, nullptr, nullptr, nullptr), -22);
    CHILD_EQ(failures, quorex_SchedSortQueue(), -22);
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(nullptr, 0, &n, &path, &h, label, &pos, &size), -22);
    CHILD_EQ(failures, quorex_SchedInitBGStage(0, 0, 0, nullptr, nullptr, nullptr, nullptr), -22);
    CHILD_EQ(failures, quorex_GetNextStagedFile(&path, &h), -22);
    CHILD_EQ(failures, quorex_SchedQueryFileStatus(&h, &st, &path), -22);
    CHILD_EQ(failures, quorex_SchedSessionIsActive(), 0);
    CHILD_EQ(failures, quorex_SchedFreeQueue(), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// A callback socket that cannot be set up fails the start, and the process
// goes on: nothing in the library ends it.
TEST(SchedQueue, ACallbackSocketThatCannotBeBoundFailsTheStart) {
  ChildResult r = runInChild([] {
    int failures = 0;
    offlineEnv();
    setenv("QUOR_CTL_HOSTNAME", "192.0.2.1", 1);  // no address of this host
    char* path = nullptr;
    quor_sched_handle_t h{};
    CHILD_EQ(failures, quorex_SchedInitQueue(0), -1);
    // The second attempt must fail like the first: a failed start may not leave the library
    // looking started. The -22 below is the same answer as before any start.
    CHILD_EQ(failures, quorex_SchedInitQueue(0), -1);
    CHILD_EQ(failures, quorex_GetNextStagedFile(&path, &h), -22);
    CHILD_EQ(failures, quorex_SchedSessionIsActive(), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_NE(r.stderrText.find("trying to bind callback socket"), std::string::npos) << r.stderrText;
}

// A scheduling thread that cannot be started fails the start and says why:
// the error of the thread creation, not whatever errno held before.
TEST(SchedQueue, AThreadThatCannotStartFailsTheStartWithItsError) {
  ChildResult r = runInChild([] {
    int failures = 0;
    offlineEnv();
    // Must be set before the start, which creates the thread. 1 << 50 bytes is 1024 TiB.
    ozugw_thread_ssize = size_t(1) << 50;  // no stack that large can be mapped
    // A decoy: a message built from errno would show 2 instead of the 11 (EAGAIN) that thread
    // creation returns.
    errno = ENOENT;
    CHILD_EQ(failures, quorex_SchedInitQueue(0), -1);
    CHILD_EQ(failures, quorex_SchedSessionIsActive(), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_NE(r.stderrText.find("***quor_SchedInitLib: error 11 launching background scheduler thread"),
            std::string::npos) << r.stderrText;
}

TEST(SchedQueue, FilesGroupByVolumeAndKeepTheirHandles) {
  ChildResult r = runInChild([] {
    int failures = 0;
    offlineEnv();
    // Without a started queue the checks below would only repeat -22, so the child gives up with a
    // failing status.
    if (quorex_SchedInitQueue(0) != 0) return 1;
    quor_sched_handle_t h1, h2, hd[3];
    int res = -1;
    quoroid_t vv;
    CHILD_EQ(failures, add("/t/one", tapeAttrs("VOL001", 5, 0, true), &h1, &res, &vv), 0);
    // 1 for a file that has to come from tape; the disk files below get 0.
    CHILD_EQ(failures, res, 1);
    CHILD_CHECK(failures, memcmp(vv.Bytes, "VOL001", 6) == 0);
    CHILD_EQ(failures, add("/t/two", tapeAttrs("VOL001", 3, 0, true), &h2), 0);
    CHILD_EQ(failures, h1.vvidHash, h2.vvidHash);
    CHILD_EQ(failures, h1.vvUniqueID, h2.vvUniqueID);
    // File numbers count from 0 within a volume, so /t/one here and /d/a below both have 0. Only
    // together with the volume fields does the number name a file.
    CHILD_EQ(failures, h1.fileUniqueID, 0);
    CHILD_EQ(failures, h2.fileUniqueID, 1);
    // Disk files share the all-zero volume whatever their level says, and
    // the caller's record is cleared to match.
    const char* disk[3] = {"/d/a", "/d/b", "/d/c"};
    for (int i = 0; i < 3; i++) {
      quor_xfileattr_t a = diskAttrs(i == 2 ? 131 : 129);
      res = -1;
      // Filler that is neither zero nor a valid id, so a call that leaves the output untouched
      // fails the comparison.
      memset(&vv, 0x55, sizeof vv);
      CHILD_EQ(failures, quorex_SchedAddFile(disk[i], &a, &res, &hd[i], &vv, nullptr), 0);
      CHILD_EQ(failures, res, 0);
      quoroid_t zero{};
      CHILD_CHECK(failures, memcmp(&vv, &zero, sizeof vv) == 0);
      CHILD_CHECK(failures, memcmp(&a.SCAttrib[0].VVAttrib[0].VVID, &zero, sizeof zero) == 0);
      CHILD_EQ(failures, a.SCAttrib[0].VVAttrib[0].RelPosition, 0);
      CHILD_EQ(failures, hd[i].fileUniqueID, uint32_t(i));
    }
    CHILD_EQ(failures, hd[0].vvUniqueID, 1);
    sched_stats_t st;
    sched_GetStats(&st);
    // VOL001 with two files and the all-zero volume with three.
    CHILD_EQ(failures, st.volumes, 2);
    CHILD_EQ(failures, st.files, 5);

    // Refusals queue nothing.
    quor_xfileattr_t dir = diskAttrs(132);
    quor_xfileattr_t noData = tapeAttrs("VOL001", 1, 0);
    // Level 0 is all zero in a tape record, so without 0x4 at level 1 no level holds the data.
    noData.SCAttrib[1].Flags = 0x2;
    quor_xfileattr_t noBytes = tapeAttrs("VOL001", 1, 0);
    // The flag still claims data here, but a level with no bytes is refused the same way.
    noBytes.SCAttrib[1].BytesAtLevel = 0;
    CHILD_EQ(failures, add("/dir", dir), -21);
    CHILD_EQ(failures, add("/nodata", noData), -9);
    CHILD_EQ(failures, add("/nobytes", noBytes), -9);
    // The attributes passed are the ones refused with -9 above, so -14 and -2 show that the path
    // is checked first.
    CHILD_EQ(failures, quorex_SchedAddFile(nullptr, &noData, nullptr, nullptr, nullptr, nullptr), -14);
    CHILD_EQ(failures, quorex_SchedAddFile("", &noData, nullptr, nullptr, nullptr, nullptr), -2);
    sched_GetStats(&st);
    CHILD_EQ(failures, st.files, 5);

    // The label is the first 12 characters of the first physical volume.
    char* path = nullptr;
    quor_sched_handle_t h;
    char label[13];
    int32_t pos;
    uint64_t size;
    int next = -1;
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(nullptr, 0, &next, &path, &h, label, &pos, &size), 0);
    CHILD_CHECK(failures, strcmp(label, "LABELXYZ1234") == 0);
    CHILD_EQ(failures, next, 1);
    CHILD_EQ(failures, size, 1000);

    quor_vv_queue_ent_t* v = nullptr;
    quor_file_queue_ent_t* e = nullptr;
    CHILD_EQ(failures, quorex_SchedLookupHandle(&h2, &v, &e), 0);
    CHILD_CHECK(failures, e && strcmp(e->path, "/t/two") == 0);
    quor_sched_handle_t missing = h2;
    // The volume part still matches, but VOL001 has only files 0 and 1.
    missing.fileUniqueID = 7;
    CHILD_EQ(failures, quorex_SchedLookupHandle(&missing, &v, &e), -1);
    CHILD_EQ(failures, quorex_CompareSchedHandles(&h1, &h1), 0);
    // Both handles carry the same volume fields, so the difference has to come from the file part.
    CHILD_EQ(failures, quorex_CompareSchedHandles(&h1, &h2), 1);

    CHILD_EQ(failures, quorex_SchedFreeQueue(), 0);
    sched_GetStats(&st);
    CHILD_EQ(failures, st.volumes + st.files + st.readyCount, 0);
    CHILD_CHECK(failures, walk().empty());
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(SchedQueue, SortOrdersEachVolumeByPositionThenOffset) {
  ChildResult r = runInChild([] {
    int failures = 0;
    offlineEnv();
    if (quorex_SchedInitQueue(0) != 0) return 1;
    quor_sched_handle_t h[6];
    // B is added before A, and the two are mixed, so the result shows that sorting keeps volumes
    // in the order they first appeared and reorders files only within them.
    CHILD_EQ(failures, add("/b/5-100", tapeAttrs("B", 5, 100), &h[0]), 0);
    CHILD_EQ(failures, add("/a/9", tapeAttrs("A", 9, 0), &h[1]), 0);
    CHILD_EQ(failures, add("/b/2-0", tapeAttrs("B", 2, 0), &h[2]), 0);
    CHILD_EQ(failures, add("/b/5-10", tapeAttrs("B", 5, 10), &h[3]), 0);
    CHILD_EQ(failures, add("/a/1", tapeAttrs("A", 1, 0), &h[4]), 0);
    CHILD_EQ(failures, add("/b/-3", tapeAttrs("B", -3, 0), &h[5]), 0);
    CHILD_EQ(failures, quorex_SchedSortQueue(), 0);
    // Positions compare as signed numbers, so -3 precedes 2, and the equal positions 5 are settled
    // by offset, 10 before 100.
    std::vector<std::string> want = {"/b/-3", "/b/2-0", "/b/5-10", "/b/5-100", "/a/1", "/a/9"};
    CHILD_CHECK(failures, walk() == want);
    quoroid_t a{};
    memcpy(a.Bytes, "A", 1);
    std::vector<std::string> wantA = {"/a/1", "/a/9"};
    CHILD_CHECK(failures, walk(&a) == wantA);
    // The handles still name their files.
    const char* names[6] = {"/b/5-100", "/a/9", "/b/2-0", "/b/5-10", "/a/1", "/b/-3"};
    // Sorting moves entries, so a handle must be resolved by its ids and not by place. The volume
    // output may be null.
    for (int i = 0; i < 6; i++) {
      quor_file_queue_ent_t* e = nullptr;
      CHILD_EQ(failures, quorex_SchedLookupHandle(&h[i], nullptr, &e), 0);
      CHILD_CHECK(failures, e && strcmp(e->path, names[i]) == 0);
    }

    char* path = nullptr;
    quor_sched_handle_t hh;
    char label[13];
    int32_t pos;
    uint64_t size;
    int next = 0;
    quoroid_t never{};
    memcpy(never.Bytes, "NEVER", 5);
    // An unknown volume gives -2, while an index past the end gives -9: 6 of six files overall, or
    // 2 of the two in A.
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(&never, 0, &next, &path, &hh, label, &pos, &size), -2);
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(nullptr, 6, &next, &path, &hh, label, &pos, &size), -9);
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(&a, 2, &next, &path, &hh, label, &pos, &size), -9);
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(nullptr, -1, &next, &path, &hh, label, &pos, &size), -22);
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(nullptr, 0, &next, nullptr, &hh, label, &pos, &size), -14);
    CHILD_EQ(failures, quorex_SchedGetQueueEntry(nullptr, 5, &next, &path, &hh, label, &pos, &size), 0);
    CHILD_EQ(failures, pos, 9);
    // The last entry still stores a next index, 6, which the following call refuses with -9; this
    // is how walk() stops.
    CHILD_EQ(failures, next, 6);
    sched_stats_t st;
    sched_GetStats(&st);
    CHILD_EQ(failures, st.volumes, 2);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(SchedQueue, DiskOnlySessionHandsOverInQueueOrderThenEnds) {
  ChildResult r = runInChild([] {
    int failures = 0;
    offlineEnv();
    if (quorex_SchedInitQueue(0) != 0) return 1;
    quor_sched_handle_t h[3];
    const char* names[3] = {"/x", "/y", "/z"};
    for (int i = 0; i < 3; i++) CHILD_EQ(failures, add(names[i], diskAttrs(), &h[i]), 0);
    int queued = -1, ready = -1;
    CHILD_EQ(failures, quorex_SchedInitBGStage(0, 0, 0, nullptr, nullptr, &queued, &ready), 0);
    // Nothing has to be staged, so all three files count as ready at once and no session is
    // active, although none has been handed over yet.
    CHILD_EQ(failures, queued, 0);
    CHILD_EQ(failures, ready, 3);
    CHILD_EQ(failures, quorex_SchedSessionIsActive(), 0);
    int status = 0;
    char* path = nullptr;
    CHILD_EQ(failures, quorex_SchedQueryFileStatus(&h[1], &status, &path), 0);
    // 2 while the file is ready and waiting; once handed over, its status reads -2.
    CHILD_EQ(failures, status, 2);
    CHILD_CHECK(failures, path && strcmp(path, "/y") == 0);
    free(path);
    for (int i = 0; i < 3; i++) {
      quor_sched_handle_t got;
      path = nullptr;
      CHILD_EQ(failures, quorex_GetNextStagedFile(&path, &got), 0);
      CHILD_CHECK(failures, path && strcmp(path, names[i]) == 0);
      CHILD_EQ(failures, quorex_CompareSchedHandles(&got, &h[i]), 0);
      free(path);  // the caller's own copy
    }
    quor_sched_handle_t got;
    // Nothing more can come: the end, not "try again".
    CHILD_EQ(failures, quorex_GetNextStagedFile(&path, &got), -2);
    // After the last free() the variable still held the old address, so null here means the call
    // itself cleared it.
    CHILD_CHECK(failures, path == nullptr);
    CHILD_EQ(failures, quorex_GetNextStagedFile(nullptr, &got), -14);
    CHILD_EQ(failures, quorex_SchedQueryFileStatus(&h[0], &status, &path), 0);
    // A delivered file stays in the queue and its path can still be had, until the queue is freed.
    CHILD_EQ(failures, status, -2);
    free(path);
    quor_sched_handle_t unknown = h[0];
    unknown.fileUniqueID = 99;
    status = 5;
    CHILD_EQ(failures, quorex_SchedQueryFileStatus(&unknown, &status, &path), -1);
    // The status is the same -2 as for a delivered file; only the return value, -1 against 0,
    // tells an unknown handle apart.
    CHILD_EQ(failures, status, -2);
    CHILD_EQ(failures, quorex_SchedQueryFileStatus(&unknown, nullptr, &path), -14);
    CHILD_EQ(failures, quorex_SchedFreeQueue(), 0);
    sched_stats_t st;
    sched_GetStats(&st);
    CHILD_EQ(failures, st.volumes + st.files + st.readyCount, 0);
    // A new round starts clean.
    CHILD_EQ(failures, quorex_SchedInitQueue(0), 0);
    CHILD_EQ(failures, add("/again", diskAttrs()), 0);
    CHILD_CHECK(failures, walk() == std::vector<std::string>{"/again"});
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(SchedQueue, DumpListsVolumesAndFiles) {
  ChildResult r = runInChild([] {
    int failures = 0;
    offlineEnv();
    if (quorex_SchedInitQueue(0) != 0) return 1;
    CHILD_EQ(failures, add("/t/one", tapeAttrs("VOL001", 5, 7, true)), 0);
    // Empties what is already buffered to the old stdout before the descriptor is replaced, so it
    // does not end up in the listing.
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the listing goes where the test reads
    CHILD_EQ(failures, quorex_SchedDumpQueue(0), 0);
    CHILD_EQ(failures, quorex_SchedDumpQueue(7), -22);
    // The listing may still sit in the stdio buffer, and has to reach the descriptor before the
    // child ends.
    fflush(stdout);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The match stops before the hash value and the next one resumes at the path, so the text
  // between them is not fixed by this test.
  EXPECT_NE(r.stderrText.find("--------- Scheduling Queue Contents [Entry count: 1] ---------\n"
                              "------------------\n"
                              "VV Entry 0 File count: 1 1st PV: LABELXYZ1234\n"
                              "    File Entry 0 UniqueID: 0 Hash: "),
            std::string::npos)
      << r.stderrText;
  EXPECT_NE(r.stderrText.find("    Path........... /t/one\n    Relative Pos... 5\n"
                              "    Relative Position Offset... 7\n"),
            std::string::npos);
  EXPECT_NE(r.stderrText.find("quorex_SchedDumpQueue: bad queue type: 7\n"), std::string::npos);
}

TEST(SchedQueue, HashesKeepOnlyTheHighBitsOnceReached) {
  // "/a": (0x2f << 4) + 0x61 = 0x351, mod 131 = 63. "/abcdef" reaches the
  // top bits (0x3...) and keeps 0x30000000 (mod 131 = 112); the "g" after it
  // shifts those out, leaving 0x67 = 103.
  EXPECT_EQ(quorex_HashPathname("/a"), 63u);
  // One step shifts left by 4 and adds the character: "/abcde" gives 0x35789a5, and "f" makes it
  // 0x35789ab6, the first value with top bits set.
  EXPECT_EQ(quorex_HashPathname("/abcdef"), 112u);
  // Nothing of the first seven characters is left, so different paths can share a hash and it
  // cannot identify a file by itself.
  EXPECT_EQ(quorex_HashPathname("/abcdefg"), 103u);
  quoroid_t id{};
  EXPECT_EQ(quorex_HashVVID(&id, 0), 0u);
  // With 1 as second argument only the range is checked, 0 to 66.
  EXPECT_LT(quorex_HashVVID(&id, 1), 67u);
}

}  // namespace
