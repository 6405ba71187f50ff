// The shell's exit codes and the destinations of its messages, by name.
// The codes are the sysexits values the shell uses, with its own names
// where its meaning is not sysexits' own (72, 78), 1 and 255.
#ifndef OZU_EXIT_H
#define OZU_EXIT_H

#include <sysexits.h>

#define OZU_EX_OK 0                        // a warning or a success line: the code stays
#define OZU_EX_LOGIN 1                     // failed log-in, fatal set-up or memory failure
#define OZU_EX_USAGE EX_USAGE              // 64 bad words on the command line
#define OZU_EX_DATAERR EX_DATAERR          // 65 bad keyset data
#define OZU_EX_NOINPUT EX_NOINPUT          // 66 input not readable
#define OZU_EX_NOUSER EX_NOUSER            // 67 no password entry
#define OZU_EX_UNAVAILABLE EX_UNAVAILABLE  // 69 service unavailable, repeated interrupts
#define OZU_EX_SOFTWARE EX_SOFTWARE        // 70 internal error
#define OZU_EX_OSERR EX_OSERR              // 71 thread or resource error
#define OZU_EX_STORAGE 72                  // a storage call failed
#define OZU_EX_CANTCREAT EX_CANTCREAT      // 73 output file not creatable
#define OZU_EX_IOERR EX_IOERR              // 74 transfer I/O error
#define OZU_EX_NOMEM 78                    // out of memory
#define OZU_EX_INFO_ONLY 255               // -V, -? or -help alone: shown, nothing run

// Destination bits of a message, and their usual sums.
#define OZU_TO_NONE 0      // no message: only the exit code is raised
#define OZU_TO_GATEWAY 1   // the gateway's log
#define OZU_TO_LISTING 2   // the listing output
#define OZU_TO_LOCALLOG 4  // the local log file
#define OZU_TO_ERRFILE 8   // the shell's error output (errFile) alone: a bare line
#define OZU_TO_STDERR 16   // standard error alone, whatever errFile is
#define OZU_TO_STDOUT 32   // standard output alone
#define OZU_TO_ALL (OZU_TO_GATEWAY | OZU_TO_LISTING | OZU_TO_LOCALLOG)
#define OZU_TO_USER (OZU_TO_LISTING | OZU_TO_LOCALLOG)   // usage errors and warnings
#define OZU_TO_QUIET (OZU_TO_GATEWAY | OZU_TO_LOCALLOG)  // nothing on the listing

#endif
