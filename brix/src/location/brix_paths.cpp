// A path as a place spells it: a leading '~' expanded (a local user's home
// directory, or the storage service's home of a principal), and the
// current directory of a place.
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brix.h"
#include "brix_location.h"
#include "brix_paths.h"
#include "quor_api.h"

// Turns a path that starts with '~' into a full one, by the password database for local names and
// by the gateway for QUOR names. Both expanders build the result in a std::string and copy it out
// only when it fits with its terminator. The QUOR one gets the directory for a bare '~' through
// brix_Getcwd, which asks the record of the given residency and falls back to the local file's for
// an unknown one.
int brix_Getcwd(int residency, char* buffer, size_t size) {
  const brix_location_t* place = brix_LocationOf(residency);
  return (place ? place : brix_LocationOf(BRIX_LOCAL_FILE))->getcwd(buffer, size);
}

int brix_ExpandLocalPath(const char* pathName, char* retBuf, size_t retBufsize) {
  static const char* fn = "brix_ExpandLocalPath";
  // Must precede the next line, which writes a terminator so that a failed call leaves an empty
  // string behind.
  if (retBufsize == 0) return -1;
  retBuf[0] = '\0';
  std::string result;
  if (pathName[0] != '~') {
    result = pathName;
  } else if (pathName[1] == '\0' || pathName[1] == '/') {
    struct passwd pw;
    struct passwd* found = nullptr;
    // The strings that pw points to live in this buffer, so it has to last until pw_dir has been
    // copied into result.
    std::vector<char> buf(16384);
    int e = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    // getpwuid_r returns 0 with found null when there is no such entry; the message then shows
    // ENOENT instead of 0.
    if (e != 0 || !found) {
      brix_Log(BRIX_MSG_ERROR, "%s: error %d getting home directory for UID %d\n", fn,
               e ? e : ENOENT, int(getuid()));
      return -1;
    }
    // With home /home/u, "~" becomes "/home/u/" and "~/a" becomes "/home/u//a", which POSIX
    // resolves like a single slash.
    result = std::string(pw.pw_dir) + "/" + (pathName + 1);
  } else {
    const char* slash = strchr(pathName, '/');
    // For "~bob/x" the slash is at index 4, so 4 - 1 = 3 characters are taken: "bob".
    std::string user = slash ? std::string(pathName + 1, size_t(slash - pathName - 1))
                             : std::string(pathName + 1);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int e = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (e != 0 || !found) {
      brix_Log(BRIX_MSG_ERROR, "%s: error %d getting home directory for user '%s'\n", fn,
               e ? e : ENOENT, user.c_str());
      brix_SetExitCode(BRIX_EX_OSERR);
      return -1;
    }
    result = std::string(pw.pw_dir) + (slash ? slash : "");
  }
  if (result.size() + 1 > retBufsize) {
    brix_Log(BRIX_MSG_ERROR, "%s: expansion of '%s' is too long\n", fn, pathName);
    brix_SetExitCode(BRIX_EX_USAGE);
    return -1;
  }
  memcpy(retBuf, result.c_str(), result.size() + 1);
  return 0;
}

// Returns -1 when the current directory cannot be had and -2 for an unknown principal or a result
// that does not fit.
int brix_ExpandQUORPath(const char* pathName, char* retBuf, size_t retBufsize) {
  static const char* fn = "brix_ExpandQUORPath";
  if (pathName[0] != '~') {
    brix_strlcpy(retBuf, pathName, retBufsize);
    return 0;
  }
  // Here a bare '~' stands for the place's current directory, not for a home directory as in
  // brix_ExpandLocalPath.
  if (pathName[1] == '\0' || pathName[1] == '/') {
    char cwd[1025] = "";
    if (brix_Getcwd(BRIX_QUOR_FILE, cwd, sizeof cwd) != 0) {
      brix_Log(BRIX_MSG_ERROR, "%s: unable to obtain current working directory\n", fn);
      brix_SetExitCode(BRIX_EX_OSERR);
      return -1;
    }
    // The slash comes from the path itself: with the directory "/d", "~/b" gives "/d/b" and "~"
    // gives "/d".
    std::string r = std::string(cwd) + (pathName + 1);
    if (r.size() + 1 > retBufsize) {
      brix_Log(BRIX_MSG_ERROR, "%s: buffer overflow error detected trying to expand archive path for '~%s'\n",
               fn, "");
      brix_SetExitCode(BRIX_EX_USAGE);
      return -2;
    }
    memcpy(retBuf, r.c_str(), r.size() + 1);
    return 0;
  }
  const char* slash = strchr(pathName, '/');
  std::string principal = slash ? std::string(pathName + 1, size_t(slash - pathName - 1))
                                : std::string(pathName + 1);
  if (principal.size() > 129) principal.resize(129);
  char* home = quor_LookupHomeDir(principal.c_str());
  if (!home) {
    brix_Log(BRIX_MSG_ERROR, "%s: unable to obtain home directory name for QUOR principal '%s'\n", fn,
             principal.c_str());
    brix_SetExitCode(BRIX_EX_OSERR);
    return -2;
  }
  std::string r = std::string(home) + (slash ? slash : "");
  // The looked-up string belongs to this function; freeing it once r holds a copy covers both
  // returns below.
  free(home);
  if (r.size() + 1 > retBufsize) {
    brix_Log(BRIX_MSG_ERROR, "%s: buffer overflow error detected trying to expand archive path for '~%s'\n",
             fn, principal.c_str());
    brix_SetExitCode(BRIX_EX_USAGE);
    return -2;
  }
  memcpy(retBuf, r.c_str(), r.size() + 1);
  return 0;
}
