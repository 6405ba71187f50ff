// Identity and filesets: lsfileset, lsjunctions, groups, newgrp, id, whoami.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ns_commands.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_idcache.h"
#include "ozu_log.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// A name as shown, or the plain number of an id that has none.
std::string groupText(long gid)
{
  // Null means that the id has no name, so group 100 is then shown as "100".
  const char *name = lookupGnameIfAny(gid);
  return name ? core_NameText(name) : std::to_string(gid);
}

// The same rule for user ids; ozu_IdCommand uses it for a user given by number.
std::string userText(long uid)
{
  const char *name = lookupUnameIfAny(uid);
  return name ? core_NameText(name) : std::to_string(uid);
}

// The entry number in the listing. listAllFilesets resets and raises it, while listFilesetEntry
// only prints it.
uint32_t filesetCounter = 0;
bool longListing = false;

// Turns bit positions into a mask: bits({1, 3}) gives 2 + 8 = 10. The 1 is widened before the
// shift because positions here reach 62, too far for a plain int.
ns_FilesetAttrBits_t bits(std::initializer_list<int> list)
{
  ns_FilesetAttrBits_t m = 0;
  for (int b : list)
    m |= ns_FilesetAttrBits_t(1) << b;
  return m;
}
// What listFilesetEntry asks for. A field newly printed there may need its bit added here.
const ns_FilesetAttrBits_t kFilesetLineMask = bits({49, 50, 51, 52, 53, 55, 56, 57, 58, 61, 62});
// The same set without 55, 56 and 61; listJunctions prints no family, subsystem or state.
const ns_FilesetAttrBits_t kJunctionMask = bits({49, 50, 51, 52, 53, 57, 58, 62});

// A known type comes back without a line end, an unknown one with it. Callers that put text after
// it have to allow for both, as listJunctions does.
std::string typeName(uint32_t t)
{
  switch (t) {
  case 0: return "QUOR_ONLY";
  case 1: return "ARCHIVED";
  case 2: return "DFS ONLY";
  case 3: return "MIRRORED";
  default: return "? Unknown (type=" + std::to_string(t) + ")\n";
  }
}

void failedList(int rc, const char *routine, const char *call)
{
  // Reported, yet the listing failed: the exit code says so.
  setExitResult(OZU_EX_STORAGE, quor_perror(rc, routine, call, nullptr), OZU_TO_LISTING);
}

// Looks the fileset up by id when one is given, otherwise by name. The name is needed in both
// cases, as the error message shows it.
void listFilesetEntry(const char *name, const u_signed64 *filesetId, const quor_srvr_id_t *core)
{
  ns_FilesetAttrs_t fa;
  // Fields that the call leaves alone then print as 0 or empty instead of leftover memory.
  memset(&fa, 0, sizeof fa);
  int rc = ozu_EioRetry([&] {
    return quor_FilesetGetAttributes(filesetId ? nullptr : name, filesetId, nullptr, core,
                                     kFilesetLineMask, &fa);
  });
  // Only this entry is lost: listAllFilesets carries on with the next one.
  if (rc < 0) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** Error %d getting fileset info for '%s'\n", rc, core_NameText(name).c_str());
    return;
  }
  fprintf(listF, "%6d %s\n", int(filesetCounter), core_NameText(fa.FilesetName, sizeof fa.FilesetName).c_str());
  if (!longListing)
    return;
  // One fixed column per flag, blank when it is off: StateFlags of 5 gives "R D", and 2 gives a W
  // between two blanks.
  char state[4] = {(fa.StateFlags & 1) ? 'R' : ' ', (fa.StateFlags & 2) ? 'W' : ' ',
                   (fa.StateFlags & 4) ? 'D' : ' ', '\0'};
  fprintf(listF, "     %s%7d %7d %7d   %s %10llu %9llu %8llu %9llu %8llu\n",
          typeName(fa.FilesetType).c_str(), int(fa.ClassOfService), int(fa.FamilyId),
          int(fa.SubSystemId), state, (unsigned long long)fa.FileCount,
          (unsigned long long)fa.DirectoryCount, (unsigned long long)fa.SymLinkCount,
          (unsigned long long)fa.HardLinkCount, (unsigned long long)fa.JunctionCount);
}

// Reads the filesets in pages of 50 and prints each page before asking for the next. The long form
// costs one more attribute call per fileset, while the short form prints straight from the page.
void listAllFilesets()
{
  filesetCounter = 0;
  std::vector<quor_global_fsent_t> table(50);
  u_signed64 offset = 0;
  for (;;) {
    unsigned32 end = 0;
    u_signed64 next = 0;
    // The count asked for must not exceed the size of table, and the test for a full page below
    // uses the same 50. offset moves only after a page is finished, so a retry asks for the same
    // page.
    int got = ozu_EioRetry(
        [&] { return quor_FilesetListAll(offset, 50, &end, &next, table.data()); });
    if (got < 0) {
      failedList(got, "listAllFilesets", "quor_FilesetListAll");
      return;
    }
    for (int i = 0; i < got && !interrupted; ++i) {
      quor_global_fsent_t &e = table[size_t(i)];
      // Ends the name within its field, since listFilesetEntry receives it as a plain C string.
      e.FilesetName[sizeof e.FilesetName - 1] = '\0';
      ++filesetCounter;
      if (longListing) {
        quor_srvr_id_t core = e.CoreServerId;
        listFilesetEntry(e.FilesetName, &e.FilesetId, &core);
      } else {
        fprintf(listF, "%6d %s\n", int(filesetCounter), core_NameText(e.FilesetName, sizeof e.FilesetName).c_str());
      }
    }
    // A short page is the last one. With exactly 100 filesets the calls return 50, 50 and 0.
    if (got != 50 || interrupted)
      return;
    offset = next;
  }
}

// Pages like listAllFilesets, but 10 at a time: 25 junctions come as 10, 10 and 5. The fileset
// behind each junction takes a further call.
void listJunctions(uint32_t subsys)
{
  std::vector<quor_junction_ent_t> table(10);
  u_signed64 offset = 0;
  for (;;) {
    unsigned32 end = 0;
    u_signed64 next = 0;
    int got = ozu_EioRetry(
        [&] { return quor_GetJunctions(subsys, offset, 10, &end, &next, table.data()); });
    // Tested before the general case, which would report it as an ordinary failure. The message is
    // reported with OZU_EX_OK, so the exit result is set separately.
    if (got == -64) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** List Junctions call not supported yet\n");
      setExitResult(OZU_EX_STORAGE, nullptr, OZU_TO_NONE);
      return;
    }
    if (got < 0) {
      failedList(got, "listJunctions", "quor_GetJunctions");
      return;
    }
    for (int i = 0; i < got && !interrupted; ++i) {
      quor_junction_ent_t &j = table[size_t(i)];
      j.JunctionPathName[sizeof j.JunctionPathName - 1] = '\0';
      fprintf(listF, "Junction Name: %s\n", core_NameText(j.JunctionPathName, sizeof j.JunctionPathName).c_str());
      ns_FilesetAttrs_t fa;
      memset(&fa, 0, sizeof fa);
      // The fileset is identified by the junction's handle alone; name and id stay null.
      int rc = ozu_EioRetry([&] {
        return quor_FilesetGetAttributes(nullptr, nullptr, &j.FilesetHandle, nullptr,
                                         kJunctionMask, &fa);
      });
      if (rc < 0) {
        ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Error %d getting junction fileset name\n", rc);
        // The junction's own name is already printed; only its fileset lines are left out, and the
        // next junction follows.
        continue;
      }
      std::string type = typeName(fa.FilesetType);
      // The format below runs straight on after the type and relies on this line end. back() is
      // valid because typeName never returns an empty string.
      if (type.back() != '\n')
        type += "\n";
      fprintf(listF, "Fileset Name: %s\nFileset Type: %sClass of Service:  %d\n",
              core_NameText(fa.FilesetName, sizeof fa.FilesetName).c_str(), type.c_str(), int(fa.ClassOfService));
      fprintf(listF, "Directories: %d  Files: %d  Symlinks: %d Hard Links: %d Junctions: %d\n",
              int(fa.DirectoryCount), int(fa.FileCount), int(fa.SymLinkCount),
              int(fa.HardLinkCount), int(fa.JunctionCount));
    }
    if (got != 10 || interrupted)
      return;
    offset = next;
  }
}

ozu_context_t *active()
{
  // Prefers the context of the current keyset and falls back on the session's. The result can
  // still be null, so callers test it.
  return keyset && keyset->curContext ? keyset->curContext : sesskeyset.curContext;
}

void lsfilesetsUsage()
{
  fprintf(listF, "Usage: lsfiles[ets] [listopts] [[drive:][filesetname ...][\n");
  fprintf(listF,
          "  -l  long listing: type, class of service, family, subsystem, state and counts\n");
}

void lsjunctionsUsage()
{
  fprintf(listF, "Usage: lsjun[ctions] [-s subsystem ID] [drive: ...]\n");
  fprintf(listF, "  -s  the storage subsystem (default 1)\n");
}

void groupsUsage() { fprintf(listF, "Usage: gro[ups] [-?] [logical_drive ...]\n"); }
void newgrpUsage() { fprintf(listF, "Usage: newgrp  [-?] [GID | Group Name]\n"); }

void idUsage()
{
  fprintf(listF, "Usage: id [-?] [-u | -G | -g [-n]] [user]\n");
  fprintf(listF, "  -u  user id  -g  group id  -G  every group  -n  names\n");
}

struct lsfilesetOpts {
  bool longListing = false;
};
const ozu_optdecl_t<lsfilesetOpts> lsfilesetRows[] = {
    {"l", nullptr, OZU_ARG_NONE, &lsfilesetOpts::longListing, nullptr, nullptr},
};

struct lsjunctionsOpts {
  // The subsystem used when -s is not given.
  uint32_t subsys = 1;
};

// A subsystem that is no number ends the command.
int takeSubsys(lsjunctionsOpts *o, int, const char *arg)
{
  char *end = nullptr;
  unsigned long v = strtoul(arg, &end, 10);
  // The first test is needed because an empty argument also leaves end at a null. "12x" stops at
  // the x, and 4294967296 is one more than the field can hold.
  if (*arg == '\0' || *end != '\0' || v > UINT32_MAX) {
    log_BadValueForOption('s', arg);
    return -1;
  }
  o->subsys = uint32_t(v);
  return 0;
}

const ozu_optdecl_t<lsjunctionsOpts> lsjunctionsRows[] = {
    {"s", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeSubsys},
};

// groups takes the letters of the listing commands and ignores them.
struct groupsOpts {
};
// Returns 0 so that the parsing goes on and the drives are still listed.
int ignoreLetter(groupsOpts *, int letter, const char *)
{
  fprintf(listF, "Unknown option ignored: %c\n", letter);
  return 0;
}
// A is declared with an argument so that its value is consumed with it and not left over as a
// drive name.
const ozu_optdecl_t<groupsOpts> groupsRows[] = {
    {"defR", nullptr, OZU_ARG_NONE, nullptr, nullptr, ignoreLetter},
    {"A", nullptr, OZU_ARG_ONE, nullptr, nullptr, ignoreLetter},
};

// The first three choose what is printed; names only changes numbers into names, and has no effect
// without one of them.
struct idOpts {
  bool user = false, group = false, groups = false, names = false;
};
const ozu_optdecl_t<idOpts> idRows[] = {
    {"u", nullptr, OZU_ARG_NONE, &idOpts::user, nullptr, nullptr},
    {"g", nullptr, OZU_ARG_NONE, &idOpts::group, nullptr, nullptr},
    {"G", nullptr, OZU_ARG_NONE, &idOpts::groups, nullptr, nullptr},
    {"n", nullptr, OZU_ARG_NONE, &idOpts::names, nullptr, nullptr},
};

// Works in two rounds, because the column width depends on the longest name and so all names have
// to be looked up before the first is printed.
void displayGroupList(const int32_t *list, int count)
{
  ozu_context_t *ctx = active();
  fprintf(listF, "%c:QUOR Group List:\n", ctx && ctx->driveLetter ? ctx->driveLetter : ' ');
  // An empty list still gets its heading.
  if (count <= 0)
    return;
  std::vector<std::string> names;
  size_t longest = 0;
  for (int i = 0; i < count; ++i) {
    names.push_back(groupText(list[i]));
    longest = std::max(longest, names.back().size());
  }
  int width = page_width > 0 ? page_width : 100;
  // The 10 is what the format adds to a name: six digits, a colon with a blank, and two blanks
  // behind. A width of 100 and a longest name of 12 give 100 / 22 = 4 per line. The lower bound of
  // 1 keeps the remainder below from dividing by zero when a name is wider than the page.
  int perLine = std::max(1, width / int(longest + 10));
  for (int i = 0; i < count; ++i) {
    bool lineEnd = (i + 1) % perLine == 0;
    if (lineEnd)
      fprintf(listF, "%6d: %s  \n", int(list[i]), names[size_t(i)].c_str());
    else
      fprintf(listF, "%6d: %-*s  ", int(list[i]), int(longest), names[size_t(i)].c_str());
  }
  // A full last line has already been ended: 8 groups at 4 per line need nothing more, while 9 do.
  if (count % perLine)
    fprintf(listF, "\n");
}

}  // namespace

int ozu_LsFilesetCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  lsfilesetOpts opt;
  ozu_CmdOptions(&cmd, lsfilesetRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, lsfilesetsUsage, false}, &opt);
  // Set on every call, before any listing function reads it, so a -l from an earlier command has
  // no effect.
  longListing = opt.longListing;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  if (longListing)
    fprintf(listF, " Entry      Fileset Name\n Number Type       COS    Family Subsys   State   "
                   "Files     Dirs   Symlinks HardLinks Junctions\n");
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    listAllFilesets();
    return 1;
  }
  for (; word; word = ozu_CmdNextName(&cmd)) {
    int letter = ozu_GetDriveLetter(word);
    if (letter) {
      ozu_context_t *ctx = ozu_CmdSwitchToDrive(&cmd, word);
      // A drive that cannot be switched to costs only its own word; the remaining words are still
      // handled.
      if (ctx == nullptr)
        continue;
      // After the letter and colon, an empty rest such as "d:" asks for every fileset of that
      // connection, while "d:name" passes on only what follows the colon.
      if (word[2] == '\0') {
        fprintf(listF, "--------------------------\n");
        fprintf(listF, "QUOR Junctions for connection %c, subsystem %d:\n", letter, 0);
        listAllFilesets();
        continue;
      }
      listFilesetEntry(word + 2, nullptr, nullptr);
      continue;
    }
    listFilesetEntry(word, nullptr, nullptr);
  }
  return 1;
}

int ozu_LsJunctionsCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  lsjunctionsOpts opt;
  // The result matters here because takeSubsys returns -1 for a bad number; going on would list
  // the default subsystem instead of the one meant.
  if (ozu_CmdOptions(&cmd, lsjunctionsRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, lsjunctionsUsage, false},
                     &opt) < 0)
    return 1;
  const uint32_t subsys = opt.subsys;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  // Without names the current connection is listed, with no heading; with names each drive gets
  // its own.
  if (cmd.names.empty()) {
    listJunctions(subsys);
    return 1;
  }
  ozu_CmdEachDrive(&cmd, [&](ozu_context_t *, int letter) {
    fprintf(listF, "--------------------------\n");
    fprintf(listF, "QUOR Junctions for connection %c, subsystem %d:\n", letter, int(subsys));
    listJunctions(subsys);
  });
  return 1;
}

int ozu_GroupsCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  groupsOpts opt;
  ozu_CmdOptions(&cmd, groupsRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, groupsUsage, false}, &opt);
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  // Stays false when no drive was named and also when every named one failed; in both cases the
  // groups of the current connection are shown at the end.
  bool listed = false;
  for (char *word; (word = ozu_CmdNextName(&cmd)) != nullptr;) {
    if (ozu_CmdSwitchToDrive(&cmd, word) == nullptr)
      continue;
    int32_t *list = nullptr;
    int n = ozu_GetLoginGroups(&list);
    if (n < 0) {
      ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL,
                 "*** error getting group list for drive %c:", ozu_GetDriveLetter(word));
      // list starts as null, so this free is valid even if the call allocated nothing.
      free(list);
      continue;
    }
    displayGroupList(list, n);
    free(list);
    listed = true;
  }
  if (!listed) {
    int32_t *list = nullptr;
    int n = ozu_GetLoginGroups(&list);
    if (n < 0)
      ozu_Report(OZU_EX_SOFTWARE, OZU_TO_ALL, "*** error getting group list ***");
    else
      displayGroupList(list, n);
    free(list);
  }
  return 1;
}

int ozu_NewGrpCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  ozu_CmdNoOptions(&cmd, {OZU_BAD_USAGE, OZU_BAD_SKIP, newgrpUsage, false});
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_ENDS) < 0)
    return 0;
  ozu_context_t *ctx = active();
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    // Without a context the id is -1 and is shown with "?" in place of a name.
    long gid = ctx ? ctx->curLogin.gid : -1;
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "Current group is: %ld(%s)", gid,
               (gid >= 0 ? groupText(gid) : "?").c_str());
    return 0;
  }
  // Further names are only reported; the change goes on with the first one.
  if (char *extra = ozu_CmdNextName(&cmd))
    ozu_ExtraObjectsMsg(extra);
  long gid = lookupGid(word);
  if (gid < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Unable to lookup GID for Group Name: `%s'", word);
    return 0;
  }
  // The storage system is asked first, and the local copies change only on success, so the group
  // shown stays the one in force.
  int rc = ozu_EioRetry([&] { return quor_SetGID(uint32_t(gid)); });
  if (rc == 0) {
    if (ctx)
      ctx->curLogin.gid = int(gid);
    // The session may keep a context of its own. It is brought into line too, so that active()
    // gives the same group whichever it returns.
    if (sesskeyset.curContext && sesskeyset.curContext != ctx)
      sesskeyset.curContext->curLogin.gid = int(gid);
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "Current Active Group ID is now %d(%s)", int(gid), word);
  } else if (rc == -22) {
    // -22 gets its own message, as the group exists but the user may not take it.
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s: you are not authorized to use group ID %u (%s)",
               "ozu_NewGrpCommand", unsigned(gid), word);
  } else {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "***%s: error %d trying to set current group ID %u (%s)",
               "ozu_NewGrpCommand", rc, unsigned(gid), word);
  }
  return 0;
}

int ozu_IdCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  idOpts opt;
  ozu_CmdOptions(&cmd, idRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, idUsage, false}, &opt);
  const bool u = opt.user, g = opt.group, G = opt.groups, names = opt.names;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  ozu_context_t *ctx = active();
  if (ctx == nullptr)
    return 1;
  // strcmp below needs a string, so a missing principal becomes an empty one.
  const char *login = ctx->curLogin.principal ? ctx->curLogin.principal : "";
  const std::string shownLogin = core_NameText(login);
  // Points into shownLogin, which therefore has to stay alive. The comparison below uses the raw
  // login, not the text made for display.
  const char *principal = shownLogin.c_str();
  char *user = ozu_CmdNextName(&cmd);
  // Giving one's own login name is the same as giving none.
  if (user && strcmp(user, login) != 0) {
    if (g || G) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** G and g options only available for current login user\n");
      return 1;
    }
    std::string uidText = "??", name = "UNKNOWN";
    // A number is printed as typed and its name looked up; an id without a name shows itself
    // twice, as in "1001(1001)".
    if (isdigit(static_cast<unsigned char>(user[0]))) {
      uidText = user;
      name = userText(atol(user));
    } else {
      long uid = lookupUid(user);
      if (uid >= 0) {
        uidText = std::to_string(uid);
        name = core_NameText(user);
      }
    }
    fprintf(listF, "%s(%s)\n", uidText.c_str(), name.c_str());
    return 1;
  }
  const int uid = ctx->curLogin.uid, gid = ctx->curLogin.gid;
  int32_t *list = nullptr;
  int n = 0;
  // Only the default form and -G need the group list. A failed call counts as an empty list, so
  // the default form still shows the user and current group.
  if (!u && !g) {
    n = ozu_GetLoginGroups(&list);
    if (n < 0)
      n = 0;
  }
  // With several letters given, u goes before g and g before G.
  if (!u && !g && !G) {
    // The current group is printed here and skipped in the loop, so it appears once: gid 100 with
    // the list 100, 200 adds only 200.
    fprintf(listF, "uid=%d(%s) gid=%d(%s)", uid, principal, gid, groupText(gid).c_str());
    for (int i = 0; i < n; ++i)
      if (list[i] != gid)
        fprintf(listF, " %d(%s)", int(list[i]), groupText(list[i]).c_str());
    fprintf(listF, "\n");
  } else if (u) {
    if (names)
      fprintf(listF, "%s\n", principal);
    else
      fprintf(listF, "%d\n", uid);
  } else if (g) {
    if (names)
      fprintf(listF, "%s\n", groupText(gid).c_str());
    else
      fprintf(listF, "%d\n", gid);
  } else {
    // As in the default form, the current group comes first and is left out of the loop. With no
    // groups only the line end is printed.
    if (n > 0) {
      if (names)
        fprintf(listF, "%s", groupText(gid).c_str());
      else
        fprintf(listF, "%d", gid);
      for (int i = 0; i < n; ++i)
        if (list[i] != gid) {
          if (names)
            fprintf(listF, " %s", groupText(list[i]).c_str());
          else
            fprintf(listF, " %d", int(list[i]));
        }
    }
    fprintf(listF, "\n");
  }
  // Still null when no list was fetched, which free accepts.
  free(list);
  return 1;
}

// Prints the login name kept in the active context; no user lookup is made.
int ozu_WhoAmICommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  ozu_context_t *ctx = active();
  fprintf(listF, "%s\n", core_NameText(ctx ? ctx->curLogin.principal : nullptr).c_str());
  return 1;
}
