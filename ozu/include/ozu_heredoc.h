// Here-document name lists: names on the input lines up to the marker.
#ifndef OZU_HEREDOC_H
#define OZU_HEREDOC_H

// A caller-owned array of caller-owned names (*tokenCount of them), or null.
char **ozu_GetHDTokenList(const char *marker, int *tokenCount);

// Where the lines come from: the program's command reader, in the form of
// ozu_GetCommandLine (ozu_cmdread.h). The lists stand on the services
// alone, so the program hands its reader over at start-up; until then a
// list is empty.
typedef int (*ozu_linereader_t)(const char *promptString, char *buf, int bufLen, int *eofReached);
void ozu_SetHDLineReader(ozu_linereader_t reader);

#endif
