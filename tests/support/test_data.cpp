/*
 * Makes repeatable test data and inspects files, directories and descriptors on the host. Most
 * helpers report failure through their result, such as an empty string or false, and leave the
 * judging to the test.
 */
#include "test_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Adding 1 keeps seed 0 from starting at a state of zero.
  uint64_t x = 0x9e3779b97f4a7c15ull * (uint64_t(seed) + 1);
  for (size_t i = 0; i < n; i += 8) {
    // splitmix64: eight bytes a step.
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The last step copies only what is left: for n = 10 the second step writes 2 bytes.
    memcpy(&s[i], &z, n - i < 8 ? n - i : 8);
  }
  return s;
}

std::string readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st;
  // The size only saves reallocations; reading goes on to the end, since files under /proc report
  // 0.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    // An interrupted read is tried again; any other error ends the loop, and what was read before
    // it is returned.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  return out;
}

int countOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

std::vector<std::string> entriesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir gives no fixed order, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> dotEntriesIn(const std::string& dir) {
  std::vector<std::string> names = entriesIn(dir);
  std::erase_if(names, [](const std::string& n) { return n[0] != '.'; });
  return names;
}

namespace {

// The ACL in the kernel's form: version 2, then (tag, perm, id) entries.
const std::string kNamedUserAcl("\x02\0\0\0"
                                "\x01\0\x06\0\xff\xff\xff\xff"
                                "\x02\0\x04\0\xd2\x04\0\0"
                                "\x04\0\x04\0\xff\xff\xff\xff"
                                "\x10\0\x04\0\xff\xff\xff\xff"
                                "\x20\0\0\0\xff\xff\xff\xff",
                                44);

std::string attributeOf(const std::string& path, const char* name) {
  char buf[128];
  // A value longer than buf makes getxattr fail, which gives the same empty string as a missing
  // attribute; the 44-byte ACL fits.
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

}  // namespace

bool giveNoteAndAcl(const std::string& path) {
  return setxattr(path.c_str(), "user.note", "kept", 4, 0) == 0 &&
         setxattr(path.c_str(), "system.posix_acl_access", kNamedUserAcl.data(), kNamedUserAcl.size(), 0) == 0;
}

bool keepsNoteAndAcl(const std::string& path) {
  return attributeOf(path, "user.note") == "kept" && attributeOf(path, "system.posix_acl_access") == kNamedUserAcl;
}

cpu_set_t firstProcessorOf(const cpu_set_t& set) {
  cpu_set_t one;
  CPU_ZERO(&one);
  // An empty set falls through the loop and gives an empty set back.
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &one);
      break;
    }
  return one;
}

SearchableAtEnd::~SearchableAtEnd() {
  // Goes in list order, so a closed parent must be listed before its children, or chmod cannot
  // reach them. The mode becomes 0755 whatever it was before.
  for (const std::string& d : dirs) chmod(d.c_str(), 0755);
}
