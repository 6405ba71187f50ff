// What a file replaced through a temporary and a rename keeps: what a
// write in place would have left it. Each program carries it to its
// temporary before the rename; where something cannot be carried, the
// file is written in place instead, with a warning.
//
// core_CarryLocalAttrs   gives the new file open on fd what the local file
//                       name (in dirFd, or AT_FDCWD; not followed when a
//                       link) keeps when written in place: its group, its
//                       extended attributes, its ACL
//                       (system.posix_acl_access) among them, less the
//                       file capabilities a write drops, and its mode less
//                       the set-id bits a write clears. Attributes the new
//                       file took from its directory and the old one lacks
//                       (an inherited ACL) go; security labels are left to
//                       the system. 0, also when nothing or no regular file
//                       stands at name; else -errno with *why the clause
//                       that says what could not be carried ("its group
//                       100 cannot be given to a new file").
// core_CarryStoredAttrs  the same for a stored file on the calling thread's
//                       connection: the stored file newPath gets the group,
//                       permissions, comment and account of old (the
//                       attributes of the stored file oldPath), and its
//                       ACLs. 0, or the call's negative code with *why.
#ifndef CORE_KEEPATTRS_H
#define CORE_KEEPATTRS_H

#include <string>

#include "quor_types.h"

int core_CarryLocalAttrs(int dirFd, const char *name, int fd, std::string *why);
int core_CarryStoredAttrs(const quor_Attrs_t *old, const char *oldPath, const char *newPath, std::string *why);

#endif
