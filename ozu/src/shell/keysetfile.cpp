// Saved keysets: the keyset file format, its readers and writers over local
// and storage files, and the commands keep, show, free and adopt.
#include "ozu_keysetfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ozu_cmdframe.h"
#include "core_errors.h"
#include "core_keepattrs.h"
#include "ozu_keyset.h"
#include "ozu_locks.h"
#include "ozu_log.h"
#include "ozu_tokens.h"
#include "ozu_walk.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "shell_commands.h"

// Saves the session's keyset as a small text file, locally or in storage, and lists, deletes and
// loads such files. Reading goes through one stream type over either a local FILE or a storage
// descriptor; the openers check the magic first line and return a stream standing at the first
// setting. parseKeysetLine splits each line in place, and adopting passes the pairs to setKeyword
// on sesskeyset. Keeping writes a new file beside the target and renames it, or writes in place
// when the old file's attributes cannot be carried over. Every opened stream must end in
// ozu_ksClose, which also frees it.
struct ozu_kstream {
  // Decides the kind of stream: when set, stdio does the buffering and the fields for storage stay
  // unused; when null, qfd and the two buffers are in use.
  FILE *local = nullptr;
  int qfd = -1;
  std::string rbuf;  // storage bytes read and not yet handed out
  size_t rpos = 0;
  // Set by an empty or failed read; bytes still in rbuf are handed out before the reader sees the
  // end.
  bool eof = false;
  std::string wbuf;  // storage bytes waiting to be written
  // Sticky: once a read or write fails nothing clears it, so ozu_ksClose can still report an early
  // failure.
  bool failed = false;
};

namespace {

// Also the size of an array on the stack in ozu_ksGets, so raising it costs stack space.
const size_t kReadChunk = 65536;
// A threshold, not a cap: text is appended first and the size tested afterwards, so the buffer can
// pass 1048576 bytes before it is flushed.
const size_t kWriteChunk = 1 << 20;

// A keyset name is one file name: no "/", and not "." or "..".
bool validName(const char *name)
{
  // The name is pasted straight into a path, so a slash would lead out of the keyset directory,
  // and "." or ".." would name a directory instead of a file.
  if (strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
    return true;
  ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** illegal keyset name: `%s'", name);
  return false;
}

const char *storageHome(void)
{
  ozu_context_t *c = sesskeyset.curContext;
  // Gives "" instead of null because callers build a std::string from the result, which must not
  // be given a null pointer.
  return c && c->curLogin.homeDir ? c->curLogin.homeDir : "";
}

const char *localHome(void) { return localHomeDir ? localHomeDir : ""; }

std::string keysetPath(bool local, const char *name)
{
  return std::string(local ? localHome() : storageHome()) + "/" + OZU_KEYSET_DIR + "/" + name;
}

int flushStorage(ozu_kstream_t *f)
{
  size_t done = 0;
  // A write may take only part of the data. If 60 of 100 bytes go out, the next call starts at
  // offset 60 with 40 left; a result of zero counts as failure, or the loop could spin forever.
  while (done < f->wbuf.size()) {
    ssize_t n = quor_Write(f->qfd, f->wbuf.data() + done, f->wbuf.size() - done);
    if (n <= 0) {
      f->failed = true;
      break;
    }
    done += size_t(n);
  }
  // The buffer is emptied after a failure too, so unsent bytes are dropped, not retried; the
  // sticky flag keeps the loss visible.
  f->wbuf.clear();
  return f->failed ? -1 : 0;
}

// The lines of the storage keyset file, without the magic line.
std::vector<std::string> storageLines(const Keyset *k)
{
  std::vector<std::string> out;
  char line[8400];
  auto add = [&](const char *fmt, auto... args) {
    snprintf(line, sizeof line, fmt, args...);
    out.push_back(line);
  };
  const ozu_context_t *c = k->curContext;
  add("backup  = \"%s\"\n", k->backup ? "on" : "off");
  // An automatic choice is written as the word "auto", since the number in cos would not say that
  // it was chosen that way.
  if (k->autocosFlag)
    add("%s", "cosid = \"auto\"\n");
  else
    add("cosid = \"%d\"\n", k->cos);
  add("talk  = \"%s\"\n", k->talk ? "on" : "off");
  add("wait  = \"%d\"\n", k->wait);
  add("copies = \"%d\"\n", k->copies);
  add("lines = \"%d\"\n", k->lines_per_page);
  add("columns = \"%d\"\n", k->cols_per_line);
  add("family_id = \"%d\"\n", c ? c->defaultFamilyID : 0);
  add("PS1 = \"%s\"\n", k->PS1 ? k->PS1 : "");
  add("PS2 = \"%s\"\n", k->PS2 ? k->PS2 : "");
  // Each directory slot gets a line, with an empty value when it is unset or there is no context,
  // so the set of lines does not depend on the session.
  for (int i = 0; i < OZU_NWD; ++i)
    add("dir%d = \"%s\"\n", i, c && c->wd[i] ? c->wd[i] : "");
  return out;
}

// The first line after opening: the stream positioned after a good magic
// line, else null (the stream closed).
ozu_kstream_t *checkMagic(ozu_kstream_t *f, const std::string &path)
{
  char line[OZU_KEYSET_LINE];
  if (ozu_ksGets(line, sizeof line, f) == nullptr) {
    if (debug >= 1)
      fprintf(listF, "...null keyset file: `%s'\n", path.c_str());
    // The stream is closed here on both failure paths, so a caller that gets null has nothing left
    // to close.
    ozu_ksClose(f);
    return nullptr;
  }
  size_t n = strlen(line);
  // The newline is cut before the comparison, so a file holding only the magic text matches with
  // or without a line end.
  if (n > 0 && line[n - 1] == '\n')
    line[n - 1] = '\0';
  if (strcmp(line, OZU_KEYSET_MAGIC) != 0) {
    if (debug >= 1)
      fprintf(listF, "...not a keyset file (bad magic): `%s'\n", path.c_str());
    ozu_ksClose(f);
    return nullptr;
  }
  return f;
}

void listLines(ozu_kstream_t *f)
{
  char line[OZU_KEYSET_LINE];
  while (ozu_ksGets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#')
      continue;
    char *kw = nullptr, *val = nullptr;
    // A line that does not parse is skipped and the listing goes on.
    if (parseKeysetLine(line, &kw, &val) == 0)
      fprintf(listF, "   %s = %s\n", kw, val);
  }
}

void listName(const char *name)
{
  // "-" is the name ozu_KeepCommand uses when none is given, so it is shown as the default and not
  // as a user's own name.
  if (strcmp(name, "-") == 0)
    fprintf(listF, "   (system default: -)\n");
  else
    fprintf(listF, "    %s\n", name);
}

struct keysetOpts {
  bool local = false;
};

// The "h" row names no field, so local keeps its default of false, which means storage.
const ozu_optdecl_t<keysetOpts> keysetRows[] = {
    {"h", nullptr, OZU_ARG_NONE, nullptr, nullptr, nullptr},
    {"l", nullptr, OZU_ARG_NONE, &keysetOpts::local, nullptr, nullptr},
};

// The tail's settings, objects and flag words: 0, or 1 after the parse
// failure message (its text and destinations) or an unknown letter.
int readTail(ozu_cmd_t *cmd, keysetOpts *opt, const char *failFmt, int failDest,
             bool settingsAreKeywords)
{
  if (cmd->parsed < 0) {
    ozu_Report(OZU_EX_USAGE, failDest, failFmt, verb);
    return 1;
  }
  // Only KEEP takes settings as part of its work; for the other commands they bring a message, but
  // the command still goes on.
  if (!settingsAreKeywords && !cmd->settings.empty())
    ozu_ExtraneousOptionsMsg();
  if (ozu_CmdObjectFlags(cmd, keysetRows, opt) < 0)
    return 1;
  return 0;
}

void showOne(const char *name, bool local)
{
  if (debug >= 2)
    fprintf(listF, "showing keyset `%s'\n", name);
  ozu_kstream_t *f = local ? openKeysetFile(name) : openQUORKeysetFile(name);
  // Silent on purpose at this level: the openers print the reason when debug is 1 or more.
  if (f == nullptr)
    return;
  if (local)
    listKeysetFile(f);
  else
    listQUORKeysetFile(f);
  ozu_ksClose(f);
}

void showLocalDirectory(void)
{
  std::string dir = std::string(localHome()) + "/" + OZU_KEYSET_DIR;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory just means that nothing was ever kept, so only other errors are
    // reported.
    if (errno != ENOENT)
      ozu_Report(OZU_EX_STORAGE, OZU_TO_LOCALLOG, "*** Error reading directory `%s'", dir.c_str());
    return;
  }
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '\0')
      continue;
    std::string full = dir + "/" + e->d_name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is listed as well.
    if (stat(full.c_str(), &st) != 0) {
      if (debug >= 1)
        fprintf(listF, "(cannot stat potential keyset file: `%s'\n", full.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode))
      continue;
    // Opening is the test: the opener checks the magic line, so ordinary files in the directory
    // drop out here. The stream is then closed without reading any settings.
    ozu_kstream_t *f = openKeysetFile(e->d_name);
    if (f == nullptr)
      continue;
    listName(e->d_name);
    ozu_ksClose(f);
  }
  closedir(d);
}

void showStorageDirectory(void)
{
  std::string dir = std::string(storageHome()) + "/" + OZU_KEYSET_DIR;
  quor_stat_t st;
  int rc = ozu_EioRetry([&] { return quor_Stat(dir.c_str(), &st); });
  // -2 is handled as "no such directory", the same reading by which ozu_KeepCommand goes on to
  // create it, so the listing is simply empty.
  if (rc == -2)
    return;
  if (rc < 0) {
    setExitResult(OZU_EX_STORAGE, quor_perror(rc, "read QUOR directory", dir.c_str(), nullptr),
                  OZU_TO_LOCALLOG);
    return;
  }
  readQUORdir(dir.c_str(), 0, showEntCallback, nullptr, nullptr);
}

// A keyset file written where it stands: what a new file could not keep
// of it (why) stays.
void warnInPlace(const std::string &path, const std::string &why)
{
  ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: keep: %s is written in place, as %s; a failure leaves it cut short",
             path.c_str(), why.c_str());
}

// Writes the local keyset file at path (through a new file beside it that
// then takes its place): 0, or -1 after a message.
int keepLocal(const std::string &path)
{
  // The new file sits in the same directory, since rename cannot cross file systems: a path ending
  // in "/work" gives one ending in "/.#work".
  std::string temp = path.substr(0, path.rfind('/') + 1) + ".#" + path.substr(path.rfind('/') + 1);
  FILE *f = fopen(temp.c_str(), "w+e");
  std::string cannot;
  // The old file's attributes are put on the new one while it is still empty. A negative result
  // switches to writing in place; a failed fopen does not, and ends in the error below.
  bool inPlace = f != nullptr && core_CarryLocalAttrs(AT_FDCWD, path.c_str(), fileno(f), &cannot) < 0;
  if (inPlace) {
    fclose(f);
    unlink(temp.c_str());
    warnInPlace(path, cannot);
    f = fopen(path.c_str(), "we");
  }
  if (f == nullptr) {
    ozu_Report(OZU_EX_CANTCREAT, OZU_TO_ALL, "*** KEEP: error creating keyset file `%s'",
               path.c_str());
    return -1;
  }
  fputs(OZU_KEYSET_MAGIC "\n", f);
  ozu_ListKeyset(f, &sesskeyset);
  // The error flag must be read before fclose, which destroys the stream; fclose is checked too
  // because buffered text may fail only when it is flushed there.
  bool bad = ferror(f) != 0;
  if (fclose(f) != 0)
    bad = true;
  // The old keyset stays whole until this point, as rename swaps the finished file in with one
  // step. In-place writing has nothing to rename.
  if (!bad && !inPlace && rename(temp.c_str(), path.c_str()) != 0)
    bad = true;
  if (bad) {
    if (!inPlace)
      unlink(temp.c_str());
    ozu_Report(OZU_EX_CANTCREAT, OZU_TO_ALL, "*** KEEP: error writing keyset file `%s'",
               path.c_str());
    return -1;
  }
  return 0;
}

int keepStorage(const std::string &path)
{
  ozu_context_t *in = keyset->curContext;
  int size = 0;
  // With a null stream this only works out the size, which the class of service selection needs
  // before the file exists.
  quor_WriteKeyset(nullptr, &sesskeyset, &size);
  if (debug >= 2)
    fprintf(listF, "debug: need %d bytes for quor keyset file %s\n", size, path.c_str());
  uint32_t subsys = ozu_GetParentSubsysID(path.c_str());
  quor_cos_hints_t hints;
  quor_cos_priorities_t prio;
  // Zeroed first because they are passed to the open even when there is no context and no
  // selection is made.
  memset(&hints, 0, sizeof hints);
  memset(&prio, 0, sizeof prio);
  if (in != nullptr)
    quorex_SelectCOS(in->namedCosList, uint64_t(size), uid_t(in->curLogin.uid),
                     gid_t(in->curLogin.gid), uint32_t(in->curLogin.acctId), keyset->copies,
                     long(subsys), &hints, &prio);
  quor_fileattr_t was;
  // Only an existing entry of type 129 or 131, the types showEntCallback also accepts, has
  // attributes to carry over.
  bool had = ozu_EioRetry([&] { return quor_FileGetAttributes(path.c_str(), &was); }) == 0 &&
             (was.Attrs.Type == 129 || was.Attrs.Type == 131);
  std::string temp = path.substr(0, path.rfind('/') + 1) + ".#" + path.substr(path.rfind('/') + 1);
  // Returns -1 when the file could not be opened, already reported; 1 when writing or closing
  // failed, left for the caller to report; and 0 on success.
  auto write = [&](const std::string &to) {
    int err = 0;
    ozu_kstream_t *f = ozu_ksOpenQUOR(to.c_str(), "w", &hints, &prio, &err);
    if (f == nullptr) {
      ozu_Report(OZU_EX_CANTCREAT, OZU_TO_ALL, "*** KEEP: error creating QUOR keyset file `%s'",
                 path.c_str());
      return -1;
    }
    bool bad = quor_WriteKeyset(f, &sesskeyset, &size) < 0;
    // The close is part of the write: text still buffered is flushed there, so its result decides
    // success as well.
    if (ozu_ksClose(f) < 0)
      bad = true;
    return bad ? 1 : 0;
  };
  int bad = write(temp);
  if (bad < 0)
    return -1;
  std::string cannot;
  // Attributes are carried after the temporary file is complete and before it is renamed. If that
  // works, or there was no old file, this condition is false and the else branch does the rename.
  if (!bad && had && core_CarryStoredAttrs(&was.Attrs, path.c_str(), temp.c_str(), &cannot) < 0) {
    ozu_EioRetry([&] { return quor_Unlink(temp.c_str()); });
    warnInPlace(path, cannot);
    bad = write(path);
    if (bad < 0)
      return -1;
    // The in-place copy is already at its final path, so there is nothing to rename or remove.
    if (!bad)
      return 0;
  } else if (!bad && ozu_EioRetry([&] { return quor_Rename(temp.c_str(), path.c_str()); }) < 0) {
    bad = 1;
  }
  if (bad) {
    ozu_EioRetry([&] { return quor_Unlink(temp.c_str()); });
    ozu_Report(OZU_EX_CANTCREAT, OZU_TO_ALL, "*** KEEP: error writing QUOR keyset file `%s'",
               path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// ---- streams ----

ozu_kstream_t *ozu_ksOpenQUOR(const char *path, const char *mode, const quor_cos_hints_t *hints,
                              const quor_cos_priorities_t *prio, int *err)
{
  // Only the first letter of mode counts: "w" creates or empties the file, and anything else opens
  // it for reading.
  int flags = mode[0] == 'w' ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY;
  int fd = ozu_EioRetry([&] { return quor_Open(path, flags, 0666, hints, prio, nullptr); });
  if (fd < 0) {
    if (err)
      *err = fd;
    return nullptr;
  }
  auto *f = new ozu_kstream_t;
  f->qfd = fd;
  return f;
}

ozu_kstream_t *ozu_ksFromFILE(FILE *file)
{
  // Null passes through, so openKeysetFile can wrap the result of fopen directly and test once.
  // Otherwise the stream takes over the FILE, and ozu_ksClose closes it.
  if (file == nullptr)
    return nullptr;
  auto *f = new ozu_kstream_t;
  f->local = file;
  return f;
}

char *ozu_ksGets(char *buf, int size, ozu_kstream_t *f)
{
  // A buffer needs room for at least one character and the terminator.
  if (f == nullptr || size < 2)
    return nullptr;
  if (f->local != nullptr)
    return fgets(buf, size, f->local);
  for (;;) {
    // Follows fgets: a line is returned with its newline. With "ab\ncd" buffered the first call
    // takes 3 bytes; the second finds no newline, so "cd" waits until more is read, the end is
    // reached or the caller's buffer would be full.
    size_t nl = f->rbuf.find('\n', f->rpos);
    size_t avail = f->rbuf.size() - f->rpos;
    size_t take = 0;
    if (nl != std::string::npos)
      take = nl - f->rpos + 1;
    else if (avail >= size_t(size - 1) || (f->eof && avail > 0))
      take = avail;
    // A line longer than the buffer comes out in pieces of size - 1 bytes over several calls.
    if (take > size_t(size - 1))
      take = size_t(size - 1);
    if (take > 0) {
      memcpy(buf, f->rbuf.data() + f->rpos, take);
      buf[take] = '\0';
      f->rpos += take;
      return buf;
    }
    if (f->eof)
      return nullptr;
    // Bytes already handed out are dropped before reading more, so the buffer holds no more than
    // the unfinished line plus one chunk.
    f->rbuf.erase(0, f->rpos);
    f->rpos = 0;
    char chunk[kReadChunk];
    ssize_t n = quor_Read(f->qfd, chunk, sizeof chunk);
    // A read error ends the stream just like end of file; callers see the difference only in the
    // result of ozu_ksClose.
    if (n < 0)
      f->failed = true;
    if (n <= 0)
      f->eof = true;
    else
      f->rbuf.append(chunk, size_t(n));
  }
}

int ozu_ksWrite(ozu_kstream_t *f, const char *text, size_t len)
{
  if (f->local != nullptr) {
    if (fwrite(text, 1, len, f->local) != len)
      f->failed = true;
    return f->failed ? -1 : 0;
  }
  f->wbuf.append(text, len);
  if (f->wbuf.size() >= kWriteChunk)
    flushStorage(f);
  return f->failed ? -1 : 0;
}

int ozu_ksClose(ozu_kstream_t *f)
{
  if (f == nullptr)
    return 0;
  bool bad = f->failed;
  if (f->local != nullptr) {
    if (fclose(f->local) != 0)
      bad = true;
  } else {
    // For a stream opened for reading the write buffer is empty, so this sends nothing and only
    // returns the sticky state.
    if (flushStorage(f) < 0)
      bad = true;
    if (quor_Close(f->qfd) < 0)
      bad = true;
  }
  // Freed even when closing failed, so the pointer must not be used again whatever the result.
  delete f;
  return bad ? -1 : 0;
}

// ---- the format ----

int quor_WriteKeyset(ozu_kstream_t *f, Keyset *keyp, int *sizeptr)
{
  std::vector<std::string> lines = storageLines(keyp);
  lines.insert(lines.begin(), OZU_KEYSET_MAGIC "\n");
  int size = 0;
  // Counts one byte more than each line's length, so the total is larger than the text written: a
  // 13-byte line such as copies = "2" with its newline adds 14.
  for (const std::string &l : lines)
    size += int(l.size()) + 1;
  // Stored before the null test, so that a call without a stream still gives the size.
  if (sizeptr)
    *sizeptr = size;
  if (f == nullptr)
    return 0;
  for (const std::string &l : lines)
    if (ozu_ksWrite(f, l.data(), l.size()) < 0)
      return -1;
  // Forces buffered text out now, so the result covers the data and not just the copying into a
  // buffer.
  if (f->local != nullptr)
    return fflush(f->local) == 0 ? 0 : -1;
  return flushStorage(f);
}

// Cuts the line in place and returns pointers into it, so both are valid only until the buffer is
// reused. From copies = "2" come kw "copies" and val "2".
int parseKeysetLine(char *line, char **kw, char **val)
{
  char *p = line;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
    ++p;
  // A blank line gives -1 without the warning that malformed lines get.
  if (*p == '\0')
    return -1;
  char *k = p;
  while (*p && *p != '=' && *p != ' ' && *p != '\t' && *p != '\n')
    ++p;
  char *kend = p;
  bool bad = *p == '\0';
  if (!bad) {
    while (*p && *p != '=')
      ++p;
    bad = *p == '\0';
  }
  char *v = nullptr;
  if (!bad) {
    ++p;
    // Whatever stands between the equals sign and the opening quote is skipped.
    while (*p && *p != '"')
      ++p;
    bad = *p == '\0';
    if (!bad)
      v = p + 1;
  }
  char *close = nullptr;
  if (!bad) {
    // The last quote closes the value, so quotes inside it survive: "a"b" gives a"b. The search
    // starts after the opening quote, so a lone quote is refused.
    close = strrchr(v, '"');
    bad = close == nullptr;
  }
  // All checks come before the terminators are written, so the warning can still show the whole
  // line.
  if (bad) {
    std::string shown = line;
    while (!shown.empty() && shown.back() == '\n')
      shown.pop_back();
    setExitResult(OZU_EX_DATAERR, "Warning: bad keyset line encountered:", OZU_TO_ALL);
    ozu_Report(OZU_EX_OK, OZU_TO_ALL, "     [%s]", shown.c_str());
    return -1;
  }
  *kend = '\0';
  *close = '\0';
  *kw = k;
  *val = v;
  return 0;
}

ozu_kstream_t *openKeysetFile(const char *name)
{
  std::string path = keysetPath(true, name);
  if (debug >= 2)
    fprintf(listF, "opening keyset file: `%s'\n", path.c_str());
  // The "e" asks for close-on-exec, so child processes do not inherit the descriptor.
  ozu_kstream_t *f = ozu_ksFromFILE(fopen(path.c_str(), "re"));
  if (f == nullptr) {
    if (debug >= 1)
      fprintf(listF, "...cannot open keyset file\n");
    return nullptr;
  }
  return checkMagic(f, path);
}

ozu_kstream_t *openQUORKeysetFile(const char *name)
{
  std::string path = keysetPath(false, name);
  if (debug >= 1)
    fprintf(listF, "opening QUOR-resident keyset file: `%s'\n", path.c_str());
  ozu_kstream_t *f = ozu_ksOpenQUOR(path.c_str(), "r", nullptr, nullptr, nullptr);
  if (f == nullptr) {
    if (debug >= 1)
      fprintf(listF, "...cannot open keyset file\n");
    return nullptr;
  }
  return checkMagic(f, path);
}

void listKeysetFile(ozu_kstream_t *f) { listLines(f); }
void listQUORKeysetFile(ozu_kstream_t *f) { listLines(f); }

int showEntCallback(ns_DirEntry_t *entry, int, const char *, const char *fullPath)
{
  int type = entry->Attrs.Type;
  // Other entries are passed over without an attempt to open them.
  if (type != 129 && type != 131)
    return 0;
  const char *slash = strrchr(fullPath, '/');
  const char *name = slash ? slash + 1 : fullPath;
  // Only the last part of the path is used, and the opener rebuilds it under the session's keyset
  // directory, so this callback suits a listing of that directory alone.
  ozu_kstream_t *f = openQUORKeysetFile(name);
  if (f == nullptr) {
    if (debug >= 1)
      fprintf(listF, "...not a keyset file: `%s'\n", name);
    return 0;
  }
  listName(name);
  ozu_ksClose(f);
  return 0;
}

// ---- the commands ----

int ozu_ShowCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_OBJECTS);
  keysetOpts opt;
  if (readTail(&cmd, &opt, "Error parsing options/objects for '%s'", OZU_TO_LOCALLOG, false) == 0) {
    bool named = false;
    for (char *name; (name = ozu_CmdNextName(&cmd)) != nullptr;) {
      // Set even for an illegal name, so that a mistyped name does not bring up the full list
      // instead.
      named = true;
      if (validName(name))
        showOne(name, opt.local);
    }
    if (!named) {
      fprintf(listF, "Available %s keysets:\n", opt.local ? "local" : "QUOR");
      if (opt.local)
        showLocalDirectory();
      else
        showStorageDirectory();
    }
  }
  fflush(listF);
  return 1;
}

int ozu_KeepCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_OBJECTS);
  keysetOpts opt;
  // Settings in the tail are applied before anything is written, and a bad one stops the command
  // with no file touched.
  if (readTail(&cmd, &opt, "Error parsing options/objects for '%s'", OZU_TO_ALL, true) != 0 ||
      ozu_CmdApplySettings(&cmd) < 0)
    return 0;
  bool local = opt.local;
  const char *name = ozu_CmdNextName(&cmd);
  // The first name is the one used; this second call only finds out whether more follow, so that
  // they can be mentioned.
  if (const char *extra = ozu_CmdNextName(&cmd))
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Extra parameter(s) starting with `%s' ignored\n", extra);
  if (name == nullptr)
    name = "-";
  if (!validName(name))
    return 0;
  std::string dir = std::string(local ? localHome() : storageHome()) + "/" + OZU_KEYSET_DIR;
  mode_t dmode = keyset->curContext ? keyset->curContext->dcreateMode : 0755;
  if (local) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
      // Only a missing directory leads to its creation; with any other error the command stops.
      // mkdir makes just the last level, so the home directory itself must exist.
      if (errno != ENOENT) {
        ozu_Report(OZU_EX_CANTCREAT, OZU_TO_ALL, "*** KEEP: error %d stat-ing `%s'", errno,
                   dir.c_str());
        return 0;
      }
      if (mkdir(dir.c_str(), dmode) != 0) {
        ozu_Report(OZU_EX_CANTCREAT, OZU_TO_ALL, "*** KEEP: error %d creating local directory `%s'",
                   -1, dir.c_str());
        return 0;
      }
    }
  } else {
    quor_stat_t st;
    int rc = ozu_EioRetry([&] { return quor_Stat(dir.c_str(), &st); });
    // As in the local case, -2 for a missing directory is the one failure answered by creating it.
    if (rc == -2) {
      rc = ozu_EioRetry([&] { return quor_Mkdir(dir.c_str(), dmode); });
      if (rc < 0) {
        ozu_Report(OZU_EX_CANTCREAT, OZU_TO_ALL, "*** KEEP: error %d creating QUOR directory `%s'",
                   rc, dir.c_str());
        return 0;
      }
    } else if (rc < 0) {
      setExitResult(OZU_EX_CANTCREAT, quor_perror(rc, "stat QUOR directory", dir.c_str(), nullptr),
                    OZU_TO_ALL);
      return 0;
    }
  }
  std::string path = dir + "/" + name;
  if (local)
    keepLocal(path);
  else
    keepStorage(path);
  return 0;
}

int ozu_FreeCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_OBJECTS);
  keysetOpts opt;
  if (readTail(&cmd, &opt, "Error parsing options/objects for '%s'", OZU_TO_ALL, false) != 0)
    return 1;
  // The message is held back when flag words were given, even if no name came with them.
  if (cmd.names.empty() && cmd.flagWords == 0)
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** FREE: missing keyset name");
  for (char *name; (name = ozu_CmdNextName(&cmd)) != nullptr;) {
    if (!validName(name))
      continue;
    std::string path = keysetPath(opt.local, name);
    if (opt.local) {
      if (unlink(path.c_str()) == 0)
        ozu_Report(OZU_EX_OK, OZU_TO_ALL, "freed keyset `%s'", name);
      else if (errno == ENOENT)
        ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: no such keyset - `%s'", name);
      else
        ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Error unlinking keyset file `%s'", name);
      continue;
    }
    int rc = ozu_EioRetry([&] { return quor_Unlink(path.c_str()); });
    if (rc == 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "freed keyset `%s'", name);
      ozu_LogFileUnlink(path.c_str(), 0);
    } else if (rc == -2) {
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: no such keyset - `%s'", name);
    } else {
      setExitResult(OZU_EX_STORAGE, quor_perror(rc, "unlink keyset", name, nullptr), OZU_TO_ALL);
    }
  }
  return 0;
}

namespace {

// The settings of one keyset file into the session's keyset.
void adoptFile(ozu_kstream_t *f, const char *name)
{
  char line[OZU_KEYSET_LINE];
  for (int n = 1; ozu_ksGets(line, sizeof line, f) != nullptr; ++n) {
    if (line[0] == '#')
      continue;
    // Printed before parsing, because parsing cuts the line into pieces.
    if (debug >= 2)
      fprintf(listF, " ... parsing [%s]\n", line);
    char *kw = nullptr, *val = nullptr;
    if (parseKeysetLine(line, &kw, &val) < 0) {
      ozu_Report(OZU_EX_DATAERR, OZU_TO_ALL, "*** ADOPT: error parsing line %d of keyset `%s'", n,
                 name);
      continue;
    }
    // What keep -l writes is adopted back: "hier" is a setting of old
    // files that no keyword holds any more, and 0 is how automatic
    // stripe widths and buffer sizes are written.
    int type = lookupKW(kw);
    if (type < 0 && strcmp(kw, "hier") == 0)
      continue;
    // val is pointed at a literal because the line has no room for a longer word in place of "0";
    // setKeyword must therefore not write through it.
    if ((type == 15 || type == 16) && strcmp(val, "0") == 0)
      val = const_cast<char *>("auto");
    // An error is reported and the loop goes on, so settings before and after a bad line still
    // take effect.
    if (setKeyword(kw, val, &sesskeyset) == -1)
      ozu_Report(OZU_EX_DATAERR, OZU_TO_ALL, "*** ADOPT: error in keyset `%s', line %d (`%s = %s')",
                 name, n, kw, val);
  }
}

}  // namespace

int ozu_AdoptCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen, OZU_CMD_OBJECTS);
  keysetOpts opt;
  if (readTail(&cmd, &opt, "Error parsing options/objects for '%s'\n", OZU_TO_ALL, false) != 0)
    return 1;
  const char *name = ozu_CmdNextName(&cmd);
  if (name == nullptr) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
               "*** ADOPT: missing keyset name (use SHOW to list available keysets)");
    return 0;
  }
  if (!validName(name))
    return 0;
  if (const char *extra = ozu_CmdNextName(&cmd))
    ozu_Report(OZU_EX_OK, OZU_TO_USER, "*** Extra parameter(s) starting with `%s' ignored", extra);
  ozu_kstream_t *f = opt.local ? openKeysetFile(name) : openQUORKeysetFile(name);
  // A missing file and one without the magic line both arrive here as null and give the same
  // message; the debug output tells them apart.
  if (f == nullptr) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Error opening keyset file `%s'", name);
    return 0;
  }
  adoptFile(f, name);
  ozu_ksClose(f);
  return 0;
}
