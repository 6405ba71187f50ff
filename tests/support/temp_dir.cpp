/*
 * Makes uniquely named scratch directories and finds a base directory that another user can reach.
 * The base is TMPDIR, or /tmp when that is unset or empty.
 */
#include "temp_dir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

std::string make_temp_dir(const char* prefix) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X's in templ itself, so templ then holds the real name.
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
    return "";
  }
  return templ;
}

std::string make_short_temp_dir(const char* prefix, size_t room, size_t limit) {
  const char* base = getenv("TMPDIR");
  std::string dir = base && *base ? base : "/tmp";
  // The 1 is the slash and the 7 is ".XXXXXX". With prefix "gw", room 20 and limit 64, a base of
  // up to 34 characters is kept.
  if (dir.size() + 1 + strlen(prefix) + 7 + room > limit) dir = "/tmp";
  std::string templ = dir + "/" + prefix + ".XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
    return "";
  }
  return templ;
}

namespace {

// The first directory of path (absolute) that uid/gid may not search; "".
std::string blockedAt(const std::string& path, uid_t uid, gid_t gid) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string full = real;
  free(real);
  // Grows the path one component a round: /a/b is checked as /a, then as /a/b.
  for (size_t end = 0; end != std::string::npos;) {
    end = full.find('/', end + 1);
    std::string dir = end == std::string::npos ? full : full.substr(0, end);
    if (dir.empty()) dir = "/";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return dir;
    // Just one class of bits counts, as in the kernel: an owner without S_IXUSR is stopped even
    // where others may search.
    mode_t bit = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
    if (uid != 0 && !(st.st_mode & bit)) return dir;
  }
  return "";
}

}  // namespace

std::string scratchReachableBy(uid_t uid, gid_t gid, std::string* why) {
  const char* base = getenv("TMPDIR");
  std::string tmp = base && *base ? base : "/tmp";
  std::string stop = blockedAt(tmp, uid, gid);
  if (stop.empty()) return tmp;
  std::string other = blockedAt("/tmp", uid, gid);
  if (other.empty()) return "/tmp";
  *why = "user " + std::to_string(uid) + " may not search " + stop + " nor " + other;
  return "";
}
