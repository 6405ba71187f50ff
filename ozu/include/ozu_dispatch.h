// The command table and the dispatcher. Each command family exports the
// rows of its commands (ozu_cmdtab.h, which also gives the handler form)
// and declares its handlers in a header of its own (shell_commands.h,
// xfer_commands.h, ns_commands.h); the table lays the rows out in the
// dispatcher's order.
#ifndef OZU_DISPATCH_H
#define OZU_DISPATCH_H

#include <stdint.h>
#include <stdio.h>

#include "ozu_cmdtab.h"

#define CmdTabSize 130
// Empty until ozu_AssembleCmdTable; the dispatcher assembles it on its
// first call.
extern CCmdtab OZUCmds[CmdTabSize];
// Fills OZUCmds from the families' rows: 0, or -1 as ozu_LayOutCmdTable.
int ozu_AssembleCmdTable(void);
// Fills table with size rows: for each abbreviation of order, the row of
// the one family that exports it. 0, or -1 when an abbreviation has no row
// or more than one, or a family's row is left out.
int ozu_LayOutCmdTable(const char *const *order, int size, const ozu_cmdrows_t *const *families,
                       int familyCount, CCmdtab *table);

extern int consoleCleanupNeeded;
extern int keysetsSynced;

// Dispatches one command (more while handlers return -2).
void ozu_UserCommand(void);
int isSetCmd(const char *str);
int syncStartupKeysets(void);
// Relays one line to the gateway: 0 or more when it ran it (its exit code
// raises the shell's), -9000 when it leaves it to the client, another
// negative value on a protocol failure (which raises the exit code to 69).
int ozu_OzugwdCommand(char *cc, int cclen);
int ozu_OzugwdRespHandler(uint32_t *flags, uint32_t *syncType, int32_t *len, char **data);
void displayResponse(FILE *file, int len, char *text);

#endif
