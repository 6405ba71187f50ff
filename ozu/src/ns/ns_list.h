// What the listing family shares with the search and with its tests: the
// option bits the long-format line reads, the line writers, the pieces of
// a line, and the node lists of a directory being listed.
#ifndef OZU_NS_LIST_H
#define OZU_NS_LIST_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "ozu_listcache.h"
#include "quor_types.h"

// The options of a running ls, one field per letter.
struct lsOpts_t {
  bool all = false;           // -a  names beginning with "."
  bool dirAsEntry = false;    // -d  a named directory as an entry
  bool longForm = false;      // -l
  bool reverse = false;       // -r
  bool sizes = false;         // -s  a size column (with -1), else long
  bool across = false;        // -x  short form across the lines
  bool annotation = false;    // -A  long, with the annotation
  bool columns = false;       // -C  down the columns
  bool fullDate = false;      // -D  long, with the full date
  bool heading = false;       // -H  a heading before a long listing
  bool unordered = false;     // -O  directories through the walker
  bool tapePosition = false;  // -P  tape-position form
  bool recursive = false;     // -R
  bool humanSize = false;     // -S  long, sizes for people
  bool timeChoice = false;    // -T  long, with the time lstype_Flag names
  bool extended = false;      // -U  extended long form
  bool volumes = false;       // -V  extended, the first tape level's volumes
  bool allLevels = false;     // -X  extended, every level's volumes
  bool onePerLine = false;    // -1
  bool level = false;         // -L  the level ls_P_level names
};
// Whether the options make a long listing.
bool lsLong(const lsOpts_t &o);

typedef enum LS_TIME_DISPLAY_TYPE {
  TIME_LAST_WRITTEN = 0,
  TIME_LAST_READ = 1,
  TIME_CREATED = 2,
  TIME_METADATA_UPDATED = 3,
} LS_TIME_DISPLAY_TYPE;

// The options the line writers obey: those of the running ls, none for
// any other command (find -ls writes plain lines whatever ls ran before).
extern lsOpts_t ls_line_opts;
extern LS_TIME_DISPLAY_TYPE lstype_Flag;
extern int ls_P_level;

// Long-format (or, under -P, tape-position) line of one object, without
// the final newline; nothing is written when its attributes cannot be read.
void listQUORnode(const char *path);
void list_TapePositionInfo(const char *path, quor_xfileattr_t *xattrs);

// "drwxr-xr-x" style text of an object (10 characters and a NUL).
void ozu_LsModeField(unsigned type, const quor_Attrs_t *attrs, char out[11]);
// The time and name part of a long line, as of now.
std::string ozu_LsTimeField(time_t when, time_t now, int fullDate, const char *name);
// The remembered account text of (connection, account), looking the name
// up when either changed since the previous extended line: the name shown
// escaped, or the number when it has none of at most 12 characters.
const char *ozu_LsAccountText(int handle, acct_rec_t account, quor_id_t site);
void ozu_LsForgetAccount(void);

// Links nodes into one list sorted by name in byte order, equal names in
// the order given: O(n log n) whatever order the names arrived in.
quorDNode *ozu_LinkSortedDNodes(std::vector<quorDNode *> &nodes);
// Placement of n cells in lines of at most k: the cell indexes of each
// line, down the columns (each column n / k cells, the first n % k one
// more) unless across or when fewer than k.
std::vector<std::vector<int>> ozu_ColumnRows(int n, int k, bool across);

#endif
