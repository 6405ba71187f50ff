// Temporaries beside a path on a place: an archive or index is written
// under a name beside its own and renamed over it once whole, and what
// earlier runs left there is swept away; the one spelling of a path on a
// place, so that two names of one file are seen as one.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brix_location.h"
#include "brix_run.h"
#include "core_tempname.h"

std::string brix_NameBeside(const brix_location_t* loc, const std::string& path, int attempt) {
  core_place_t place = core_place_t(loc->place);
  return core_TempName(path, CORE_TEMP_BRIX, attempt, core_PlacePathMax(place));
}

std::string brix_OneSpelling(const std::string& cwd, const std::string& path) {
  std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= whole.size()) {
    size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    std::string part = whole.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string brix_PlacePath(const brix_location_t* loc, const std::string& path) {
  char cwd[4097] = "";
  if (path.empty() || path[0] != '/') {
    if (loc->getcwd(cwd, sizeof cwd) != 0) return "";
  }
  std::string one = brix_OneSpelling(cwd, path);
  if (!loc->local || one == "/") return one;
  // The directory as the file system resolves it (its links, and a ".."
  // after a link); the spelling alone where it does not exist yet.
  std::string whole = path[0] == '/' ? path : std::string(cwd) + "/" + path;
  size_t slash = whole.rfind('/');
  std::string base = whole.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return one;
  char* real = realpath(slash == 0 ? "/" : whole.substr(0, slash).c_str(), nullptr);
  if (!real) return one;
  std::string out = std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + base;
  free(real);
  return out;
}

void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::vector<std::string>& paths) {
  std::vector<std::string> gone;
  core_SweepLeftTemps(core_place_t(loc->place), paths, &gone);
  if (run->opt.brix_debug_level >= 1)
    for (const std::string& g : gone) fprintf(stderr, "/debug/removed %s, left by an earlier run\n", g.c_str());
}

void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::string& path) {
  brix_SweepBeside(run, loc, std::vector<std::string>{path});
}
