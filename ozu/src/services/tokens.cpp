// Word splitting, keyword options and the name and value scanners of
// settings.
#include "ozu_tokens.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ozu_context.h"
#include "ozu_log.h"
#include "ozuvars.h"

namespace {

// Splits command text into words, hands keyword and value pairs to a callback, and scans names and
// values out of settings text. The splitter cuts the caller's string in place, so its words live
// only as long as that string. Backslashes shield the next character throughout, but only the
// value scanner removes them; the splitter and the name scanner leave them in the text.
bool isWhite(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Keeps the array null-terminated after each word. When realloc fails, the old array is still
// valid and the caller frees it.
int pushToken(char ***argv, int *argc, char *word)
{
  char **grown = static_cast<char **>(realloc(*argv, sizeof(char *) * size_t(*argc + 2)));
  if (grown == nullptr) {
    ozu_Report(OZU_EX_OK, OZU_TO_ERRFILE, "*** ozu_PushToken: malloc error on token [%s]\n", word);
    return -1;
  }
  grown[(*argc)++] = word;
  grown[*argc] = nullptr;
  *argv = grown;
  return 0;
}

}  // namespace

// Null or blank input gives a null array and a count of 0, as does a failed allocation. An
// unclosed quote runs to the end of the string.
char **ozu_MakeArgv(char *string, int *argc)
{
  char **argv = nullptr;
  *argc = 0;
  if (string == nullptr)
    return nullptr;
  char *p = string;
  char carriedQuote = 0;  // a quote that ended the previous word opens this one
  for (;;) {
    char quote = carriedQuote;
    carriedQuote = 0;
    bool escaped = false;
    if (!quote) {
      while (isWhite(*p))
        ++p;
      if (*p == '\0')
        break;
      if (*p == '"' || *p == '\'') {
        quote = *p++;
      } else if (*p == '\\') {
        escaped = true;
        ++p;
      }
    }
    char *word = escaped ? p - 1 : p;
    // An empty pair of quotes closes at once: an empty word.
    while (*p != '\0') {
      if (escaped) {
        escaped = false;
      } else if (*p == '\\') {
        escaped = true;
      } else if (quote) {
        if (*p == quote)
          break;
      } else if (*p == '"' || *p == '\'' || isWhite(*p)) {
        break;
      }
      ++p;
    }
    char ender = *p;
    *p = '\0';
    if (pushToken(&argv, argc, word) < 0) {
      free(argv);
      *argc = 0;
      return nullptr;
    }
    if (ender == '\0')
      break;
    // The terminator has just overwritten this quote, so it must be remembered: a"b c" gives the
    // words a and b c.
    if (!quote && (ender == '"' || ender == '\''))
      carriedQuote = ender;
    ++p;
  }
  return argv;
}

void ozu_FreeArgv(char **argv) { free(argv); }

// Takes kw=value, kw= value, kw =value and kw = value, with indexOut set past the words used.
// Returns 1 if this is no keyword, -2 if the value is missing, else the callback's result.
int ozu_ParseKeyword(int argc, char **argv, int indexIn, ozu_keyword_func_t procFunction,
                     int *indexOut)
{
  int n = argc - indexIn;
  *indexOut = indexIn;
  if (n < 1 || argv[indexIn] == nullptr)
    return 1;
  char *kw = argv[indexIn];
  if (n > 1 && argv[indexIn + 1][0] == '=') {
    if (argv[indexIn + 1][1] != '\0') {
      *indexOut = indexIn + 2;
      return procFunction(kw, argv[indexIn + 1] + 1);
    }
    if (n > 2) {
      *indexOut = indexIn + 3;
      return procFunction(kw, argv[indexIn + 2]);
    }
    return -2;
  }
  char *eq = strchr(kw, '=');
  if (eq == nullptr || eq == kw || eq[-1] == '\\')
    return 1;
  *eq = '\0';
  int rc;
  if (eq[1] != '\0') {
    *indexOut = indexIn + 1;
    rc = procFunction(kw, eq + 1);
  } else if (n > 1) {
    *indexOut = indexIn + 2;
    rc = procFunction(kw, argv[indexIn + 1]);
  } else {
    *indexOut = indexIn + 1;
    rc = -2;
  }
  *eq = '=';
  return rc;
}

// Copies nothing: optptr and optlen mark the name, backslashes counted. For "name = 5" the length
// is 4, sep is '=' and the result points at that '='.
char *getOZUopt(char **optptr, int *optlen, int *sep)
{
  char *p = *optptr;
  while (isWhite(*p))
    ++p;
  if (*p == '\0') {
    *optptr = p;
    *optlen = 0;
    *sep = 0;
    return p;
  }
  char *start;
  int len = 0;
  if (*p == '"' || *p == '\'') {
    char q = *p++;
    start = p;
    while (*p && *p != q) {
      if (*p == '\\' && p[1]) {
        p += 2;
        len += 2;
        continue;
      }
      ++p;
      ++len;
    }
    if (*p == q)
      ++p;
  } else {
    start = p;
    while (*p && !isWhite(*p) && *p != '=') {
      if (*p == '\\' && p[1]) {
        p += 2;
        len += 2;
        continue;
      }
      ++p;
      ++len;
    }
  }
  while (isWhite(*p))
    ++p;
  *optptr = start;
  *optlen = len;
  *sep = static_cast<unsigned char>(*p);
  return p;
}

char *getOZUoptval(char **optptr, char *to, int *len)
{
  char *p = *optptr;
  while (isWhite(*p))
    ++p;
  int count = 0;
  if (*p == '\0') {
    *len = 0;
    if (to)
      *to = '\0';
    return p;
  }
  if (*p == '"' || *p == '\'') {
    char q = *p++;
    if (to)
      *optptr = p;
    while (*p && *p != q) {
      if (*p == '\\' && p[1])
        ++p;
      if (to)
        to[count] = *p;
      ++count;
      ++p;
    }
    if (*p == q)
      ++p;
  } else {
    int level = 0;
    while (*p) {
      if (*p == '\\' && p[1]) {
        ++p;
      } else if (*p == '(') {
        ++level;
      } else if (*p == ')') {
        if (to)
          to[count] = *p;
        ++count;
        ++p;
        if (level > 0)
          --level;
        // The parenthesis that closes the outermost level ends the value, even with text right
        // behind it: (a b)c yields (a b).
        if (level == 0)
          break;
        continue;
      } else if (isWhite(*p) && level == 0) {
        ++p;
        break;
      }
      if (to)
        to[count] = *p;
      ++count;
      ++p;
    }
  }
  if (to)
    to[count] = '\0';
  *len = count + 1;
  return p;
}
