// Small services of the shell: the terminal status line, template and
// principal expansion, password files, storage symbolic links, the message
// of the day, the internal-error notice and the last-resort end.
#ifndef OZU_MISC_H
#define OZU_MISC_H

#include <functional>
#include <string>

#include "quor_types.h"

struct ozu_reporter;

// One-line status on a terminal standard error, replacing the previous one;
// an empty text clears it. Takes the listing lock.
void ozu_ConsoleMessage(const char *theMsg);
// "FILE:" and the template with %H, %U, %N, %P expanded; new string or null.
char *ozu_ExpandKeytabPath(const char *templatePath, const char *homeDirParam,
                           const char *loginParam);
// The template with %U expanded; new string or null.
char *ozu_ExpandPrincipal(const char *templateName, const char *principalParam);
// The file's first line as the log-in password: 0 or -1.
int ozu_SetPasswordFromFile(const char *theFile);
// Follows up to 50 storage links: 0 with *absPath (new) and *objAttrs, a
// storage error, or -1.
int ozu_SymlinkToAbsPath(const char *linkPath, char **absPath, quor_Attrs_t *objAttrs);
int ozu_PrintMOTD(void);
void ozu_InternalError(const char *funcName, const char *srcFile, int srcLine);
// Raises the exit code to 70 when none is set, flushes the logs and ends
// the process with SIGSEGV.
[[noreturn]] void ozu_Abort(void);
// Waits (briefly) until the shell has reported the interrupts noted so far,
// so that their message comes before the transfer's; the shell hands over
// its wait at start-up (nothing is waited for before).
void ozu_SetInterruptReportWait(void (*wait)(void));
void ozu_AwaitInterruptReport(void);
// A rename the gateway did not answer (-5000) may have been done; a look
// at both names (lstat: 0 there, -2 not there, else its error) tells: 1
// done (from gone, to there), 0 not done (from still there), -1 unknown.
int ozu_RenameOutcome(const std::function<int(const char *)> &lstat, const char *from, const char *to);
// A rename made by rename(): its result, where one left unanswered counts
// as done when the look says so (*unknown when no look tells). The storage
// form renames and looks in the storage service, each as ozu_EioRetry
// reporting through r.
int ozu_RenameLooked(const std::function<int()> &rename, const std::function<int(const char *)> &lstat,
                     const char *from, const char *to, bool *unknown);
int ozu_StorageRenameLooked(const char *from, const char *to, bool *unknown,
                            const struct ozu_reporter *r = nullptr);
// What is said when it stays unknown: of a new file renamed over target
// (target may be the new file, the old one or none; with backup, the old
// one is kept there), and of an old file renamed aside or back.
std::string ozu_RenameUnanswered(const char *verb, const char *from, const char *target, bool existed,
                                 const char *backup);
std::string ozu_AsideUnanswered(const char *verb, const char *from, const char *to);
// The local host name cut at its first ".", or "unknown_host".
void ozu_ShortHostName(char *buf, int size);

#endif
