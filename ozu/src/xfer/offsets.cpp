// Pieces of partial transfers and the offset files that hold them.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ozu_log.h"
#include "xfer_offsets.h"

namespace {

// One size suffix and the power of two it stands for. A suffix must match the whole rest of the
// field, in either case, so "4k" and "4KB" both give 4 << 10 = 4096.
struct suffix {
  const char *name;
  int shift;
};
const suffix suffixTab[] = {{"k", 10}, {"kb", 10}, {"m", 20}, {"mb", 20}, {"g", 30},
                            {"gb", 30}, {"t", 40}, {"tb", 40}, {"p", 50}, {"pb", 50}};

// One field: 0 with *value, -1 refused. current: "cp" words allowed.
int parseField(const std::string &f, bool current, int64_t *value, bool *set)
{
  *set = false;
  if (f.empty())
    return 0;
  if (strcasecmp(f.c_str(), "cp") == 0 || strcasecmp(f.c_str(), "0cp") == 0) {
    if (!current)
      return -1;
    *value = -1;
    *set = true;
    return 0;
  }
  if (!isdigit(static_cast<unsigned char>(f[0])))
    return -1;
  size_t i = 0;
  uint64_t v = 0;
  for (; i < f.size() && isdigit(static_cast<unsigned char>(f[i])); ++i) {
    uint64_t d = uint64_t(f[i] - '0');
    // Tested before the multiplication, since the product would wrap unnoticed. For v =
    // 1844674407370955161 a next digit of 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10)
      return -1;
    v = v * 10 + d;
  }
  if (i < f.size()) {
    int shift = -1;
    for (const suffix &s : suffixTab)
      if (strcasecmp(f.c_str() + i, s.name) == 0)
        shift = s.shift;
    // Any bit in the top shift places would be lost by the shift below: 16383p passes, while
    // 16384p is 2^64 and is refused.
    if (shift < 0 || (shift > 0 && (v >> (64 - shift)) != 0))
      return -1;
    v <<= shift;
  }
  // Offsets are signed in the piece (all ones is the current position).
  if (current && v > uint64_t(INT64_MAX))
    return -1;
  *value = int64_t(v);
  *set = true;
  return 0;
}

}  // namespace

// Splits text at colons into source offset, sink offset and length: "4k:cp:1m" gives 4096, -1 and
// 1048576. Fields left out keep -1, -1 and 0, and *piece is written only when the whole text is
// accepted.
int ozu_ParseXferOffsetSpec(const char *text, xfer_offset_t *piece)
{
  xfer_offset_t p = {-1, -1, 0};
  std::string s = text ? text : "";
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    fields.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos)
      break;
    start = c + 1;
  }
  // Further colons are tolerated as long as nothing stands between or after them.
  for (size_t i = 3; i < fields.size(); ++i)
    if (!fields[i].empty())
      return -1;
  int64_t v;
  bool set;
  if (parseField(fields[0], true, &v, &set) < 0)
    return -1;
  if (set)
    p.srcOffset = v;
  if (fields.size() > 1) {
    if (parseField(fields[1], true, &v, &set) < 0)
      return -1;
    if (set)
      p.sinkOffset = v;
  }
  if (fields.size() > 2) {
    if (parseField(fields[2], false, &v, &set) < 0)
      return -1;
    if (set)
      p.length = uint64_t(v);
  }
  *piece = p;
  return 0;
}

// Appends to *list without clearing it first, one piece per word, several words to a line. The
// first bad word ends the reading with -1, and pieces already appended stay in the list.
int ozu_ReadXferOffsetFile(const char *path, std::vector<xfer_offset_t> *list)
{
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    // Kept first, because perror may change errno.
    int e = errno;
    perror("fopen");
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Error %d opening offset file: %s\n", e, path);
    return -1;
  }
  char line[4096];
  int lineNo = 0, result = 0;
  while (result == 0 && fgets(line, sizeof line, f) != nullptr) {
    lineNo++;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
      line[n - 1] = '\0';
    char *save = nullptr;
    for (char *w = strtok_r(line, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save)) {
      xfer_offset_t p;
      if (ozu_ParseXferOffsetSpec(w, &p) < 0) {
        char msg[4200];
        snprintf(msg, sizeof msg, "*** Bad offset entry starting with \"%4.4s\" on line %d of offset file %s", w,
                 lineNo, path);
        setExitResult(OZU_EX_USAGE, msg, OZU_TO_ALL);
        result = -1;
        break;
      }
      list->push_back(p);
    }
  }
  fclose(f);
  return result;
}
