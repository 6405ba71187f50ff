// The line editor (libedit) with its history, and the history commands.
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <unistd.h>
#include <wchar.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ozu_cmdframe.h"
#include "ozu_cmdread.h"
#include "ozu_dispatch.h"
#include "ozu_getopt.h"
#include "ozu_log.h"
#include "ozu_ownfile.h"
#include "ozu_signals.h"
#include "ozu_tokens.h"
#include "core_util.h"
#include "ozuvars.h"
#include "shell_commands.h"

// Reads command lines at the terminal through a libedit loaded at run time, keeps their history,
// and lists or reruns earlier lines. ozu_CmdEditorInit has to succeed first: it fills the table of
// library functions, then creates the history and the editor that the other functions share
// through file-level pointers. A rerun is not executed here: ozu_CmdHistRexec leaves the text in
// rexecCommand, and the next ozu_CmdGetNextCommandString returns it in place of a typed line.
// Without a history, listing, rerunning and saving return at once.
int histSize = 512;
// Null unless OZU_HISTFILE is set, and then neither loading nor saving takes place.
char *histFile = nullptr;
// Heap text of the one pending rerun; the next read frees it and sets it back to null.
char *rexecCommand = nullptr;

#ifndef OZU_LIBEDIT_SONAME
#error "OZU_LIBEDIT_SONAME must name libedit's shared library"
#endif

namespace {

// libedit is opened only when a terminal asks for line editing: scripts,
// pipes and batch runs never load it, nor the terminal and BSD libraries
// it brings.
struct EditLib {
  History *(*history_init)(void);
  void (*history_end)(History *);
  int (*history)(History *, HistEvent *, int, ...);
  EditLine *(*el_init)(const char *, FILE *, FILE *, FILE *);
  int (*el_set)(EditLine *, int, ...);
  int (*el_source)(EditLine *, const char *);
  const char *(*el_gets)(EditLine *, int *);
};
// Filled all at once or not at all, so a non-null el_gets means that every entry can be called.
EditLib edit;

int loadEditLib()
{
  if (edit.el_gets != nullptr)
    return 0;
  void *lib = dlopen(OZU_LIBEDIT_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** %s: %s\n", "ozu_CmdEditorInit", dlerror());
    return -1;
  }
  // Symbols are gathered in a local table first: if one is missing, the shared table stays empty
  // and a later call starts afresh.
  EditLib found{};
  const struct {
    const char *name;
    void *slot;
  } syms[] = {
      {"history_init", &found.history_init}, {"history_end", &found.history_end},
      {"history", &found.history},           {"el_init", &found.el_init},
      {"el_set", &found.el_set},             {"el_source", &found.el_source},
      {"el_gets", &found.el_gets},
  };
  for (const auto &sym : syms) {
    void *fn = dlsym(lib, sym.name);
    if (fn == nullptr) {
      // dlerror is read before dlclose, which could replace the message.
      ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** %s: %s\n", "ozu_CmdEditorInit", dlerror());
      dlclose(lib);
      return -1;
    }
    // The slots are function pointers of different types, so the address is copied as bytes
    // instead of being cast to each type.
    memcpy(sym.slot, &fn, sizeof fn);
  }
  edit = found;
  return 0;
}

History *histStruct = nullptr;
HistEvent historyEvent;
EditLine *lineStruct = nullptr;

// The history file is read only where the shell would write it (a file of
// the user's own, no symbolic link at its name), through the descriptor
// that was checked; a failure is passed over.
void loadHistory()
{
  std::string why;
  int fd = ozu_OpenOwnFile(histFile, O_RDONLY, &why);
  if (fd < 0)
    return;
  // Opening this path reaches the file behind the descriptor, so a name changed since the check
  // makes no difference.
  std::string checked = "/proc/self/fd/" + std::to_string(fd);
  // The plain name is the fallback just for a system where /proc/self/fd does not exist; any other
  // failed load leaves the history as it is.
  if (edit.history(histStruct, &historyEvent, H_LOAD, checked.c_str()) < 0 && access("/proc/self/fd", F_OK) != 0)
    edit.history(histStruct, &historyEvent, H_LOAD, histFile);
  close(fd);
}

// Kept at file level because prompt() hands libedit a pointer into it, which must outlive the
// call.
std::string PromptString;
// When nonzero, the next line is appended to the current history event, so a command typed over
// several lines stays one event.
int Continuation = 0;

char *prompt(EditLine *) { return const_cast<char *>(PromptString.c_str()); }

// The editor's character reader. It waits in short slices so that an
// interrupt ends the wait (the editor's own read would be restarted and the
// Ctrl-C lost, or, before the handler was in place, end the shell): the
// editor then gives up the line typed so far.
int readEditorChar(EditLine *, wchar_t *wc)
{
  // Holds the bytes of a partly read character. It must be cleared when input is dropped, or the
  // next line's first byte would be joined to the old ones.
  static mbstate_t state;
  for (;;) {
    if (interrupted.load() > 0) {
      memset(&state, 0, sizeof state);
      errno = EINTR;
      return -1;
    }
    struct pollfd pfd = {0, POLLIN, 0};
    // The 100 ms limit bounds the delay when the signal is handled on another thread and this poll
    // is not woken by it.
    int rc = poll(&pfd, 1, 100);
    if (rc < 0 && errno != EINTR)
      return -1;
    if (rc <= 0)
      continue;
    // The handler may run on another thread, after the poll woke for what
    // was typed after the Ctrl-C: that belongs to the next line.
    if (interrupted.load() > 0)
      continue;
    // One byte per read, so nothing beyond the current character is taken from the terminal. In
    // UTF-8, a two-byte character gives -2 for its first byte, loops, and is complete with the
    // second.
    char ch;
    ssize_t n = read(0, &ch, 1);
    if (n == 0)
      return 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return -1;
    }
    wchar_t out;
    size_t k = mbrtowc(&out, &ch, 1, &state);
    if (k == size_t(-2))
      continue;  // more bytes of the same character follow
    if (k == size_t(-1)) {
      // After an invalid sequence the conversion state is undefined, so it is reset, and the byte
      // is passed on as its own value, such as 0xFF as 255.
      memset(&state, 0, sizeof state);
      out = wchar_t(static_cast<unsigned char>(ch));
    }
    *wc = out;
    return 1;
  }
}

const char *const histUsage[] = {
    "hist [ -e ename  ] [ -nlr ] [ first [ last ] ]",
    "hist -s  [ old=new ] [ command ]",
    "",
    "In the first form, a range of commands from  first  to  last  is",
    "selected  from the last HISTSIZE commands that were typed at the",
    "terminal. ",
    "-e:   specifies editor name to be used if -l is not specified. If the",
    "      editor name is not specified, then the HISTEDIT and FCEDIT environment",
    "      variables are checked, in that order, for the editor to use. If neither",
    "      editor is set, the '/bin/ed' will be used",
    " first and last:   may be  specified  as  a number  or  as  a  string.",
    "    - A string is used to locate the most recent command starting with the ",
    "     given string.  ",
    "    - A negative  number is used as an offset to the current command number.",
    "-l: commands are listed on standard  output.",
    "-n: if specified, suppresses line numbers when listing",
    "-r: reverse the order of first and last",
    "",
    "In the second form, if \"old=new\" is specified, there must be no whitespace",
    "surrounding the \"-\" character",
    "",
    "When  editing  is complete, the edited command(s) is executed if",
    "the changes have been saved.  If last is not specified, then  it",
    "will be set to first.  If first is not specified, the default is",
    "the previous command for  editing  and  -16  for  listing.   The",
    "option  -r  reverses the order of the commands and the option -n",
    "suppresses command numbers when listing.  In  the  second  form,",
    "command  is interpreted as first described above and defaults to",
    "the last command executed.  The resulting  command  is  executed",
    "after the optional substitution old=new is performed.",
};

bool startsWith(const char *s, const char *prefix)
{
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

void histUsagePrint(void)
{
  for (const char *line : histUsage)
    fprintf(listF, "%s\n", line);
  fflush(listF);
}

struct histOpts {
  bool edit = false, list = false, noNumbers = false, reverse = false, substitute = false;
  const char *editor = nullptr;
};

const ozu_optdecl_t<histOpts> histRows[] = {
    {"?", nullptr, OZU_ARG_NONE, nullptr, nullptr, nullptr},
    {"e", nullptr, OZU_ARG_ONE, &histOpts::edit, &histOpts::editor, nullptr},
    {"l", nullptr, OZU_ARG_NONE, &histOpts::list, nullptr, nullptr},
    {"n", nullptr, OZU_ARG_NONE, &histOpts::noNumbers, nullptr, nullptr},
    {"r", nullptr, OZU_ARG_NONE, &histOpts::reverse, nullptr, nullptr},
    {"s", nullptr, OZU_ARG_NONE, &histOpts::substitute, nullptr, nullptr},
};

// history, and r (substitute set): list, or run again with a substitution.
int commonHistory(char *cc, int cclen, bool substitute)
{
  // Each refusal below prints its reason and still returns 0.
  if (!editorEnabled) {
    fprintf(listF,
            "History command is unavailable for batch jobs, or if -P was specified on command "
            "line\n");
    return 0;
  }
  if (infileFlag) {
    fprintf(listF, "History command is unavailable within an <IN> file\n");
    return 0;
  }
  ozu_cmd_t cmd(cc, cclen);
  histOpts opt;
  opt.substitute = substitute;
  // A bare history command lists; the substitute form without words reruns the previous command
  // instead.
  if (cmd.argc == 0 && !substitute)
    opt.list = true;
  ozu_CmdOptions(&cmd, histRows, {OZU_BAD_USAGE, OZU_BAD_SKIP, histUsagePrint, OZU_TRACE_NONE}, &opt);
  // Event numbers and offsets that do not fit an int are refused.
  for (int k = ozu_optind; k < cmd.argc; ++k) {
    // Words with '=' are left out of the number check because they are old=new text.
    if (strchr(cmd.argv[k], '=') == nullptr && core_IntOverflows(cmd.argv[k])) {
      if (!cmd.usageShown)
        histUsagePrint();
      return 0;
    }
  }
  if (opt.substitute && opt.list) {
    fprintf(errFile, "%s: Only one of -s or -l is allowed for the hist command\n", "commonHistory");
    return 0;
  }
  int numbers = opt.noNumbers ? 0 : 1;
  int reverse = opt.reverse ? 1 : 0;
  int i = ozu_optind;
  if (opt.substitute) {
    std::string oldS, newS;
    const char *prefix = nullptr;
    bool haveOld = false;
    // The split is at the first '=': "a=b=c" replaces "a" with "b=c". The word after it, if there
    // is one, selects the command.
    if (i < cmd.argc && strchr(cmd.argv[i], '=') != nullptr) {
      char *eq = strchr(cmd.argv[i], '=');
      oldS.assign(cmd.argv[i], eq);
      newS = eq + 1;
      haveOld = true;
      ++i;
    }
    if (i < cmd.argc)
      prefix = cmd.argv[i];
    ozu_CmdHistRexec(prefix, haveOld ? oldS.c_str() : nullptr, haveOld ? newS.c_str() : nullptr);
  } else {
    // Listing is the default for the first form, and it also wins when -e and -l are given
    // together.
    if (!opt.edit)
      opt.list = true;
    const char *first = i < cmd.argc ? cmd.argv[i] : nullptr;
    const char *last = i + 1 < cmd.argc ? cmd.argv[i + 1] : nullptr;
    if (opt.list)
      ozu_CmdPrintHistory(first, last, numbers, reverse);
    else
      fprintf(listF, "%s: sorry - history editing is deferred to a future implementation\n",
              "commonHistory");
  }
  return 0;
}

}  // namespace

int ozu_CmdEditorInit(const char *)
{
  const char *hs = getenv("OZU_HISTSIZE");
  if (hs != nullptr) {
    char *end = nullptr;
    long v = strtol(hs, &end, 10);
    // The whole value must be a number from 1 to 2499; "0" or "100x" leaves the size at 512.
    if (end != hs && *end == '\0' && v >= 1 && v <= 2499)
      histSize = int(v);
  }
  if (loadEditLib() < 0)
    return -1;
  histStruct = edit.history_init();
  if (histStruct == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR,
               "*** %s: error initializing editline library\n", "ozu_CmdEditorInit");
    return -1;
  }
  // Set before the file is loaded, so that the limit already holds for the lines read from it.
  edit.history(histStruct, &historyEvent, H_SETSIZE, histSize);
  const char *hf = getenv("OZU_HISTFILE");
  if (hf != nullptr) {
    histFile = strdup(hf);
    if (histFile)
      loadHistory();
  }
  lineStruct = edit.el_init("ozu", stdin, listF, errFile);
  if (lineStruct == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR,
               "*** %s: error initializing editline library\n", "ozu_CmdEditorInit");
    // The history is ended and its pointer cleared, so that later history calls find none instead
    // of a freed one.
    edit.history_end(histStruct);
    histStruct = nullptr;
    return -1;
  }
  edit.el_set(lineStruct, EL_EDITOR, editorStyle ? editorStyle : "vi");
  // libedit then handles signals itself while it reads, restoring the terminal before the shell's
  // own handlers get them.
  edit.el_set(lineStruct, EL_SIGNAL, 1);
  edit.el_set(lineStruct, EL_GETCFN, readEditorChar);
  edit.el_set(lineStruct, EL_PROMPT, prompt);
  edit.el_set(lineStruct, EL_HIST, edit.history, histStruct);
  // A null name means the user's own editrc file. It is read last, so its settings can override
  // those made above.
  edit.el_source(lineStruct, nullptr);
  return 0;
}

void ozu_CmdSetPromptString(const char *theString) { PromptString = theString ? theString : ""; }

void ozu_CmdSetContinuation(int flag) { Continuation = flag; }

// A pending rerun comes before the keyboard. The caller must look at *eofReached and not just the
// count: a line dropped by Ctrl-C also returns 0, but with *eofReached 0.
int ozu_CmdGetNextCommandString(char *buffer, int bufLen, int *eofReached, std::string *whole)
{
  const char *line = nullptr;
  int count = 0;
  if (rexecCommand != nullptr) {
    line = rexecCommand;
    count = int(strlen(rexecCommand));
  } else if (lineStruct != nullptr) {
    // Cleared so that a Ctrl-C meant for the previous command does not end this read at once.
    interrupted = 0;
    line = edit.el_gets(lineStruct, &count);
  }
  // A Ctrl-C drops the line being typed: an empty line, not the end.
  bool dropped = line == nullptr && rexecCommand == nullptr && interrupted.load() > 0;
  if (dropped) {
    fputc('\n', errFile);
    fflush(errFile);
    interruptAwaitReport();
    // The editor may have left a negative count for the interrupted read; the caller gets an empty
    // line.
    count = 0;
  }
  if (line != nullptr && count > 0) {
    // The buffer, and with it the history, gets at most bufLen - 1 bytes of the line; whole
    // receives it uncut.
    snprintf(buffer, size_t(bufLen), "%s", line);
    if (whole != nullptr)
      *whole = line;
    if (histStruct)
      edit.history(histStruct, &historyEvent, Continuation ? H_APPEND : H_ENTER, buffer);
  } else {
    buffer[0] = '\0';
  }
  *eofReached = count <= 0 && !dropped ? 1 : 0;
  // Freed after the copies above, since line may point at this very text.
  free(rexecCommand);
  rexecCommand = nullptr;
  return count;
}

void ozu_CmdSaveHistory(void)
{
  if (histFile == nullptr || histStruct == nullptr)
    return;
  std::string why;
  // O_TRUNC empties the old file at once: the save replaces its contents and does not add to them.
  int fd = ozu_OpenOwnFile(histFile, O_WRONLY | O_CREAT | O_TRUNC, &why);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) {
      // Taken before close, which may change errno. A failed fdopen leaves the descriptor to be
      // closed here; otherwise fclose closes it.
      why = strerror(errno);
      close(fd);
    }
    ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** history not saved to %s: %s\n", histFile, why.c_str());
    return;
  }
  edit.history(histStruct, &historyEvent, H_SAVE_FP, f);
  fclose(f);
}

// The newest event is the rerun command itself, already entered when it was read, so it is passed
// over. With 10 "ls", 11 "cd x" and 12 "r l", the prefix "l" selects event 10; no prefix at all
// would select 11.
void ozu_CmdHistRexec(const char *cmdPrefix, const char *oldStr, const char *newStr)
{
  if (histStruct == nullptr)
    return;
  HistEvent ev;
  if (edit.history(histStruct, &ev, H_FIRST) < 0)
    return;
  const int newestNum = ev.num;
  std::string chosen;
  bool found = false;
  if (cmdPrefix == nullptr) {
    if (edit.history(histStruct, &ev, H_NEXT) >= 0) {
      chosen = ev.str;
      found = true;
    }
  } else if (isdigit(static_cast<unsigned char>(cmdPrefix[0]))) {
    int num = atoi(cmdPrefix);
    // Its own number is refused, as the command would otherwise rerun itself.
    if (num != newestNum && edit.history(histStruct, &ev, H_SET, num) >= 0 &&
        edit.history(histStruct, &ev, H_CURR) >= 0) {
      chosen = ev.str;
      found = true;
    }
  } else {
    // The newest earlier event that starts with the prefix.
    while (edit.history(histStruct, &ev, H_NEXT) >= 0) {
      if (startsWith(ev.str, cmdPrefix)) {
        chosen = ev.str;
        found = true;
        break;
      }
    }
  }
  // The search moved the history's cursor, which is shared, so it goes back to the newest event.
  edit.history(histStruct, &ev, H_FIRST);
  if (!found)
    return;
  if (oldStr != nullptr && oldStr[0] != '\0') {
    // Just the first match is replaced: "put a a" with a=b becomes "put b a". Without a match the
    // command is rerun unchanged.
    size_t at = chosen.find(oldStr);
    if (at != std::string::npos)
      chosen.replace(at, strlen(oldStr), newStr ? newStr : "");
  }
  free(rexecCommand);
  rexecCommand = strdup(chosen.c_str());
  fputs(chosen.c_str(), listF);
  fflush(listF);
}

// A numeric or absent first selects the start by event number; other text selects it by prefix.
// Printing then runs towards newer events, or towards older ones when reversed.
void ozu_CmdPrintHistory(const char *firstString, const char *lastString, int printNumbers,
                         int reverseFlag)
{
  if (histStruct == nullptr)
    return;
  HistEvent ev;
  bool offsetMode = true;
  int offset = 16;
  int endNum = -1;
  if (firstString != nullptr) {
    if ((firstString[0] == '-' && isdigit(static_cast<unsigned char>(firstString[1]))) ||
        isdigit(static_cast<unsigned char>(firstString[0])))
      offset = abs(atoi(firstString));
    else
      offsetMode = false;
  }
  if (edit.history(histStruct, &ev, H_GETSIZE) < 0 || ev.num <= 0)
    return;
  const int count = ev.num;
  if (edit.history(histStruct, &ev, H_FIRST) < 0)
    return;
  const int newest = ev.num;
  if (offsetMode && lastString != nullptr) {
    const char *d = lastString[0] == '-' ? lastString + 1 : lastString;
    if (!isdigit(static_cast<unsigned char>(*d))) {
      fprintf(errFile, "bad ending offset: %s\n", lastString);
      return;
    }
    endNum = atoi(lastString);
    // A negative end counts back from the newest event: with 40 as newest, -3 ends at 37.
    if (endNum < 0)
      endNum = newest + endNum;
  }
  if (offsetMode) {
    // With 40 as newest and the default offset of 16, listing starts at event 24. If just 10
    // events are kept, the next lines raise that to 31, the oldest.
    int start = newest - offset;
    if (start < newest - count + 1)
      start = newest - count + 1;
    if (start <= 0)
      start = 1;
    if (edit.history(histStruct, &ev, H_SET, start) < 0) {
      if (debug >= 1)
        fprintf(listF, "Error %d trying to set hist event to %d. Last event=(%d,%s) Count=%d\n", -1,
                start, newest, "", count);
      return;
    }
  } else {
    bool found = false;
    // In libedit H_FIRST is the newest event and H_NEXT goes to older ones, so the search finds
    // the newest match, or the oldest when reversed.
    int step = reverseFlag ? H_PREV : H_NEXT;
    if (reverseFlag)
      edit.history(histStruct, &ev, H_LAST);
    do {
      if (edit.history(histStruct, &ev, H_CURR) >= 0 && startsWith(ev.str, firstString)) {
        found = true;
        break;
      }
    } while (edit.history(histStruct, &ev, step) >= 0);
    if (!found)
      return;
  }
  int step = reverseFlag ? H_NEXT : H_PREV;
  for (;;) {
    if (edit.history(histStruct, &ev, H_CURR) < 0)
      break;
    if (printNumbers)
      fprintf(listF, "%4d ", ev.num);
    fputs(ev.str, listF);
    size_t n = strlen(ev.str);
    // Typed lines usually bring their own newline; a line cut to the buffer size may not.
    if (n == 0 || ev.str[n - 1] != '\n')
      fputc('\n', listF);
    // Tested after printing, so the end event is included. An end that is not met lets the listing
    // run to the end of the history.
    if (offsetMode && endNum >= 0 && ev.num == endNum)
      break;
    if (!offsetMode && lastString != nullptr && startsWith(ev.str, lastString))
      break;
    if (edit.history(histStruct, &ev, step) < 0)
      break;
  }
  fflush(listF);
  edit.history(histStruct, &ev, H_LAST);
}

int ozu_HistoryCommand(char *cc, int cclen) { return commonHistory(cc, cclen, false); }
int ozu_HistSCommand(char *cc, int cclen) { return commonHistory(cc, cclen, true); }
