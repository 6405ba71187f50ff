// The session every shell command works on: the keyset in force is
// `keyset`, whose curContext names the connection a command acts on, and
// the list of open connections (the records are in ozu_context_rec.h).
#ifndef OZU_CONTEXT_H
#define OZU_CONTEXT_H

#include "ozu_context_rec.h"

extern ozu_context_t *ozu_connectList;
// The per-command copy of the current context (see ozu_MakeCommandCopies).
extern ozu_context_t cmdContext;

extern Keyset syskeyset, sesskeyset, cmdkeyset;
extern Keyset *keyset;

// The per-command copies: cmdkeyset from sesskeyset with its own prompt
// strings, cmdContext from sesskeyset.curContext with its own name strings
// and borrowed working directories (relflag 0); keyset = &cmdkeyset. The
// previous copies' own strings are released first. A command never frees
// or changes a string of the session keyset or its context through them.
void ozu_MakeCommandCopies(void);
// Frees the working directories a command stored into the copy (relflag 1).
void freeKeysetStrings(Keyset *kcmd);

// Frees a closed connection's context and what it owns.
void ozu_FreeContext(ozu_context_t *context);

#endif
