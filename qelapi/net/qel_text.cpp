// Printable text: a word-at-a-time check for the common text that needs
// nothing, and the escaping for the rest.
#include "qel_text.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// A zero byte anywhere in v (borrows only reach past a real zero byte, so
// "any" is exact).
inline uint64_t zeroByte(uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// Eight bytes that are all printable ASCII other than '\\'.
inline bool plainWord(uint64_t x)
{
  uint64_t control = (x - 0x20 * kOnes) & ~x & kHigh;
  return ((x & kHigh) | control | zeroByte(x ^ (0x5c * kOnes)) | zeroByte(x ^ (0x7f * kOnes))) == 0;
}

inline bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

char* octal(char* out, unsigned char c)
{
  *out++ = '\\';
  *out++ = char('0' + (c >> 6));
  *out++ = char('0' + ((c >> 3) & 7));
  *out++ = char('0' + (c & 7));
  return out;
}

// Length of the UTF-8 sequence of a printable character at s (n bytes
// left), or 0 when the bytes there are not one: malformed, overlong, a
// surrogate, past U+10FFFF, a C1 control or a line or paragraph separator.
size_t printableSequence(const unsigned char* s, size_t n)
{
  unsigned char c = s[0];
  size_t len;
  uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len)
    return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xc0) != 0x80)
      return 0;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f || cp == 0x2028 || cp == 0x2029)
    return 0;
  return len;
}

}  // namespace

int qelapi_TextPrintsAsIs(const char* s, size_t n)
{
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    memcpy(&x, p + i, 8);
    if (!plainWord(x))
      break;
  }
  for (; i < n; i++) {
    if (plainByte(p[i]))
      continue;
    if (p[i] < 0x80)
      return 0;
    size_t len = printableSequence(p + i, n - i);
    if (len == 0)
      return 0;
    i += len - 1;
  }
  return 1;
}

char* qelapi_PutText(char* out, const char* s, size_t n, int lines)
{
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (plainByte(c) || (lines && (c == '\n' || c == '\t' || c == '\r' || c == '\\'))) {
      *out++ = char(c);
      continue;
    }
    const char* named = nullptr;
    switch (c) {
    case '\a': named = "\\a"; break;
    case '\b': named = "\\b"; break;
    case '\t': named = "\\t"; break;
    case '\n': named = "\\n"; break;
    case '\v': named = "\\v"; break;
    case '\f': named = "\\f"; break;
    case '\r': named = "\\r"; break;
    case '\\': named = "\\\\"; break;
    default: break;
    }
    if (named) {
      *out++ = named[0];
      *out++ = named[1];
      continue;
    }
    size_t len = c >= 0x80 ? printableSequence(p + i, n - i) : 0;
    if (len == 0) {
      out = octal(out, c);
      continue;
    }
    memcpy(out, p + i, len);
    out += len;
    i += len - 1;
  }
  return out;
}

std::string qelapi_PrintableText(const char* s, size_t n, int lines)
{
  if (s == nullptr || n == 0)
    return std::string();
  if (!lines && qelapi_TextPrintsAsIs(s, n))
    return std::string(s, n);
  std::string text(n * QEL_TEXT_GROWTH, '\0');
  char* end = qelapi_PutText(&text[0], s, n, lines);
  text.resize(size_t(end - text.data()));
  return text;
}
