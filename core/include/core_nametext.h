// Names as a person reads them. A file name may hold any byte but '/' and
// NUL; printed raw, a newline or an escape sequence in one forges lines or
// colours on the reader's terminal. So every listing and message shows a
// name the way GNU tar does in a UTF-8 locale: "\\" for a backslash, \a \b
// \t \n \v \f \r for those bytes, three octal digits ("\033") for other
// control bytes, DEL, C1 controls, U+2028, U+2029 and bytes that are not
// UTF-8. Printable UTF-8 stays as it is. What is stored (indexes,
// archives, the service's names) keeps the bytes.
#ifndef CORE_NAMETEXT_H
#define CORE_NAMETEXT_H

#include <stddef.h>

#include <string>

// At most this many output bytes per input byte.
#define CORE_NAMETEXT_GROWTH 4

// 1 when the n bytes at s print as they are (nothing to escape).
int core_NamePrintsAsIs(const char *s, size_t n);

// Writes the printable form of the n bytes at s to out, which has room for
// CORE_NAMETEXT_GROWTH * n bytes; returns the end (no NUL is added).
char *core_PutNameText(char *out, const char *s, size_t n);

// The printable form of a NUL-terminated name (null gives "").
std::string core_NameText(const char *s);
std::string core_NameText(const std::string &s);
// The same of a fixed-size field: its first max bytes, or up to a NUL.
std::string core_NameText(const char *field, size_t max);

// Text another party wrote for the terminal (the gateway's message of the
// day, its nologin file, relayed output), n bytes at s, escaped as names
// are but for its layout: newline, tab, carriage return and backslash pass
// as they are, so lines read as written while no escape sequence reaches
// the terminal.
std::string core_LinesText(const char *s, size_t n);

#endif
