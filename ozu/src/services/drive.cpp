// Drive letters: prefixes, lookups and assignment.
#include "ozu_drive.h"

#include <ctype.h>
#include <stdio.h>

#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozurc.h"
#include "ozuvars.h"

// Reads drive letters out of text, finds the connection that holds a letter, and picks a letter
// that is still free. Letters are compared in upper case, and 0 stands for no letter. The search
// by letter and the assignment both walk ozu_connectList, so a letter counts as taken there only
// while its connection is linked.
int ozu_GetDriveLetter(const char *text)
{
  if (text == nullptr || !isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':')
    return 0;
  return toupper(static_cast<unsigned char>(text[0]));
}

int ozu_DriveLetterWord(const char *w)
{
  if (!isalpha(static_cast<unsigned char>(w[0])))
    return 0;
  // The letter has to be the whole word: "c" and "c:" give 'C', while "cd" and "c:x" give 0.
  if (w[1] == '\0' || (w[1] == ':' && w[2] == '\0'))
    return toupper(static_cast<unsigned char>(w[0]));
  return 0;
}

char *ozu_CheckDrivePrefix(char *text, int *drivePrefixLen)
{
  if (ozu_GetDriveLetter(text) == 0) {
    *drivePrefixLen = 0;
    return nullptr;
  }
  *drivePrefixLen = 2;
  return text + 2;
}

ozu_context_t *ozu_LookupContextByDrive(const char *text)
{
  if (text == nullptr || text[0] == '\0')
    return nullptr;
  int want = toupper(static_cast<unsigned char>(text[0]));
  for (ozu_context_t *c = ozu_connectList; c; c = c->next)
    if (c->driveLetter != 0 && toupper(static_cast<unsigned char>(c->driveLetter)) == want)
      return c;
  return nullptr;
}

// A known connection without a letter still returns 0, with *letter set to 0; only an unknown
// handle returns -1.
int ozu_LookupDriveForContext(int handle, char *letter)
{
  ozu_context_t *c = ozu_LookupConnection(handle);
  if (c == nullptr) {
    *letter = 0;
    return -1;
  }
  *letter = char(toupper(static_cast<unsigned char>(c->driveLetter)));
  return 0;
}

char ozu_AssignDriveLetter(void)
{
  // Letters of listed connections go into both sets; the default drive and the site list go into
  // reserved alone.
  bool used[26] = {}, reserved[26] = {};
  auto mark = [](bool *set, int letter) {
    letter = toupper(letter);
    if (letter >= 'A' && letter <= 'Z')
      set[letter - 'A'] = true;
  };
  for (ozu_context_t *c = ozu_connectList; c; c = c->next) {
    mark(used, c->driveLetter);
    mark(reserved, c->driveLetter);
  }
  if (globalDefs.defaultDrive)
    mark(reserved, globalDefs.defaultDrive);
  for (site_connection_t *s = siteList; s; s = s->next)
    if (s->drive)
      mark(reserved, s->drive);
  char chosen = 0;
  for (int i = 0; i < 26 && !chosen; ++i)
    if (!reserved[i])
      chosen = char('A' + i);
  // With all 26 letters reserved, one that no connection holds is taken after all, searching from
  // Z down.
  for (int i = 25; i >= 0 && !chosen; --i)
    if (!used[i])
      chosen = char('A' + i);
  if (!chosen) {
    if (debug >= 2)
      fprintf(listF, "/debug/ Unable to find a free drive letter. \n");
    return 0;
  }
  if (debug >= 2)
    fprintf(listF, "ozu_AssignDriveLetter: assigned drive letter '%c'\n", chosen);
  return chosen;
}

int ozu_VerifyDriveLetter(int, const char *, const char *, int) { return 0; }
