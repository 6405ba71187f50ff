// Temporary directories of tests, made under $TMPDIR (else /tmp) so that a
// run can give its tests a directory of their own and find what they leave.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <sys/types.h>

#include <string>

// A new directory "$TMPDIR/<prefix>.XXXXXX"; "" (with a test failure) when
// it cannot be made.
std::string make_temp_dir(const char* prefix);

// A new directory whose path leaves room for `room` more characters within
// `limit` (a name sent in a fixed field of the wire, say): under $TMPDIR
// when that is short enough, else under /tmp. The caller removes it.
std::string make_short_temp_dir(const char* prefix, size_t room, size_t limit = 64);

// Where a test that runs a program as the user uid (group gid, no other
// groups) may make the files that user must reach: $TMPDIR (else /tmp)
// when the user may search every directory of its path, else /tmp when it
// may; "" when neither, with *why naming the directory that stops it. A
// checkout under a home of mode 0700 is such a case.
std::string scratchReachableBy(uid_t uid, gid_t gid, std::string* why);

#endif
