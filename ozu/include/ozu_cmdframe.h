// The frame every command handler stands on, so that a handler holds only
// its own steps. A handler declares one ozu_cmd_t; that remembers the
// current connection, starts the option scan afresh and reads the tail:
// split into words (the usual), into settings and objects (OZU_CMD_OBJECTS),
// or left as typed (OZU_CMD_LINE). The handler then takes the options it
// declares (ozu_CmdOptions into its own options record, or ozu_CmdOption one
// at a time), the keyword settings (ozu_CmdKeywords), and its names
// (ozu_CmdNextName), expanding each with ozu_CmdExpandPath and ozu_CmdGlob,
// or handing them to ozu_CmdEachMatch or ozu_CmdEachDrive with its own
// steps, and walking directories with ozu_CmdWalk. It reports through
// ozu_Report (ozu_log.h) with the OZU_EX_ codes and OZU_TO_ destinations
// (ozu_exit.h). When the ozu_cmd_t goes out of scope the wildcard result and
// the words are released and the remembered connection is made current again
// ("*** Unable to switch back to previous connection! \n" on errFile when
// that fails), unless the command moves the connection on purpose
// (OZU_CMD_MOVES_CONNECTION).
#ifndef OZU_CMDFRAME_H
#define OZU_CMDFRAME_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "ozu_exit.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_walk.h"

struct ozu_context;

// Room for one expanded storage path, its NUL included.
#define OZU_CMD_PATHLEN 1025

// Results of ozu_CmdOption besides a letter, '?' and ':'.
#define OZU_OPT_END (-1)
#define OZU_OPT_REJECTED 0x200  // a word naming no keyword and holding a stranger letter
#define OZU_OPT_KEYWORD 0x100   // keyword option i comes back as OZU_OPT_KEYWORD + i

// What ozu_CmdKeywords does with kw=value whose keyword no keyset knows.
#define OZU_KW_UNKNOWN_IS_NAME 0  // the words stay names
#define OZU_KW_UNKNOWN_ENDS 1     // log_UnknownKeyword, the command ends

// How the frame reads the tail (one of the first three), and how it ends.
#define OZU_CMD_WORDS 0    // words (quotes group), options at the front
#define OZU_CMD_OBJECTS 1  // settings (name=value) apart from objects, a local
                           // path, the keyset's fs_char and a storage path
                           // glued into one object; flag words anywhere
#define OZU_CMD_LINE 2     // the tail as typed, in cmd.tail
#define OZU_CMD_MOVES_CONNECTION 0x100  // the command changes the current
                                        // connection on purpose: no switch back

struct ozu_cmd_t {
  int startHandle;           // connection current at the start, -1 for none
  int argc;
  char **argv;               // the tail's words, split in place (OZU_CMD_WORDS)
  char *tail;                // the tail as typed (left whole unless OZU_CMD_WORDS)
  std::vector<char *> names; // the words left after options and keywords, or
                             // the objects left after flag words
  size_t nextName;           // the next of names that ozu_CmdNextName gives
  int recurse;               // ozu_CmdWalk descends (the handler's -R)
  bool globLive;             // globv holds a result the frame must free
  bool keepConnection;       // OZU_CMD_MOVES_CONNECTION
  bool usageShown;           // OZU_BAD_USAGE has shown the usage text
  // OZU_CMD_OBJECTS: the settings ("name=value") and the objects in order;
  // parsed is 0, or -1 after "Error parsing options/objects for `%s'"
  // (exit code 64), when both are empty.
  int parsed;
  std::vector<std::string> settings;
  std::vector<std::string> objects;
  int flagWords;             // objects taken as flag words (ozu_CmdObjectFlags)
  int leadChecked;           // the word whose leading letter was last looked at

  ozu_cmd_t(char *cc, int cclen, int mode = OZU_CMD_WORDS);
  ~ozu_cmd_t();
  ozu_cmd_t(const ozu_cmd_t &) = delete;
  ozu_cmd_t &operator=(const ozu_cmd_t &) = delete;
};

// The OZU_CMD_OBJECTS reading of a tail: settings (name=value, the value
// unquoted) and objects in order, quotes dropped, backslashes kept, "a : b"
// (around the keyset's fs_char) glued into "a:b". 0, or -1 after
// "Error parsing options/objects for `%s'" (exit code 64) with both lists
// empty. A setting without a value ends the tail with a warning.
int ozu_SplitObjects(char *tail, std::vector<std::string> *settings,
                     std::vector<std::string> *objects);

// The next option of the words from ozu_optind on (ozu_Getopt): a letter
// of letters (argument in ozu_optarg), '?' or ':' (the letter in
// ozu_optopt), OZU_OPT_KEYWORD + i for keywords[i], OZU_OPT_REJECTED for a
// skipped word, or OZU_OPT_END at the first word that is no option.
int ozu_CmdOption(ozu_cmd_t *cmd, const char *letters, const char *const *keywords);

// Applies every keyword setting from word ozu_optind on to the running
// command's keyset (kw=v, kw= v, kw =v, kw = v) and keeps the other words,
// in order, as names. 0, or -1 after the standard message (exit result 64)
// for a missing or bad value, or an unknown keyword under
// OZU_KW_UNKNOWN_ENDS: the command then ends.
int ozu_CmdKeywords(ozu_cmd_t *cmd, int unknownKeyword);

// OZU_CMD_OBJECTS: the settings applied to the running command's keyset
// in order. 0, or -1 when one was refused (after its message); the others
// are still made.
int ozu_CmdApplySettings(ozu_cmd_t *cmd);

// The next name, or null when none is left or the command was interrupted.
char *ozu_CmdNextName(ozu_cmd_t *cmd);

// A transfer's name and, when ": STORED" follows it, the pair it starts:
// *word becomes the stored side and local the local side, its home
// directory expanded. 1 for a pair, 0 for a lone name, -1 when the pair
// lacks its stored side (said, naming that side storedSide).
int ozu_CmdReadPair(ozu_cmd_t *cmd, char **word, std::string *local, const char *storedSide);

// A transfer's stored-side word as a path, as ozu_CmdExpandPath, where a
// bare drive prefix is refused. 0, or -1 after a message.
int ozu_CmdStoredSide(ozu_cmd_t *cmd, char *word, char *path);

// A typed storage path into path (OZU_CMD_PATHLEN bytes). A drive prefix
// makes its connection current for the rest of the command. 0, or -1
// after a message.
int ozu_CmdExpandPath(ozu_cmd_t *cmd, const char *word, char *path);
// The same, made absolute against working directory 0 of the connection in
// force, so that matches and messages name the path the gateway acts on.
// A path over OZU_CMD_PATHLEN is refused with a message (-1).
int ozu_CmdExpandAbsPath(ozu_cmd_t *cmd, const char *word, char *path);
// The same as a pattern for ozu_CmdGlob: the working directory put before
// a relative path is quoted, so that only the typed part's wildcards match.
int ozu_CmdExpandAbsPattern(ozu_cmd_t *cmd, const char *word, char *path);

// Wildcard matches of pattern (pathtype 0 local, 1 storage) in globv,
// sorted by name; the previous result of the command is released first.
// The count (0 after the no-match warning), or -1.
int ozu_CmdGlob(ozu_cmd_t *cmd, const char *pattern, int pathtype);
void ozu_CmdGlobDone(ozu_cmd_t *cmd);

// How ozu_CmdEachMatch treats each name. Every step but match may be left
// empty.
struct ozu_each_t {
  int pathtype = 1;          // 0 local names, 1 storage names (expanded first)
  bool driveWord = true;     // a bare "X:" is refused (log_MissingPathForDrive)
  bool copyOut = false;      // the matches are copied and the wildcard result
                             // released before match runs: match may glob again
  bool absolute = false;     // the expanded name is made absolute (against
                             // working directory 0 of the connection in force)
                             // before the wildcard, so matches and messages
                             // name absolute paths; one over OZU_CMD_PATHLEN
                             // is refused with a message
  const int *stop = nullptr; // a flag that ends the command as an interrupt does
  // After the expansion, before the wildcard: false skips the name.
  std::function<bool(const char *word)> expanded;
  // After the wildcard (count of matches): false skips the name.
  std::function<bool(const char *word, int count)> globbed;
  std::function<void(const globstruct_t &g)> match;
  // After a name's matches, the wildcard result released.
  std::function<void()> done;
};

// One typed name: expanded, matched, each match in sorted order until the
// command is interrupted. 0 (also for a name skipped after a message), or
// -1 when the wildcard failed and the command must end.
int ozu_CmdEachMatchOf(ozu_cmd_t *cmd, const char *word, const ozu_each_t &how);

// ozu_CmdEachMatchOf for first and every name after it (ozu_CmdNextName),
// until the command is interrupted or a wildcard fails. 0, or -1.
int ozu_CmdEachMatch(ozu_cmd_t *cmd, char *first, const ozu_each_t &how);

// Walks a storage directory, descending when cmd->recurse is set; stops
// when the command is interrupted. 0, or -1 when an error was counted.
int ozu_CmdWalk(ozu_cmd_t *cmd, const char *path, quordir_ent_func_t entCallback,
                quordir_subdir_func_t subdirCallback, dir_enddir_func_t enddirCallback);

// Makes the remembered connection current again now (the frame does it
// at the end anyway). 0, or -1 after the switch-back message.
int ozu_CmdSwitchBack(ozu_cmd_t *cmd);

// The letter, as typed, of a word that must begin with a drive prefix
// "X:"; 0 after "*** Not a logical drive: %s" (exit result 0).
int ozu_CmdDriveWord(const char *word);

// Makes the connection of a drive word ("X:", only its letter counts)
// current for the rest of the command: its context, or null after
// log_NoConnectionForDrive or log_ConnectionSwitchFailure (exit code 64).
struct ozu_context *ozu_CmdSwitchToDrive(ozu_cmd_t *cmd, const char *word);

// Each name left, in order, as a drive word: "*** Not a logical drive: %s"
// (ozu_CmdDriveWord) for a word that is none; otherwise step runs with the
// word and its letter as typed, the current connection left as it is (a
// drive a site stanza names need not have one). Stops when the command is
// interrupted. The count of names taken, whatever became of them.
int ozu_CmdEachDriveWord(ozu_cmd_t *cmd,
                         const std::function<void(const char *word, int letter)> &step);

// ozu_CmdEachDriveWord, each drive's connection made current first: the
// messages of ozu_CmdSwitchToDrive for a drive without a connection or one
// that cannot be made current; otherwise step runs with that connection
// current and the letter as typed. The count of names taken.
int ozu_CmdEachDrive(ozu_cmd_t *cmd,
                     const std::function<void(struct ozu_context *ctx, int letter)> &step);

// OZU_CMD_LINE: text (the tail, or the part of it the handler has cut) split
// into cmd->argv as OZU_CMD_WORDS splits the tail, the options to be taken
// from its first word. The count of words.
int ozu_CmdWords(ozu_cmd_t *cmd, char *text);

// OZU_CMD_LINE: the leading words of the tail that begin with "-", each
// after a blank (" -l -a"), and the rest of the tail after the white space
// that follows them.
const char *ozu_CmdDashWords(ozu_cmd_t *cmd, std::string *options);

// ---- Declared options ----
//
// A command declares its options once, as a table of ozu_optdecl_t rows
// over an options record of its own (plain fields, read by the handler as
// opt.recursive, opt.pieces), and ozu_CmdOptions fills the record from the
// option words at the front of the tail (OZU_CMD_WORDS), in the manner of
// ozu_Getopt: letters alone or in groups (-Bz), an argument in the rest of
// the group or the next word (-s x, -sx), keyword options ("-ic") matched
// before letters, "--" and a lone "-" ending the options. ozu_CmdObjectFlags
// takes the flag words of OZU_CMD_OBJECTS from the same kind of table.

#define OZU_ARG_NONE 0  // a flag
#define OZU_ARG_ONE 1   // takes an argument

template <class R> struct ozu_optdecl_t {
  const char *letters;    // the letters that give it ("Rr": synonyms); null
                          // for a keyword option. A row of letters with
                          // nothing to set only makes them known ("?").
  const char *keyword;    // a keyword option: the word after its "-" ("ic",
                          // "-icx" matches too); null for letters
  int arg;                // OZU_ARG_NONE or OZU_ARG_ONE
  bool R::*flag;          // set when the option is given; may be null
  const char *R::*value;  // its argument, the last one given; may be null
  // May be null: keeps what flag and value cannot (a number, on/off, a
  // repeated -O) from the letter as typed (0 for a keyword) and the
  // argument; a result below 0, after its own message, ends the command.
  int (*take)(R *opt, int letter, const char *arg);
};

// What ozu_CmdOptions does with an unknown letter (or a letter whose
// argument is missing), and with a word of letters that is no keyword and
// holds a letter the command does not know (a table with keyword rows only;
// without them such a word gives its letters one by one).
#define OZU_BAD_SKIP 0   // nothing (a typed "-?" still shows the usage text once)
#define OZU_BAD_WARN 1   // "Unknown option or missing argument: '%c' ignored\n" on errFile
#define OZU_BAD_NOTE 2   // "Unknown option ignored: %c\n" on listF
#define OZU_BAD_WORD 3   // "*** Unknown option ignored: %s\n" with the word (exit code 0, all)
#define OZU_BAD_USAGE 4  // the usage text, once per command; the options go on
#define OZU_BAD_STOP 5   // the usage text; the options end there
#define OZU_BAD_STDERR 6 // OZU_BAD_WARN's text on standard error

struct ozu_optfaults_t {
  int unknown;            // OZU_BAD_ for an unknown letter or missing argument
  int rejected;           // OZU_BAD_ for a rejected word
  void (*usage)(void);    // for OZU_BAD_USAGE and OZU_BAD_STOP
  int trace;              // OZU_TRACE_: at debug level 2 and above, a line per option scanned
  // A word is an option word only when the letter after its "-" is
  // declared (or "?"): the options end at any other word, which stays a
  // name ("-w" a mode, "--" a word like any other).
  bool leadLetter = false;
};

#define OZU_TRACE_NONE 0
#define OZU_TRACE_FULL 1   // "/debug/ optc: .. ozu_optind: .. ozu_optopt: .. ozu_optarg: .. ozu_opterr: .."
#define OZU_TRACE_SHORT 2  // the same line without ozu_optopt, as crename always printed it
#define OZU_TRACE_TYPED 3  // OZU_TRACE_SHORT's line led by "ozu_opttype: ..", as lssites prints it

// The letters and keywords of a table as ozu_Getopt takes them.
struct ozu_optlex_t {
  std::string letters;
  std::vector<std::string> keywordText;
  std::vector<const char *> keywords;  // null-ended; empty without keyword rows
  std::vector<int> letterRow;          // row of each letter of letters, -1 for ':'
  std::vector<int> keywordRow;         // row of each keyword
};
void ozu_OptLexAdd(ozu_optlex_t *lex, int row, const char *letters, const char *keyword, int arg);
void ozu_OptLexDone(ozu_optlex_t *lex);
// Results of ozu_CmdNextOption besides a row index (0 or more).
#define OZU_OPTS_END (-1)    // the options have ended
#define OZU_OPTS_FAULT (-2)  // an unknown letter or a rejected word, dealt with
#define OZU_OPTS_STOP (-3)   // a fault that ends the options (OZU_BAD_STOP)
#define OZU_OPTS_ASKED (-4)  // a typed "-?", dealt with as a fault but not counted
// The next option of the words: its row, the letter as typed (0 for a
// keyword) and its argument (null when it takes none).
int ozu_CmdNextOption(ozu_cmd_t *cmd, const ozu_optlex_t *lex, const ozu_optfaults_t &faults,
                      int *letter, const char **arg);
// What ozu_CmdOptions stands on: take(row, letter, arg) for each option
// of the words, as ozu_CmdNextOption gives them; the faults counted, or -1
// as soon as take gives a result below 0.
int ozu_CmdScanOptions(ozu_cmd_t *cmd, const ozu_optlex_t *lex, const ozu_optfaults_t &faults,
                       const std::function<int(int row, int letter, const char *arg)> &take);
// The row of letter in an OZU_CMD_OBJECTS flag word, or -1.
int ozu_OptLexRow(const ozu_optlex_t *lex, int letter);
// What ozu_CmdObjectFlags stands on: each letter of each flag word to
// letter (a result below 0 is an unknown letter).
int ozu_CmdFlagWords(ozu_cmd_t *cmd, const std::function<int(int letter)> &letter);

// A row's member pointers are tested before use; g++ still sees a store
// through the null one into a record that has no such member and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"

// Fills opt from the option words: the number of faults (unknown letters,
// missing arguments, rejected words; each dealt with as faults says, and
// so is a typed "-?", which is no fault), or -1 when a row's take refused
// its option (the command ends). OZU_BAD_STOP counts as one fault.
template <class R, size_t N>
int ozu_CmdOptions(ozu_cmd_t *cmd, const ozu_optdecl_t<R> (&rows)[N], const ozu_optfaults_t &faults,
                   R *opt)
{
  ozu_optlex_t lex;
  for (size_t i = 0; i < N; ++i)
    ozu_OptLexAdd(&lex, int(i), rows[i].letters, rows[i].keyword, rows[i].arg);
  ozu_OptLexDone(&lex);
  return ozu_CmdScanOptions(cmd, &lex, faults, [&](int row, int letter, const char *arg) {
    const ozu_optdecl_t<R> &d = rows[row];
    if (d.flag)
      opt->*d.flag = true;
    if (d.value)
      opt->*d.value = arg;
    return d.take ? d.take(opt, letter, arg) : 0;
  });
}

// For a command that declares no letters: every option word is a fault,
// dealt with as faults says. The number of faults.
int ozu_CmdNoOptions(ozu_cmd_t *cmd, const ozu_optfaults_t &faults);

// OZU_CMD_OBJECTS: every object that begins with "-", has a letter after it
// and holds no fs_char is a flag word: its letters set their rows of opt
// (rows without arguments), and it leaves the names. An unknown letter is
// "Unrecognized option: -%c" (exit code 64, all destinations) and the other
// letters are still taken. 0, or -1 after an unknown letter.
template <class R, size_t N>
int ozu_CmdObjectFlags(ozu_cmd_t *cmd, const ozu_optdecl_t<R> (&rows)[N], R *opt)
{
  ozu_optlex_t lex;
  for (size_t i = 0; i < N; ++i)
    ozu_OptLexAdd(&lex, int(i), rows[i].letters, nullptr, OZU_ARG_NONE);
  ozu_OptLexDone(&lex);
  return ozu_CmdFlagWords(cmd, [&](int letter) {
    int row = ozu_OptLexRow(&lex, letter);
    if (row < 0)
      return -1;
    if (rows[row].flag)
      opt->*rows[row].flag = true;
    if (rows[row].take && rows[row].take(opt, letter, nullptr) < 0)
      return -1;
    return 0;
  });
}

#pragma GCC diagnostic pop

#endif
