// The storage and local directory walkers.
#include "ozu_walk.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_program.h"

namespace {

// With storage set, a name joined to "/" gives "/x" and not "//x". For other directories one slash
// is added, so dir must come without a trailing one, as trimmed leaves it.
std::string joinPath(const std::string &dir, const char *name, bool storage)
{
  if (storage && dir == "/")
    return "/" + std::string(name);
  return dir + "/" + name;
}

// A null path becomes an empty string. One trailing slash is dropped, so "/a/b/" gives "/a/b",
// while "/" alone is kept: without the size test the root would turn into an empty path.
std::string trimmed(const char *path)
{
  std::string p = path ? path : "";
  if (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return p;
}

// An entry a gateway lists whose name is not one component is reported
// and left out: it would lead a walk, and what it writes, out of its
// directory.
void badEntryName(const char *walker, const char *name, const std::string &dir)
{
  ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** %s: illegal entry name `%s' in directory %s - skipped", walker,
             core_NameText(name).c_str(), core_NameText(dir).c_str());
}

}  // namespace

// Tells whether name is a single path component. Empty, ".", ".." and anything holding a slash are
// refused, while a name such as "..x" passes. The name must not be null, since its first byte is
// read straight away.
int ozu_IsEntryName(const char *name)
{
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

// Sorts a listed name three ways: 0 for "." and "..", to be skipped in silence, 1 for a usable
// name, and -1 for a bad one, which has then been reported. An empty name is a bad one. Callers
// count only the -1 as an error.
int ozu_ListedName(const char *caller, const char *name, const char *dir)
{
  // This must come before ozu_IsEntryName, which refuses the two dot names as well: the other way
  // round, every listing that holds them would report errors.
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return 0;
  if (ozu_IsEntryName(name))
    return 1;
  badEntryName(caller, name, dir);
  return -1;
}

// Reads one batch of entries from offset on. A result of -16 means the directory is busy, and the
// read is repeated after a sleep until something else comes back or the user interrupts. So a
// caller sees -16 only after an interrupt; other results, errors included, are passed on as they
// are.
int ozu_ReadAttrsWaiting(int dirdes, uint64_t offset, ns_DirEntry_t *batch, size_t count,
                         int withAttrs, uint32_t *end, uint64_t *next, const char *dir)
{
  bool busyShown = false;
  int got;
  for (;;) {
    got = ozu_EioRetry([&] {
      // The call takes the size of the buffer in bytes, while count is in entries.
      return quor_ReadAttrs(dirdes, offset, uint32_t(sizeof(ns_DirEntry_t) * count), withAttrs,
                            end, next, batch);
    });
    if (got != -16)
      break;
    *end = 0;
    if (interrupted)
      break;
    std::string msg = "[directory " + core_NameText(dir) + " busy...waiting]";
    ozu_ConsoleMessage(msg.c_str());
    busyShown = true;
    ozugw_ThreadSleep(1, 0);
  }
  // The empty message follows only when a busy notice was shown, so an ordinary read leaves the
  // console alone.
  if (busyShown)
    ozu_ConsoleMessage("");
  return got;
}

// Reads the directory in one pass, hands each usable entry to entCallback and keeps the
// subdirectories aside, then closes the handle and calls itself for each of them. Because of that
// close, a deep tree does not hold one open directory per level. Errors are counted and the walk
// goes on where it can; the result is -1 if there was any, here or below, else 0.
int readQUORdir(const char *path, int recurse, quordir_ent_func_t entCallback,
                quordir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback)
{
  std::string dir = trimmed(path);
  // A path of 1039 bytes is taken, one of 1040 is refused. enddirCallback runs on this way out
  // too, so a caller that pairs it with the start of a directory stays in step.
  if (dir.size() > 1039) {
    ozu_StorageError(OZU_EX_STORAGE, -86, "readQUORdir", dir.c_str());
    if (enddirCallback)
      enddirCallback(dir.c_str());
    return -1;
  }
  if (debug >= 1)
    fprintf(stderr, "readQUORdir: reading QUOR directory '%s',recursion flag=%d\n", dir.c_str(),
            recurse);
  int errors = 0;
  int dirdes = ozu_EioRetry([&] { return quor_Opendir(dir.c_str()); });
  // These are copies of the entries and not pointers to them, because each read fills batch anew.
  std::vector<ns_DirEntry_t> subdirs;
  std::vector<ns_DirEntry_t> batch;
  if (dirdes < 0) {
    ozu_StorageError(OZU_EX_STORAGE, dirdes, "quor_Opendir", dir.c_str());
    ++errors;
  } else {
    quor_Attrs_t attrs;
    int rc = ozu_EioRetry([&] { return quor_GetListAttrs(dir.c_str(), &attrs); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_NOINPUT, rc, "quor_GetListAttrs", dir.c_str());
      ++errors;
    } else {
      // The batch holds one more than the entry count, within 1 and the configured maximum. With a
      // maximum of 200, 10 entries give 11 and 5000 give 200; a maximum of 0 gives 1, so the
      // buffer is never empty.
      long n = long(attrs.EntryCount) + 1;
      if (n > globalDefs.maxReaddirEntries)
        n = globalDefs.maxReaddirEntries;
      if (n < 1)
        n = 1;
      batch.resize(size_t(n));
      uint64_t offset = 0;
      uint32_t end = 0;
      while (!interrupted && !end) {
        uint64_t next = 0;
        int got = ozu_ReadAttrsWaiting(dirdes, offset, batch.data(), batch.size(), 1, &end, &next,
                                       dir.c_str());
        if (got == -16)
          break;  // interrupted while busy
        if (got < 0) {
          ozu_StorageError(OZU_EX_STORAGE, got, "quor_ReadAttrs", dir.c_str());
          ++errors;
          break;
        }
        if (debug >= 2)
          fprintf(listF, "/debug/read %d entries starting at %d,%d and ending at %d,%d\n", got,
                  int(offset >> 32), int(offset & 0xffffffff), int(next >> 32),
                  int(next & 0xffffffff));
        // The next read starts where the gateway said this one ended; the offset is not worked out
        // from the number of entries.
        offset = next;
        // The test against the batch size keeps the index inside the buffer even if got is larger
        // than what was asked for.
        for (int i = 0; i < got && i < int(batch.size()) && !interrupted; ++i) {
          ns_DirEntry_t &e = batch[size_t(i)];
          // Ends the name inside its array whatever was delivered, since the string calls below
          // run up to a null byte.
          e.Name[sizeof e.Name - 1] = '\0';
          if (debug >= 2)
            fprintf(listF, "/debug/current inx=%d, entry name=%s\n", i, e.Name);
          int listed = ozu_ListedName("readQUORdir", e.Name, dir.c_str());
          // Only a name that was reported as bad counts as an error; "." and ".." are passed over.
          if (listed <= 0) {
            errors += listed < 0 ? 1 : 0;
            continue;
          }
          std::string full = joinPath(dir, e.Name, true);
          int isdir = e.Attrs.Type == 132 ? 1 : 0;
          if (isdir) {
            if (debug >= 2)
              fprintf(listF, "found subdirectory %s\n", full.c_str());
            // The copy is taken before entCallback gets a pointer to the entry, so what the
            // callback changes there does not reach the descent.
            if (recurse)
              subdirs.push_back(e);
          }
          if (verboseFlag)
            fprintf(listF, "Entry name %s\n", core_NameText(e.Name).c_str());
          // Whatever the callback returns is not looked at, so it cannot stop this walk. In the
          // two other walkers a -1 does.
          if (entCallback)
            entCallback(&e, isdir, dir.c_str(), full.c_str());
        }
        if (end && debug >= 2)
          fprintf(listF, "%s: end of initial pass on subdir `%s'\n", "readQUORdir", dir.c_str());
      }
    }
    rc = ozu_EioRetry([&] { return quor_Closedir(dirdes); });
    if (rc < 0) {
      ozu_StorageError(OZU_EX_IOERR, rc, "quor_Closedir", dir.c_str());
      ++errors;
    }
    for (ns_DirEntry_t &e : subdirs) {
      std::string full = joinPath(dir, e.Name, true);
      if (verboseFlag)
        fprintf(listF, "Subdirectory %s\n", core_NameText(full.c_str()).c_str());
      // Entered by its path, which the gateway resolves through links: a
      // link listed as a directory, or put in its place since, would lead
      // the walk out of the tree.
      quor_stat_t st;
      rc = ozu_EioRetry([&] { return quor_Lstat(full.c_str(), &st); });
      // Something that is no directory any more takes the same way as a failed quor_Lstat:
      // reported, counted and not entered.
      if (rc == 0 && !S_ISDIR(st.st_mode))
        rc = -20;
      if (rc < 0) {
        ozu_StorageError(OZU_EX_STORAGE, rc, "readQUORdir", full.c_str());
        ++errors;
        continue;
      }
      // A negative answer leaves out the whole subtree without counting an error, and
      // enddirCallback is not called for it.
      if (subdirCallback && subdirCallback(e.Name, full.c_str(), &e) < 0)
        continue;
      if (readQUORdir(full.c_str(), recurse, entCallback, subdirCallback, enddirCallback) != 0)
        ++errors;
    }
  }
  if (debug >= 2)
    fprintf(listF, "readQUORdir: end of directory `%s' reached \n", dir.c_str());
  if (enddirCallback)
    enddirCallback(dir.c_str());
  return errors ? -1 : 0;
}

// Goes over one open directory up to twice. The first pass hands every entry to entCallback, the
// second rewinds and descends, so all entries of a directory are reported before those of its
// subdirectories. The handle stays open during the descent, which costs one descriptor per level.
int readLocalDir(const char *path, int recurse, localdir_ent_func_t entCallback,
                 statdir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback)
{
  std::string dir = trimmed(path);
  if (dir.size() > 4111) {
    ozu_StorageError(OZU_EX_STORAGE, -86, "readLocalDir", dir.c_str());
    if (enddirCallback)
      enddirCallback(dir.c_str());
    return -1;
  }
  if (debug >= 1)
    fprintf(stderr, "readLocalDir: reading directory '%s'\n", dir.c_str());
  int errors = 0;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Error %d opening local directory %s\n", errno,
               core_NameText(dir.c_str()).c_str());
    ++errors;
  } else {
    bool sawDir = false;
    bool stop = false;
    for (int pass = 0; pass < 2 && !stop; ++pass) {
      if (pass == 1) {
        // Without recursion, or when the first pass met no directory, there is nothing to descend
        // into and the second reading is saved.
        if (!recurse || !sawDir)
          break;
        rewinddir(d);
      }
      struct dirent64 *e;
      while (!interrupted && (e = readdir64(d)) != nullptr) {
        if (e->d_name[0] == '\0' || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
          continue;
        std::string full = dir + "/" + e->d_name;
        struct stat64 st;
        // lstat64 does not follow links, so a symbolic link to a directory has isdir 0 and is not
        // entered. A link that points back up the tree cannot make the walk run in circles.
        if (lstat64(full.c_str(), &st) != 0) {
          ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                     "*** Error %d trying to stat local node '%s'\n", errno, core_NameText(full.c_str()).c_str());
          ++errors;
          continue;
        }
        int isdir = S_ISDIR(st.st_mode) ? 1 : 0;
        if (pass == 0) {
          if (isdir)
            sawDir = true;
          // Only -1 stops, and it also cancels the second pass. In a subdirectory it ends that
          // directory alone: the caller one level up counts an error and goes on with the next
          // one.
          if (entCallback && entCallback(e, &st, isdir, dir.c_str(), full.c_str()) == -1) {
            ++errors;
            stop = true;
            break;
          }
        } else if (isdir) {
          if (subdirCallback && subdirCallback(e->d_name, full.c_str(), &st) < 0)
            continue;
          if (readLocalDir(full.c_str(), recurse, entCallback, subdirCallback, enddirCallback) != 0)
            ++errors;
        }
      }
      if (debug >= 2)
        fprintf(listF, "readLocalDir: end of pass %d on `%s'\n", pass, dir.c_str());
    }
  }
  if (debug >= 2)
    fprintf(listF, "readLocalDir: end of directory `%s'\n", dir.c_str());
  if (enddirCallback)
    enddirCallback(dir.c_str());
  if (d)
    closedir(d);
  return errors ? -1 : 0;
}

// Works in the two passes of readLocalDir, but reads batches through the gateway. Attributes come
// with the entries, so the first pass needs no separate stat for each name.
int readRemoteDir(const char *path, int recurse, remotedir_ent_func_t entCallback,
                  statdir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback)
{
  static const char *fn = "readRemoteDir";
  std::string dir = trimmed(path);
  if (dir.size() > 4096) {
    ozu_StorageError(OZU_EX_STORAGE, -86, fn, dir.c_str());
    if (enddirCallback)
      enddirCallback(dir.c_str());
    return -1;
  }
  if (debug >= 1)
    fprintf(stderr, "%s: reading directory '%s'\n", fn, dir.c_str());
  int errors = 0;
  int dirdes = ozugw_LfxOpendir(dir.c_str());
  if (dirdes < 0) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "***%s: Error %d opening local directory %s\n", fn,
               dirdes, core_NameText(dir.c_str()).c_str());
    ++errors;
  } else {
    int n = globalDefs.maxReaddirEntries > 0 ? globalDefs.maxReaddirEntries : 1;
    // Each level of the recursion has its own batch; a shared one would be overwritten by the
    // descent while this loop still has entries to go through.
    std::vector<ozu_lfx_attrs_t> batch(static_cast<size_t>(n));
    bool sawDir = false;
    bool stop = false;
    for (int pass = 0; pass < 2 && !stop; ++pass) {
      if (pass == 1) {
        if (!recurse || !sawDir)
          break;
        int rc = ozugw_LfxRewinddir(dirdes);
        if (rc < 0) {
          ozu_StorageError(OZU_EX_STORAGE, rc, "ozugw_LfxRewinddir", dir.c_str());
          ++errors;
          break;
        }
      }
      // Reset for each pass, or the second one would find the end already reached and read
      // nothing.
      int end = 0;
      while (!stop && !end && !interrupted) {
        int got = ozugw_LfxReadattrs(dirdes, n, &end, batch.data());
        if (got < 0) {
          ozu_StorageError(OZU_EX_STORAGE, got, "ozugw_LfxReadattrs", dir.c_str());
          ++errors;
          stop = true;
          break;
        }
        for (int i = 0; i < got && i < n && !interrupted; ++i) {
          ozu_lfx_attrs_t &e = batch[size_t(i)];
          e.Filename[sizeof e.Filename - 1] = '\0';
          if (strcmp(e.Filename, ".") == 0 || strcmp(e.Filename, "..") == 0)
            continue;
          if (!ozu_IsEntryName(e.Filename)) {
            // Both passes meet it; the first one tells.
            if (pass == 0) {
              badEntryName(fn, e.Filename, dir);
              ++errors;
            }
            continue;
          }
          std::string full = dir + "/" + e.Filename;
          // The joined path is measured as well: a directory within the limit can hold a name that
          // takes it over. Such an entry is neither reported to the callback nor entered.
          if (full.size() > 4096) {
            ozu_StorageError(OZU_EX_STORAGE, -86, fn, full.c_str());
            ++errors;
            continue;
          }
          struct stat64 st;
          // Fields that the conversion does not set reach the callbacks as zero and not as
          // leftovers from the stack.
          memset(&st, 0, sizeof st);
          ozugw_LfxStatToStat(&e.LfxAttrs, &st);
          int isdir = S_ISDIR(st.st_mode) ? 1 : 0;
          if (pass == 0) {
            if (isdir)
              sawDir = true;
            if (entCallback && entCallback(&st, isdir, dir.c_str(), full.c_str()) == -1) {
              ++errors;
              stop = true;
              break;
            }
          } else if (isdir) {
            // As in readQUORdir: entered by a path the gateway resolves
            // through links.
            struct stat64 now;
            // The fresh answer in now only decides whether to enter; subdirCallback still gets st,
            // built from the listing.
            int rc = ozugw_LfxLstat(full.c_str(), &now);
            if (rc == 0 && !S_ISDIR(now.st_mode))
              rc = -20;
            if (rc < 0) {
              ozu_StorageError(OZU_EX_STORAGE, rc, fn, full.c_str());
              ++errors;
              continue;
            }
            if (subdirCallback && subdirCallback(e.Filename, full.c_str(), &st) < 0)
              continue;
            if (readRemoteDir(full.c_str(), recurse, entCallback, subdirCallback,
                              enddirCallback) != 0)
              ++errors;
          }
        }
      }
      if (debug >= 2)
        fprintf(listF, "readRemoteDir: end of pass %d on `%s'\n", pass, dir.c_str());
    }
  }
  if (debug >= 2)
    fprintf(listF, "readRemoteDir: end of directory `%s'\n", dir.c_str());
  // The callback runs while the handle is still open. A failing close after it still turns the
  // result into -1.
  if (enddirCallback)
    enddirCallback(dir.c_str());
  if (dirdes >= 0) {
    int rc = ozugw_LfxClosedir(dirdes);
    if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "ozugw_LfxClosedir", dir.c_str());
      ++errors;
    }
  }
  return errors ? -1 : 0;
}
