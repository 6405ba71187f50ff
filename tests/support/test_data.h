// Test data of a given size and whole files read back, fast enough for the
// 100 MiB cases under a sanitizer (a byte at a time through a stream, or a
// generator call per byte, is what makes such a test time out).
#pragma once

#include <sched.h>

#include <cstddef>
#include <string>
#include <vector>

// randomBytes  n bytes of a fixed pseudo-random sequence per seed, with no
//              zero blocks (a gateway keeps those as holes).
std::string randomBytes(size_t n, unsigned seed);
// readFile     the whole file; "" when it cannot be read.
std::string readFile(const std::string& path);
// entriesIn    the names in a host directory but . and .., sorted;
//              none when it cannot be read.
std::vector<std::string> entriesIn(const std::string& dir);
// dotEntriesIn  those of them that begin with "." (a transfer's temporaries).
std::vector<std::string> dotEntriesIn(const std::string& dir);
// countOpenFds  how many descriptors this process holds now; -1 when
//               /proc/self/fd cannot be read.
int countOpenFds();
// giveNoteAndAcl   gives a host file the extended attribute user.note
//                  "kept" and an ACL naming user 1234 (user::rw-
//                  user:1234:r-- group::r-- mask::r-- other::---); false
//                  when the file system keeps either not.
bool giveNoteAndAcl(const std::string& path);
// keepsNoteAndAcl  whether the file has both as giveNoteAndAcl gave them.
bool keepsNoteAndAcl(const std::string& path);
// firstProcessorOf  the set holding only the first processor of set (a run
//                   held to one processor).
cpu_set_t firstProcessorOf(const cpu_set_t& set);
// SearchableAtEnd  directories a test made without access, given it back
//                  when the test ends so that its tree can be removed.
struct SearchableAtEnd {
  std::vector<std::string> dirs;
  SearchableAtEnd() = default;
  SearchableAtEnd(const SearchableAtEnd&) = delete;
  SearchableAtEnd& operator=(const SearchableAtEnd&) = delete;
  ~SearchableAtEnd();
};
