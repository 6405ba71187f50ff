// Text another party chose (a file name, a gateway's message, a name the
// gateway keeps for a user, group, account or class), as a person may read
// it: printed raw, a newline or an escape sequence in it forges lines or
// works the reader's terminal. The printable form is what GNU tar shows in
// a UTF-8 locale: "\\" for a backslash, \a \b \t \n \v \f \r for those
// bytes, three octal digits ("\033") for other control bytes, DEL, C1
// controls, U+2028, U+2029 and bytes that are not UTF-8; printable UTF-8
// stays as it is. Text laid out in lines (lines nonzero) keeps its newline,
// tab, carriage return and backslash as they are. Programs reach this
// header through quor_program.h.
#ifndef QEL_TEXT_H
#define QEL_TEXT_H

#if !defined(QUOR_PROGRAM_H) && !defined(QELAPI_INTERNAL)
#error "a program includes quor_program.h, not the engine headers beside it"
#endif

#include <stddef.h>

#include <string>

// At most this many output bytes per input byte.
#define QEL_TEXT_GROWTH 4

// 1 when the n bytes at s print as they are in the name form.
int qelapi_TextPrintsAsIs(const char* s, size_t n);

// Writes the printable form of the n bytes at s to out, which has room for
// QEL_TEXT_GROWTH * n bytes; returns the end (no NUL is added).
char* qelapi_PutText(char* out, const char* s, size_t n, int lines);

// The printable form of the n bytes at s, as a string.
std::string qelapi_PrintableText(const char* s, size_t n, int lines);

#endif
