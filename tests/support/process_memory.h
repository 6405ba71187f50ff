// What a core dump of a process would hold: the memory of its readable
// mappings, less those marked not to be dumped ("dd" among the VmFlags of
// /proc/PID/smaps, which madvise(MADV_DONTDUMP) sets). The test must be
// allowed to read /proc/PID/mem (its own child, or itself).
//
// memoryFinds   counts the places text stands in the process's memory (it
//               makes no copy of it in the caller's): in mappings a core
//               dump takes, and in small ones (up to 1 MiB) it leaves out. Mappings over 1 GiB (a sanitizer's reserved
//               space) and those that cannot be read are passed over.
// addressDumped whether the mapping holding addr would be dumped: 1, 0 when
//               it is marked not to be, -1 when no mapping holds it.
// addressOnHugePages whether the mapping holding addr is marked for huge
//               pages ("hg", madvise(MADV_HUGEPAGE)): 1, 0, or -1 as above.
#ifndef TESTS_SUPPORT_PROCESS_MEMORY_H
#define TESTS_SUPPORT_PROCESS_MEMORY_H

#include <sys/types.h>

#include <string_view>

struct MemoryFinds {
  int dumped = 0;
  int notDumped = 0;
};

MemoryFinds memoryFinds(pid_t pid, std::string_view text);
int addressDumped(pid_t pid, const void* addr);
int addressOnHugePages(pid_t pid, const void* addr);

#endif
