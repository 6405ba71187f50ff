/*
 * Opens a file only if it is a regular file owned by the effective user, and otherwise says in why
 * it was refused.
 */
#include "ozu_ownfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int ozu_OpenOwnFile(const char *path, int flags, std::string *why)
{
  // Non-blocking for the open only: a FIFO planted at the path is refused
  // below instead of holding the shell.
  int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  if (fd < 0) {
    int e = errno;
    *why = e == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? "a symbolic link stands there" : strerror(e);
    // lstat may have changed errno, so the value from open is put back.
    errno = e;
    return -1;
  }
  // O_TRUNC was held back from open, so a refused file keeps its contents; ftruncate runs only
  // after type and owner have passed.
  const char *refused = nullptr;
  if (fstat(fd, &st) != 0)
    refused = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refused = "it is not a regular file";
  else if (st.st_uid != geteuid())
    refused = "it belongs to another user";
  else if ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)
    refused = strerror(errno);
  if (refused != nullptr) {
    *why = refused;
    close(fd);
    errno = EPERM;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
