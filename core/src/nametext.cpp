// Printable names: the library's printable text, in the name form for
// names and fields and in the lines form for text laid out in lines.
#include "core_nametext.h"

#include <string.h>

#include "quor_program.h"

static_assert(CORE_NAMETEXT_GROWTH == QEL_TEXT_GROWTH, "one bound for both");

int core_NamePrintsAsIs(const char *s, size_t n) { return qelapi_TextPrintsAsIs(s, n); }

char *core_PutNameText(char *out, const char *s, size_t n) { return qelapi_PutText(out, s, n, 0); }

std::string core_NameText(const char *s)
{
  if (!s)
    return std::string();
  return qelapi_PrintableText(s, strlen(s), 0);
}

std::string core_NameText(const char *field, size_t max) { return qelapi_PrintableText(field, strnlen(field, max), 0); }

std::string core_NameText(const std::string &s) { return qelapi_PrintableText(s.data(), s.size(), 0); }

std::string core_LinesText(const char *s, size_t n) { return qelapi_PrintableText(s, n, 1); }
