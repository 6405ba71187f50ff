// Member selection: whether an index entry is named by the command line's
// member list, by whole name (and everything below it) or by pattern,
// component by component.
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brix_member_list.h"
#include "brix_index.h"
#include "brix_run.h"

// The member list split once: plain names in a set, so a member is looked
// up by its path and the paths above it, not against every name; patterns
// are tried one by one.
struct brix_selection_t {
  uint64_t generation = ~0ull;
  const brix_FileItem_t* list = nullptr;
  int64_t entries = -1;
  // Each plain name with the first list position it holds.
  std::unordered_map<std::string_view, int64_t> names;
  std::vector<std::vector<std::string>> patterns;  // split at the slashes
  std::vector<int64_t> patternAt;                   // their list positions
  // Without patterns, a selected path begins with one of the names: the
  // first keyLen bytes of every name (keyLen the shortest name's length, at
  // most 8), sorted, turn away most entries before their path is formed
  // and hashed once per component. keyLen 0: no such test.
  size_t keyLen = 0;
  std::vector<uint64_t> keys;
};

namespace {

std::vector<std::string> splitPath(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// A pattern, component by component, against the components of a path.
bool selectedBy(brix_run_t* run, const std::vector<std::string>& pat, const std::vector<std::string>& comp,
                bool recurse) {
  size_t i = 0;
  for (; i < pat.size(); i++) {
    if (i >= comp.size()) return false;
    if (!brix_Match(run, comp[i].c_str(), pat[i].c_str())) return false;
  }
  return i == comp.size() || recurse;
}

// The first n (at most 8) bytes at p as a number, the rest zero.
uint64_t leadKey(const char* p, size_t n) {
  uint64_t v = 0;
  memcpy(&v, p, n);
  return v;
}

using selectionTable = brix_selection_t;

// The run's table, made on first use.
selectionTable& tableOf(brix_run_t* run) {
  if (!run->mem.selection) run->mem.selection = new selectionTable();
  return *run->mem.selection;
}

// Kept out of line: every entry asks for the table, nearly always built.
__attribute__((noinline)) const selectionTable& rebuildTable(brix_run_t* run) {
  selectionTable& table = tableOf(run);
  table.names.clear();
  table.patterns.clear();
  table.patternAt.clear();
  for (int64_t i = 0; i < run->mem.brix_FileListEntries; i++) {
    const brix_FileItem_t& member = run->mem.brix_FileList[i];
    const char* name = member.filename ? member.filename : "";
    if (member.hasWildcards) {
      table.patterns.push_back(splitPath(std::string(name, strnlen(name, 4096))));
      table.patternAt.push_back(i);
    } else {
      table.names.emplace(name, i);
    }
  }
  table.keyLen = 0;
  table.keys.clear();
  if (table.patterns.empty() && !table.names.empty()) {
    size_t shortest = 8;
    for (const auto& n : table.names) shortest = std::min(shortest, n.first.size());
    table.keyLen = shortest;
    for (const auto& n : table.names) table.keys.push_back(leadKey(n.first.data(), shortest));
    std::sort(table.keys.begin(), table.keys.end());
  }
  table.generation = run->mem.brix_FileListGeneration;
  table.list = run->mem.brix_FileList;
  table.entries = run->mem.brix_FileListEntries;
  return table;
}

inline const selectionTable& currentTable(brix_run_t* run) {
  const selectionTable& table = tableOf(run);
  if (table.generation == run->mem.brix_FileListGeneration && table.list == run->mem.brix_FileList &&
      table.entries == run->mem.brix_FileListEntries)
    return table;
  return rebuildTable(run);
}

// Whether the path of e (prefix, '/', name) begins with one of the keys.
// Only the path's first keyLen bytes are looked at: every entry of an index
// comes here, and most are turned away.
bool mayBeSelected(const selectionTable& t, const bif_entry_t* e) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (e->bent_prefix[0] == '\0') {
    // The path is the name: its first keyLen bytes, the low ones of a word,
    // unless a NUL comes among them (the lowest byte flagged is a real NUL).
    uint64_t x;
    memcpy(&x, e->bent_name, 8);
    uint64_t kept = t.keyLen >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * t.keyLen)) - 1;
    constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    if ((x - ones) & ~x & high & kept) return false;
    return std::binary_search(t.keys.begin(), t.keys.end(), x & kept);
  }
#endif
  char lead[8];
  size_t n = 0;
  for (size_t i = 0; n < t.keyLen && i < 155 && e->bent_prefix[i] != '\0'; i++) lead[n++] = e->bent_prefix[i];
  if (e->bent_prefix[0] != '\0' && n < t.keyLen) lead[n++] = '/';
  for (size_t i = 0; n < t.keyLen && i < 100 && e->bent_name[i] != '\0'; i++) lead[n++] = e->bent_name[i];
  if (n < t.keyLen) return false;  // shorter than every name
  return std::binary_search(t.keys.begin(), t.keys.end(), leadKey(lead, n));
}

// The list position of a plain name that selects path, or -1: the first
// one found, or with first the lowest.
int64_t selectedByName(const selectionTable& t, const char* path, bool recurse, bool first) {
  int64_t best = -1;
  auto take = [&](std::string_view name) {
    auto it = t.names.find(name);
    if (it != t.names.end() && (best < 0 || it->second < best)) best = it->second;
    return best >= 0 && !first;
  };
  std::string_view p(path);
  if (take(p) || !recurse) return best;
  // A name selects everything below it; one ending in '/' ("/", "dir/")
  // everything that begins with it.
  for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1))
    if (take(p.substr(0, slash + 1)) || take(p.substr(0, slash))) break;
  return best;
}

// The list position of a name or pattern that selects entry, once its
// path's lead is known to fit; out of line, as few entries get here.
__attribute__((noinline)) int64_t selectorByPath(brix_run_t* run, const selectionTable& t, const bif_entry_t* entry,
                                                 bool first) {
  bool recurse = !(run->opt.brix_option_flags & BRIX_OPT_NORECURSE);
  char path[300];
  brix_FormIxEntryPathname(entry, path);
  int64_t best = selectedByName(t, path, recurse, first);
  if ((best >= 0 && !first) || t.patterns.empty()) return best;
  std::vector<std::string> comp = splitPath(path);
  // Patterns are in list order: the first that selects is the lowest.
  for (size_t i = 0; i < t.patterns.size() && (best < 0 || t.patternAt[i] < best); i++)
    if (selectedBy(run, t.patterns[i], comp, recurse)) return t.patternAt[i];
  return best;
}

// The list position of a name or pattern that selects entry, or -1: the
// first one found, or with first the lowest.
inline int64_t selector(brix_run_t* run, const bif_entry_t* entry, bool first) {
  if (run->mem.brix_FileListEntries == 0) return -1;
  const selectionTable& t = currentTable(run);
  if (t.keyLen > 0 && !mayBeSelected(t, entry)) return -1;
  return selectorByPath(run, t, entry, first);
}

}  // namespace

int brix_IndexEntryWasSelected(brix_run_t* run, const bif_entry_t* entry) {
  bool recurse = !(run->opt.brix_option_flags & BRIX_OPT_NORECURSE);
  if (run->mem.brix_FileListEntries == 0) {
    if (recurse) return 1;
    char path[300];
    brix_FormIxEntryPathname(entry, path);
    return strchr(path, '/') ? 0 : 1;
  }
  return selector(run, entry, false) >= 0 ? 1 : 0;
}

int brix_SelectedMemberDir(brix_run_t* run, const bif_entry_t* entry) {
  if (!brix_FileItemDirsVary(run)) return AT_FDCWD;
  return brix_FileItemDirFd(run, selector(run, entry, true));
}

int brix_IndexSelectionReady(brix_run_t* run) { return currentTable(run).patterns.empty() ? 1 : 0; }

int brix_WantedOrdinals(brix_run_t* run, uint64_t members, std::vector<std::pair<uint64_t, uint64_t>>* out) {
  std::vector<std::pair<uint64_t, uint64_t>>& wanted = *out;
  for (int64_t i = 0; i < run->mem.brix_FileListEntries; i++) {
    uint64_t ord = run->mem.brix_FileList[i].indexOrd;
    if (ord >= members) {
      brix_Log(BRIX_MSG_ERROR,
               "Specified index entry: %lu is > number of index entries in the archive (%lu) [from Index File %s]\n",
               (unsigned long)ord, (unsigned long)members, run->idx.brix_index_filename);
      brix_SetExitCode(BRIX_EX_USAGE);
      return -1;
    }
    wanted.push_back({ord, uint64_t(i)});
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               wanted.end());
  return 0;
}
