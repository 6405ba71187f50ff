// Here-document name lists.
#include "ozu_heredoc.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "ozu_log.h"
#include "ozu_misc.h"

namespace {

// Collects file names from the lines of a here-document until the marker line or the end of input.
// Lines come from the installed reader, and each is split into words with quotes and backslashes
// honoured. The caller gets a malloced array of malloced strings whose length is only in
// tokenCount, as no null entry closes it.
ozu_linereader_t readLine = nullptr;

}  // namespace

void ozu_SetHDLineReader(ozu_linereader_t reader) { readLine = reader; }

char **ozu_GetHDTokenList(const char *marker, int *tokenCount)
{
  ozu_ConsoleMessage("");
  *tokenCount = 0;
  char *line = static_cast<char *>(malloc(3073));
  if (line == nullptr) {
    ozu_MallocError(3073, "ozu_GetHDTokenList", __FILE__, __LINE__);
    return nullptr;
  }
  char **names = nullptr;
  int count = 0;
  for (;;) {
    // Starting at 1 makes a missing reader look like end of input, which gives an empty list.
    int eof = 1;
    int got = readLine ? readLine("FILENAMES: ", line, 3073, &eof) : 0;
    if (eof)
      break;
    if (got < 0)
      continue;  // refused as too long

    const char *p = line;
    while (*p == ' ' || *p == '\t')
      ++p;
    if (*p == '#')
      continue;
    // Leading blanks are skipped but trailing ones count, so a marker followed by a space is read
    // as a name.
    if (strcmp(p, marker) == 0)
      break;
    while (*p) {
      std::string name;
      char quote = 0;
      if (*p == '"' || *p == '\'')
        quote = *p++;
      while (*p) {
        if (*p == '\\' && p[1]) {
          name += p[1];
          p += 2;
          continue;
        }
        if (quote ? *p == quote : (*p == ' ' || *p == '\t'))
          break;
        name += *p++;
      }
      if (quote && *p == quote)
        ++p;
      char *copy = strdup(name.c_str());
      if (copy == nullptr) {
        ozu_MallocError(long(name.size() + 1), "ozu_GetHDTokenList", __FILE__, __LINE__);
        break;
      }
      // The result goes to a second pointer so that names stays valid if realloc fails.
      char **grown = static_cast<char **>(realloc(names, sizeof(char *) * size_t(count + 1)));
      if (grown == nullptr) {
        free(copy);
        ozu_MallocError(long(sizeof(char *) * size_t(count + 1)), "ozu_GetHDTokenList", __FILE__,
                        __LINE__);
        break;
      }
      names = grown;
      names[count++] = copy;
      while (*p == ' ' || *p == '\t')
        ++p;
    }
  }
  *tokenCount = count;
  free(line);
  ozu_ConsoleMessage("");
  return names;
}
