// Rows of the command table. Each command family exports the rows of its
// own command words; the program lays them out in the dispatcher's order
// (the first row whose abbreviation is a prefix of the typed word wins).
//
// Every handler has the form int handler(char *cc, int cclen): cc the
// command line (after any drive or connection prefix), cclen the length of
// the typed command word; the tail starts at cc + cclen. A result of -2
// makes the dispatcher read and run the next command at once; every other
// result ends the dispatch.
#ifndef OZU_CMDTAB_H
#define OZU_CMDTAB_H

#include <stddef.h>

typedef int (*ozu_handler_t)(char *cc, int cclen);

typedef struct CCmdtab {
  int clientOnly;  // 1: never sent to the gateway
  int ab_len;      // filled on the first dispatch
  ozu_handler_t mgrfunc;  // null: the command exists only in the gateway
  const char *abbrev;
  const char *fullcmd;  // a quote stands for one optional digit
} CCmdtab;

// A row as a family writes it; the dispatcher fills ab_len.
#define OZU_CMDROW(client, handler, ab, full) {client, 0, handler, ab, full}

// The rows one family exports, in no particular order.
typedef struct ozu_cmdrows {
  const CCmdtab *rows;
  int count;
} ozu_cmdrows_t;

template <size_t N>
constexpr ozu_cmdrows_t ozu_CmdRows(const CCmdtab (&rows)[N])
{
  return {rows, int(N)};
}

#endif
