// Owners: chown and chgrp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_heredoc.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_idcache.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quor_api.h"

namespace {

// Changes the owner or group of named objects and, with -R, of what lies below named directories.
// Both commands take options, keywords and here-document names first, then the word giving the new
// owner or group, then hand the remaining names to ozu_CmdEachMatch with hooks that look up the
// ids, change each match and finally walk the collected directories. The ids and options are kept
// at file scope because the walk callbacks read them there, so each command resets the ones it
// uses before parsing. A change sets both ids at once, so the id that is to stay is read first and
// passed back.
std::string ownerName, groupName;
// Nonzero once the owner word held a separator. While it is 0, fileGID stays -1 and must not reach
// chownTo; the object's present group is passed instead.
int chown_gid_flag = 0;
long fileOID = -1, fileGID = -1;
struct ownOpts_t {
  bool recursive = false;   // -R
  bool linkItself = false;  // -h  links are skipped: their owner cannot change
};
ownOpts_t ownOpts;

// Shared by both commands. Each row names the ownOpts_t member its letter sets, and neither letter
// takes an argument.
const ozu_optdecl_t<ownOpts_t> ownRows[] = {
    {"R", nullptr, OZU_ARG_NONE, &ownOpts_t::recursive, nullptr, nullptr},
    {"h", nullptr, OZU_ARG_NONE, &ownOpts_t::linkItself, nullptr, nullptr},
};

void chownUsage()
{
  fprintf(listF, "Usage:  chown [ -h ] [ -R ] Owner[:|.Group ] path ...\n");
  fprintf(listF, "  Owner is a user name or uid; Group, optional, a group name or gid,\n"
                 "  written with no blank between them and separated by ':' or '.'\n");
  fprintf(listF, "  -h  change a symbolic link itself: links are skipped with a warning,\n"
                 "      as the storage service cannot change a link's owner\n");
  fprintf(listF, "  -R  descend directories\n");
}

void chgrpUsage()
{
  fprintf(listF, "Usage: chgrp  [ -h ] [ -R ] group_owner path ...]\n");
  fprintf(listF, "  -h  change a symbolic link itself: links are skipped with a warning,\n"
                 "      as the storage service cannot change a link's owner\n");
  fprintf(listF, "  -R  descend directories\n");
}

void symlinkSkipped(const char *path)
{
  ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
             "*** warning: symbolic link skipped [%s]\n", core_NameText(path).c_str());
}

// Takes both ids, so a caller changing one must supply the present value of the other. The result
// goes back unreported, because callers word their messages differently.
int chownTo(const char *path, long uid, long gid)
{
  int rc = ozu_EioRetry([&] { return quor_Chown(path, uid_t(uid), gid_t(gid)); });
  if (rc == 0 && debug >= 1)
    fprintf(listF, "successful chown for %s, owner/group=%d/%d\n", core_NameText(path).c_str(), int(uid), int(gid));
  return rc;
}

// Walk callback of chown -R. It reports a failed change itself and returns 0 all the same.
int chownEntCallback(ns_DirEntry_t *entry, int, const char *, const char *fullPath)
{
  if (entry->Attrs.Type == 130 && ownOpts.linkItself) {
    symlinkSkipped(fullPath);
    return 0;
  }
  // Without a group in the command, the entry's own group is passed back so that only the owner
  // changes.
  long gid = chown_gid_flag ? fileGID : long(entry->Attrs.GID);
  if (entry->Attrs.Type == 130) {
    // The change reaches the link's target: keep the target's own group.
    quor_stat_t st;
    // The flag is tested first, so a given group costs no extra call. If the target cannot be
    // read, gid keeps the link's own group and the change is still tried.
    if (!chown_gid_flag && ozu_EioRetry([&] { return quor_Stat(fullPath, &st); }) == 0)
      gid = long(st.st_gid);
  }
  int rc = chownTo(fullPath, fileOID, gid);
  if (rc < 0)
    setExitResult(OZU_EX_STORAGE, quor_perror(rc, verb, fullPath, nullptr), OZU_TO_USER);
  return 0;
}

// Walk callback of chgrp -R, the mirror of chownEntCallback: the owner is kept and fileGID is set.
int chgrpEntCallback(ns_DirEntry_t *entry, int, const char *, const char *fullPath)
{
  if (entry->Attrs.Type == 130 && ownOpts.linkItself) {
    symlinkSkipped(fullPath);
    return 0;
  }
  long uid = long(entry->Attrs.UID);
  // The change follows the link, so the owner to keep is the target's. With a link of uid 5 to a
  // file of uid 9, 9 is passed; passing 5 would give the file away.
  if (entry->Attrs.Type == 130) {
    quor_stat_t st;
    if (ozu_EioRetry([&] { return quor_Stat(fullPath, &st); }) == 0)
      uid = long(st.st_uid);
  }
  int rc = chownTo(fullPath, uid, fileGID);
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, verb, fullPath);
  return 0;
}

// Gives -1 when there is no key set or no current context.
int currentHandle()
{
  return keyset && keyset->curContext ? keyset->curContext->handle : -1;
}

// The current ids of what a path names, through a link when it is one.
int statOf(const char *path, bool follow, quor_stat_t *st)
{
  return ozu_EioRetry([&] { return follow ? quor_Stat(path, st) : quor_Lstat(path, st); });
}

}  // namespace

// Returns 1 on success and failure alike; failures are told through the reports.
int ozu_ChownCommand(char *cc, int cclen)
{
  ownerName.clear();
  groupName.clear();
  chown_gid_flag = 0;
  fileOID = fileGID = -1;
  ownOpts = ownOpts_t();
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    chownUsage();
    return 1;
  }
  ozu_CmdOptions(&cmd, ownRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &ownOpts);
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  // Holds the text of names read from a here-document, so it has to live until ozu_CmdEachMatch
  // has returned.
  std::vector<std::string> hereDoc;
  if (ns_HereDocNames(&cmd, &hereDoc) < 0)
    return 1;
  char *ownerWord = ozu_CmdNextName(&cmd);
  if (ownerWord == nullptr) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** missing parameter: owner name");
    return 1;
  }
  std::string owner = ownerWord;
  // A colon wins over a dot wherever it stands: "a.b:c" gives owner "a.b" and group "c", while
  // "a.b" gives owner "a" and group "b". With neither, sep is npos and substr takes the whole word
  // as the owner.
  size_t sep = owner.find(':');
  if (sep == std::string::npos)
    sep = owner.find('.');
  ownerName = owner.substr(0, sep);
  if (sep != std::string::npos) {
    groupName = owner.substr(sep + 1);
    chown_gid_flag = 1;
  }
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  // Differs from the -1 of currentHandle, so the first name with a match is looked up even without
  // a current context.
  int resolvedOn = -2;
  std::vector<std::string> dirs;
  // The hooks capture this function's locals by reference, so they may not be used after it
  // returns.
  ozu_each_t how;
  how.absolute = true;
  how.globbed = [&](const char *word, int n) {
    // A name that matched nothing needs no ids, so none are looked up.
    if (n == 0)
      return false;
    if (resolvedOn != currentHandle()) {
      fileOID = lookupUid(ownerName.c_str());
      if (fileOID < 0) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s: unknown principal [%s]", word,
                   ownerName.c_str());
        return false;
      }
      if (chown_gid_flag) {
        fileGID = lookupGid(groupName.c_str());
        if (fileGID < 0) {
          ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** %s: unknown group name [%s]", word,
                     groupName.c_str());
          return false;
        }
      }
      resolvedOn = currentHandle();
    }
    return true;
  };
  how.match = [&](const globstruct_t &g) {
    const char *name = g.name;
    // Noted before the object's own change is tried, so under -R a directory whose change fails is
    // still walked.
    if (g.dir)
      dirs.push_back(name);
    quor_stat_t st;
    int rc = statOf(name, false, &st);
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, verb, name);
      return;
    }
    // Kept in a variable because st may be read again through the link, after which its mode is
    // the target's.
    bool link = S_ISLNK(st.st_mode);
    if (link && ownOpts.linkItself) {
      symlinkSkipped(name);
      return;
    }
    // The change goes through a link: its target's group is the one kept.
    if (link && (rc = statOf(name, true, &st)) < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, verb, name);
      return;
    }
    // For an object of group 20, an owner resolved to 100 with no group given passes 100 and 20.
    rc = chownTo(name, fileOID, chown_gid_flag ? fileGID : long(st.st_gid));
    if (rc < 0)
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Chown", name);
  };
  how.done = [&] {
    if (ownOpts.recursive) {
      cmd.recurse = 1;
      // The interrupt flag is looked at before each directory, so an interruption starts no
      // further walk.
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), chownEntCallback, nullptr, nullptr);
    }
    // Emptied even without -R, so directories already handled are not walked by a later call.
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}

// Needs only fileGID and ownOpts of the shared state; the group's name stays local, as the walk
// uses the id alone.
int ozu_ChgrpCommand(char *cc, int cclen)
{
  fileGID = -1;
  ownOpts = ownOpts_t();
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    chgrpUsage();
    return 1;
  }
  ozu_CmdOptions(&cmd, ownRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &ownOpts);
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  std::vector<std::string> hereDoc;
  if (ns_HereDocNames(&cmd, &hereDoc) < 0)
    return 1;
  char *groupWord = ozu_CmdNextName(&cmd);
  // A missing group word leaves word null too, so one test covers both and groupWord is not null
  // below it.
  char *word = groupWord ? ozu_CmdNextName(&cmd) : nullptr;
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  std::string group = groupWord;
  int resolvedOn = -2;
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.absolute = true;
  how.expanded = [&](const char *word) {
    if (resolvedOn != currentHandle()) {
      fileGID = lookupGid(group.c_str());
      if (fileGID < 0) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** group '%s' not in DCE registry - %s skipped",
                   group.c_str(), core_NameText(word).c_str());
        return false;
      }
      resolvedOn = currentHandle();
    }
    return true;
  };
  how.match = [&](const globstruct_t &g) {
    const char *name = g.name;
    // A directory named on the command line changes too, as with chown
    // and chmod; -R then changes what lies below it.
    if (g.dir)
      dirs.push_back(name);
    quor_stat_t st;
    int rc = statOf(name, false, &st);
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Lstat", name);
      return;
    }
    bool link = S_ISLNK(st.st_mode);
    if (link && ownOpts.linkItself) {
      if (debug >= 1)
        fprintf(listF, "/debug/ symbolic link [%s] skipped\n", core_NameText(name).c_str());
      return;
    }
    // After this second read st describes the target, whose owner is the one passed back below.
    if (link && (rc = statOf(name, true, &st)) < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Stat", name);
      return;
    }
    rc = chownTo(name, long(st.st_uid), fileGID);
    if (rc < 0)
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Chown", name);
  };
  how.done = [&] {
    if (ownOpts.recursive) {
      cmd.recurse = 1;
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), chgrpEntCallback, nullptr, nullptr);
    }
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}
