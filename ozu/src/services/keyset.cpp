// Keywords of the keysets: lookup, set, show, the per-command option
// callback and option lists.
#include "ozu_keyset.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ozu_connect.h"
#include "ozu_firewall.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_paths.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_convert.h"

// Maps keyword text to a type number, and the set and list functions switch on that number, so a
// new row needs a case in both. A row holds the type, the shortest accepted abbreviation and the
// full word. Values live in three places: the Keyset itself, the connection context behind
// curContext, and globalDefs, which all keysets share. ozu_KeysetOption is the way in for command
// options and works on the keyset in force.
const kwtab_entry_t kwtab[] = {
    {0, "agentc", "agentcount"}, {1, "ba", "backup"},         {2, "cos", "cosid"},
    {4, "coslist", "coslist"},   {11, "cop", "copies"},       {7, "dcreate", "dcreatemode"},
    {9, "family", "family_id"},  {10, "fcreate", "fcreatemode"}, {12, "ta", "talk"},
    {13, "wait", "wait"},        {15, "pwid", "pwidth"},      {16, "iob", "iobufsize"},
    {16, "pbuf", "pbufsize"},    {19, "lines", "lines"},      {20, "col", "columns"},
    {17, "PS1", "PS1"},          {18, "PS2", "PS2"},          {21, "promptl", "promptlen"},
    {22, "promptd", "promptdirlen"},
};
const int kwtabSize = int(sizeof kwtab / sizeof kwtab[0]);

namespace {

// Leading decimal digits (with a sign) as atoi reads them, clamped to int.
int leadingInt(const char *s)
{
  // strtoll stops at its own limits on overflow, so even a very long digit string ends up clamped.
  // Text without leading digits gives 0.
  long long v = strtoll(s, nullptr, 10);
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return int(v);
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void debugLine(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void debugLine(int level, const char *fmt, ...)
{
  if (debug < level || listF == nullptr)
    return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(listF, fmt, ap);
  va_end(ap);
}

// Only the last character is looked at: "dir3" gives slot 3, and a plain "dir" gives slot 0.
int dirSlot(const char *what)
{
  size_t n = strlen(what);
  if (n > 1 && isdigit(static_cast<unsigned char>(what[n - 1])))
    return what[n - 1] - '0';
  return 0;
}

// The context that owns the tables a per-command copy borrows.
ozu_context_t *realContext(ozu_context_t *ctx)
{
  if (ctx != &cmdContext)
    return ctx;
  // The owner is found by handle. If no connection has that handle, the copy stands in for it.
  ozu_context_t *real = ozu_LookupConnection(ctx->handle);
  return real ? real : ctx;
}

// Replaces one working directory of the keyset's context. A value of "-" takes over the system
// keyset's directory, an empty one clears the slot, and other text is expanded to a path first.
// The new string is complete before the slot is touched, so an early failure leaves the old
// directory in place.
int setDir(int slot, const char *value, Keyset *keyp)
{
  ozu_context_t *ctx = keyp->curContext;
  // Both are kept so the slot can be put back if the server refuses the directory.
  char *old = ctx->wd[slot];
  short oldFlag = ctx->relflag[slot];
  char *fresh = nullptr;
  if (strcmp(value, "-") == 0) {
    const char *sys = syskeyset.curContext ? syskeyset.curContext->wd[slot] : nullptr;
    if (sys != nullptr && (fresh = strdup(sys)) == nullptr) {
      ozu_MallocError(long(strlen(sys) + 1), "setKeyword", __FILE__, __LINE__);
      return -1;
    }
  } else if (value[0] != '\0') {
    char *res = nullptr;
    int rc = expandSingleNodeDir(value, &res);
    if (rc < 0 || res == nullptr) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error expanding directory string: `%s'", value);
      free(res);
      return rc < 0 ? rc : -1;
    }
    fresh = strdup(makeQUORpath(0, res));
    free(res);
    if (fresh == nullptr) {
      ozu_MallocError(4097, "setKeyword", __FILE__, __LINE__);
      return -1;
    }
  } else if (slot == 0 && keyp == &sesskeyset) {
    // The storage working directory cannot be "no directory".
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** `%s': working directory 0 cannot be cleared", verb);
    return -1;
  }
  ctx->wd[slot] = fresh;
  // relflag marks a string this context owns and has to free; without it the string belongs to
  // someone else.
  ctx->relflag[slot] = fresh != nullptr ? 1 : 0;
  // Only slot 0 of the session keyset also moves the server's working directory. Other slots and
  // keysets just record the path.
  if (slot == 0 && keyp == &sesskeyset && fresh != nullptr) {
    // The call gets its own copy of the path, as it may replace wd[0] while running; the
    // comparison after a failure allows for that too.
    std::string path = fresh;
    int rc = setcwdQUOR(keyp, 0, path.c_str(), 1);
    if (rc < 0) {
      if (ctx->wd[0] == fresh)
        free(fresh);
      ctx->wd[0] = old;
      ctx->relflag[0] = oldFlag;
      return rc;
    }
  }
  // The old string is freed only now, when no step can fail any more, and only if it was owned and
  // is no longer in the slot.
  if (oldFlag && old != nullptr && old != ctx->wd[slot])
    free(old);
  debugLine(1, "[CLIENT] SET dir%d=%s\n", slot, ctx->wd[slot] ? ctx->wd[slot] : "");
  return 0;
}

// Takes "auto" or a numeric class of service. A refused id is reported but still returns 0, and
// the earlier setting stays in force.
int setCos(const char *value, Keyset *keyp)
{
  if (strcmp(value, "auto") == 0) {
    keyp->autocosFlag = 1;
    return 0;
  }
  int id = leadingInt(value);
  // Rights are checked against the connection of the keyset in force; keyp's own context is used
  // only when there is none.
  ozu_context_t *in = keyset && keyset->curContext ? keyset->curContext : keyp->curContext;
  // A login whose uid equals rootUid skips the checks. Without a context they are made.
  if (in == nullptr || in->curLogin.uid != in->rootUid) {
    cos_list_entry_t *e = ozu_cos_lookupID(id);
    if (e == nullptr) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING, "*** Class of Service ID %d is unavailable\n", id);
      return 0;
    }
    if (ozu_cos_access(e) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                 "*** COS %d: Bad ID or not available to user %d, group %d, account %ld\n", id,
                 in ? in->curLogin.uid : -1, in ? in->curLogin.gid : -1,
                 in ? long(in->curLogin.acctId) : 0L);
      return 0;
    }
  }
  // A fixed id and automatic choice exclude each other, so setting one ends the other.
  keyp->autocosFlag = 0;
  keyp->cos = id;
  return 0;
}

// Chooses one of the server's named lists for the context. The name is stored as a private copy,
// and choosing a list switches to automatic class of service.
int setCosList(const char *value, Keyset *keyp)
{
  ozu_context_t *ctx = keyp->curContext;
  if (value[0] == '\0' || strcmp(value, "none") == 0) {
    debugLine(1, "[CLIENT]/debug/disabling use of Named COS List for connection, setting <auto> mode\n");
    free(ctx->namedCosList);
    ctx->namedCosList = nullptr;
    sesskeyset.autocosFlag = 1;
    return 0;
  }
  ozu_context_t *real = realContext(ctx);
  // A negative count means the lists have not been fetched. They are stored in the owning context
  // so later commands find them there, and a failed fetch leaves the count negative, so the next
  // call tries again.
  if (real->cosNamedCount < 0) {
    uint32_t count = 0;
    char **lists = nullptr;
    if (quorex_GetNamedCOSLists(&count, &lists) == 0) {
      real->cosNamedCount = int(count);
      real->cosNameLists = lists;
    }
  }
  // Count and pointer are copied together, so the per-command copy never pairs one fetch's count
  // with another's table.
  if (ctx != real) {
    ctx->cosNamedCount = real->cosNamedCount;
    ctx->cosNameLists = real->cosNameLists;
  }
  if (ctx->namedCosList != nullptr && strcmp(ctx->namedCosList, value) == 0) {
    keyp->autocosFlag = 1;
    return 0;
  }
  // The match is exact and heeds case. After a failed fetch the count is still negative, the loop
  // is skipped and the name is reported as unknown.
  for (int i = 0; i < real->cosNamedCount; ++i) {
    if (real->cosNameLists[i] == nullptr || strcmp(real->cosNameLists[i], value) != 0)
      continue;
    char *copy = strdup(value);
    if (copy == nullptr) {
      ozu_MallocError(long(strlen(value) + 1), "setKeyword", __FILE__, __LINE__);
      return 0;
    }
    free(ctx->namedCosList);
    ctx->namedCosList = copy;
    debugLine(2, "[CLIENT]SET cos_list=%s\n", copy);
    keyp->autocosFlag = 1;
    return 0;
  }
  ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
             "*** Unknown Named COS List: `%s', Use \"lscos -n\" to get a list of valid list names",
             value);
  return -1;
}

// Copies the text before freeing the old prompt, so the old one survives a lack of memory. *slot
// must be null or a malloced string.
int setPrompt(char **slot, const char *value)
{
  char *copy = strdup(value);
  if (copy == nullptr) {
    ozu_Report(OZU_EX_NOMEM, OZU_TO_ALL, "*** malloc problem. prompt not changed");
    return -1;
  }
  free(*slot);
  *slot = copy;
  return 0;
}

}  // namespace

// A word matches a row if it begins with the row's abbreviation and is itself a beginning of the
// full keyword. So "agentc" and "agentcou" are accepted, while "agent" is too short and "agentcx"
// fails the second test. Returns -1 for a null, empty or unknown word.
int lookupKW(const char *what)
{
  if (what == nullptr || what[0] == '\0')
    return -1;
  // The directory keyword has no row because a slot digit may follow it. The digit is cut off and
  // the rest must begin "dir", so "d", "dir" and "dir3" all match, while "dcreate" goes on to the
  // table.
  if (what[0] == 'd') {
    size_t n = strlen(what);
    if (n > 1 && isdigit(static_cast<unsigned char>(what[n - 1])))
      --n;
    if (n <= 3 && strncmp(what, "dir", n) == 0)
      return KW_DIR;
  }
  size_t wlen = strlen(what);
  // The first matching row wins: "cos" stops at cosid, while "coslist" passes that row, not being
  // a beginning of "cosid", and matches its own.
  for (int i = 0; i < kwtabSize; ++i) {
    size_t alen = strlen(kwtab[i].abbrev);
    if (strncmp(what, kwtab[i].abbrev, alen) != 0)
      continue;
    if (wlen > strlen(kwtab[i].keyword) || strncmp(what, kwtab[i].keyword, wlen) != 0)
      continue;
    return kwtab[i].type;
  }
  return -1;
}

// Checks a value and then stores it, so a refused value leaves the old setting alone. Returns 0 or
// a negative number. valstr must not be null, and the directory, mode, family and list keywords
// need keyp->curContext to be set.
int setKeyword(const char *what, const char *valstr, Keyset *keyp)
{
  int type = lookupKW(what);
  if (type < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Unrecognized keyword: `%s'", what);
    return -1;
  }
  ozu_context_t *ctx = keyp->curContext;
  switch (type) {
    case 0:
      if (core_IntOverflows(valstr)) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** invalid agent count value: `%s'", valstr);
        return -1;
      }
      // 0 stands for automatic, and the list functions print it as "auto".
      keyp->agent_count = strcmp(valstr, "auto") == 0 ? 0 : leadingInt(valstr);
      return 0;
    case 1:
      if (strcmp(valstr, "on") == 0)
        keyp->backup = 1;
      else if (strcmp(valstr, "off") == 0)
        keyp->backup = 0;
      else {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "Unrecognized BACKUP parameter: `%s'", valstr);
        return -1;
      }
      debugLine(1, "[CLIENT] SET backup=%s\n", valstr);
      return 0;
    case 2:
      return setCos(valstr, keyp);
    case 4:
      return setCosList(valstr, keyp);
    case 7: {
      int m = atooctal(valstr);
      // The limit admits the permission bits and the sticky bit; a mode such as 02755, with
      // set-group-id, lies above it.
      if (m < 0 || m > 01777) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** invalid directory create mode value: `%s'",
                   valstr);
        return -1;
      }
      ctx->dcreateMode = mode_t(m);
      debugLine(1, "[CLIENT]SET dcreatemode=0%o\n", unsigned(m));
      return 0;
    }
    case KW_DIR:
      return setDir(dirSlot(what), valstr, keyp);
    case 9: {
      int v = leadingInt(valstr);
      // leadingInt clamps a number that is too large to a valid int, so the overflow has to be
      // tested on the text itself.
      if (v < 0 || core_IntOverflows(valstr)) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** invalid family ID value: `%s'", valstr);
        return -1;
      }
      ctx->defaultFamilyID = v;
      debugLine(1, "[CLIENT]SET family_id=%d\n", v);
      return 0;
    }
    case 10: {
      int m = atooctal(valstr);
      // Unlike the directory mode, this limit leaves no room for the sticky bit.
      if (m < 0 || m > 0777) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** invalid file create mode value: `%s'", valstr);
        return -1;
      }
      ctx->fcreateMode = mode_t(m);
      debugLine(1, "SET fcreatemode=%d\n", m);
      return 0;
    }
    case 11: {
      int v = leadingInt(valstr);
      // A value without digits reads as 0 and is refused here as well.
      if (v < 1 || v > 15) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** invalid copies value: `%s'", valstr);
        return -1;
      }
      keyp->copies = v;
      debugLine(1, "[CLIENT] SET copies=%d\n", v);
      return 0;
    }
    case 12:
      if (strcmp(valstr, "on") == 0)
        keyp->talk = 1;
      else if (strcmp(valstr, "off") == 0)
        keyp->talk = 0;
      else {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "Unrecognized TALK parameter: `%s'", valstr);
        return -1;
      }
      debugLine(1, "[CLIENT] SET talk=%s\n", valstr);
      return 0;
    case 13:
      debugLine(1, "[CLIENT] SET wait=%d\n", keyp->wait);
      return 0;
    case 15: {
      if (strcmp(valstr, "auto") == 0) {
        // 0 is kept for automatic and cannot be entered as a number, as the range starts at 1.
        keyp->pwidth = 0;
        return 0;
      }
      int v = leadingInt(valstr);
      if (v < 1 || v > 64) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL,
                   "%s: invalid stripe width value. Must be between 1 and %d", valstr, 64);
        return -1;
      }
      keyp->pwidth = v;
      return 0;
    }
    // Both iobufsize and pbufsize lead here and set the same field. "auto" is accepted in any case
    // and stored as 0.
    case 16: {
      if (strcasecmp(valstr, "auto") == 0) {
        keyp->iobufsize = 0;
        return 0;
      }
      int64_t v = atobytes(valstr);
      // The range is tested on the 64-bit value, before it is narrowed to 32 bits, so a huge size
      // cannot wrap into the allowed range.
      if (v < 1048576 || v > 33554432) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "%s: invalid buffer size. Must be between %d and %d",
                   valstr, 1048576, 33554432);
        return -1;
      }
      keyp->iobufsize = uint32_t(v);
      return 0;
    }
    case 17:
      return setPrompt(&keyp->PS1, valstr);
    case 18:
      return setPrompt(&keyp->PS2, valstr);
    case 19: {
      int64_t v = atobytes(valstr);
      // Tested before narrowing: 4294967316 would turn into 20 as an int and pass.
      if (v < 10 || v > 2047) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "%s: invalid lines/page. Must be between %d and %d",
                   valstr, 10, 2047);
        return -1;
      }
      keyp->lines_per_page = int(v);
      return 0;
    }
    case 20: {
      int64_t v = atobytes(valstr);
      if (v < 1 || v > 2047) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "%s: invalid columns/line. Must be between %d and %d",
                   valstr, 1, 2047);
        return -1;
      }
      keyp->cols_per_line = int(v);
      return 0;
    }
    case 21:
    case 22: {
      // Two keywords share one range, and type then picks the field. Both fields are in
      // globalDefs, so the change applies whatever keyp is.
      int64_t v = atobytes(valstr);
      if (v < 10 || v > 1024) {
        ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "%s: invalid prompt length. Must be between %d and %d",
                   valstr, 10, 1024);
        return -1;
      }
      (type == 21 ? globalDefs.promptLen : globalDefs.promptDirLen) = int(v);
      return 0;
    }
    // Reached only if a table row has a type without a case above.
    default:
      ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Unrecognized keyword: `%s'", what);
      return -1;
  }
}

// Prints one setting as keyword=value. Settings kept in the context print as empty or 0 when the
// keyset has none, so this works without a connection.
int ozu_ListKeyword(const char *what, Keyset *keyp, FILE *f)
{
  int type = lookupKW(what);
  ozu_context_t *ctx = keyp->curContext;
  switch (type) {
    case 0:
      if (keyp->agent_count > 0)
        fprintf(f, "agentcount=%d\n", keyp->agent_count);
      else
        fprintf(f, "agentcount=auto\n");
      return 0;
    case 1: fprintf(f, "backup=%s\n", keyp->backup ? "on" : "off"); return 0;
    case 2:
      if (keyp->autocosFlag)
        fprintf(f, "cos=auto\n");
      else
        fprintf(f, "cosid=%d\n", keyp->cos);
      return 0;
    case 4:
      fprintf(f, "coslist = \"%s\"\n", ctx && ctx->namedCosList ? ctx->namedCosList : "");
      return 0;
    case 7: fprintf(f, "dcreatemode=0%o\n", unsigned(ctx ? ctx->dcreateMode : 0)); return 0;
    case KW_DIR: {
      int n = dirSlot(what);
      fprintf(f, "dir%d=%s\n", n, ctx && ctx->wd[n] ? ctx->wd[n] : "");
      return 0;
    }
    case 9: fprintf(f, "family_id=%d\n", ctx ? ctx->defaultFamilyID : 0); return 0;
    case 10: fprintf(f, "fcreatemode=0%o\n", unsigned(ctx ? ctx->fcreateMode : 0)); return 0;
    case 11: fprintf(f, "copies=%d\n", keyp->copies); return 0;
    case 12: fprintf(f, "talk=%s\n", keyp->talk ? "on" : "off"); return 0;
    case 13: fprintf(f, "wait=%d\n", keyp->wait); return 0;
    case 15: fprintf(f, "pwidth=%d\n", keyp->pwidth); return 0;
    case 16:
      if (keyp->iobufsize == 0)
        fprintf(f, "iobufsize=auto\n");
      else
        fprintf(f, "iobufsize=%d\n", int(keyp->iobufsize));
      return 0;
    case 17: fprintf(f, "PS1=\"%s\"\n", keyp->PS1 ? keyp->PS1 : ""); return 0;
    case 18: fprintf(f, "PS2=\"%s\"\n", keyp->PS2 ? keyp->PS2 : ""); return 0;
    case 19: fprintf(f, "lines=%d\n", keyp->lines_per_page); return 0;
    case 20: fprintf(f, "columns=%d\n", keyp->cols_per_line); return 0;
    case 21: fprintf(f, "promptlen=%d\n", globalDefs.promptLen); return 0;
    case 22: fprintf(f, "promptdirlen=%d\n", globalDefs.promptDirLen); return 0;
    // lookupKW's -1 for an unknown word lands here. The message goes both to the exit result and
    // to f, where the value would have been.
    default: {
      char msg[4200];
      snprintf(msg, sizeof msg, "*** Unrecognized keyword: `%s'", what);
      setExitResult(OZU_EX_USAGE, msg, OZU_TO_LOCALLOG);
      fprintf(f, "%s\n", msg);
      return -1;
    }
  }
}

// Prints all settings with quoted values. Automatic pwidth and iobufsize appear as 0 here, whereas
// ozu_ListKeyword writes "auto" for iobufsize. hier is shown although no keyword sets it.
int ozu_ListKeyset(FILE *f, Keyset *keyp)
{
  ozu_context_t *ctx = keyp->curContext;
  if (keyp->agent_count > 0)
    fprintf(f, "agentcount  = \"%d\"\n", keyp->agent_count);
  else
    fprintf(f, "agentcount  = \"auto\"\n");
  fprintf(f, "backup  = \"%s\"\n", keyp->backup ? "on" : "off");
  fprintf(f, "coslist = \"%s\"\n", ctx && ctx->namedCosList ? ctx->namedCosList : "");
  if (keyp->autocosFlag)
    fprintf(f, "cosid = \"auto\"\n");
  else
    fprintf(f, "cosid = \"%d\"\n", keyp->cos);
  fprintf(f, "talk  = \"%s\"\n", keyp->talk ? "on" : "off");
  fprintf(f, "wait  = \"%d\"\n", keyp->wait);
  fprintf(f, "copies = \"%d\"\n", keyp->copies);
  fprintf(f, "dcreatemode = \"0%o\"\n", unsigned(ctx ? ctx->dcreateMode : 0));
  fprintf(f, "fcreatemode = \"0%o\"\n", unsigned(ctx ? ctx->fcreateMode : 0));
  fprintf(f, "family_id = \"%d\"\n", ctx ? ctx->defaultFamilyID : 0);
  fprintf(f, "lines = \"%d\"\n", keyp->lines_per_page);
  fprintf(f, "columns = \"%d\"\n", keyp->cols_per_line);
  fprintf(f, "hier  = \"%d\"\n", keyp->hier);
  fprintf(f, "pwidth = \"%d\"\n", keyp->pwidth);
  fprintf(f, "iobufsize = \"%d\"\n", int(keyp->iobufsize));
  fprintf(f, "PS1 = \"%s\"\n", keyp->PS1 ? keyp->PS1 : "");
  fprintf(f, "PS2 = \"%s\"\n", keyp->PS2 ? keyp->PS2 : "");
  fprintf(f, "promptlen = \"%d\"\n", globalDefs.promptLen);
  fprintf(f, "promptdirlen = \"%d\"\n", globalDefs.promptDirLen);
  // Unset slots are printed too, with an empty value, so the output has the same lines each time.
  for (int i = 0; i < OZU_NWD; ++i)
    fprintf(f, "dir%d = \"%s\"\n", i, ctx && ctx->wd[i] ? ctx->wd[i] : "");
  fflush(f);
  return 0;
}

// Returns 2 for a word that is no keyword, so the caller can tell that from a refused value, which
// gives -1. Testing first also keeps setKeyword from reporting the unknown word.
int ozu_KeysetOption(char *keyword, char *value)
{
  if (lookupKW(keyword) < 0)
    return 2;
  return setKeyword(keyword, value, keyset) == 0 ? 0 : -1;
}

