// Classes of service, named COS lists, filesets, junctions, subsystem
// statistics, site information, the message of the day and the
// transfer-concurrency table, asked of gwsim.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

namespace {

// Goes first in each config string below, so every gateway here knows alice. Her uid 1001, gid 100
// and account 7 are the values the restrictions in kCOS are written against. Change them together,
// or classes that should be open to her become closed.
const std::string kUsers = [] {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100).set("Accounts", 7);
  return c.text();
}();

// Five classes that differ in one respect at a time. Classes 1 and 2 split by size with no
// overlap: 1048576 bytes still fits "small", 1048577 needs "big". "dual" wants two copies and
// restricts uid, gid and account, "staff" wants gid 300 and "projects" wants account 9. Classes 3
// to 5 name no subsystem, which the listing test relies on.
const std::string kCOS = [] {
  GwsimConfig c;
  c.cos(1).set("Name", "small").set("MaxFileSize", 1048576).set("Subsystems", "1 2")
      .set("StripeWidth", 2).set("FamilyId", 5).set("StageCode", 3);
  c.cos(2).set("Name", "big").set("MinFileSize", 1048577).set("MediaType", 3).set("MediaSubtype", 4)
      .set("Subsystems", 1);
  c.cos(3).set("Name", "dual").set("Copies", 2).set("Uids", "1001 1002").set("Gids", 100)
      .set("Accounts", 7);
  c.cos(4).set("Name", "staff").set("Gids", 300).flag("no-auto");
  c.cos(5).set("Name", "projects").set("Accounts", 9);
  // "fast" comes before "archive" on purpose: the named-list test expects this order back, which
  // is not alphabetical.
  c.section("COSLists").set("fast", "1 2").set("archive", "3 5");
  return c.text();
}();

// Eight filesets; the last has the longest name a request can carry. A
// page size, when given, caps every answer.
std::string filesetConfig(int pageSize = 0) {
  GwsimConfig c;
  GwsimBlock& sets = c.section("Filesets");
  // With pageSize 0 the key is left out altogether, so the page length then follows from what the
  // caller asks for.
  if (pageSize > 0) sets.set("PageSize", pageSize);
  // The index drives each value that varies, so a wrong fileset shows in several fields. For i =
  // 4: id 104, core server 4 % 2 + 1 = 1, class 4 % 3 + 1 = 2, file count 1004.
  for (int i = 0; i < 7; i++)
    sets.block("fs" + std::to_string(i))
        .set("Id", 100 + i)
        .set("CoreServerId", i % 2 + 1)
        .set("Type", 1)
        .set("COS", i % 3 + 1)
        .set("FamilyId", 4)
        .set("SubsystemId", 1)
        .set("FileCount", 1000 + i)
        .set("DirectoryCount", 20)
        .set("JunctionCount", 1);
  // Only the id and the core server are set here. Id 200 lies well outside 100 to 106, so it
  // cannot be mistaken for a fileset from the loop.
  sets.block(std::string(127, 'L')).set("Id", 200).set("CoreServerId", 1);
  return c.text();
}

// Subsystem 1 has /j/a, /j/b and /j/d, with the junction of subsystem 2 between them. A listing
// that counted offsets over all junctions instead of within one subsystem would skip or repeat an
// entry. /j/d has no fileset.
const std::string kJunctions = [] {
  GwsimConfig c;
  c.section("Junctions").block("/j/a").set("Subsystem", 1).set("Fileset", "fs1");
  c.section("Junctions").block("/j/b").set("Subsystem", 1).set("Fileset", "fs2");
  c.section("Junctions").block("/j/c").set("Subsystem", 2).set("Fileset", "fs3");
  c.section("Junctions").block("/j/d").set("Subsystem", 1);
  return c.text();
}();

}  // namespace

// ---- classes of service ----

TEST(QueriesCOS, SelectCOSChoosesByListSizeCopiesSubsystemAndAvailability) {
  GwsimFixture gw(std::string(kUsers) + kCOS);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  struct Case {
    const char* list;
    uint64_t size;
    uid_t uid;
    gid_t gid;
    uint32_t acct;
    int copies;
    long subsys;
    int result;
    uint32_t cos;
  };
  // Each row changes little from the first, so a failure points at one criterion. 2 << 20 is
  // 2097152, above the limit of "small", hence class 2. For "archive" (3 and 5) account 9 is
  // refused by class 3 and gets 5, while account 7 gets 3. A result of 0 with class 0 means the
  // call worked but nothing fitted.
  const Case cases[] = {
      {nullptr, 100, 1001, 100, 7, 0, 0, 0, 1},
      {nullptr, 2 << 20, 1001, 100, 7, 0, 0, 0, 2},
      {nullptr, 100, 1001, 100, 7, 2, 0, 0, 3},
      {nullptr, 100, 2000, 100, 7, 2, 0, 0, 0},  // dual is closed to uid 2000
      {"archive", 100, 1001, 100, 9, 0, 0, 0, 5},
      {"archive", 100, 1001, 100, 7, 0, 0, 0, 3},
      {"fast", 100, 1001, 100, 7, 0, 2, 0, 1},
      {"fast", 2 << 20, 1001, 100, 7, 0, 2, 0, 0},  // big is on subsystem 1 only
      {"nosuch", 100, 1001, 100, 7, 0, 0, -2, 0},
      {"", 2 << 20, 1001, 100, 7, 0, 0, 0, 2},  // an empty name is no list
  };
  // The client calls run in a child whose failure count comes back as r.status, so the parent
  // checks that one number and shows the child's stderr. The CHILD_ checks add to the count, and
  // the remaining checks still run.
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    for (const Case& c : cases) {
      quor_cos_hints_t hints;
      quor_cos_priorities_t pri;
      // A pattern rather than zeros, because 0 is a valid answer here (no class fits). It lets a
      // written zero be told apart from a field that was left alone.
      memset(&hints, 0xAA, sizeof hints);
      memset(&pri, 0xAA, sizeof pri);
      int rc =
          quorex_SelectCOS(c.list, c.size, c.uid, c.gid, c.acct, c.copies, c.subsys, &hints, &pri);
      CHILD_EQ(failures, rc, c.result);
      if (rc == 0) {
        CHILD_EQ(failures, hints.COSId, c.cos);
        // The priority follows the class: 1 when a class was chosen, 0 when none fitted, even
        // though both cases return 0.
        CHILD_EQ(failures, pri.COSIdPriority, c.cos ? 1 : 0);
      } else {
        CHILD_EQ(failures, hints.COSId, 0xAAAAAAAAu);  // untouched on failure
      }
    }
    quor_cos_hints_t hints;
    quor_cos_priorities_t pri;
    // Subsystem 1 and size 10 fit "small", the class with the most fields configured, so the hints
    // can be compared with the values set in kCOS.
    CHILD_EQ(failures, quorex_SelectCOS(nullptr, 10, 1001, 100, 7, 0, 1, &hints, &pri), 0);
    CHILD_CHECK(failures, strcmp(hints.COSName, "small") == 0);
    CHILD_EQ(failures, hints.MaxFileSize, 1048576);
    CHILD_EQ(failures, hints.StripeWidth, 2);
    CHILD_EQ(failures, hints.FamilyId, 5);
    CHILD_EQ(failures, hints.StageCode, 3);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  // Ten rows and the single call after them. The unknown list "nosuch" and the empty name are
  // counted too, so both reach the gateway and are not settled in the client.
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0100"), 11);
  // Only the first row matches this text: the empty-name row asks for a larger size, and the later
  // single call has size 10 and subsystem 1.
  EXPECT_EQ(countLines(j, "list=- size=100 uid=1001 gid=100 acct=7 copies=0 subsys=0"), 1);
  EXPECT_EQ(countLines(j, "list=archive size=100 uid=1001 gid=100 acct=9"), 1);
}

// Reads the whole list for two callers, then one class without availability, then an unknown
// class. It also fixes who owns the memory: the caller frees each entry's subsystem array and then
// the list.
TEST(QueriesCOS, COSListCarriesEntriesAndAvailabilityWhenAsked) {
  GwsimFixture gw(std::string(kUsers) + kCOS);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    struct Avail {
      uid_t uid;
      gid_t gid;
      uint32_t acct;
      uint32_t flags[5];
    };
    // The flags say why a class is closed: 0x1 uid, 0x2 gid, 0x4 account, 0x8 no-auto. For
    // 1001/100/7, "staff" fails on gid and is no-auto (0x2 | 0x8), and "projects" fails on account
    // (0x4). For 2000/300/9, "dual" fails on all three ids, while "staff" keeps only 0x8 because
    // gid 300 matches.
    const Avail table[] = {
        {1001, 100, 7, {0, 0, 0, 0x2 | 0x8, 0x4}},
        {2000, 300, 9, {0, 0, 0x1 | 0x2 | 0x4, 0x8, 0}},
    };
    for (const Avail& a : table) {
      int count = -1;
      cos_list_entry_t* list = nullptr;
      CHILD_EQ(failures, quorex_GetCOSList(1, 0, a.uid, a.gid, a.acct, &count, &list), 0);
      CHILD_EQ(failures, count, 5);
      // The second bound keeps a.flags[i] inside its five elements if the gateway returns more
      // entries than expected.
      for (int i = 0; i < count && i < 5; i++) {
        CHILD_EQ(failures, list[i].cos_entry.COSId, i + 1);
        CHILD_EQ(failures, list[i].flags, a.flags[i]);
      }
      // Fixed indexes are used below, so they are read only when all five entries came. The count
      // check above has already recorded a wrong number.
      if (count == 5) {
        CHILD_CHECK(failures, strcmp(list[1].cos_entry.COSName, "big") == 0);
        CHILD_EQ(failures, list[1].cos_entry.MinFileSize, 1048577);
        CHILD_EQ(failures, list[1].media_type, 3);
        CHILD_EQ(failures, list[1].media_subtype, 4);
        CHILD_EQ(failures, list[2].copies, 2);
        CHILD_EQ(failures, list[0].subsys_count, 2);
        if (list[0].subsys_count == 2) {
          CHILD_EQ(failures, list[0].subsys_id_list[0], 1);
          CHILD_EQ(failures, list[0].subsys_id_list[1], 2);
        }
        // A class without subsystems has a null array, not an empty allocation.
        CHILD_EQ(failures, list[4].subsys_count, 0);
        CHILD_CHECK(failures, list[4].subsys_id_list == nullptr);
      }
      // The inner arrays go first, since they can be reached only through the list. Entries with a
      // null array need no special case, as free accepts null.
      for (int i = 0; i < count; i++) free(list[i].subsys_id_list);
      free(list);
    }
    // One class; without flag 1 no availability is worked out.
    int count = -1;
    cos_list_entry_t* list = nullptr;
    // The same caller gets 0x1 | 0x2 | 0x4 for this class in the table above. A flags value of 0
    // here therefore shows that the check was not made, not that the class is open.
    CHILD_EQ(failures, quorex_GetCOSList(0, 3, 2000, 300, 9, &count, &list), 0);
    CHILD_EQ(failures, count, 1);
    if (count == 1) {
      CHILD_CHECK(failures, strcmp(list[0].cos_entry.COSName, "dual") == 0);
      CHILD_EQ(failures, list[0].flags, 0);
    }
    free(list);
    // An unknown class: the outputs stay as they were.
    count = 77;
    // Any non-null address will do as a marker. It is only compared, and it must not be freed
    // after this call.
    list = reinterpret_cast<cos_list_entry_t*>(&count);
    CHILD_EQ(failures, quorex_GetCOSList(1, 42, 1001, 100, 7, &count, &list), -2);
    CHILD_EQ(failures, count, 77);
    CHILD_CHECK(failures, list == reinterpret_cast<cos_list_entry_t*>(&count));
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  // Two calls from the table, the single class and the unknown class. The last is thus refused by
  // the gateway, not by the client.
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0101 "), 4);
  // Only the second row of the table matches, because the single-class call for the same ids has
  // flags=0.
  EXPECT_EQ(countLines(j, "flags=1 cos=0 uid=2000 gid=300 acct=9"), 1);
}

// Covers both steps of using a named list: first the names, then the class ids behind one name.
// The caller frees the results of each step.
TEST(QueriesCOS, NamedListsAndTheirMembers) {
  GwsimFixture gw(std::string(kUsers) + kCOS);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    uint32_t n = 0;
    char** names = nullptr;
    CHILD_EQ(failures, quorex_GetNamedCOSLists(&n, &names), 0);
    CHILD_EQ(failures, n, 2);
    if (n == 2) {
      CHILD_CHECK(failures, strcmp(names[0], "fast") == 0);
      CHILD_CHECK(failures, strcmp(names[1], "archive") == 0);
    }
    // Each name is its own allocation, so the strings are freed before the array that points to
    // them.
    for (uint32_t i = 0; i < n; i++) free(names[i]);
    free(names);

    cos_namelist_entry_t e;
    memset(&e, 0, sizeof e);
    // The ids come back in the configured order, 3 and then 5.
    CHILD_EQ(failures, quorex_GetNamedCOSInfo("archive", &e), 0);
    CHILD_EQ(failures, e.count, 2);
    if (e.count == 2) {
      CHILD_EQ(failures, e.cosEntries[0], 3);
      CHILD_EQ(failures, e.cosEntries[1], 5);
    }
    free(e.cosEntries);
    // The array was just freed, so the entry gets a fresh count and a null pointer before it is
    // used again. The 9 must survive the failed lookup.
    e.count = 9;
    e.cosEntries = nullptr;
    CHILD_EQ(failures, quorex_GetNamedCOSInfo("nosuch", &e), -2);
    CHILD_EQ(failures, e.count, 9);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0102"), 1);
  EXPECT_EQ(countLines(j, "cat=0x0800 fn=0x0103"), 2);
  EXPECT_EQ(countLines(j, "list=nosuch"), 1);
}

// An empty answer counts as success and overwrites the outputs with 0 and null. This is the
// opposite of an unknown class or list name, which returns -2 and leaves the outputs as they were.
TEST(QueriesCOS, GatewayWithoutNamedListsAnswersAnEmptyList) {
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    uint32_t n = 5;
    // A non-null start value, so that the null check below proves the call wrote the pointer.
    char** names = reinterpret_cast<char**>(&n);
    CHILD_EQ(failures, quorex_GetNamedCOSLists(&n, &names), 0);
    CHILD_EQ(failures, n, 0);
    CHILD_CHECK(failures, names == nullptr);
    int count = 5;
    cos_list_entry_t* list = reinterpret_cast<cos_list_entry_t*>(&count);
    CHILD_EQ(failures, quorex_GetCOSList(1, 0, 1, 1, 1, &count, &list), 0);
    CHILD_EQ(failures, count, 0);
    CHILD_CHECK(failures, list == nullptr);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// Results are checked twice: in the child by return code, and in the parent by the class the
// gateway holds for each file afterwards.
TEST(QueriesCOS, FileSetCOSMovesTheFileToAnotherClass) {
  GwsimConfig files;
  // Both files start in class 1. A change to f1 and no change to f2 can therefore both be read
  // from the cos column.
  files.file("/data/f1").set("Size", 10).set("COS", 1).set("Uid", 1001);
  files.file("/data/f2").set("COS", 1).set("Uid", 1001);
  GwsimFixture gw(std::string(kUsers) + kCOS + files.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    // The third argument is the stream. The value 7 is there so that it can be found again in the
    // journal line.
    CHILD_EQ(failures, quor_FileSetCOS("/data/f1", 2, 7), 0);
    CHILD_EQ(failures, quor_FileSetCOS("/data/f2", 99, 0), -22);  // no such class
    CHILD_EQ(failures, quor_FileSetCOS("/data/none", 2, 0), -2);
    // /data exists only as the directory above the two files, and a directory is refused with a
    // different code than a missing path.
    CHILD_EQ(failures, quor_FileSetCOS("/data", 2, 0), -21);
    // Refused before sending: the count below stays 4.
    CHILD_EQ(failures, quor_FileSetCOS(std::string(1025, 'p').c_str(), 2, 0), -86);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(objectColumn(gw, "cos", "/data/f1"), "2");
  // The refused class 99 must not have been stored: f2 is still in its first class.
  EXPECT_EQ(objectColumn(gw, "cos", "/data/f2"), "1");
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x060f", " path=/data/f1 cos=2 stream=7"), 1);
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x060f"), 4);
}

// ---- filesets and junctions ----

TEST(QueriesFilesets, AttributesByNameIdOrHandle) {
  GwsimFixture gw(std::string(kUsers) + filesetConfig());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    const ns_FilesetAttrBits_t bits = 0x663e000000000000ULL;
    ns_FilesetAttrs_t a;
    memset(&a, 0, sizeof a);
    // Selected by name. For fs2 the generator gives id 102, class 2 % 3 + 1 = 3 and 1002 files.
    CHILD_EQ(failures, quor_FilesetGetAttributes("fs2", nullptr, nullptr, nullptr, bits, &a), 0);
    CHILD_EQ(failures, a.FilesetId, 102);
    CHILD_EQ(failures, a.ClassOfService, 3);
    CHILD_EQ(failures, a.FileCount, 1002);
    CHILD_EQ(failures, a.DirectoryCount, 20);
    CHILD_EQ(failures, a.FamilyId, 4);

    // fs4 has id 104 and sits on core server 4 % 2 + 1 = 1, so this pair matches. The same id with
    // server 2, further down, does not.
    u_signed64 id = 104;
    quor_srvr_id_t server = 1;
    memset(&a, 0, sizeof a);
    CHILD_EQ(failures, quor_FilesetGetAttributes(nullptr, &id, nullptr, &server, bits, &a), 0);
    CHILD_CHECK(failures, strcmp(a.FilesetName, "fs4") == 0);
    // The handle is taken from the previous answer and is then the only selector. The struct is
    // cleared in between, or the old name would satisfy the check even if the call filled in
    // nothing.
    ns_ObjHandle_t h = a.FilesetHandle;
    memset(&a, 0, sizeof a);
    CHILD_EQ(failures, quor_FilesetGetAttributes(nullptr, nullptr, &h, nullptr, bits, &a), 0);
    CHILD_CHECK(failures, strcmp(a.FilesetName, "fs4") == 0);
    // The core server narrows the choice.
    server = 2;
    // The fill shows that a failed lookup leaves the struct alone: eight bytes of 0x55 must still
    // be in FilesetId.
    memset(&a, 0x55, sizeof a);
    CHILD_EQ(failures, quor_FilesetGetAttributes(nullptr, &id, nullptr, &server, bits, &a), -2);
    CHILD_EQ(failures, a.FilesetId, 0x5555555555555555ULL);
    // The longest name a request carries.
    std::string longest(127, 'L');
    // 127 characters is the upper limit: this name is sent and found, while the argument checks at
    // the end of the file show 128 refused with -86.
    CHILD_EQ(failures,
             quor_FilesetGetAttributes(longest.c_str(), nullptr, nullptr, nullptr, bits, &a), 0);
    CHILD_EQ(failures, a.FilesetId, 200);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x0607", " name=fs2 bits=0x663e000000000000"), 1);
  // Two requests carried id 104. The server in the pattern picks out the one that succeeded.
  EXPECT_EQ(countLines(j, "fn=0x0607", " id=104 server=1 bits"), 1);
  EXPECT_EQ(countLines(j, "fn=0x0607", " handle=104 bits"), 1);
  EXPECT_EQ(countLines(j, "fn=0x0607", " name=" + std::string(127, 'L') + " bits"), 1);
}

// Walks the list the way a caller would, feeding each returned offset into the next call until End
// is set. The page size of 3 does not divide 8, so the last page is a short one.
TEST(QueriesFilesets, ListingPagesThroughAllFilesets) {
  GwsimFixture gw(std::string(kUsers) + filesetConfig());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    std::vector<std::string> names;
    u_signed64 offset = 0;
    unsigned32 end = 0;
    const int expect[] = {3, 3, 2};
    for (int page = 0; page < 3; page++) {
      // One slot more than is asked for. The marker in ents[3] would be overwritten if a page
      // delivered a fourth entry.
      quor_global_fsent_t ents[4];
      memset(ents, 0, sizeof ents);
      ents[3].FilesetId = 0xC0FFEE;
      u_signed64 next = 0;
      int rc = quor_FilesetListAll(offset, 3, &end, &next, ents);
      CHILD_EQ(failures, rc, expect[page]);
      // The bound of 3 keeps the loop inside the entries asked for, and a negative rc adds no
      // names.
      for (int i = 0; i < rc && i < 3; i++) names.push_back(ents[i].FilesetName);
      CHILD_EQ(failures, ents[3].FilesetId, 0xC0FFEE);
      CHILD_EQ(failures, end, page == 2 ? 1 : 0);
      // The offset advances by the entries delivered, not by those asked for: 0, 3, 6 and then 8.
      CHILD_EQ(failures, next, offset + expect[page]);
      offset = next;
    }
    CHILD_EQ(failures, names.size(), 8);
    if (names.size() == 8) {
      CHILD_CHECK(failures, names[0] == "fs0" && names[6] == "fs6");
      CHILD_CHECK(failures, names[7] == std::string(127, 'L'));
    }
    // Past the end: nothing comes back and End and OffsetOut keep their values.
    quor_global_fsent_t ents[3];
    unsigned32 end2 = 77;
    u_signed64 off2 = 999;
    // The offset is 8 here, exactly the number of filesets. The result is 0 and not an error, so a
    // caller must look at the result before it trusts End or OffsetOut.
    CHILD_EQ(failures, quor_FilesetListAll(offset, 3, &end2, &off2, ents), 0);
    CHILD_EQ(failures, end2, 77);
    CHILD_EQ(failures, off2, 999);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x0608", " offset=0 entries=3"), 1);
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x0608", " offset=6 entries=3"), 1);
  // The call past the end was sent as well: the client does not remember that End was set.
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x0608", " offset=8 entries=3"), 1);
}

// A gateway that answers five filesets, and five junctions counted as
// eight, whatever was asked: a page with more entries than asked, or whose
// count the body does not bear out, is refused whole (-5000); nothing is
// copied past, or into, the caller's array, and End and OffsetOut stay as
// they were. Each refusal breaks the connection; the next call opens it.
TEST(QueriesFilesets, OverfullPagesNeverOverrunTheCallersArray) {
  GwsimConfig junctions;
  // PageSize gives the number of entries in an answer, and ResultExtra is added to the reported
  // count, so the gateway claims 5 + 3 = 8 while sending 5.
  GwsimBlock& j = junctions.section("Junctions").set("PageSize", 5).set("ResultExtra", 3);
  for (int i = 1; i <= 5; i++) j.block("/j/" + std::to_string(i)).set("Subsystem", 1);
  GwsimFixture gw(std::string(kUsers) + filesetConfig(5) + junctions.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    quor_global_fsent_t fs[3];
    memset(fs, 0, sizeof fs);
    // The array has three slots but the call asks for two, so the third is a guard slot.
    fs[2].FilesetId = 0xC0FFEE;
    unsigned32 end = 9;
    u_signed64 next = 9;
    // Five entries arrive for two asked. The first two are not handed over either, which the empty
    // names check.
    CHILD_EQ(failures, quor_FilesetListAll(0, 2, &end, &next, fs), -5000);
    CHILD_EQ(failures, fs[2].FilesetId, 0xC0FFEE);
    CHILD_CHECK(failures, fs[0].FilesetName[0] == '\0' && fs[1].FilesetName[0] == '\0');
    CHILD_CHECK(failures, end == 9 && next == 9);

    quor_junction_ent_t js[3];
    memset(js, 0, sizeof js);
    strcpy(js[2].JunctionPathName, "canary");
    CHILD_EQ(failures, quor_GetJunctions(1, 0, 2, &end, &next, js), -5000);
    CHILD_CHECK(failures, js[0].JunctionPathName[0] == '\0');
    CHILD_CHECK(failures, strcmp(js[2].JunctionPathName, "canary") == 0);
    CHILD_CHECK(failures, end == 9 && next == 9);
    // Room for all: the five entries came, the result says eight.
    quor_junction_ent_t all[8];
    memset(all, 0, sizeof all);
    // Eight entries are asked for and eight are claimed, so the count alone looks right. Only
    // comparing it with the five entries in the body reveals the mismatch.
    CHILD_EQ(failures, quor_GetJunctions(1, 0, 8, &end, &next, all), -5000);
    CHILD_CHECK(failures, all[0].JunctionPathName[0] == '\0');
    CHILD_CHECK(failures, end == 9 && next == 9);
    // Room for all filesets: the page is taken whole.
    quor_global_fsent_t five[8];
    memset(five, 0, sizeof five);
    // This call comes last because a successful page sets End and OffsetOut, which the checks
    // above need unchanged at 9. The five entries are fs0 to fs4.
    CHILD_EQ(failures, quor_FilesetListAll(0, 8, &end, &next, five), 5);
    CHILD_CHECK(failures, strcmp(five[4].FilesetName, "fs4") == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// Offsets count within the subsystem asked for. Unlike the fileset listing, an empty junction page
// does write End and OffsetOut.
TEST(QueriesJunctions, PagesOfOneSubsystemAndTheirFilesets) {
  GwsimFixture gw(std::string(kUsers) + filesetConfig() + kJunctions);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    quor_junction_ent_t js[2];
    unsigned32 end = 9;
    u_signed64 next = 9;
    // Two of the three junctions of subsystem 1 fit, so End stays 0 and the listing goes on at
    // offset 2.
    CHILD_EQ(failures, quor_GetJunctions(1, 0, 2, &end, &next, js), 2);
    CHILD_EQ(failures, end, 0);
    CHILD_EQ(failures, next, 2);
    CHILD_CHECK(failures, strcmp(js[0].JunctionPathName, "/j/a") == 0);
    CHILD_CHECK(failures, strcmp(js[1].JunctionPathName, "/j/b") == 0);
    // The junction's fileset handle selects its fileset, as the shell uses it.
    ns_FilesetAttrs_t a;
    memset(&a, 0, sizeof a);
    CHILD_EQ(failures,
             quor_FilesetGetAttributes(nullptr, nullptr, &js[0].FilesetHandle, nullptr, 0, &a), 0);
    CHILD_CHECK(failures, strcmp(a.FilesetName, "fs1") == 0);
    // Each junction has a handle of its own, apart from the handle of the fileset it leads to.
    CHILD_CHECK(failures, js[0].JunctionHandle.ObjId != js[1].JunctionHandle.ObjId);

    // Offset 2 yields /j/d, the third junction of subsystem 1 though the fourth configured. One
    // entry moves the offset to 3, and End becomes 1.
    CHILD_EQ(failures, quor_GetJunctions(1, next, 2, &end, &next, js), 1);
    CHILD_EQ(failures, end, 1);
    CHILD_EQ(failures, next, 3);
    CHILD_CHECK(failures, strcmp(js[0].JunctionPathName, "/j/d") == 0);
    // An empty page still reports where the listing stands.
    end = 9;
    u_signed64 off = 99;
    // The start values 9 and 99 differ from the expected 1 and 3, which shows that both outputs
    // are written.
    CHILD_EQ(failures, quor_GetJunctions(1, 3, 2, &end, &off, js), 0);
    CHILD_EQ(failures, end, 1);
    CHILD_EQ(failures, off, 3);
    end = 9;
    off = 99;
    // A subsystem without junctions gives an empty, finished listing at offset 0, not an error.
    CHILD_EQ(failures, quor_GetJunctions(7, 0, 2, &end, &off, js), 0);
    CHILD_EQ(failures, end, 1);
    CHILD_EQ(failures, off, 0);
    CHILD_EQ(failures, quor_GetJunctions(2, 0, 2, &end, &off, js), 1);
    CHILD_CHECK(failures, strcmp(js[0].JunctionPathName, "/j/c") == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x0708", " subsys=1 offset=0 entries=2"), 1);
  EXPECT_EQ(countLines(j, "cat=0x0500 fn=0x0708", " subsys=1 offset=2 entries=2"), 1);
}

// The error code reaches the caller unchanged, and a refused call leaves End and OffsetOut as they
// were, in contrast to an empty page.
TEST(QueriesJunctions, ServiceWithoutTheCallAnswersMinus64) {
  GwsimFixture gw(std::string(kUsers) + kJunctions +
                  GwsimConfig().fault("Error", "0x0500 0x0708 * -64").text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    quor_junction_ent_t js[2];
    unsigned32 end = 9;
    u_signed64 off = 99;
    CHILD_EQ(failures, quor_GetJunctions(1, 0, 2, &end, &off, js), -64);
    CHILD_EQ(failures, end, 9);
    CHILD_EQ(failures, off, 99);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- statistics, site information, motd, concurrency ----

TEST(QueriesService, SubsystemStatistics) {
  GwsimConfig c;
  c.section("Subsystems")
      .block("1")
      .set("StageCount", 11)
      .set("MigrationCount", 12)
      .set("PurgeCount", 13)
      .set("DeleteCount", 14)
      .set("TimeLastReset", 1700000000)
      .set("COSChangeThreadCount", 3);
  // The fault names the category, the function, the number of the request and the result. It hits
  // the third statistics request, so adding or removing a call below moves it to another check.
  c.fault("Error", "0x0500 0x0704 3 -5");
  GwsimFixture gw(std::string(kUsers) + c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    subsys_stats_t s;
    // Filled with a pattern, so each value compared below must come from the answer.
    memset(&s, 0x55, sizeof s);
    CHILD_EQ(failures, quor_GetSubSysStats(1, &s), 0);
    CHILD_EQ(failures, s.StageCount, 11);
    CHILD_EQ(failures, s.MigrationCount, 12);
    CHILD_EQ(failures, s.PurgeCount, 13);
    CHILD_EQ(failures, s.DeleteCount, 14);
    CHILD_EQ(failures, s.TimeLastReset, 1700000000);
    CHILD_EQ(failures, s.COSChangeThreadCount, 3);
    // A refusal without a body leaves zeros, not what was there.
    memset(&s, 0x55, sizeof s);
    CHILD_EQ(failures, quor_GetSubSysStats(9, &s), -2);
    CHILD_EQ(failures, s.StageCount, 0);
    CHILD_EQ(failures, s.COSChangeThreadCount, 0);
    memset(&s, 0x55, sizeof s);
    // The same subsystem that answered a moment ago now fails through the fault, and the struct is
    // cleared for this error too.
    CHILD_EQ(failures, quor_GetSubSysStats(1, &s), -5);
    CHILD_EQ(failures, s.StageCount, 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0704", " subsys=9"), 1);
}

// The call hands out what the client already holds from opening the connection, so it costs no
// request of its own.
TEST(QueriesService, SiteInformationIsTheConnectionsCopy) {
  GwsimConfig server;
  // The values differ from one another, so swapped fields would be noticed. The -1 checks that the
  // sign survives the transfer.
  server.server()
      .set("max_bg_stages", -1)
      .set("app_copies", 2)
      .set("startupCOS", 5)
      .set("accounting_style", 1)
      .set("rootUid", 17);
  GwsimFixture gw(std::string(kUsers) + server.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    quor_site_info_t s;
    memset(&s, 0, sizeof s);
    CHILD_EQ(failures, quorex_GetSiteInfo(&s), 0);
    CHILD_EQ(failures, s.max_bg_stages, -1);
    CHILD_EQ(failures, s.app_copies, 2);
    CHILD_EQ(failures, s.startupCOS, 5);
    CHILD_EQ(failures, s.accounting_style, 1);
    CHILD_EQ(failures, s.rootUid, 17);
    CHILD_EQ(failures, s.sv_prot_major, 67);
    quor_connection_t* c = qelapi_getCurConnection();
    // The comparison covers all bytes of the struct, padding included, so it expects a copy of the
    // whole struct and not just equal fields. The connection pointer is tested first because it is
    // dereferenced here.
    CHILD_CHECK(failures, c && memcmp(&c->site_info, &s, sizeof s) == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Only the connection's own request for it went out.
  EXPECT_EQ(countLines(gw.journalLines(), "cat=0x0100 fn=0x0001"), 1);
}

// The first request gets the text and the second the injected error. A failed call sets length 0
// and a null text, so nothing from before remains in the outputs.
TEST(QueriesService, MessageOfTheDay) {
  GwsimConfig c;
  // Setting Text twice adds a second line and does not replace the first.
  c.section("Motd").set("Text", "Welcome to gwsim").set("Text", "maintenance at noon");
  c.fault("Error", "0x0100 0x0002 2 -13");
  GwsimFixture gw(std::string(kUsers) + c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    uint32_t len = 9;
    char* text = nullptr;
    CHILD_EQ(failures, quorex_GetMotd(1, &len, &text), 0);
    // The lines are joined by one newline with none at the end: 16 + 1 + 19 = 36 characters, and
    // the length counts no terminator.
    const std::string want = "Welcome to gwsim\nmaintenance at noon";
    CHILD_EQ(failures, len, want.size());
    CHILD_CHECK(failures, text && std::string(text, len) == want);
    free(text);
    // The earlier text has been freed by now. The marker pointer is non-null only to show that the
    // failed call resets it.
    text = reinterpret_cast<char*>(&len);
    CHILD_EQ(failures, quorex_GetMotd(0, &len, &text), -13);
    CHILD_EQ(failures, len, 0);
    CHILD_CHECK(failures, text == nullptr);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(countLines(gw.journalLines(), "cat=0x0100 fn=0x0002"), 2);
}

// The outputs are the same as after a failed request, length 0 and a null text, so only the return
// code tells an empty message from an error.
TEST(QueriesService, EmptyMessageOfTheDayIsLengthZeroAndNoText) {
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    uint32_t len = 9;
    char* text = reinterpret_cast<char*>(&len);
    CHILD_EQ(failures, quorex_GetMotd(0, &len, &text), 0);
    CHILD_EQ(failures, len, 0);
    CHILD_CHECK(failures, text == nullptr);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(QueriesService, TransferConcurrencyTable) {
  GwsimConfig table;
  // Each Size value holds the smallest size, the largest size and the number of transfers. "0
  // 1048576 8" must come back as min_size 0, max_size 1048576 and max_xfers 8.
  table.section("XferConcurrency").set("Size", "0 1048576 8").set("Size", "1048577 0 2");
  table.fault("Error", "0x0800 0x0104 2 -5");
  const std::string config = std::string(kUsers) + table.text();
  // The rows carry the lines of the configuration they stand on.
  auto lineOf = [&](const std::string& text) {
    size_t at = config.find(text);
    return 1 + int(std::count(config.begin(), config.begin() + long(at), '\n'));
  };
  const int line1 = lineOf("Size = 0 1048576 8"), line2 = lineOf("Size = 1048577 0 2");
  // The gateway must get the very string that was searched. Anything put in front of it would
  // shift the expected line numbers.
  GwsimFixture gw(config);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    int n = -1;
    xfer_size_to_count_t* t = nullptr;
    CHILD_EQ(failures, quorex_ConfGetXferConcurrency(&n, &t), 0);
    CHILD_EQ(failures, n, 2);
    if (n == 2 && t) {
      CHILD_EQ(failures, t[0].cfg_line_num, line1);
      CHILD_EQ(failures, t[0].max_xfers, 8);
      CHILD_EQ(failures, t[0].min_size, 0);
      CHILD_EQ(failures, t[0].max_size, 1048576);
      CHILD_EQ(failures, t[1].cfg_line_num, line2);
      CHILD_EQ(failures, t[1].max_xfers, 2);
      CHILD_EQ(failures, t[1].min_size, 1048577);
      CHILD_EQ(failures, t[1].max_size, 0);
    }
    free(t);
    n = 5;
    // Here an error resets the outputs to 0 and null, unlike quorex_GetCOSList, which leaves them
    // alone for an unknown class.
    t = reinterpret_cast<xfer_size_to_count_t*>(&n);
    CHILD_EQ(failures, quorex_ConfGetXferConcurrency(&n, &t), -5);
    CHILD_EQ(failures, n, 0);
    CHILD_CHECK(failures, t == nullptr);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// ---- argument checks ----

TEST(QueriesChecks, RefusedArgumentsSendNothing) {
  // The gateway holds real data for most of the calls below, so a request that slipped through
  // could be answered and would show in the journal.
  GwsimFixture gw(std::string(kUsers) + kCOS + filesetConfig() + kJunctions);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnvAs(gw, "alice", "wonderland");
    qelapi_tcontext_t* ts = nullptr;
    CHILD_EQ(failures, qelapi_init(&ts), 0);
    quor_cos_hints_t h;
    quor_cos_priorities_t p;
    int count;
    cos_list_entry_t* list;
    uint32_t ucount;
    char** names;
    cos_namelist_entry_t ne;
    ns_FilesetAttrs_t fa;
    u_signed64 id = 100, off;
    unsigned32 end;
    quor_global_fsent_t fs[2];
    quor_junction_ent_t js[2];
    char* text;
    xfer_size_to_count_t* xt;
    // One character more than the longest name that the attribute test sends.
    const std::string tooLong(128, 'n');
    struct Refusal {
      const char* what;
      std::function<int()> call;
      int expect;
    };
    // In this table a null argument gives -14. An empty path is -2, and zero or two selectors give
    // -22. The long name together with an id is also -22 and not -86, which fixes the order: the
    // selectors are counted before the name's length is checked.
    const Refusal table[] = {
        {"SelectCOS null hints",
         [&] { return quorex_SelectCOS(nullptr, 1, 1, 1, 1, 0, 0, nullptr, &p); }, -14},
        {"SelectCOS null priorities",
         [&] { return quorex_SelectCOS("fast", 1, 1, 1, 1, 0, 0, &h, nullptr); }, -14},
        {"GetCOSList null count", [&] { return quorex_GetCOSList(1, 0, 1, 1, 1, nullptr, &list); },
         -14},
        {"GetCOSList null list", [&] { return quorex_GetCOSList(1, 0, 1, 1, 1, &count, nullptr); },
         -14},
        {"GetNamedCOSLists null count", [&] { return quorex_GetNamedCOSLists(nullptr, &names); },
         -14},
        {"GetNamedCOSLists null names", [&] { return quorex_GetNamedCOSLists(&ucount, nullptr); },
         -14},
        {"GetNamedCOSInfo null name", [&] { return quorex_GetNamedCOSInfo(nullptr, &ne); }, -14},
        {"GetNamedCOSInfo null entry", [&] { return quorex_GetNamedCOSInfo("fast", nullptr); },
         -14},
        {"FileSetCOS null path", [&] { return quor_FileSetCOS(nullptr, 1, 0); }, -14},
        {"FileSetCOS empty path", [&] { return quor_FileSetCOS("", 1, 0); }, -2},
        {"FilesetGetAttributes null attrs",
         [&] { return quor_FilesetGetAttributes("fs1", nullptr, nullptr, nullptr, 0, nullptr); },
         -14},
        {"FilesetGetAttributes two selectors",
         [&] { return quor_FilesetGetAttributes("fs1", &id, nullptr, nullptr, 0, &fa); }, -22},
        {"FilesetGetAttributes no selector",
         [&] { return quor_FilesetGetAttributes(nullptr, nullptr, nullptr, nullptr, 0, &fa); },
         -22},
        {"FilesetGetAttributes 128-character name",
         [&] {
           return quor_FilesetGetAttributes(tooLong.c_str(), nullptr, nullptr, nullptr, 0, &fa);
         },
         -86},
        {"FilesetGetAttributes long name and an id",
         [&] { return quor_FilesetGetAttributes(tooLong.c_str(), &id, nullptr, nullptr, 0, &fa); },
         -22},
        {"FilesetListAll null end", [&] { return quor_FilesetListAll(0, 2, nullptr, &off, fs); },
         -14},
        {"FilesetListAll null offset", [&] { return quor_FilesetListAll(0, 2, &end, nullptr, fs); },
         -14},
        {"FilesetListAll null array",
         [&] { return quor_FilesetListAll(0, 2, &end, &off, nullptr); }, -14},
        {"GetJunctions null end", [&] { return quor_GetJunctions(1, 0, 2, nullptr, &off, js); },
         -14},
        {"GetJunctions null offset", [&] { return quor_GetJunctions(1, 0, 2, &end, nullptr, js); },
         -14},
        {"GetJunctions null array", [&] { return quor_GetJunctions(1, 0, 2, &end, &off, nullptr); },
         -14},
        {"GetSubSysStats null", [&] { return quor_GetSubSysStats(1, nullptr); }, -14},
        {"GetSiteInfo null", [&] { return quorex_GetSiteInfo(nullptr); }, -14},
        {"GetMotd null length", [&] { return quorex_GetMotd(0, nullptr, &text); }, -14},
        {"GetMotd null text", [&] { return quorex_GetMotd(0, &ucount, nullptr); }, -14},
        {"ConfGetXferConcurrency null count",
         [&] { return quorex_ConfGetXferConcurrency(nullptr, &xt); }, -14},
        {"ConfGetXferConcurrency null table",
         [&] { return quorex_ConfGetXferConcurrency(&count, nullptr); }, -14},
    };
    // A mismatch is reported by name and the loop goes on, so one run shows all wrong rows.
    for (const Refusal& t : table) {
      int rc = t.call();
      if (rc != t.expect) {
        fprintf(stderr, "CHECK FAILED %s: %d, wanted %d\n", t.what, rc, t.expect);
        failures++;
      }
    }
    quor_site_info_t s;
    // A call with good arguments ends the run and must succeed. With it the child has a working
    // connection, so the zero counts below do not merely mean that the gateway was never reached.
    CHILD_EQ(failures, quorex_GetSiteInfo(&s), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  // The whole category is checked at once: it holds the class-of-service calls and the concurrency
  // table. The message of the day and the fileset, junction and statistics calls lie in other
  // categories and are checked by function.
  EXPECT_EQ(countLines(j, "cat=0x0800"), 0);
  EXPECT_EQ(countLines(j, "cat=0x0100 fn=0x0002"), 0);
  for (const char* fn : {"fn=0x060f", "fn=0x0607", "fn=0x0608", "fn=0x0708", "fn=0x0704"})
    EXPECT_EQ(countLines(j, std::string("cat=0x0500 ") + fn), 0) << fn;
  EXPECT_NE(lineWith(j, "cat=0x0200 fn=0x0104"), "");  // it did log in
}
