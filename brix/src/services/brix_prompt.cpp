// The interactive yes/no/all/quit question on the controlling terminal.
#include <ctype.h>
#include <stdio.h>
#include <unistd.h>

#include "brix.h"

// Returns 1 for yes, 2 for no, 3 for all and 4 for quit. Answers are read from the terminal
// itself, so redirected standard input is left alone.
int brix_GetYesNo(const char* action, const char* prompt, const char* path) {
  static const char* fn = "brix_GetYesNo";
  int answer = 1;
  FILE* tty = fopen("/dev/tty", "re");
  if (!tty) {
    brix_Log(BRIX_MSG_ERROR, "%s:  error opening control terminal - assuming YES response\n", fn);
    return 1;
  }
  if (!isatty(fileno(tty))) {
    brix_Log(BRIX_MSG_ERROR, "%s - can't use control terminal interactively\n", fn);
    fclose(tty);
    return 1;
  }
  char line[512];
  for (;;) {
    if (prompt)
      fprintf(stderr, "%s %s '%s'? [Y/N] ", action, prompt, path);
    else
      fprintf(stderr, "%s '%s'? ([Y]es,[N]o,[A]ll,[Q]uit) ", action, path);
    fflush(stderr);
    if (!fgets(line, sizeof line, tty)) break;
    int c = toupper(static_cast<unsigned char>(line[0]));
    if (c == 'Y') { answer = 1; break; }
    if (c == 'N') { answer = 2; break; }
    // All and quit count just when no prompt text was given, matching the question printed above.
    // With a prompt, an A or Q falls through and the question is asked again.
    if (!prompt && c == 'A') { answer = 3; break; }
    if (!prompt && c == 'Q') { answer = 4; break; }
  }
  fclose(tty);
  return answer;
}
