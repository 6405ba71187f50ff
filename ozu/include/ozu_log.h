// Outcomes: the exit code, messages to the gateway log (1), the listing
// output (2) and the local log file (4), the standard messages, the
// accounting records of unlinks and renames, and the EIO retry rule.
#ifndef OZU_LOG_H
#define OZU_LOG_H

#include <stdint.h>
#include <stdio.h>

#include <functional>

#include "ozu_exit.h"

#define LOG_SEL_CMD 0x2000000
#define LOG_SEL_UNLINK 0x4000000
#define LOG_SEL_XFER 0x6000000

// The one way a "***" line is reported: raises the exit code to excode
// (OZU_EX_OK: the line raises none), clears the status line and writes the
// formatted text to the destinations of dest (OZU_TO_ bits), each as one
// line. The text is cut at 8399 characters; a newline ending it is the
// line's own.
void ozu_Report(int excode, int dest, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// ozu_Report to all destinations, the text cut at 4399 characters.
void ozu_ReportExit(int excode, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// ozu_Report to all destinations of the library's text of a storage call's
// error err on path, which shows escaped as listings show names (null: no
// path).
void ozu_StorageError(int excode, int err, const char *routine, const char *path);
// What ozu_Report stands on, for a text already made: raises exitcode to
// excode when higher (atomic maximum, any thread), clears the status line
// and writes msg (null: nothing) to dest. excode 0 only writes.
void setExitResult(int excode, const char *msg, int dest);
// Writes one line to the destinations of dest, each with one formatted
// write, the status line left as it is: the command echo and the transfer
// records, which are no report.
void ozu_LogCmd(const char *cmd, int dest);
// The same with the listing and error output given (null: not written):
// a transfer job's own.
void ozu_LogTo(const char *line, int dest, FILE *list, FILE *err);

// Where a service called on a transfer's behalf reports: the job's own
// routine and its context. A null reporter is the shell's (setExitResult).
typedef struct ozu_reporter {
  void (*line)(void *ctx, int excode, const char *msg, int dest);
  void *ctx;
} ozu_reporter_t;
// setExitResult through r.
void ozu_ReportTo(const ozu_reporter_t *r, int excode, const char *msg, int dest);
// ozu_StorageError through r.
void ozu_StorageErrorTo(const ozu_reporter_t *r, int excode, int err, const char *routine, const char *path);
// Set once the gateway log is open: only then does a line go to the gateway.
extern int ozu_gatewayLogOpen;
// One gateway-log record; the result is ignored.
void logit(int logSelect, const char *line);
// logit(logSelect, record) (nothing for a null record), then
// ozu_LogTo(cmd, dest, list, err): the two gateway lines leave in one write.
void ozu_LogAfterRecordTo(int logSelect, const char *record, const char *cmd, int dest, FILE *list,
                          FILE *err);

void ozu_ExtraneousOptionsMsg(void);
void ozu_ExtraObjectsMsg(const char *firstExtra);
void missingObjectsMsg(void);
void log_UnknownKeyword(const char *keyword);
void log_MissingPathForDrive(const char *drive);
void log_MissingValueForKeyword(const char *keyword);
void log_NoConnectionForDrive(const char *drive);
struct ozu_context;
void log_ConnectionSwitchFailure(const struct ozu_context *context);
void log_BadValueForKeyword(const char *keyword);
void log_BadValueForOption(int option, const char *value);
void ozu_MallocError(long theSize, const char *theFunction, const char *theFile, int theLine);

// Unlink ("FU") and rename ("FR") records, paths made absolute against
// working directory 0.
void ozu_LogFileUnlink(const char *theFile, uint64_t fileSize);
void ozu_LogFileRename(const char *oldPath, const char *newPath);

// Runs call until it gives something other than -5 (EIO): waits of 10, 60
// and 360 seconds (through the library's sleep) with the messages of the
// rule, reported through r; returns the last result.
int ozu_EioRetry(const std::function<int()> &call, const ozu_reporter_t *r = nullptr);

#endif
