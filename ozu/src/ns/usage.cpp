// Space usage and attribute dump: du and dump.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_usage.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_paths.h"
#include "ozu_walk.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// Adds up the sizes of stored files, and prints the full attributes of objects. ozu_DuCommand
// turns its options into the filters and block size kept here, counts matched files at once and
// reads matched directories afterwards; both routes end in du_Tally, which applies the filters and
// adds to the totals. ozu_DumpCommand has dumpOne fetch attributes by path and dumpEntry print
// them, walking directories last when -R is given. The du state is at file scope because
// du_EntCallback is handed only the entry and its path, so each run must reset it first.
uint64_t dirTotal = 0, grandTotal = 0;
uint32_t fileCount = 0;
// Zero turns a filter off, so a real limit must never be stored as 0.
uint32_t beginTime = 0, endTime = 0, writtenTime = 0;
int blockSize = 512;
bool showAll = false;

void du_Usage()
{
  fprintf(listF, "Usage: du [-?] [-a] [-b date] [-e date] [-k] [-s] [-w] [ path ...]\n");
  fprintf(listF, "  -a  a line for every file counted\n");
  fprintf(listF, "  -b  count files written on or after date (mm/dd/yy[yy] or yy[yy]/mm/dd)\n");
  fprintf(listF, "  -e  count files written on or before date\n");
  fprintf(listF, "  -k  blocks of 1024 bytes (default 512)\n");
  fprintf(listF, "  -s  no effect\n");
  fprintf(listF, "  -w  n: count files written within the last n days\n");
}

void dumpUsage()
{
  fprintf(listF, "Usage: dump [-R] [-x] path ...\n  -R  :  recursively traverse directories in "
                 "the specified path(s)\n  -x  :  dump extended attributes for object\n\n");
}

// Counts regular files (129) and hard links (131) that pass all the filters set. Bounds are
// inclusive: with beginTime 1000, a file written at 1000 counts and one at 999 does not.
void du_Tally(const char *objName, const quor_Attrs_t *a)
{
  if (a->Type != 129 && a->Type != 131) {
    if (debug > 1)
      fprintf(listF, "/debug/%s ignored (not file or hard link)\n", core_NameText(objName).c_str());
    return;
  }
  uint32_t t = a->TimeLastWritten;
  if (writtenTime && t < writtenTime) {
    if (debug > 1)
      fprintf(listF, "/debug/%s time last written < filter time, ignoring)\n", core_NameText(objName).c_str());
    return;
  }
  if (beginTime && t < beginTime) {
    if (debug > 1)
      fprintf(listF, "/debug/%s time last written < beginning time, ignoring)\n", core_NameText(objName).c_str());
    return;
  }
  if (endTime && t > endTime) {
    if (debug > 1)
      fprintf(listF, "/debug/%s time last written > ending time, ignoring)\n", core_NameText(objName).c_str());
    return;
  }
  ++fileCount;
  grandTotal += a->DataLength;
  dirTotal += a->DataLength;
  if (showAll)
    fprintf(listF, "%-s\t%s\n", format_Value(a->DataLength, blockSize).c_str(), core_NameText(objName).c_str());
}

int du_EntCallback(ns_DirEntry_t *entry, int, const char *, const char *fullPath)
{
  du_Tally(fullPath, &entry->Attrs);
  return 0;
}

// A comma goes in wherever the number of digits left is a multiple of three. 1234567 gets commas
// before indexes 1 and 4, giving 1,234,567. The test on i keeps 123456 from starting with one.
std::string withCommas(uint64_t v)
{
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out;
}

const char *typeName(unsigned t)
{
  switch (t) {
  case 132: return "Directory";
  case 129: return "Regular File";
  case 130: return "Symbolic Link";
  case 131: return "Hard Link";
  default: return "UNKNOWN";
  }
}

// asctime_r ends its text with a newline, so the formats in dumpEntry that print this have none of
// their own, and the fallback brings one too. asctime_r needs room for at least 26 bytes.
std::string ctimeText(timestamp_sec_t t)
{
  time_t tt = time_t(t);
  char buf[64];
  struct tm tmv;
  if (localtime_r(&tt, &tmv) == nullptr || asctime_r(&tmv, buf) == nullptr)
    return "?\n";
  return buf;
}

// The object handle and the fileset handle share their fields, not their labels.
void handleFields(const ns_ObjHandle_t &h, bool fileset)
{
  // Both branches print the same eight fields, so one added here must be added to the fileset
  // branch as well.
  if (!fileset) {
    fprintf(listF, "  Object ID.........................: %#lX\n", (unsigned long)h.ObjId);
    fprintf(listF, "  Object Hash .....................: %u\n", unsigned(h.ObjNsHash));
    fprintf(listF, "  File ID .........................: %#lX\n", (unsigned long)h.FileId);
    fprintf(listF, "  Hard Link Hash ..................: %u\n", unsigned(h.FileNsHash));
    fprintf(listF, "  Object Type (as an integer)......: %d\n", int(h.Type));
    fprintf(listF, "  Object Flags.....................: %#2.2x\n", unsigned(h.Flags));
    fprintf(listF, "  Generation.......................: %lu\n", (unsigned long)h.Generation);
    fprintf(listF, "  Core Server ID...................: %u\n", unsigned(h.CoreServerId));
    return;
  }
  fprintf(listF, "      Object ID......................: %#lX\n", (unsigned long)h.ObjId);
  fprintf(listF, "     Object Hash ..................: %u\n", unsigned(h.ObjNsHash));
  fprintf(listF, "     File ID ......................: %#lX\n", (unsigned long)h.FileId);
  fprintf(listF, "     Hard Link Hash ...............: %u\n", unsigned(h.FileNsHash));
  fprintf(listF, "     Object Type (as an integer)...: %d\n", int(h.Type));
  fprintf(listF, "     Object Flags..................: %#2.2x\n", unsigned(h.Flags));
  fprintf(listF, "     Generation....................: %lu\n", (unsigned long)h.Generation);
  fprintf(listF, "     Core Server ID................: %u\n", unsigned(h.CoreServerId));
}

void dumpEntry(const char *path, const quor_fileattr_t *fa)
{
  const quor_Attrs_t &a = fa->Attrs;
  const bool fileLike = a.Type == 129 || a.Type == 131;
  FILE *f = listF;
  fprintf(f, "  ----------------------------------------------------- \n");
  fprintf(f, "%s\n", core_NameText(path).c_str());
  fprintf(f, "CoreServer Attributes:\n");
  fprintf(f, "     Type: %d (%s)\n", int(a.Type), typeName(a.Type));
  fprintf(f, "     SubSystemId........................ %d\n", int(a.SubSystemId));
  fprintf(f, "     Realm Id: ......................... %d\n", int(a.RealmId));
  fprintf(f, "     Account............................ %ld\n", (long)a.Account);
  if (fileLike) {
    fprintf(f, "     ClassOfService..................... %d\n", int(a.COSId));
    fprintf(f, "     Bitfile Object Handle: \n");
    char *id = nullptr;
    // The returned string is owned here and freed below. id starts as null, so a call that sets
    // nothing prints as empty text and the free does nothing.
    SOID_ToString(&a.BitfileObj.BfId, &id);
    fprintf(f, "        BfId.BfId:  %s\n", id ? id : "");
    free(id);
    fprintf(f, "        BfId.Hash:      %u\n", unsigned(a.BitfileObj.BfHash));
    fprintf(f, "        BfId.ValidHash: %u\n", unsigned(a.BitfileObj.ValidHash));
    fprintf(f, "     DataLength.(bytes)............... %lu\n", (unsigned long)a.DataLength);
    fprintf(f, "     BFID (database format):  x'");
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.BitfileObj.BfId);
    // Shows at most 19 bytes as hex pairs; the sizeof test keeps the read inside BfId should that
    // type be smaller.
    for (size_t i = 0; i < 19 && i < sizeof a.BitfileObj.BfId; ++i)
      fprintf(f, "%02x", b[i]);
    fprintf(f, "'\n");
  }
  fprintf(f, "     DontPurge.......................... %d\n", int(a.OptionFlags & 0x1));
  fprintf(f, "     Comment............................\n");
  // strnlen bounds the read even if Comment fills its array without a terminator. An empty comment
  // prints no bracket line.
  if (a.Comment[0])
    fprintf(f, "      [%s]\n", core_LinesText(a.Comment, strnlen(a.Comment, sizeof a.Comment)).c_str());
  fprintf(f, "     CompositePerms..................... 0x%8.8x\n", unsigned(a.CompositePerms));
  fprintf(f, "     EntryCount.......................... %d\n", int(a.EntryCount));
  fprintf(f, "     FamilyId..........................: 0x%8.8x\n", unsigned(a.FamilyId));
  fprintf(f, "     GID................................ %ld\n", (long)a.GID);
  fprintf(f, "     GroupPerms......................... 0x%8.8x\n", unsigned(a.GroupPerms));
  fprintf(f, "     LinkCount.......................... %ld\n", (long)a.LinkCount);
  fprintf(f, "     OtherPerms......................... 0x%8.8x\n", unsigned(a.OtherPerms));
  fprintf(f, "     ModePerms.......................... 0x%8.8x\n", unsigned(a.ModePerms));
  fprintf(f, "         SetUIDBit.,.................... %d\n", (a.ModePerms & 0x20) ? 1 : 0);
  fprintf(f, "         Set GID Flag,,................. %d\n", (a.ModePerms & 0x40) ? 1 : 0);
  fprintf(f, "         Set Sticky Bit................. %d\n", (a.ModePerms & 0x80) ? 1 : 0);
  fprintf(f, "     OptionFlags........................ 0x%8.8x\n", unsigned(a.OptionFlags));
  fprintf(f, "         Don't Purge.................... %d\n", int(a.OptionFlags & 0x1));
  fprintf(f, "     ExtendedACLs....................... 0x%8.8x\n", unsigned(a.ExtendedACLs));
  // The two 32-bit halves side by side form one 16-digit number: 0x100000002 prints as
  // 0x0000000100000002. The zero padding of the low half keeps the high digits in place.
  fprintf(f, "     RegisterBitMap..................... 0x%8.8x%8.8x\n",
          unsigned(a.RegisterBitMap >> 32), unsigned(a.RegisterBitMap & 0xffffffffu));
  fprintf(f, "     Time Created....................... %s", ctimeText(a.TimeCreated).c_str());
  fprintf(f, "     Time Modified...................... %s", ctimeText(a.TimeModified).c_str());
  fprintf(f, "     OpenCount:......................... %ld\n", (long)a.OpenCount);
  if (fileLike) {
    fprintf(f, "     ReadCount:.........................%ld\n", (long)a.ReadCount);
    fprintf(f, "     TimeLastRead....................... %s", ctimeText(a.TimeLastRead).c_str());
    fprintf(f, "     WriteCount:........................ %ld\n", (long)a.WriteCount);
    fprintf(f, "     TimeLastWritten.................... %s",
            ctimeText(a.TimeLastWritten).c_str());
  }
  fprintf(f, "     UID: %ld\n", (long)a.UID);
  fprintf(f, "     UserPerms: 0x%8.8x\n", unsigned(a.UserPerms));
  fprintf(f, " ---------\n");
  fprintf(f, "NS Object Handle Attributes:\n");
  handleFields(fa->ObjectHandle, false);
  fprintf(f, " ---------\n");
  fprintf(f, "FileSet Info..................... \n");
  fprintf(f, "   FilesetID.....................: %lu\n", (unsigned long)a.FilesetId);
  fprintf(f, "   FilesetRootId.................: %lu\n", (unsigned long)a.FilesetRootObjectId);
  fprintf(f, "   FilesetStateFlags.............: %#8.8x\n", unsigned(a.FilesetStateFlags));
  fprintf(f, "   FilesetType...................: %d\n", int(a.FilesetType));
  fprintf(f, "   FilesetHandle.................\n");
  handleFields(a.FilesetHandle, true);
}

// Reports a failed lookup itself. Both callers drop the return value, so one unreadable object
// does not end the dump.
int dumpOne(const char *path)
{
  quor_fileattr_t fa;
  int rc = ozu_EioRetry([&] { return quor_FileGetAttributes(path, &fa); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_FileGetAttributes", path);
    return rc;
  }
  dumpEntry(path, &fa);
  return 0;
}

// The walk's entry goes unused: dumpEntry needs a quor_fileattr_t, which also holds the object
// handle, so each path is looked up by name.
int dumpEntCallback(ns_DirEntry_t *, int, const char *, const char *fullPath)
{
  dumpOne(fullPath);
  return 0;
}

}  // namespace

// Rounds up to whole blocks: 1025 bytes at 512 give 2, plus 1 for the remainder, so 3; 0 bytes
// give 0. Testing the remainder avoids the overflow that adding size - 1 could cause near the top
// of the range. size must not be zero.
std::string format_Value(uint64_t bytes, int size)
{
  return std::to_string(bytes / uint64_t(size) + (bytes % uint64_t(size) ? 1 : 0));
}

// Takes three numbers parted by slashes, year first or last, and yields local midnight: 1997/3/15
// and 3/15/97 both give 15 March 1997. Returns -1 with *out untouched if the text does not fit. If
// mktime fails, the result is 0 and *out is -1, so callers must test the sign too.
int cv_date(const char *text, time_t *out)
{
  long n[3];
  const char *p = text;
  for (int i = 0; i < 3; ++i) {
    // strtol would skip blanks and accept a sign, so a digit is demanded first. Zero and runs of
    // more than four digits are refused below.
    if (!isdigit(static_cast<unsigned char>(*p)))
      return -1;
    char *end = nullptr;
    n[i] = strtol(p, &end, 10);
    if (n[i] == 0 || end - p > 4)
      return -1;
    p = end;
    if (i < 2) {
      if (*p != '/')
        return -1;
      ++p;
    }
  }
  if (*p != '\0')
    return -1;
  long year, month, day;
  // A first number of 90 to 99, or of 1990 and up, cannot be a month, so it marks the year-first
  // order.
  if (n[0] >= 1990 || (n[0] >= 90 && n[0] <= 99)) {
    year = n[0];
    month = n[1];
    day = n[2];
  } else {
    month = n[0];
    day = n[1];
    year = n[2];
  }
  if (day >= 32 || month > 12)
    return -1;
  // Two-digit years from 90 to 99 move to the 1990s. The cap of 2099 keeps the time within
  // unsigned 32-bit seconds, which run out in 2106.
  if (year >= 90 && year <= 99)
    year += 1900;
  else if (year < 1990 || year > 2099)
    return -1;
  struct tm tmv;
  memset(&tmv, 0, sizeof tmv);
  tmv.tm_year = int(year - 1900);
  tmv.tm_mon = int(month - 1);
  tmv.tm_mday = int(day);
  tmv.tm_isdst = -1;
  *out = mktime(&tmv);
  return 0;
}

// With now at 1700000000, 1 day gives 1699913600. 20000 days give a negative time, which becomes
// 1, the lowest value that still leaves the filter on.
uint32_t du_WrittenFilterTime(time_t now, long days)
{
  int64_t t = int64_t(now) - int64_t(days) * 86400;
  return t <= 0 ? 1 : (t > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(t));
}

namespace
{

struct duOpts {
  bool showAll = false;    // -a  a line per file too
  bool kilobytes = false;  // -k  blocks of 1024 bytes
};

// -b, -e: a date that cv_date cannot read ends the command.
int takeDate(duOpts *, int letter, const char *arg)
{
  time_t t;
  // The sign test catches a failed mktime, whose -1 the cast below would turn into a time in 2106.
  if (cv_date(arg, &t) < 0 || t < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** illegal value for -%c option: %s", letter, arg);
    return -1;
  }
  (letter == 'b' ? beginTime : endTime) = uint32_t(t);
  return 0;
}

// -w: files written in the last n days; the filter time is now - n days.
int takeDays(duOpts *, int, const char *arg)
{
  char *end = nullptr;
  long days = strtol(arg, &end, 10);
  if (*arg == '\0' || *end != '\0' || days < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** illegal value for -w option: %s", arg);
    return -1;
  }
  writtenTime = du_WrittenFilterTime(time(nullptr), days);
  return 0;
}

int ignoreLetter(duOpts *, int letter, const char *)
{
  fprintf(listF, "Unknown option ignored: %c\n", letter);
  return 0;
}

// The be row serves two letters with one handler, which tells them apart by the letter passed in.
// The s row stores nothing and is accepted silently, while p prints a notice.
const ozu_optdecl_t<duOpts> duRows[] = {
    {"a", nullptr, OZU_ARG_NONE, &duOpts::showAll, nullptr, nullptr},
    {"k", nullptr, OZU_ARG_NONE, &duOpts::kilobytes, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_NONE, nullptr, nullptr, nullptr},  // no effect
    {"p", nullptr, OZU_ARG_NONE, nullptr, nullptr, ignoreLetter},
    {"be", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeDate},
    {"w", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeDays},
};

struct dumpOpts {
  bool recursive = false;
};

// Returns 0, so -x prints its notice and the ordinary dump still follows.
int notYet(dumpOpts *, int, const char *)
{
  fprintf(listF, "[this option has not yet been implemented - stay tuned]\n");
  return 0;
}

const ozu_optdecl_t<dumpOpts> dumpRows[] = {
    {"R", nullptr, OZU_ARG_NONE, &dumpOpts::recursive, nullptr, nullptr},
    {"x", nullptr, OZU_ARG_NONE, nullptr, nullptr, notYet},
};

}  // namespace

int ozu_DuCommand(char *cc, int cclen)
{
  // The option handlers write straight into these filters, so the reset must come before
  // ozu_CmdOptions; done later, it would wipe the values just parsed.
  beginTime = endTime = writtenTime = 0;
  blockSize = 512;
  showAll = false;
  ozu_cmd_t cmd(cc, cclen);
  duOpts opt;
  if (ozu_CmdOptions(&cmd, duRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, du_Usage, false}, &opt) < 0)
    return 1;
  showAll = opt.showAll;
  if (opt.kilobytes)
    blockSize = 1024;
  const bool usageShown = cmd.usageShown;
  // An unset beginTime is 0 and cannot exceed endTime, so this fires only when both were given.
  // Equal times pass and leave a window of one second.
  if (endTime && endTime < beginTime) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** du: ending time precedes beginning time");
    return 1;
  }
  if (endTime && endTime < writtenTime) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
               "*** du: -w option specifies date beyond ending date specified by -e option!");
    return 1;
  }
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  dirTotal = grandTotal = 0;
  fileCount = 0;
  std::vector<std::string> words;
  for (char *w; (w = ozu_CmdNextName(&cmd)) != nullptr;)
    words.push_back(w);
  // Without paths the current directory is measured, or / if none is known. If the usage text was
  // shown, the command stops instead.
  if (words.empty()) {
    if (usageShown)
      return 1;
    const char *cwd = getcwdQUOR(0);
    words.push_back(cwd && *cwd ? cwd : "/");
  }
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.driveWord = false;
  how.match = [&](const globstruct_t &g) {
    const char *name = g.name;
    quor_Attrs_t a;
    int rc = ozu_EioRetry([&] { return quor_GetListAttrs(name, &a); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, verb, name);
      return;
    }
    // Directories are held back until done runs, so files matched by a pattern are listed before
    // the directories it matched.
    if (a.Type == 132)
      dirs.push_back(name);
    else
      du_Tally(name, &a);
  };
  how.done = [&] {
    for (const std::string &d : dirs) {
      if (interrupted)
        break;
      // du_Tally also adds files named on the command to dirTotal, so it is zeroed right before
      // each read; grandTotal runs on across them all.
      dirTotal = 0;
      readQUORdir(d.c_str(), 1, du_EntCallback, nullptr, nullptr);
      fprintf(listF, "%-s\t%s/\n", format_Value(dirTotal, blockSize).c_str(),
              core_NameText(d).c_str());
    }
    dirs.clear();
  };
  // An interrupt or a negative result ends the loop, but the summary is still printed for what was
  // counted so far.
  for (const std::string &word : words)
    if (interrupted || ozu_CmdEachMatchOf(&cmd, word.c_str(), how) < 0)
      break;
  fprintf(listF, "-----------------------\n");
  // The total is rounded from the summed bytes, not from the printed lines: with -a, three files
  // of 100 bytes show 1 block each, yet the total is 1, as 300 bytes fit one 512-byte block.
  fprintf(listF, "%-s\ttotal %d-byte blocks, %d Files", format_Value(grandTotal, blockSize).c_str(),
          blockSize, int(fileCount));
  fprintf(listF, " (%s bytes)\n", withCommas(grandTotal).c_str());
  return 1;
}

int ozu_DumpCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    dumpUsage();
    return 1;
  }
  dumpOpts opt;
  ozu_CmdOptions(&cmd, dumpRows, {OZU_BAD_WARN, OZU_BAD_SKIP, nullptr, false}, &opt);
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.match = [&](const globstruct_t &g) {
    // The name is made absolute once, and both the dump here and the later walk use that form. A
    // directory is dumped itself, with its contents following only under -R.
    std::string abs = makeQUORpath(0, g.name);
    if (g.dir)
      dirs.push_back(abs);
    dumpOne(abs.c_str());
  };
  how.done = [&] {
    if (opt.recursive) {
      cmd.recurse = 1;
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), dumpEntCallback, nullptr, nullptr);
    }
    // Emptied so that another round of matches would not walk the same directories again.
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}
