// The few process facts a transfer job cannot carry: the interrupt of the
// running command, the exit status, the terminal, and the system's own
// (process id, page size). Set by the main thread at start-up (the
// atomics from any thread); what else the engine needs comes in its job.
#ifndef OZU_PROCESS_H
#define OZU_PROCESS_H

#include <stdio.h>

#include <atomic>

// Interrupts of the running command, raised by the signal handler.
extern std::atomic<int> interrupted;
// The process exit status; raised only, from any thread (setExitResult).
extern std::atomic<int> exitcode;

// The terminal: whether standard input and standard error are one, where
// terminal output goes, and terminal input for questions (null in batch
// mode).
extern int isatty0, isatty2;
extern FILE *ttyOut, *ttyIn;

extern int myProcessID;
extern long sysPageSize;

#endif
