// cp, copy and ccp: stored files onto stored files, into a directory, or
// whole trees with -r, on one connection or between two. Each file goes to
// the copy engine; this file decides, per source, whether and where it is
// copied, mirrors directories (created writable by their owner, given
// their own mode once everything inside them is copied) and copies ACLs.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ozu_subdirs.h"
#include "ozu_cmdframe.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_paths.h"
#include "ozu_prompt.h"
#include "core_util.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "xfer_commands.h"
#include "xfer_job.h"
#include "xfer_options.h"

namespace {

// copyMatch holds the target directory, the slash and the source's last name together to this
// length: a directory of 1000 characters still takes a name of 23.
const size_t kSinkMax = 1024;

// The options of a copy, as typed.
struct cpOpts {
  bool backup = false;            // -B: the target is kept under "~"
  bool acl = false;               // -c: the object ACL goes along
  bool purge = false;             // -C
  bool force = false;             // -f
  bool links = false;             // -h: links are copied as links
  bool ask = false;               // -i
  bool initialContainer = false;  // -ic
  bool initialObject = false;     // -io
  bool newer = false;             // -n
  bool parents = false;           // -P
  bool times = false;             // -p, and ccp
  bool owner = false;             // -Q
  bool currentTime = false;       // -q
  bool recursive = false;         // -R -r
  bool noStage = false;           // -S
  bool update = false;            // -U, and ccp
  bool xio = false;               // -x with a side
  // A side in firewall mode overrides this: firewallFlags sets the local method whatever -m said.
  int method = COPY_METHOD_SERVER;  // -m
  uint32_t xflags = 0;            // -x
};

// State of one run of the command (one command runs at a time).
struct cpRun {
  // Nonzero for ccp. cpOptions turns it into update and times, so the later decisions look at
  // those two options alone.
  int conditionalCopy = 0;
  // The target of the file or directory in hand. The walk callbacks lengthen it on the way down
  // and shorten it on the way up, and copyOne reads it, so it must be complete before a job is
  // made.
  std::string sink_path;
  // Length of sink_path as findTarget left it. Cutting back to this length undoes whatever a
  // source appended.
  size_t baseLen = 0;
  xfer_conn_t src;   // the source operand's connection
  xfer_conn_t sink;  // the target's
  cpOpts opt;
  xfer_settings_t settings{};
  xfer_batch_t batch;
  uint32_t copyFlags = 0;
  // Looked up once, before the first copy, and not refreshed as files are created.
  bool targetExists = false;
  // Starts as -i, and is kept apart from it because an answer at the prompt can end the asking for
  // the rest of the run.
  bool askEach = false;
  bool quit = false;
  // Works as a stack beside sink_path: copyDirectory pushes the top directory's mode,
  // subdirCallback one for each level below, and direndCallback pops.
  std::vector<int> dirModes;  // each mirrored directory's own mode, by depth
};
cpRun g;

// Returns a pointer into path, so it lasts no longer than path does. "/a/b" gives "b", a name
// without a slash gives itself, and a trailing slash gives an empty name.
const char *lastName(const char *path)
{
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

// The absolute form of a path on the current connection.
std::string absPath(const char *path)
{
  // The result may lie in this local buffer, so it is copied into a string before returning. A
  // path that cannot be made absolute comes back as it was given.
  char buf[4097];
  const char *p = makeQUORpath_r(0, path, buf);
  return p ? std::string(p) : std::string(path);
}

// ACLs are copied only when this holds, because quorex_CopyACL gets both paths in one call and no
// connection for either.
bool sameConnection(void) { return g.src.handle == g.sink.handle; }

bool isFileType(unsigned t) { return t == 129 || t == 131; }

// An object with no write time counts from its creation: written 0 and created 500 gives 500. Both
// sides of the -U comparison go through this rule.
uint32_t modTime(const quor_Attrs_t *a)
{
  return uint32_t(a->TimeLastWritten != 0 ? a->TimeLastWritten : a->TimeCreated);
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result can
// be handed to mkdir and chmod.
int modeOf(const quor_Attrs_t *a)
{
  int mode = 0;
  ozu_NsPermsToMode_t(a, &mode, nullptr, nullptr, nullptr);
  return mode & 07777;
}

void cpUsage(void)
{
  const char *n = verb ? verb : "cp";
  fprintf(listF, "Usage:\n");
  fprintf(listF, " To Copy an QUOR-resident File to another QUOR-resident File\n");
  fprintf(listF, "  {%s | copy} [-B] [-C] [-c] [-f] [-h] [-i] [-ic] [-io] [-m method] [-n days] [-P] [-p]\n", n);
  fprintf(listF, "  [-Q] [-q] [-S] [-U] [-x which] SourceFile TargetFile\n");
  fprintf(listF, "\n To Copy a File to a Directory\n\n");
  fprintf(listF, "   {%s | copy} [-B] [-C] [-c] [-f] [-h ] [-i] [-m method] [-n days] [-P] [-p]\n", n);
  fprintf(listF, "    [-Q] [-q] [-r|-R] [-S] [-U] [-x which]  SourceFile TargetDirectory\n");
  fprintf(listF, "\n To Copy a Directory to a Directory\n\n");
  fprintf(listF, "  {%s | copy} [-B] [-C] [-c] [-f] [-h] [-i] [-ic] [-io]  [-m method][-n days] [-P] [-p]\n", n);
  fprintf(listF, " [-Q] [-q] [-r|-R] [-S] [-U] [-X maxthreads] [-x which]  SourceDirectory ... TargetDirectory\n");
  fprintf(listF, "\n");
  static const char *const opts[] = {
      "  -B  : create backup of target file by renaming if it exists (same as \"backup=on\")",
      "  -C       : cache purge option. If specified, purge source files from QUOR disk cache",
      "             after a successful copy. Normally used only when it's expected that files",
      "             will only be read once (or infrequently), to help optimize QUOR disk cache use",
      "  -c  : copy the object ACL to the destination file/directory",
      "  -f  : force removal of the target file instead of renaming (same as \"backup=off\")",
      "        Note: this option may not be used for the conditional copy (ccp) command",
      "  -h  : copy symbolic links (default is to read through symlinks)",
      "  -i  : prompt before copying files (interactive mode)",
      "  -ic : copy Initial Container ACLs from source directories to directories created",
      "        during recursion",
      "  -io : copy Initial Object ACLs from source directories to directories created",
      "        during recursion",
      "  -m  : interquor copy method (\"local\" or \"server\"). Default is \"server\"",
      "  -n  : only copy files modified within the specified number of days",
      "  -P  : create intermediate subdirectories for target if they do not already exist",
      "  -p  : preserve timestamp of source file (automatically enabled for ccp command)",
      "  -Q  : preserve owner/group of source when running as QUOR root",
      "  -q  : like -p, but use current time at end of transfer as the <atime> value",
      "  -R or -r : recursively copy SourceDirectories",
      "  -S  : disable staging of the source file (attempts to read directly from tape)",
      "  -U  : update - only copy files if sink doesn't exist or source file is newer",
      "        than sink file. Automatically sets <-p> option, and has the same effect as",
      "        the conditional-copy (ccp) command",
      "  -X  : specify max concurrent transfers ",
      "  -x  : use extended I/O calls. The \"which\" parameter is \"source\",\"sink\",or '\"both\"",
  };
  for (const char *line : opts)
    fprintf(listF, "%s\n", line);
  fprintf(listF, "\n");
  fprintf(listF, "\n Note: the conditional copy (ccp) command automatically enables the -p and -U options\n\n");
}

// ACL kinds the options ask for and the source has; 0 when none.
int copyExtendedAcls(const char *src, const char *sink, uint32_t aclFlags)
{
  // A bit goes in only when the option asks for it and the source carries it: with -c and -ic,
  // source flags of 0x08 give 0x08, and flags of 0x18 give 0x18.
  uint32_t kinds = 0;
  if (g.opt.acl && (aclFlags & 0x08))
    kinds |= 0x08;
  if (g.opt.initialContainer && (aclFlags & 0x10))
    kinds |= 0x10;
  if (g.opt.initialObject && (aclFlags & 0x20))
    kinds |= 0x20;
  if (kinds == 0)
    return 0;
  int rc = quorex_CopyACL(kinds, src, sink);
  if (debug >= 1)
    fprintf(listF, "/debug/%s: quorex_CopyACL(types=%u, %s,%s) returned %d\n", "copyExtendedAcls", kinds, src,
            sink, rc);
  return rc;
}

// Attributes of path on the connection conn (the session's current
// connection stays as it is). 0 or the lookup's code.
int attrsOn(const xfer_conn_t &conn, const char *path, quor_fileattr_t *fa)
{
  // A named local, so that the connection is held until the lookup has finished. Callers read -2
  // as "no such entry"; the -1 given here when the hold fails therefore counts as an error and not
  // as an absent target.
  xfer_conn_hold on(conn.handle);
  if (!on.ok)
    return -1;
  return ozu_EioRetry([&] { return quor_FileGetAttributes(path, fa); });
}

// Whether the target is the source under another name (a hard link, a
// link, a path through another directory): written in place, the copy
// would empty the source before reading it. On two connections the same
// numbers may belong to two gateways, so size and time must match too.
bool sameObject(const char *src, const char *target)
{
  quor_stat_t a, b;
  auto statOn = [](const xfer_conn_t &conn, const char *path, quor_stat_t *st) {
    xfer_conn_hold on(conn.handle);
    return on.ok ? ozu_EioRetry([&] { return quor_Stat(path, st); }) : -1;
  };
  // The target comes first, so a target that does not exist yet costs one lookup. A failed lookup
  // on either side counts as "not the same object", and the copy goes on to its other checks.
  if (statOn(g.sink, target, &b) < 0 || statOn(g.src, src, &a) < 0)
    return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return false;
  return sameConnection() || (a.st_size == b.st_size && a.quor_st_mtime == b.quor_st_mtime);
}

// 1 when an existing target file (modified at targetTime) may be replaced
// by src under -f / -U, -1 when refused.
int replaceAllowed(const char *src, uint32_t targetTime)
{
  // Settled before any lookup, since the source's time does not matter under -f.
  if (g.opt.force)
    return 1;
  if (!g.opt.update)
    return -1;
  quor_fileattr_t sa;
  int rc = attrsOn(g.src, src, &sa);
  if (rc < 0) {
    ozu_ReportExit(OZU_EX_STORAGE, "*** %s: error %d getting attrs for source path - copy disallowed\n",
                   "overwriteOrInsertAllowed", rc);
    return -1;
  }
  // The source must be strictly newer: with the target at 1000, a source at 1000 is refused and
  // one at 1001 is allowed. In doubt, as after a failed lookup, the target is kept.
  return targetTime < modTime(&sa.Attrs) ? 1 : -1;
}

// The decision for an existing target; *type: the target's type (for a
// link, the named object's) and *insertDir the directory a source goes
// into when that type is a directory.
int overwriteOrInsertAllowed(const char *src, const quor_Attrs_t *target, const char *targetPath,
                             unsigned *type, std::string *insertDir)
{
  *type = target->Type;
  *insertDir = targetPath;
  // Refusal is the default. A link whose object cannot be looked up, and a type not handled below,
  // leave it standing.
  int result = -1;
  // Type 132 is a directory: nothing is replaced, the source goes inside, so neither -f nor -U is
  // asked for here.
  if (target->Type == 132) {
    result = 1;
  } else if (isFileType(target->Type)) {
    result = replaceAllowed(src, modTime(target));
  } else if (target->Type == 130) {
    if (debug >= 2)
      fprintf(listF, "/debug/ reading symlink contents for %s\n", targetPath);
    char text[1025];
    quor_stat_t st;
    int rc;
    {
      // One hold covers both calls, as the link and the object it names are looked up on the
      // target's connection. The stat follows the link, so a dangling one fails there and stays
      // refused.
      xfer_conn_hold on(g.sink.handle);
      rc = ozu_EioRetry([&] { return quor_Readlink(targetPath, text, sizeof text); });
      if (rc < 0) {
        ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Readlink", targetPath);
      } else {
        if (debug >= 2)
          fprintf(listF, "/debug/ getting attrs. for symlinked object %s\n", targetPath);
        rc = ozu_EioRetry([&] { return quor_Stat(targetPath, &st); });
        if (rc < 0)
          ozu_StorageError(OZU_EX_STORAGE, rc, "quor_FileGetAttributes", targetPath);
      }
    }
    if (rc >= 0) {
      *type = S_ISDIR(st.st_mode) ? 132 : S_ISREG(st.st_mode) ? 129 : 0;
      // The stat's mode was turned into the same type numbers the attributes use, so copyMatch can
      // treat a link to a directory like a directory. insertDir keeps the link's own path, and the
      // copy goes through it.
      if (*type == 132) {
        result = 1;
      } else if (*type == 129) {
        // The same rule as modTime, for the fields of a stat: with no write time, the change time
        // stands in.
        uint32_t t = uint32_t(st.quor_st_mtime != 0 ? st.quor_st_mtime : st.quor_st_ctime);
        result = replaceAllowed(src, t);
      } else if (debug >= 2) {
        fprintf(listF, "/debug/ rejecting attempt to overwrite symlinked-to %s-type object %s\n",
                "other", targetPath);
      }
    }
  }
  if (debug >= 1)
    fprintf(listF, "/debug/%s: %s overwrite of %s by %s\n", "overwriteOrInsertAllowed",
            result > 0 ? "allowing" : "disallowing", targetPath, src);
  return result;
}

// -U inside a target directory: an existing entry is replaced only when it
// is older. 1 copy, 0 skip (after the note), -1 after an error.
int updateAllowsEntry(const char *src, uint32_t srcTime, const char *target)
{
  // Without -U there is no age to compare, so the entry is not even looked up.
  if (!g.opt.update || g.opt.force)
    return 1;
  quor_fileattr_t ta;
  int rc = attrsOn(g.sink, target, &ta);
  // Nothing there yet, so there is nothing to be newer than.
  if (rc == -2)
    return 1;
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_FileGetAttributes", target);
    return -1;
  }
  // Strictly newer, as in replaceAllowed: equal times leave the entry alone.
  if (srcTime > modTime(&ta.Attrs))
    return 1;
  fprintf(listF, "/debug/ Existing file %s is newer than source file %s - will not overwrite\n", target, src);
  return 0;
}

// One whole file onto the target: a copy job from the source's connection
// to the target's.
int copyOne(const char *src, const quor_Attrs_t *attrs)
{
  xfer_job_t job;
  job.op = XFER_COPY;
  job.conn = g.src;
  job.sinkConn = g.sink;
  job.quorPath = src;
  job.sinkPath = g.sink_path;
  // The walk already holds the attributes and passes them along, copied into the job; copyMatch
  // passes null and leaves haveAttrs unset.
  if (attrs != nullptr) {
    job.haveAttrs = 1;
    job.attrs.Attrs = *attrs;
  }
  job.flags = g.copyFlags;
  job.copyMethod = g.opt.method;
  job.settings = g.settings;
  job.out = ozu_XferOutputNow();
  // Both callers take 0 as success and copy the ACLs only then.
  return xfer_Copy(&g.batch, &job);
}

// ---- walk callbacks ----

int entCallback(ns_DirEntry_t *entry, int, const char *, const char *fullPath)
{
  // The length to return to. With sink_path "/t/d", entry "a" works on "/t/d/a", and the cut at
  // the end restores "/t/d" for the next entry. No branch may return before that cut.
  size_t cut = g.sink_path.size();
  g.sink_path += "/";
  g.sink_path += entry->Name;
  const quor_Attrs_t *attrs = &entry->Attrs;
  // Declared out here because attrs may be pointed at it inside the link branch and is still read
  // when the job is made.
  quor_fileattr_t named;
  // Stays false for a link recreated under -h, for errors and for other types, so that none of
  // them reaches the copy step below.
  bool copy = false;
  unsigned type = entry->Attrs.Type;
  if (isFileType(type)) {
    copy = true;
  } else if (type == 130) {
    if (debug >= 2)
      fprintf(listF, "/debug/entCallback: reading symlink contents for %s\n", fullPath);
    char text[1025];
    int rc = ozu_EioRetry([&] { return quor_Readlink(fullPath, text, sizeof text); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Readlink", fullPath);
    } else if (g.opt.links) {
      // The result is used as the text's length and the terminator is put there: 5 ends the text
      // at index 5, while 1025 is held to index 1024, the last byte of the buffer.
      text[rc < int(sizeof text) ? rc : int(sizeof text) - 1] = '\0';
      const char *target = g.sink_path.c_str();
      // The text was read on the source's connection, but the link is made on the target's. The
      // text is passed on unchanged, so a relative link is then resolved from its new place.
      xfer_conn_hold on(g.sink.handle);
      int s = ozu_EioRetry([&] { return quor_Symlink(text, target); });
      if (s < 0)
        ozu_StorageError(OZU_EX_STORAGE, s, "quor_Symlink", target);
      else if (!quietFlag)
        ozu_ReportExit(OZU_EX_OK, "Copied symbolic link: %s->%s", core_NameText(target).c_str(),
                       core_NameText(text).c_str());
    } else {
      // The data comes from the named object: its own size, mode and times
      // go to the engine, not the link's.
      quor_stat_t st;
      int s = ozu_EioRetry([&] { return quor_Stat(fullPath, &st); });
      if (s < 0) {
        // A link that names nothing ends here with a message, and the walk goes on with the next
        // entry.
        ozu_StorageError(OZU_EX_STORAGE, s, "bad symlinked path", fullPath);
      } else if (S_ISREG(st.st_mode)) {
        s = ozu_EioRetry([&] { return quor_FileGetAttributes(fullPath, &named); });
        if (s < 0) {
          ozu_StorageError(OZU_EX_STORAGE, s, "bad symlinked path", fullPath);
        } else {
          attrs = &named.Attrs;
          copy = true;
        }
      }
    }
  } else if (debug >= 2) {
    fprintf(listF, "/debug/ skipping %s-type object %s\n", quor_ObjectTypeToString(type), fullPath);
  }
  if (copy) {
    const char *target = g.sink_path.c_str();
    quor_fileattr_t ta;
    // Unlike copyMatch, the walk looks at the target entry for every file it would copy, and
    // without -f or -U an existing one is left alone.
    int rc = attrsOn(g.sink, target, &ta);
    bool go = false;
    if (rc == -2) {
      go = true;
    } else if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_FileGetAttributes", target);
      ozu_ReportExit(OZU_EX_STORAGE, "*** Error(s) copying file %s\n", core_NameText(fullPath).c_str());
    } else if (!isFileType(ta.Attrs.Type)) {
      // Only a file may be replaced by a file; a directory or link already standing under this
      // name stops the copy of this entry.
      ozu_ReportExit(OZU_EX_STORAGE, "*** Cannot overwrite %s object: %s", quor_ObjectTypeToString(ta.Attrs.Type),
                     core_NameText(target).c_str());
    } else if ((g.opt.force || g.opt.update) && sameObject(fullPath, target)) {
      ozu_ReportExit(OZU_EX_USAGE, "*** Cannot copy %s onto itself", core_NameText(fullPath).c_str());
    } else if (g.opt.force) {
      go = true;
    } else if (g.opt.update) {
      // For a link that was read through, attrs is the named object's, so the age compared is that
      // of the data and not of the link.
      if (modTime(attrs) > modTime(&ta.Attrs))
        go = true;
      else
        fprintf(listF, "/debug/ Existing file %s is newer than source file %s - will not overwrite\n", target,
                fullPath);
    } else if (debug >= 1) {
      fprintf(listF, "/debug/ File %s exists and will not be overwritten", target);
    }
    // The order matters: the decision, then the copy, then its ACLs, which need the target file to
    // exist.
    if (go && copyOne(fullPath, attrs) == 0 && g.opt.acl && sameConnection())
      copyExtendedAcls(fullPath, target, attrs->ExtendedACLs);
  }
  g.sink_path.resize(cut);
  // Returned after errors too, so one bad entry does not make this callback stop the tree.
  return 0;
}

// On success sink_path is left pointing into the new directory, so the entries that follow land
// there until direndCallback cuts it. On failure both sink_path and dirModes are as they were
// before the call.
int subdirCallback(const char *name, const char *fullPath, ns_DirEntry_t *entry)
{
  if (debug >= 1)
    fprintf(listF, "subdirCallback: creating subdirectory '%s'\n", name);
  size_t cut = g.sink_path.size();
  g.sink_path += "/";
  g.sink_path += name;
  int mode = modeOf(&entry->Attrs);
  const char *target = g.sink_path.c_str();
  int rc;
  {
    xfer_conn_hold on(g.sink.handle);
    // The owner's bits are added so that entries can be created inside: a source directory of mode
    // 0555 is requested as 0755 for now.
    rc = ozu_EioRetry([&] { return quor_Mkdir(target, mode_t(mode | 0700)); });
  }
  // -17 means the directory is already there, and the tree is then merged into it.
  if (rc < 0 && rc != -17) {
    ozu_ReportExit(OZU_EX_SOFTWARE, "*** Error %d creating QUOR directory `%s'", rc, core_NameText(name).c_str());
    g.sink_path.resize(cut);
    return -1;
  }
  if (sameConnection())
    copyExtendedAcls(fullPath, target, entry->Attrs.ExtendedACLs);
  // Pushed only once the directory exists, which keeps the stack level with sink_path. The mode
  // kept is the source's own, without the added bits.
  g.dirModes.push_back(mode);
  return 0;
}

// Runs when the walk leaves a directory and undoes one step of subdirCallback: one mode popped,
// one name cut.
void direndCallback(const char *)
{
  if (!g.dirModes.empty()) {
    int mode = g.dirModes.back();
    g.dirModes.pop_back();
    // Only a mode that lacked some owner bits was changed on creation. 0555 was made as 0755 and
    // goes back to 0555 here; 0755 needs no call. Doing this any earlier could block creating
    // entries inside.
    if ((mode & 0700) != 0700) {
      const char *target = g.sink_path.c_str();
      if (debug >= 2)
        fprintf(listF, "/debug/ setting mode bits for directory %s to 0%.3o\n", target, unsigned(mode));
      xfer_conn_hold on(g.sink.handle);
      int rc = ozu_EioRetry([&] { return quor_Chmod(target, mode_t(mode)); });
      if (rc < 0)
        ozu_StorageError(OZU_EX_OK, rc, "quor_Chmod", target);
    }
  }
  // Cut after the chmod, which still needs the full path and holds a pointer into this string.
  size_t slash = g.sink_path.rfind('/');
  if (slash != std::string::npos)
    g.sink_path.resize(slash);
}

struct match_t {
  std::string name;
  bool dir;
  // Tells a directory met through a pattern from one the user named: without -r the first is
  // passed over silently and the second gets a message.
  bool globbed;
};

// One non-directory match of the first pass. 0 goes on, -1 ends the
// command.
int copyMatch(const match_t &m, const quor_fileattr_t *targetAttrs)
{
  const char *src = m.name.c_str();
  if (g.askEach) {
    // 0 copies this file, 1 and -1 copy it and stop asking, 2 skips it, and any other answer ends
    // the command.
    switch (ozu_GetYesNo(verb, src)) {
    case 0:
      break;
    case 1:
    case -1:
      g.askEach = false;
      break;
    case 2:
      return 0;
    default:
      g.quit = true;
      return -1;
    }
  }
  // The search starts at 1 to pass over the root slash: "/c" has no parent to create, while
  // "/a/b/c" gives "/a/b".
  if (!g.targetExists && g.opt.parents && g.sink_path.find('/', 1) != std::string::npos) {
    std::string parent = g.sink_path.substr(0, g.sink_path.rfind('/'));
    ozu_context_t *sc = g.sink.ctx;
    // ozu_MakeAllSubdirs is given a writable, terminated buffer, so the parent path is copied out
    // of the string.
    std::vector<char> p(parent.begin(), parent.end());
    p.push_back('\0');
    int rc;
    {
      xfer_conn_hold on(g.sink.handle);
      rc = ozu_MakeAllSubdirs(p.data(), sc ? sc->dcreateMode : 0755);
    }
    if (rc < 0) {
      ozu_ReportExit(OZU_EX_STORAGE, "*** error %d creating intermediate subdirs for %s", rc,
                     core_NameText(g.sink_path).c_str());
      return -1;
    }
  }
  bool updateCheck = false;
  if (g.targetExists) {
    unsigned type = 0;
    std::string insertDir;
    // Judges the target as named. For a directory this allows going in, but says nothing yet about
    // an entry of the same name inside it.
    int ok = overwriteOrInsertAllowed(src, &targetAttrs->Attrs, g.sink_path.c_str(), &type, &insertDir);
    if (ok < 0) {
      ozu_ReportExit(OZU_EX_USAGE, "*** Cannot overwrite %s.", core_NameText(g.sink_path).c_str());
      return -1;
    }
    if (type == 132 || type == 133) {
      const char *name = lastName(src);
      // Too long a path skips this source alone; the other matches may still fit.
      if (insertDir.size() + strlen(name) + 1 > kSinkMax) {
        ozu_StorageError(OZU_EX_USAGE, -9, "Pathname too long", name);
        return 0;
      }
      // From here on sink_path names the entry itself: "/t" with source "/s/f" becomes "/t/f".
      // copySource cuts it back after each match.
      g.sink_path = insertDir + "/" + name;
      updateCheck = true;
    }
  }
  // Must follow the step above, since only then is the final target known. Equal names are settled
  // without a lookup; the second test finds the same object under different names.
  if ((sameConnection() && m.name == g.sink_path) || sameObject(src, g.sink_path.c_str())) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Cannot copy %s onto itself", core_NameText(src).c_str());
    return 0;
  }
  // A target that is a file had its age checked by replaceAllowed; an entry inside a directory has
  // not, so -U is applied to it here.
  if (updateCheck) {
    quor_fileattr_t sa;
    int rc = attrsOn(g.src, src, &sa);
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quor_FileGetAttributes", src);
      return 0;
    }
    int u = updateAllowsEntry(src, modTime(&sa.Attrs), g.sink_path.c_str());
    if (u <= 0)
      return 0;
  }
  if (g.opt.owner) {
    ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
    // -Q takes effect only when the login is the connection's root user; for others the flag is
    // left out and the copy goes on without it.
    if (ctx != nullptr && ctx->curLogin.uid == ctx->rootUid)
      g.copyFlags |= FX_PRESERVE_OWNER;
  }
  int rc = copyOne(src, nullptr);
  // copyOne was given no attributes, so the source's ACL flags are fetched here, after the data is
  // known to be copied.
  if (rc == 0 && g.opt.acl && sameConnection()) {
    quor_fileattr_t sa;
    int r = ozu_EioRetry([&] { return quor_FileGetAttributes(src, &sa); });
    if (r < 0) {
      ozu_StorageError(OZU_EX_STORAGE, r, "get attrs after successful cp!", src);
      return -1;
    }
    copyExtendedAcls(src, g.sink_path.c_str(), sa.Attrs.ExtendedACLs);
  }
  // Also reached when the copy itself failed: the next match still gets its turn.
  return 0;
}

// The second pass: one directory source mirrored under the target. 0 goes
// on, -1 stops the pass.
int copyDirectory(ozu_cmd_t *cmd, const match_t &m)
{
  const char *src = m.name.c_str();
  // The source is placed under the target by its own name, so the target must already exist; it is
  // not created as a renamed copy of the tree.
  if (!g.targetExists) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Sink directory does not exist. Unable to copy directory [%s]\n",
                   core_NameText(src).c_str());
    return -1;
  }
  quor_Attrs_t a;
  int rc = ozu_EioRetry([&] { return quor_GetListAttrs(src, &a); });
  if (rc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_GetListAttrs", src);
    return -1;
  }
  int mode = modeOf(&a);
  // Built from the bare target each time: "/t" and source "/s/proj" give "/t/proj".
  g.sink_path.resize(g.baseLen);
  g.sink_path += "/";
  g.sink_path += lastName(src);
  // A tree copied into itself would grow while it is walked.
  if (sameConnection() && (g.sink_path == m.name || g.sink_path.compare(0, m.name.size() + 1, m.name + "/") == 0)) {
    ozu_ReportExit(OZU_EX_USAGE, "*** Cannot copy %s onto itself", core_NameText(src).c_str());
    g.sink_path.resize(g.baseLen);
    return 0;
  }
  // Points into sink_path, so it may be used only until the walk starts changing that string.
  const char *target = g.sink_path.c_str();
  {
    xfer_conn_hold on(g.sink.handle);
    rc = ozu_EioRetry([&] { return quor_Mkdir(target, mode_t(mode | 0700)); });
  }
  if (rc < 0 && rc != -17) {
    ozu_StorageError(OZU_EX_STORAGE, rc, "quor_Mkdir", target);
    g.sink_path.resize(g.baseLen);
    return -1;
  }
  if (sameConnection())
    copyExtendedAcls(src, target, a.ExtendedACLs);
  // The stack starts with the top directory's mode, because subdirCallback pushes modes only for
  // the levels below it.
  g.dirModes.clear();
  g.dirModes.push_back(mode);
  cmd->recurse = 1;
  ozu_CmdWalk(cmd, src, entCallback, subdirCallback, direndCallback);
  // A walk that ends early can leave modes and path names behind; both are put back so the next
  // directory starts from the bare target.
  g.dirModes.clear();
  g.sink_path.resize(g.baseLen);
  return 0;
}

// Only ccp is refused here, while the options are read; -f together with -U under cp is caught
// later in cpOptions.
int takeForce(cpOpts *, int, const char *)
{
  if (g.conditionalCopy) {
    fprintf(errFile, "-f option may not be used for this command\n");
    return -1;
  }
  return 0;
}

// An unknown word leaves the method as it was and the command goes on.
int takeMethod(cpOpts *o, int, const char *arg)
{
  if (strcmp(arg, "local") == 0)
    o->method = COPY_METHOD_LOCAL;
  else if (strcmp(arg, "server") == 0)
    o->method = COPY_METHOD_SERVER;
  else
    ozu_ReportExit(OZU_EX_OK, "*** Unknown file transfer method ignored: %s", arg);
  return 0;
}

int takeDays(cpOpts *o, int, const char *arg)
{
  if (atoi(arg) < 0)
    fprintf(errFile, "bad value \"%s\" for -n option. Option ignored\n", arg);
  else
    o->newer = true;
  return 0;
}

// The bits add up over repeated options: "-x source -x sink" gives the same as "-x both". A bad
// value leaves earlier ones in force.
int takeXio(cpOpts *o, int, const char *arg)
{
  if (strcmp(arg, "source") == 0)
    o->xflags |= FX_USE_XIO_SRC;
  else if (strcmp(arg, "sink") == 0)
    o->xflags |= FX_USE_XIO_SINK;
  else if (strcmp(arg, "both") == 0)
    o->xflags |= FX_USE_XIO_SRC | FX_USE_XIO_SINK;
  else
    fprintf(errFile, "bad value \"%s\" for -x option. Option ignored\n", arg);
  if (o->xflags)
    o->xio = true;
  return 0;
}

// -X is known to the copy commands, which take nothing from it.
int noteIgnored(cpOpts *, int letter, const char *)
{
  fprintf(listF, "Unknown option ignored: %c\n", letter);
  return 0;
}

// A row with a member sets that flag, a row without one leaves the storing to its handler, and -f
// has both so that ccp can refuse it. -X is declared with an argument, so its number is not taken
// for a file name.
const ozu_optdecl_t<cpOpts> cpRows[] = {
    {nullptr, "ic", OZU_ARG_NONE, &cpOpts::initialContainer, nullptr, nullptr},
    {nullptr, "io", OZU_ARG_NONE, &cpOpts::initialObject, nullptr, nullptr},
    {"B", nullptr, OZU_ARG_NONE, &cpOpts::backup, nullptr, nullptr},
    {"c", nullptr, OZU_ARG_NONE, &cpOpts::acl, nullptr, nullptr},
    {"C", nullptr, OZU_ARG_NONE, &cpOpts::purge, nullptr, nullptr},
    {"f", nullptr, OZU_ARG_NONE, &cpOpts::force, nullptr, takeForce},
    {"h", nullptr, OZU_ARG_NONE, &cpOpts::links, nullptr, nullptr},
    {"i", nullptr, OZU_ARG_NONE, &cpOpts::ask, nullptr, nullptr},
    {"m", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeMethod},
    {"n", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeDays},
    {"P", nullptr, OZU_ARG_NONE, &cpOpts::parents, nullptr, nullptr},
    {"p", nullptr, OZU_ARG_NONE, &cpOpts::times, nullptr, nullptr},
    {"Q", nullptr, OZU_ARG_NONE, &cpOpts::owner, nullptr, nullptr},
    {"q", nullptr, OZU_ARG_NONE, &cpOpts::currentTime, nullptr, nullptr},
    {"rR", nullptr, OZU_ARG_NONE, &cpOpts::recursive, nullptr, nullptr},
    {"S", nullptr, OZU_ARG_NONE, &cpOpts::noStage, nullptr, nullptr},
    {"U", nullptr, OZU_ARG_NONE, &cpOpts::update, nullptr, nullptr},
    {"x", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeXio},
    {"X", nullptr, OZU_ARG_ONE, nullptr, nullptr, noteIgnored},
};

// Options, keyword settings and the copy flags they give: 0 to go on, -1
// when the command ends.
int cpOptions(ozu_cmd_t *cmd)
{
  cpOpts *o = &g.opt;
  const ozu_optfaults_t faults = {OZU_BAD_WARN, OZU_BAD_WORD, nullptr, OZU_TRACE_NONE};
  if (ozu_CmdOptions(cmd, cpRows, faults, o) < 0 || ozu_CmdKeywords(cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return -1;
  ozu_XferSettingsNow(&g.settings);
  if (o->update || g.conditionalCopy) {
    // From here on ccp and -U are the same thing. Both keep the source's time, which lets a later
    // run see an unchanged file as not newer.
    o->update = o->times = true;
    // The two contradict each other: -f replaces regardless of age, -U only what is older.
    if (o->force) {
      ozu_ReportExit(OZU_EX_USAGE, "*** -f and -U may not both be set for the %s command\n", verb);
      return -1;
    }
  }
  g.askEach = o->ask;
  g.copyFlags = o->xflags;
  // Without -B the engine is told to overwrite; -B is expressed by leaving this flag out.
  if (!o->backup)
    g.copyFlags |= FX_OVERWRITE;
  if (o->purge)
    g.copyFlags |= FX_PURGE_CACHE;
  if (o->times)
    g.copyFlags |= FX_PRESERVE_TIME;
  if (o->currentTime)
    g.copyFlags |= FX_PRESERVE_TIME | FX_CURRENT_TIME;
  if (o->noStage)
    g.copyFlags |= FX_OPEN_NOSTAGE;
  return 0;
}

// The target, the last name: expanded on its connection (which stays
// current), made absolute and looked up. 0, or -1 after the message.
int findTarget(ozu_cmd_t *cmd, quor_fileattr_t *targetAttrs)
{
  char path[OZU_CMD_PATHLEN];
  // Takes the last name unchecked, so the caller must have made sure there is one.
  if (ozu_CmdExpandPath(cmd, cmd->names.back(), path) < 0)
    return -1;
  // Taken right after the expansion, while the target's connection is the current one.
  g.sink = ozu_XferConnHere();
  char *one = nullptr;
  // The target must come down to one path. The string is the caller's to free, on the failing path
  // as well.
  if (expandSingleNodeDir(path, &one) != 0 || one == nullptr) {
    free(one);
    return -1;
  }
  g.sink_path = absPath(one);
  free(one);
  // Names are appended with their own slash, so "/t/" becomes "/t"; the root alone keeps its
  // slash. baseLen is measured after this.
  if (g.sink_path.size() > 1 && g.sink_path.back() == '/')
    g.sink_path.pop_back();
  g.baseLen = g.sink_path.size();
  // Cleared because a target that does not exist leaves no attributes to read; targetExists tells
  // whether they count.
  memset(targetAttrs, 0, sizeof *targetAttrs);
  int lookup = ozu_EioRetry([&] { return quor_FileGetAttributes(g.sink_path.c_str(), targetAttrs); });
  // -2 is the ordinary case of a new target file. Other errors end the command, since it would be
  // unknown what stands there.
  if (lookup < 0 && lookup != -2) {
    ozu_StorageError(OZU_EX_USAGE, lookup, verb, g.sink_path.c_str());
    return -1;
  }
  g.targetExists = lookup == 0;
  return 0;
}

// A side in firewall mode is read or written through the gateway, and the
// copy then passes through the shell.
void firewallFlags(bool srcFirewall, bool sinkFirewall)
{
  if (srcFirewall) {
    g.copyFlags |= FX_USE_XIO_SRC;
    if (debug >= 1)
      fprintf(listF, "Firewall mode set for source system - forcing XIO mode for reads\n");
  }
  if (sinkFirewall) {
    g.copyFlags |= FX_USE_XIO_SINK;
    if (debug >= 1)
      fprintf(listF, "Firewall mode set for sink system - forcing XIO mode for writes\n");
  }
  if (srcFirewall || sinkFirewall) {
    // One such side is enough. This overrides -m, so the function has to run after cpOptions and
    // before the first copyOne, which reads both method and flags.
    g.opt.method = COPY_METHOD_LOCAL;
    if (debug >= 1)
      fprintf(listF, "Extended I/O mode set for source or sink system - xfer will use \"local\" method\n");
  }
}

// One source name: its matches, the files first, then with -r the
// directories. false ends the sources.
bool copySource(ozu_cmd_t *cmd, size_t i, const quor_fileattr_t *targetAttrs, bool *firstMatched)
{
  const size_t sources = cmd->names.size() - 1;
  // The target or the previous source may have left another connection current; each source name
  // is expanded from the starting one.
  if (ozu_CmdSwitchBack(cmd) < 0)
    return false;
  char spath[OZU_CMD_PATHLEN];
  // A name that cannot be expanded is passed over and the next one tried, whereas a failed switch
  // or glob ends the sources.
  if (ozu_CmdExpandPath(cmd, cmd->names[i], spath) < 0)
    return true;
  g.src = ozu_XferConnHere();
  int n = ozu_CmdGlob(cmd, spath, 1);
  if (n < 0)
    return false;
  if (globInx == 0)
    return true;
  // The matches are copied out of the shared glob list before it is released, and made absolute
  // while the source's connection is still current.
  std::vector<match_t> matches;
  for (int k = 0; k < globInx; ++k)
    matches.push_back({absPath(globv[k].name), globv[k].dir != 0, globv[k].globbed != 0});
  ozu_CmdGlobDone(cmd);
  if (!*firstMatched) {
    *firstMatched = true;
    // Asked once, at the first source that matches something. For "a b t" there are 2 sources: at
    // a, 1 < 2 means more may come. If a matched nothing and b is one file, 2 < 2 is false and t
    // may be a plain file.
    bool several = matches.size() > 1 || i + 1 < sources;
    // Several sources onto one file would each replace the one before.
    bool targetIsDir = g.targetExists && (targetAttrs->Attrs.Type == 132 || targetAttrs->Attrs.Type == 130);
    // A link passes as a possible directory here; what it really names is found out per file in
    // overwriteOrInsertAllowed.
    if (several && !targetIsDir) {
      ozu_ReportExit(OZU_EX_USAGE, "*** %s: target '%s' is not a directory\n", verb,
                     core_NameText(g.sink_path).c_str());
      return false;
    }
  }
  bool haveDir = false;
  for (const match_t &m : matches) {
    if (interrupted || g.quit)
      break;
    if (m.dir) {
      // Directories are only noted in this pass. The second pass below still needs -r, so one
      // found by a pattern without -r is left out without a message.
      if (g.opt.recursive || m.globbed)
        haveDir = true;
      else
        ozu_ReportExit(OZU_EX_USAGE, "*** %s: omitting directory '%s'\n", verb, core_NameText(m.name).c_str());
      continue;
    }
    int rc = copyMatch(m, targetAttrs);
    // copyMatch may have appended the file's name; without the cut the next file would be placed
    // below it.
    g.sink_path.resize(g.baseLen);
    if (rc < 0) {
      // Ends the later sources too, not just the matches of this one.
      g.quit = true;
      break;
    }
  }
  if (!interrupted && !g.quit && haveDir && g.opt.recursive) {
    for (const match_t &m : matches) {
      if (interrupted)
        break;
      // A failure ends this source's directories, but the function still returns true, so the next
      // source is tried.
      if (m.dir && copyDirectory(cmd, m) < 0)
        break;
    }
  }
  return true;
}

int commonCpCommand(char *cc, int cclen, int conditionalCopy)
{
  ozu_cmd_t cmd(cc, cclen);
  actionVerb = "copied";
  // Everything from the previous run is dropped first; conditionalCopy is set after this because
  // the reset clears it.
  g = cpRun();
  g.conditionalCopy = conditionalCopy;
  if (cmd.argc == 0) {
    cpUsage();
    return 1;
  }
  if (cpOptions(&cmd) < 0)
    return 1;
  // Taken before findTarget, which can make the target's connection the current one.
  ozu_context_t *startCtx = keyset ? keyset->curContext : nullptr;
  bool srcFirewall = startCtx && startCtx->firewallMode;
  if (cmd.names.size() < 2) {
    missingObjectsMsg();
    return 1;
  }
  quor_fileattr_t targetAttrs;
  if (findTarget(&cmd, &targetAttrs) < 0)
    return 1;
  // Read before switching back, while the target's connection is still current.
  ozu_context_t *sinkCtx = keyset ? keyset->curContext : nullptr;
  bool sinkFirewall = sinkCtx && sinkCtx->firewallMode;
  if (ozu_CmdSwitchBack(&cmd) < 0)
    return 1;
  firewallFlags(srcFirewall, sinkFirewall);
  g.batch.home = ozu_XferConnOf(startCtx ? startCtx->handle : -1);
  g.batch.out = ozu_XferOutputNow();
  // No return may come between this and xfer_End: the loop leaves by break so that the batch is
  // closed on each path.
  xfer_Begin(&g.batch);
  bool firstMatched = false;
  // The bound stops one short of the end, because the last name is the target.
  for (size_t i = 0; i + 1 < cmd.names.size() && !interrupted && !g.quit; ++i)
    if (!copySource(&cmd, i, &targetAttrs, &firstMatched))
      break;
  xfer_End(&g.batch);
  return 0;
}

}  // namespace

int ozu_CpCommand(char *cc, int cclen) { return commonCpCommand(cc, cclen, 0); }

// Differs from cp only in the 1, which makes takeForce refuse -f and cpOptions switch on -U and
// -p.
int ozu_CcpCommand(char *cc, int cclen) { return commonCpCommand(cc, cclen, 1); }
