// Files the shell keeps for its user at a path the environment names (the
// local log of OZU_LOGFILE, the history of OZU_HISTFILE), often in a
// folder others share: such a file is opened only where no symbolic link
// stands at the path (one planted there would have the shell write
// wherever it points), and only when it is a regular file of the user's
// own or none is there; a new one is private to the user (0600).
//
// ozu_OpenOwnFile  opens path with flags (O_CREAT makes a missing file;
//                  O_TRUNC empties the file only once it passed the
//                  checks): the descriptor (close-on-exec), or -1 with
//                  *why the clause that says why ("a symbolic link stands
//                  there", "it belongs to another user", "it is not a
//                  regular file", or the system's error text).
#ifndef OZU_OWNFILE_H
#define OZU_OWNFILE_H

#include <string>

int ozu_OpenOwnFile(const char *path, int flags, std::string *why);

#endif
