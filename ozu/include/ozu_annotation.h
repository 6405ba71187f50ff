// Annotations (the comment of a stored object): the escape expansion and
// the setting that annotate, mkdir -A and the store commands share.
#ifndef OZU_ANNOTATION_H
#define OZU_ANNOTATION_H

#include <stdio.h>

struct ozu_reporter;

// Copies source into sink (sinkSize bytes, zero-filled, always terminated)
// with the escapes \" \' \? \\ \a \f \n \r \t \v expanded and other
// backslashes kept; cut at sinkSize - 1. -1 when source ends in a lone
// backslash (what came before is kept), else 0.
int ozu_ExpandAnnotationString(const char *source, const char *path, char *sink, int sinkSize);
// Sets the comment of path to text (at most 254 characters) on the calling
// thread's connection; its traces go to list at debug level 2 and up, its
// messages through r (the caller's output: a transfer's job, or, null, the
// command's). 0, or -1 after the message (exit result 70).
int ozu_AnnotateObject(const char *path, const char *text, FILE *list, int debug,
                       const struct ozu_reporter *r = nullptr);

#endif
