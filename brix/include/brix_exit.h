// The archiver's exit codes, by name. Most are the sysexits values; 1, 2,
// 72 and 78 are the archiver's own. A code is stored only while none is
// (brix_SetExitCode): the first one recorded is the one the process ends
// with.
#ifndef BRIX_BRIX_EXIT_H
#define BRIX_BRIX_EXIT_H

#include <sysexits.h>

#define BRIX_EX_OK 0                        // success: no code stored
#define BRIX_EX_NOTALL 1                    // done, but not every member as asked
#define BRIX_EX_EMPTY 2                     // nothing to archive
#define BRIX_EX_USAGE EX_USAGE              // 64 bad command line or names
#define BRIX_EX_DATAERR EX_DATAERR          // 65 archive, index and files disagree
#define BRIX_EX_NOINPUT EX_NOINPUT          // 66 member list not built
#define BRIX_EX_SOFTWARE EX_SOFTWARE        // 70 internal error
#define BRIX_EX_OSERR EX_OSERR              // 71 start-up, thread or resource error
#define BRIX_EX_STORAGE 72                  // an archive, index or storage call failed
#define BRIX_EX_CANTCREAT EX_CANTCREAT      // 73 consistency file not creatable
#define BRIX_EX_IOERR EX_IOERR              // 74 transfer or restore I/O error
#define BRIX_EX_NOMEM 78                    // out of memory

#endif
