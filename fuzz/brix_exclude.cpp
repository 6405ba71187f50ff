// brix's exclusion files as a create meets them in a directory: the
// version-control ignore files (.gitignore, .hgignore with its syntax
// lines, .bzrignore with RE: lines, .cvsignore), an ignore file named by
// --exclude-ignore-recursive and the cache directory tag, then names
// checked against the patterns read. The input is the files' contents and
// the names, separated by NUL bytes, in that order.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brix_member_list.h"
#include "brix_run.h"
#include "fuzz_support.h"

namespace {

const char* const kFiles[] = {".gitignore", ".hgignore", ".bzrignore", ".cvsignore", "IGNORE", "CACHEDIR.TAG"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
const char kSignature[] = "Signature: 8a477f597d28d172789f06886806bc55";

std::string dir;

void writeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, text.data(), text.size()) == ssize_t(text.size()));
  close(fd);
}

// The most patterns a file can give: the reader takes one line, or 4096
// bytes of a longer one, at a time.
size_t mostPatterns(const std::string& s) {
  return s.empty() ? 0 : size_t(std::count(s.begin(), s.end(), '\n')) + s.size() / 4096 + 1;
}

bool literal(const char* p) { return !strpbrk(p, "*?[]\\{}"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = fuzz_workdir() + "/d";
  FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
  brix_run.opt.brix_function = BOP_CREATE;
  brix_run.mem.brix_ExcVcsIgnores = 1;
  brix_run.mem.brix_ExcCaches = 1;
  static char ignore[] = "IGNORE";
  FUZZ_CHECK(brix_ExcludeAddFilename(ignore, 1, 1, 0, &brix_run.mem.brix_ExcIgnoreRecurseFiles) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  std::string rest(reinterpret_cast<const char*>(data), size);
  while (parts.size() < kFileCount) {
    size_t nul = rest.find('\0');
    parts.push_back(rest.substr(0, nul));
    rest = nul == std::string::npos ? "" : rest.substr(nul + 1);
  }
  size_t patternLines = 0;
  for (size_t i = 0; i < kFileCount; i++) {
    writeFile(dir + "/" + kFiles[i], parts[i]);
    if (i < kFileCount - 1) patternLines += mostPatterns(parts[i]);
  }
  brix_run.brix_exit_code = 0;
  int rc = brix_ExcludeNewDirectory(&brix_run, 3, dir.c_str());
  bool tagged = parts[kFileCount - 1].compare(0, strlen(kSignature), kSignature) == 0;
  FUZZ_CHECK(rc == 0 || rc == 1 || rc == -1);
  // Only the cache tag keeps a directory out here, and only a tag that
  // begins with its signature.
  FUZZ_CHECK((rc == 1) == tagged);
  size_t records = 0;
  for (brix_exclude_t* e = brix_run.mem.brix_ExcPatternsHead; e; e = e->next) {
    records++;
    FUZZ_CHECK(e->pattern && strlen(e->pattern) <= 4096 && !strchr(e->pattern, '\n'));
    FUZZ_CHECK(e->globType == 1 || e->globType == 2);
    // A shell pattern without special characters names itself (a short
    // one: the names go past every regular expression before it).
    if (e->globType == 1 && strlen(e->pattern) <= 64 && literal(e->pattern))
      FUZZ_CHECK(brix_ExcludeCheckName(&brix_run, e->pattern, 3, nullptr, 0) == 1);
  }
  FUZZ_CHECK(records <= patternLines);
  // Names checked against every pattern (regular expressions included):
  // a few short ones, so that a pathological expression costs little.
  size_t at = 0;
  for (int n = 0; n < 4 && at < rest.size(); n++) {
    size_t nl = rest.find('\n', at);
    std::string name = rest.substr(at, std::min<size_t>((nl == std::string::npos ? rest.size() : nl) - at, 64));
    at = nl == std::string::npos ? rest.size() : nl + 1;
    int hit = brix_ExcludeCheckName(&brix_run, name.c_str(), 3, nullptr, 0);
    FUZZ_CHECK(hit == 0 || hit == 1);
  }
  brix_ExcludePopTo(&brix_run, nullptr);
  FUZZ_CHECK(!brix_run.mem.brix_ExcPatternsHead && !brix_run.mem.brix_ExcPatternsTail);
  brix_ResetFileList(&brix_run);
  return 0;
}
