/*
 * Parses /proc/PID/smaps into a list of mappings and uses it to count a text in a process's memory
 * or to tell how the mapping around one address is marked. The list is made anew on each call, so
 * an answer holds for that moment only: a running process may change its map before the reads are
 * done.
 */
#include "process_memory.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One address range, end exclusive. The two flags stay false when no VmFlags line followed the
// range.
struct Mapping {
  uintptr_t start = 0, end = 0;
  bool readable = false;
  bool dontDump = false;
  bool huge = false;
};

// VmFlags come after the first line of their mapping, so they go to the last one stored. A detail
// line such as "Size: 4 kB" has its colon before its first space; a first line has its colon
// later, in the device number.
std::vector<Mapping> mappings(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long a = 0, b = 0;
    char perms[8] = "";
    // A mapping's first line: "start-end perms offset dev inode [path]".
    if (sscanf(line.c_str(), "%llx-%llx %7s", &a, &b, perms) == 3 && line.find(':') > line.find(' ')) {
      Mapping m;
      m.start = uintptr_t(a);
      m.end = uintptr_t(b);
      m.readable = perms[0] == 'r';
      out.push_back(m);
    } else if (line.rfind("VmFlags:", 0) == 0 && !out.empty()) {
      std::istringstream flags(line.substr(8));
      std::string f;
      while (flags >> f)
        if (f == "dd") out.back().dontDump = true;
        else if (f == "hg") out.back().huge = true;
    }
  }
  return out;
}

std::optional<Mapping> mappingAt(pid_t pid, const void* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  for (const Mapping& m : mappings(pid))
    if (a >= m.start && a < m.end) return m;
  return std::nullopt;
}

// Reads the mapping in 1 MiB pieces and puts the last text.size() - 1 bytes before the next piece.
// With a text of 4 bytes, 3 are kept: a match split 2 and 2 is found in the next round, and no
// whole match fits in the 3, so none counts twice.
int countIn(int fd, const Mapping& m, std::string_view text) {
  const size_t chunk = 1 << 20;
  std::vector<char> buf(chunk + text.size());
  int found = 0;
  size_t carried = 0;
  for (uintptr_t at = m.start; at < m.end;) {
    size_t want = std::min<size_t>(chunk, m.end - at);
    // In /proc/PID/mem the file offset is the virtual address itself.
    ssize_t n = pread(fd, buf.data() + carried, want, off_t(at));
    if (n <= 0) break;
    size_t have = carried + size_t(n);
    std::string_view view(buf.data(), have);
    // Going on at p + 1 counts overlapping matches too: "aa" stands twice in "aaa".
    for (size_t p = view.find(text); p != std::string_view::npos; p = view.find(text, p + 1)) found++;
    // The text's head at the chunk's end may go on in the next one.
    carried = std::min(text.size() - 1, have);
    memmove(buf.data(), buf.data() + have - carried, carried);
    // Whatever stood whole in the part kept was counted already.
    at += uintptr_t(n);
  }
  return found;
}

}  // namespace

MemoryFinds memoryFinds(pid_t pid, std::string_view text) {
  MemoryFinds f;
  // An empty text would match at every position and make text.size() - 1 wrap around in countIn.
  if (text.empty()) return f;
  int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  for (const Mapping& m : mappings(pid)) {
    size_t size = m.end - m.start;
    if (!m.readable || size > (size_t(1) << 30) || (m.dontDump && size > (size_t(1) << 20))) continue;
    (m.dontDump ? f.notDumped : f.dumped) += countIn(fd, m, text);
  }
  close(fd);
  return f;
}

int addressDumped(pid_t pid, const void* addr) {
  std::optional<Mapping> m = mappingAt(pid, addr);
  return m ? (m->dontDump ? 0 : 1) : -1;
}

int addressOnHugePages(pid_t pid, const void* addr) {
  std::optional<Mapping> m = mappingAt(pid, addr);
  return m ? (m->huge ? 1 : 0) : -1;
}
