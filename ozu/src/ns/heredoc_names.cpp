// Here-document names of the namespace commands.
#include <stdlib.h>
#include <string.h>

#include "ns_heredoc.h"
#include "ozu_cmdframe.h"
#include "ozu_heredoc.h"
#include "ozu_log.h"
#include "ozuvars.h"

// Replaces a closing here-document marker among a command's names with the names read from that
// document; the result is 0 when this is done or no marker is present, and -1 when the marker is
// missing or misplaced or the reading is interrupted.
int ns_HereDocNames(ozu_cmd_t *cmd, std::vector<std::string> *store)
{
  std::vector<char *> &names = cmd->names;
  size_t at = 0;
  while (at < names.size() && strncmp(names[at], "<<", 2) != 0)
    ++at;
  if (at == names.size())
    return 0;
  std::string marker = names[at] + 2;
  size_t markerWord = at;
  if (marker.empty()) {
    if (at + 1 >= names.size()) {
      ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** Missing marker string after here-document sentinel (<<)");
      return -1;
    }
    marker = names[++markerWord];
  }
  if (markerWord + 1 != names.size()) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_USER, "*** here-document marker must be the last token on the cmd line");
    return -1;
  }
  int count = 0;
  char **read = ozu_GetHDTokenList(marker.c_str(), &count);
  if (interrupted) {
    for (int i = 0; read && i < count; ++i)
      free(read[i]);
    free(read);
    return -1;
  }
  store->clear();
  for (int i = 0; read && i < count; ++i) {
    store->push_back(read[i]);
    free(read[i]);
  }
  free(read);
  names.resize(at);
  // Runs only after store is full, as growing it could move the strings and break these pointers.
  // store must stay alive and unchanged while cmd->names is in use.
  for (std::string &s : *store)
    names.push_back(s.data());
  return 0;
}
