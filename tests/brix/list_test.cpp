// brix -t of indexes long enough to be read and formatted in many pieces
// (and by several threads): every line once, in index order, whatever the
// piece boundaries; the same selection, messages and failures as a short
// listing.
#include <endian.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brix_test_util.h"
#include "event_wait.h"
#include "core_nametext.h"
#include "program_run.h"

namespace {

constexpr uint32_t kEntries = 5000;  // a few of the pieces a long listing is cut into
constexpr uint64_t kArchiveSize = 1 << 20;

// One index entry in host order, before it is written big-endian.
struct Member {
  uint32_t flags = 0;
  uint32_t type = BTO_FILE;
  uint64_t offset = 0;
  uint32_t blocks = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint32_t mode = 0644;
  uint32_t mtime = 0;
  std::string prefix, name, link, uname, gname;
  bool badSanity = false;
};

// Entry i of the generated index: sizes, times (crossing minutes and
// days), owners and kinds all vary with i.
Member member(uint32_t i) {
  Member m;
  m.offset = uint64_t(i) * 3;
  m.size = uint64_t(i) * 977 % 100000;
  m.mtime = 1700000000u + i * 53u;
  m.mode = 0400 | (i % 0400);
  m.uname = i % 7 == 0 ? "a-rather-long-owner-name-31chars" : "u" + std::to_string(i % 5);
  m.gname = "g" + std::to_string(i % 3);
  m.name = "f" + std::to_string(i);
  if (i % 11 == 0) m.prefix = "deep/dir" + std::to_string(i % 13);
  if (i % 97 == 0) {
    m.type = BTO_DIRECTORY;
    m.size = 0;
  } else if (i % 89 == 0) {
    m.type = BTO_SYMLINK;
    m.link = "../target" + std::to_string(i);
  } else if (i % 83 == 0) {
    m.type = BTO_HARDLINK;
  }
  if (i % 5 == 1) {
    m.flags |= BENT_FLAG_CRC;
    m.crc = i * 2654435761u;
  }
  if (i % 301 == 0) m.flags |= BENT_FLAG_DELETED;
  return m;
}

void putName(char* field, size_t size, const std::string& s) {
  memset(field, 0, size);
  memcpy(field, s.data(), std::min(s.size(), size));
}

// The members as an archive of this program holds them: back to back from
// block 0, each in the blocks its kind and size take (directories and
// links without data), and its consistency member last.
std::vector<Member> laidOut(std::vector<Member> v) {
  uint64_t at = 0;
  for (Member& m : v) {
    if (m.type != BTO_FILE && m.type != BTO_HARDLINK) m.size = 0;
    m.offset = at;
    m.blocks = uint32_t(brix_MemberBlocks(m.type, m.size));
    at += m.blocks;
  }
  Member cf;
  cf.name = "tmp/BRIX_CF_CHK_1_1";
  cf.size = 256;
  cf.offset = at;
  cf.blocks = 2;
  cf.mode = 0600;
  v.push_back(cf);
  return v;
}

// Writes an index of the members and an archive of the size it records:
// as this program writes them (members laidOut, the index header and
// consistency record counting them all), or as the index of an archive
// another program wrote (any offsets and blocks).
void writeIndex(const std::string& archive, const std::string& index, const std::vector<Member>& members,
                bool ofThisProgram = false) {
  bif_hdr_t h;
  memset(&h, 0, sizeof h);
  memcpy(h.bif_sanity, "BrixIndex", 9);
  h.bif_version = BIF_VERSION;
  h.obj_count = uint32_t(members.size());
  memcpy(h.bif_cfinfo.bif_inx_sanity, "BRIX_INX", 8);
  uint64_t archiveSize = kArchiveSize;
  if (ofThisProgram) {
    archiveSize = (members.back().offset + 3) * 512;
    h.bif_cfinfo.bif_brix_filecount = members.size();
  } else {
    h.bif_flags = BIF_FLAG_NOT_BRIX;
  }
  h.bif_cfinfo.bif_tarsize = archiveSize;
  brix_SwapIndexHeader(&h);
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  for (const Member& m : members) {
    bif_entry_t e;
    memset(&e, 0, sizeof e);
    memcpy(e.bent_sanity, m.badSanity ? "NOT_BRIX" : "BRIX_IDX", 8);
    e.bent_flags = htobe32(m.flags);
    e.bent_type = htobe32(m.type);
    e.bent_offset = htobe64(m.offset);
    e.bent_blocks = htobe32(m.blocks);
    e.bent_fsize = htobe64(m.size);
    e.bent_crc32 = htobe32(m.crc);
    e.bent_mode = htobe32(m.mode);
    e.bent_mtime = htobe32(m.mtime);
    putName(e.bent_name, sizeof e.bent_name, m.name);
    putName(e.bent_prefix, sizeof e.bent_prefix, m.prefix);
    putName(e.bent_linkname, sizeof e.bent_linkname, m.link);
    putName(e.bent_uname, sizeof e.bent_uname, m.uname);
    putName(e.bent_gname, sizeof e.bent_gname, m.gname);
    bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  writeFileAt(index, bytes);
  writeFileAt(archive, "");
  ASSERT_EQ(truncate(archive.c_str(), off_t(archiveSize)), 0);
}

// The line a member should get, built with printf from the documented
// layout (times in UTC, the session's zone); names as they are shown.
std::string expectedLine(const Member& m, bool blocks, bool crc) {
  static const char* const perm[8] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
  char buf[1024];
  std::string s = "BRIX: ";
  if (blocks) s += "[" + std::to_string(m.offset) + "] ";
  s += m.type == BTO_DIRECTORY ? 'd' : m.type == BTO_SYMLINK ? 'l' : '-';
  s += std::string(perm[(m.mode >> 6) & 7]) + perm[(m.mode >> 3) & 7] + perm[m.mode & 7] + " ";
  if (m.flags & BENT_FLAG_DELETED) s += 'D';
  if (crc) {
    if (m.type == BTO_FILE || m.type == BTO_HARDLINK) {
      if (m.flags & BENT_FLAG_CRC) {
        snprintf(buf, sizeof buf, "[0x%8.8x] ", m.crc);
        s += buf;
      } else {
        s += "[]           ";
      }
    } else {
      s += std::string(13, ' ');
    }
  }
  time_t t = m.mtime;
  struct tm tm;
  gmtime_r(&t, &tm);
  // An owner field shows up to its first NUL.
  auto owner = [](const std::string& f) { return core_NameText(f.substr(0, f.find('\0'))); };
  snprintf(buf, sizeof buf, " %s/%s %10llu %4.4d-%2.2d-%2.2d %2.2d:%2.2d  ", owner(m.uname).c_str(),
           owner(m.gname).c_str(), (unsigned long long)m.size, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min);
  s += buf;
  s += m.prefix.empty() ? core_NameText(m.name) : core_NameText(m.prefix) + "/" + core_NameText(m.name);
  if (m.type == BTO_DIRECTORY) s += '/';
  if (m.type == BTO_SYMLINK) s += " -> " + core_NameText(m.link);
  return s + "\n";
}

// brix's output from its first line on against each member's long line
// (with block numbers) and the success line; the first difference is
// shown with its surroundings.
void expectListing(const BrixResult& r, const std::vector<Member>& all, bool crc) {
  std::string want;
  for (const Member& m : all) want += expectedLine(m, true, crc);
  want += "BRIX: BRIX SUCCESSFUL\n";
  size_t first = r.out.find("BRIX: ");
  ASSERT_NE(first, std::string::npos) << r.out;
  std::string got = r.out.substr(first);
  size_t at = size_t(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size() << "; first difference at "
                           << at << ": " << core_NameText(got.substr(at > 80 ? at - 80 : 0, 160));
}

class BrixLongList : public ::testing::Test {
 protected:
  BrixSession s;
  std::string archive, index;
  void SetUp() override {
    ASSERT_TRUE(s.ready());
    archive = s.work + "/long.tar";
    index = archive + ".idx";
  }
  std::vector<Member> members(const std::function<void(uint32_t, Member&)>& tweak = {}, uint32_t n = kEntries) {
    std::vector<Member> v;
    for (uint32_t i = 0; i < n; i++) {
      v.push_back(member(i));
      if (tweak) tweak(i, v.back());
    }
    return v;
  }
};

// The whole listing, with and without the optional columns, and with the
// kinds of selection a long listing is shared out for.
TEST_F(BrixLongList, EveryLineInIndexOrder) {
  // Phantoms on both sides of piece boundaries, and in runs longer than a piece.
  auto phantom = [](uint32_t i) {
    return i == 0 || i == 511 || i == 512 || i == 2047 || i == 2048 || (i >= 3000 && i < 3700) || i == kEntries - 1;
  };
  std::vector<Member> all = members([&](uint32_t i, Member& m) {
    if (phantom(i)) m.flags |= BENT_FLAG_PHANTOM;
  });
  writeIndex(archive, index, all);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::set<uint32_t> ordinals;  // -J: these only; else every member
    bool blocks, crc;
    std::vector<std::string> names = {};  // members named: these and what is below them
  };
  const Case cases[] = {
      {"plain", {}, {}, false, false},
      {"block numbers and CRCs", {"-B", "-H", "crc"}, {}, true, true},
      {"ordinals across pieces", {"-J"}, {1, 510, 513, 2047, 2049, 3001, 4095, 4096, 4998}, false, false},
      // Names sharing their first bytes with many others (f1 with f10...,
      // deep/dir1 with deep/dir10...), one a directory prefix of its
      // members, one a phantom, and one that names nothing.
      {"names across pieces", {}, {}, false, false, {"f1", "f4097", "deep/dir1", "f3001", "f", "f49999"}},
  };
  auto path = [](const Member& m) { return m.prefix.empty() ? m.name : m.prefix + "/" + m.name; };
  auto named = [&](const Case& c, const Member& m) {
    if (c.names.empty()) return true;
    for (const std::string& n : c.names)
      if (path(m) == n || path(m).rfind(n + "/", 0) == 0) return true;
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-t", "-E", "-v"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-f", archive});
    for (uint32_t o : c.ordinals) args.push_back(std::to_string(o));
    args.insert(args.end(), c.names.begin(), c.names.end());
    BrixResult r = s.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    long files = 0, total = 0;
    for (uint32_t i = 0; i < kEntries; i++) {
      if (phantom(i) || (!c.ordinals.empty() && !c.ordinals.count(i)) || !named(c, all[i])) continue;
      want += expectedLine(all[i], c.blocks, c.crc);
      total++;
      if (all[i].type != BTO_DIRECTORY) files++;
    }
    want += "BRIX: Listing complete for " + archive + ", " + std::to_string(files) + " files " +
            std::to_string(total) + " total objects\nBRIX: BRIX SUCCESSFUL\n";
    size_t first = r.out.find("BRIX: ");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.substr(first) == want) << "got " << r.out.size() - first << " bytes, want " << want.size();
  }
}

// Runs whose lines are long (full prefixes, names and link targets) take
// more room than short ones: every line still comes once, in order, whether
// the long lines fill a whole run, start part way through one or come alone.
TEST_F(BrixLongList, LongLinesInOrder) {
  auto longName = [](uint32_t i, size_t n) {
    std::string s = "x" + std::to_string(i) + "-";
    while (s.size() < n) s += char('a' + s.size() % 26);
    return s;
  };
  auto makeLong = [&](uint32_t i, Member& m) {
    m.prefix = longName(i, 155);
    m.name = longName(i, 100);
    if (m.type == BTO_SYMLINK || i % 2 == 0) {
      m.type = BTO_SYMLINK;
      m.link = longName(i, 100);
    }
    m.uname = longName(i, 32);
    m.gname = longName(i, 32);
  };
  struct Case {
    const char* name;
    std::function<bool(uint32_t)> isLong;
  };
  const Case cases[] = {
      {"every line long", [](uint32_t) { return true; }},
      {"long lines from the middle of a run on", [](uint32_t i) { return i >= 1000; }},
      {"long lines in the second half of each run", [](uint32_t i) { return i % 2048 >= 1024; }},
      {"short and long in turn", [](uint32_t i) { return i % 3 != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> all = members([&](uint32_t i, Member& m) {
      if (c.isLong(i)) makeLong(i, m);
    });
    writeIndex(archive, index, all);
    BrixResult r = s.run({"-t", "-E", "-B", "-H", "crc", "-f", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    expectListing(r, all, true);
  }
}

// Names that must be shown escaped, the bytes to escape at every place
// in a word and at the ends of full fields, beside printable UTF-8 and
// plain names, and lines whose every field escapes to four times its
// length (far longer than any plain line): each line as GNU tar would
// show its names, once, in order, across pieces and threads.
TEST_F(BrixLongList, NamesShownEscapedAcrossPieces) {
  const std::string odd[] = {"\n", "\t", "\\", "\x1b[31m", "\x7f", "\xc3\xa9", "\xff", "\xc2\x9b", "\r"};
  auto oddName = [&](uint32_t i, size_t room) {
    std::string n = "n" + std::to_string(i) + "-abcdefghijklmnopqrstuvwxyz";
    n.insert(std::min(n.size(), size_t(i % 24)), odd[i % 9]);
    return n.substr(0, room);
  };
  std::vector<Member> all = members([&](uint32_t i, Member& m) {
    if (i % 4 == 0) return;  // plain names between them
    m.name = oddName(i, 100);
    if (i % 3 == 0) m.prefix = oddName(i + 1, 155);
    if (m.type == BTO_SYMLINK) m.link = oddName(i + 2, 100);
    if (i % 10 == 1) m.uname = oddName(i + 3, 32);
    if (i % 7 == 2) {
      // Full fields, the last byte one to escape.
      m.name = std::string(99, 'a') + "\n";
      m.gname = std::string(31, 'g') + "\t";
    }
    if (i >= 2048 && i < 4096) {
      // A whole run of them: every byte escaped, every field full.
      m.prefix = std::string(155, '\x01');
      m.name = std::string(100, '\x02');
      m.type = BTO_SYMLINK;
      m.link = std::string(100, '\x03');
      m.uname = std::string(32, '\x04');
      m.gname = std::string(32, '\x05');
    }
  });
  writeIndex(archive, index, all);
  BrixResult r = s.run({"-t", "-E", "-B", "-H", "crc", "-f", archive});
  ASSERT_EQ(r.status, 0) << r.err;
  expectListing(r, all, true);
}

// Columns whose lines share what the line before showed (owners, minutes)
// or reach their edges: owners the same over runs of every length and then
// differing in one byte, or only past their NUL; sizes and block numbers
// at each count of digits, beyond the size column's width too; every mode.
TEST_F(BrixLongList, ColumnsAtTheirEdges) {
  auto digits = [](uint32_t i) {
    // 0, 9, 10, 99, 100, ... up to 20 digits, and the largest member.
    uint64_t v = 1;
    for (uint32_t k = 0; k < (i / 2) % 20; k++) v *= 10;
    return i % 41 == 40 ? BRIX_MAX_MEMBER_SIZE : i % 2 ? v - 1 : v;
  };
  struct Case {
    const char* name;
    std::function<void(uint32_t, Member&)> tweak;
  };
  const Case cases[] = {
      {"owners over runs, then one byte changed",
       [](uint32_t i, Member& m) {
         // Runs of 1, 2, ... 64 lines; within a run, now and then the last
         // byte of a full field differs.
         uint32_t run = 0, start = 0;
         while (start + run + 1 <= i) start += ++run;
         m.uname = std::string(i % 3 == 0 ? 32 : 4, char('a' + run % 26));
         m.gname = "grp" + std::to_string(run % 2);
         if (i % 13 == 0) m.uname.back() = 'Z';
         if (i % 17 == 0) m.gname += "x";
       }},
      {"owners differing only past their NUL",
       [](uint32_t i, Member& m) {
         m.uname = std::string("root\0", 5) + std::to_string(i % 4);
         m.gname = i % 100 < 50 ? "wheel" : std::string("wheel\0", 6) + char('A' + i % 3);
       }},
      {"sizes and block numbers at each count of digits",
       [&](uint32_t i, Member& m) {
         m.size = digits(i);
         m.offset = digits(i + 7);
         m.type = BTO_FILE;
         m.mtime = 1700000000u;  // one minute for all
       }},
      {"every mode", [](uint32_t i, Member& m) { m.mode = (i % 4 == 0 ? 0100000 : 0) | (i % 07777); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> all = members(c.tweak);
    writeIndex(archive, index, all);
    BrixResult r = s.run({"-t", "-E", "-B", "-f", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    expectListing(r, all, false);
  }
}

// What only some entries trigger: a type brix does not know (logged with
// the number of lines before it, and listed), and an entry that is not an
// index entry at all (fatal only while nothing has been listed).
TEST_F(BrixLongList, EntryFaultsAcrossPieces) {
  struct Case {
    const char* name;
    std::function<void(uint32_t, Member&)> tweak;
    int status;
    const char* err;     // expected on standard error, if anything
    size_t lines;        // member lines listed
  };
  const Case cases[] = {
      {"unknown type after three thousand lines", [](uint32_t i, Member& m) { if (i == 3000) m.type = 9; }, 0,
       "Unknown object type: 9 Index Entry 3000\n", kEntries},
      {"unknown type after phantoms", [](uint32_t i, Member& m) {
         if (i < 2100) m.flags |= BENT_FLAG_PHANTOM;
         if (i == 2200) m.type = 0;
       }, 0, "Unknown object type: 0 Index Entry 100\n", kEntries - 2100},
      {"first entry not an index entry", [](uint32_t i, Member& m) { if (i == 0) m.badSanity = true; }, 72,
       "does not appear to be a file created by brix", 0},
      {"phantoms, then an entry that is not one, in a later piece",
       [](uint32_t i, Member& m) {
         if (i < 2600) m.flags |= BENT_FLAG_PHANTOM;
         if (i == 2600) m.badSanity = true;
       }, 72, "does not appear to be a file created by brix", 0},
      {"phantoms, lines, then an entry that is not one in the same piece",
       [](uint32_t i, Member& m) {
         if (i < 2200) m.flags |= BENT_FLAG_PHANTOM;
         if (i == 2300) m.badSanity = true;
       }, 0, nullptr, kEntries - 2200},
      {"a bad entry after lines were listed is listed", [](uint32_t i, Member& m) { if (i == 4500) m.badSanity = true; },
       0, nullptr, kEntries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> all = members(c.tweak);
    writeIndex(archive, index, all);
    BrixResult r = s.run({"-t", "-E", "-f", archive});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    }
    size_t lines = 0;
    std::string want;
    for (uint32_t i = 0; i < kEntries; i++) {
      if (all[i].flags & BENT_FLAG_PHANTOM) continue;
      if (lines < c.lines) want += expectedLine(all[i], false, false);
      lines++;
    }
    want += c.status == 0 ? "BRIX: BRIX SUCCESSFUL\n" : "BRIX: BRIX FAILED\n";
    size_t first = r.out.find("BRIX: ");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.substr(first) == want) << r.out.substr(first, 500);
  }
}

// The index of an archive this program wrote lays its members back to
// back: the first entry out of place (a phantom's too), wherever it falls
// among the pieces and threads a long listing is cut into, ends the listing
// after the lines before it, with the index named.
TEST_F(BrixLongList, EntryOutOfPlaceAcrossPieces) {
  struct Case {
    const char* name;
    uint32_t at;  // the entry out of place; kEntries + 1 for none
    std::function<void(Member&)> tweak;
  };
  const Case cases[] = {
      {"every entry in place", kEntries + 1, {}},
      {"a file's size grown in the first piece", 100, [](Member& m) { m.size += 600; }},
      {"a phantom a block further, first of a run", 2048, [](Member& m) { m.offset++; }},
      {"a file become a symbolic link at the end of a run", 2046,
       [](Member& m) {
         m.type = BTO_SYMLINK;
         m.link = "/etc/passwd";
       }},
      {"a kind no entry has", 3001, [](Member& m) { m.type = 9; }},
      {"the consistency member a block early", kEntries, [](Member& m) { m.offset--; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> all = laidOut(members([](uint32_t i, Member& m) {
      if (i == 2048 || (i >= 3000 && i < 3700)) m.flags |= BENT_FLAG_PHANTOM;
    }));
    if (c.tweak) c.tweak(all[c.at]);
    writeIndex(archive, index, all, true);
    BrixResult r = s.run({"-t", "-E", "-f", archive});
    bool whole = c.at > kEntries;
    EXPECT_EQ(r.status, whole ? 0 : 72) << r.err;
    std::string want;
    for (uint32_t i = 0; i < all.size() && i < c.at; i++)
      if (!(all[i].flags & BENT_FLAG_PHANTOM)) want += expectedLine(all[i], false, false);
    want += whole ? "BRIX: BRIX SUCCESSFUL\n" : "BRIX: BRIX FAILED\n";
    size_t first = r.out.find("BRIX: ");
    ASSERT_NE(first, std::string::npos) << r.out;
    std::string got = r.out.substr(first);
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size() << "; first difference at "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    if (whole)
      EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find("Fatal: Index file " + index + " is inconsistent at entry " + std::to_string(c.at) + " ("),
                std::string::npos)
          << r.err;
  }
}

// More pieces than a listing holds at once, so that formatting waits for
// the output.
constexpr uint32_t kManyEntries = 40000;

// A listing nobody can take fails with the write's error, whether the
// output is a full device or a reader that stops part way.
TEST_F(BrixLongList, OutputThatCannotBeWrittenFailsTheRun) {
  writeIndex(archive, index, members({}, kManyEntries));
  struct Case {
    const char* name;
    std::string outPath;
    size_t stopReadingAfter;
    const char* err;
  };
  const Case cases[] = {
      {"full device", "/dev/full", 0, "Error 28 writing the listing to standard output"},
      {"reader gone after 100 KB", "", 100000, "Error 32 writing the listing to standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramLaunch p;
    p.argv = {BrixSession::program(), "-t", "-E", "-f", archive};
    p.env = s.environment();
    p.cwd = s.work;
    p.outPath = c.outPath;
    p.stopReadingAfter = c.stopReadingAfter;
    ProgramResult r = runProgram(p);
    EXPECT_EQ(r.status, 72) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(r.timedOut);
  }
}

// A forced shutdown while the listing waits on a reader that stopped
// reading ends the run at once, the threads that format it included: it
// exits 72 by itself, where one left to the end of the grace period is
// killed (137).
TEST_F(BrixLongList, ForcedShutdownWhileBlockedOnOutput) {
  writeIndex(archive, index, members({}, kManyEntries));
  s.env["QUOR_TEST_TIMESCALE"] = "1";  // the whole grace period, however slow the run
  BrixRunning run = s.start({"-t", "-E", "-f", archive});
  std::string seen;
  if (threadWaitsIn(run.pid, "pipe_write", &seen)) {
    kill(run.pid, SIGUSR1);
  } else {
    ADD_FAILURE() << "brix never blocked on its output: " << seen;
    kill(run.pid, SIGKILL);
  }
  int status = reapProgram(run.pid, kEventBudgetMs);
  for (int fd : {run.outFd, run.errFd, run.inFd})
    if (fd >= 0) close(fd);
  EXPECT_EQ(status, 72) << "137: left to the end of the grace period";
}

}  // namespace
