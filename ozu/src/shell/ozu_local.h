// Local commands: the shell escape and the local log.
#ifndef OZU_LOCAL_H
#define OZU_LOCAL_H

// Runs cmd with the system shell under the real user id: its status.
int ozu_SystemCmd(const char *cmd);
// Opens the local log named by OZU_LOGFILE: 0 when open, else -1.
int ozu_InitLocalLog(const char *logDir, int argc, char **argv);
// Flushes the listing file of "out"; once a write to it failed, says so
// on the error output (once per file) and raises the exit code to 73.
// With closing, the file is closed too (and the listing goes back to the
// terminal). The run's own listing stream, the -O file or standard output
// with -P, is checked the same way (said where any output is left).
void ozu_CheckListingFile(int closing);
// The -O file's name, for that message.
void ozu_SetAltListingName(const char *path);

#endif
