// What a replaced file keeps, carried to the temporary that replaces it.
#include "core_keepattrs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "quor_api.h"

namespace {

// Gives a new file the group, extended attributes and mode of the file it is to replace. The local
// path works on descriptors in a fixed order, group, then attributes, then mode, since the earlier
// steps can change mode bits. carryXattrs makes the new file's attribute set follow the old one,
// both by setting and by removing. The stored path does its work with one set-attributes call and,
// where needed, an ACL copy. Both return 0 or a negative code, and on failure *why holds a clause
// that says what could not be carried.
const char kAcl[] = "system.posix_acl_access";

// The old file's attribute calls: through a descriptor opened for reading,
// or, where it may not be read, through its /proc name (an O_PATH
// descriptor takes no attribute call of its own).
struct oldFile {
  // Owned: the destructor closes it, so a copy of this struct would close it twice. It is passed
  // by reference for that reason.
  int fd = -1;
  bool viaProc = false;
  // Room for the 14 characters of "/proc/self/fd/", the longest int and the terminator.
  char proc[40] = "";
  ~oldFile()
  {
    if (fd >= 0)
      close(fd);
  }
  ssize_t list(char *buf, size_t size) const
  {
    return viaProc ? listxattr(proc, buf, size) : flistxattr(fd, buf, size);
  }
  ssize_t get(const char *name, void *buf, size_t size) const
  {
    return viaProc ? getxattr(proc, name, buf, size) : fgetxattr(fd, name, buf, size);
  }
};

// The names of a file's extended attributes (list one of the two calls),
// or -errno.
template <typename List>
int names(List list, std::vector<std::string> *out)
{
  std::vector<char> buf;
  // The list can grow between asking its size and reading it. ERANGE then starts over with a new
  // size, five times at most.
  for (int tries = 0; tries < 5; ++tries) {
    ssize_t n = list(nullptr, 0);
    // A file system without extended attributes counts as a file that has none.
    if (n < 0)
      return errno == ENOTSUP ? 0 : -errno;
    // The spare byte keeps the size above zero for an empty list; with size 0 the second call
    // would only ask for the size again.
    buf.resize(size_t(n) + 1);
    n = list(buf.data(), buf.size());
    if (n < 0 && errno == ERANGE)
      continue;
    if (n < 0)
      return -errno;
    // The names lie back to back, each with its terminator: "user.a" and "user.bc" fill 15 bytes
    // and start at 0 and 7.
    for (size_t at = 0; at < size_t(n);) {
      std::string name(buf.data() + at);
      at += name.size() + 1;
      if (!name.empty())
        out->push_back(name);
    }
    return 0;
  }
  return -ERANGE;
}

// Reads one attribute in the same two steps as names, size first and then content. Returns 0, or
// -errno, where -ENODATA means that the attribute is not there.
template <typename Get>
int value(Get get, const char *name, std::vector<char> *out)
{
  for (int tries = 0; tries < 5; ++tries) {
    ssize_t n = get(name, nullptr, 0);
    if (n < 0)
      return -errno;
    out->resize(size_t(n));
    n = get(name, out->data(), out->size());
    if (n >= 0) {
      // The value may have shrunk since its size was asked, so it is cut to what was read.
      out->resize(size_t(n));
      return 0;
    }
    if (errno != ERANGE)
      return -errno;
  }
  return -ERANGE;
}

std::string attrClause(const std::string &name)
{
  return name == kAcl ? "its ACL cannot be given to a new file"
                      : "its extended attribute " + name + " cannot be given to a new file";
}

// A write drops file capabilities whoever writes; the labels of the
// security modules are the system's to give.
bool carried(const std::string &name)
{
  return name != "security.capability";
}

// Both lists are read before anything is changed, because a new file can start with attributes of
// its own, such as an ACL inherited from its directory. A failure part way leaves the attributes
// already set in place.
int carryXattrs(const oldFile &old, int fd, std::string *why)
{
  std::vector<std::string> had, has;
  int rc = names([&](char *b, size_t n) { return old.list(b, n); }, &had);
  if (rc == 0)
    rc = names([&](char *b, size_t n) { return flistxattr(fd, b, n); }, &has);
  if (rc < 0) {
    *why = "its extended attributes cannot be read";
    return rc;
  }
  std::vector<char> want, got;
  for (const std::string &name : had) {
    if (!carried(name))
      continue;
    rc = value([&](const char *n, void *b, size_t s) { return old.get(n, b, s); }, name.c_str(), &want);
    if (rc == -ENODATA)
      continue;  // gone meanwhile
    // An equal value is left alone. So an attribute that this process may not set, such as a
    // security label, does no harm when the new file already has the same one.
    if (rc == 0 && value([&](const char *n, void *b, size_t s) { return fgetxattr(fd, n, b, s); }, name.c_str(),
                         &got) == 0 &&
        got == want)
      continue;
    if (rc == 0 && fsetxattr(fd, name.c_str(), want.data(), want.size(), 0) != 0)
      rc = -errno;
    // Catches a failed read of the old value as well as a failed set.
    if (rc < 0) {
      *why = attrClause(name);
      return rc;
    }
  }
  for (const std::string &name : has) {
    // Names in had were dealt with above, and those starting with the 9 characters "security." are
    // left to the system. What remains came with the new file alone and is taken away.
    if (name.compare(0, 9, "security.") == 0 || std::find(had.begin(), had.end(), name) != had.end())
      continue;
    if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
      *why = name == kAcl ? "the ACL of its directory cannot be taken from a new file"
                          : "the extended attribute " + name + " cannot be taken from a new file";
      return -errno;
    }
  }
  return 0;
}

}  // namespace

// Returns 0 without carrying anything when the old file cannot be opened or is not a regular file.
int core_CarryLocalAttrs(int dirFd, const char *name, int fd, std::string *why)
{
  oldFile old;
  // What the name stands for is known only after the open, so the flags guard against other kinds:
  // a FIFO does not block, a terminal is not taken over, and a symbolic link is refused.
  old.fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old.fd < 0 && (errno == EACCES || errno == EPERM)) {
    // O_PATH needs no read permission on the file, and fstat still works on such a descriptor.
    old.fd = openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    old.viaProc = true;
    snprintf(old.proc, sizeof old.proc, "/proc/self/fd/%d", old.fd);
  }
  struct stat was, now;
  if (old.fd < 0 || fstat(old.fd, &was) != 0 || !S_ISREG(was.st_mode))
    return 0;
  if (fstat(fd, &now) != 0) {
    *why = "the new file cannot be looked at";
    return -errno;
  }
  // Comes before the mode, since a change of group can clear the setuid and setgid bits. The uid
  // of -1 leaves the owner alone, and an equal group needs no call and so no right to make it.
  if (was.st_gid != now.st_gid && fchown(fd, uid_t(-1), was.st_gid) != 0) {
    int e = errno;
    *why = "its group " + std::to_string(was.st_gid) + " cannot be given to a new file";
    return -e;
  }
  int rc = carryXattrs(old, fd, why);
  if (rc < 0)
    return rc;
  // Last: an ACL set or taken away above sets the group bits too.
  mode_t mode = was.st_mode & 07777;
  // A caller other than root does not pass on setuid, nor setgid on a file its group may execute:
  // 06755 becomes 0755, while 02644 stays as it is.
  if (geteuid() != 0) {
    mode &= ~mode_t(S_ISUID);
    if (mode & S_IXGRP)
      mode &= ~mode_t(S_ISGID);
  }
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    *why = "its mode cannot be given to a new file";
    return -e;
  }
  return 0;
}

namespace {

// Selection bits of a set-attributes call: 1 << (60 - the field's place
// in quor_Attrs_t).
constexpr quor_fileattrbits_t bit(int place) { return quor_fileattrbits_t(1) << (60 - place); }
// bit(0) is 1 << 60 and bit(14) is 1 << 46. The places follow the field order of quor_Attrs_t, so
// a change of that order would silently select other fields.
constexpr quor_fileattrbits_t kAccount = bit(0), kComment = bit(2), kGid = bit(14), kGroupPerms = bit(15),
                              kOtherPerms = bit(20), kUserPerms = bit(32);
// Bits 3, 4 and 5 of ExtendedACLs. The same mask decides whether an ACL copy is made and which
// kinds it asks for.
constexpr uint32_t kAclKinds = 0x38;

}  // namespace

// Works by path, with the old attributes already read by the caller. If the ACL copy fails, the
// attributes set before it stay on the new file.
int core_CarryStoredAttrs(const quor_Attrs_t *old, const char *oldPath, const char *newPath, std::string *why)
{
  quor_fileattr_t in, out;
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  in.Attrs.GID = old->GID;
  in.Attrs.UserPerms = old->UserPerms;
  in.Attrs.GroupPerms = old->GroupPerms;
  in.Attrs.OtherPerms = old->OtherPerms;
  in.Attrs.Account = old->Account;
  memcpy(in.Attrs.Comment, old->Comment, sizeof in.Attrs.Comment);
  // The copied field may be full to its last byte, so the terminator is forced.
  in.Attrs.Comment[sizeof in.Attrs.Comment - 1] = '\0';
  quor_fileattrbits_t sel = kGid | kUserPerms | kGroupPerms | kOtherPerms | kAccount | kComment;
  int rc = quor_FileSetAttributes(newPath, sel, &in, &out);
  if (rc < 0) {
    *why = "its group " + std::to_string(old->GID) + ", mode, comment or account cannot be given to a new file";
    return rc;
  }
  if ((old->ExtendedACLs & kAclKinds) != 0) {
    rc = quorex_CopyACL(old->ExtendedACLs & kAclKinds, oldPath, newPath);
    if (rc < 0) {
      *why = "its ACL cannot be given to a new file";
      return rc;
    }
  }
  return 0;
}
