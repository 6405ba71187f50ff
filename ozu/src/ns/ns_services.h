// What the namespace family does for the other families: parent
// directories made, annotations set, the listing cache dropped.
#ifndef OZU_NS_SERVICES_H
#define OZU_NS_SERVICES_H

#include <sys/types.h>

// Makes every missing directory of the absolute path dirPath (its text is
// the same again on return): intermediate ones with createMode | 0700, the
// last with createMode; on the gateway's own file system in local run
// mode. 0 when the whole path is a directory afterwards (a bare name that
// does not exist: 0, nothing made), -1 after the message (exit result 72).
int ozu_MakeAllSubdirs(char *dirPath, mode_t createMode);
// Copies source into sink (sinkSize bytes, zero-filled, always terminated)
// with the escapes \" \' \? \\ \a \f \n \r \t \v expanded and other
// backslashes kept; cut at sinkSize - 1. -1 when source ends in a lone
// backslash (what came before is kept), else 0.
int ozu_ExpandAnnotationString(const char *source, const char *path, char *sink, int sinkSize);
// Sets the comment of path to text (at most 254 characters). 0, or -1
// after the message (exit result 70).
int ozu_AnnotateObject(const char *path, const char *text);

// The directory-listing cache. Commands that change a directory drop its
// entries so that a later listing reads it afresh; turning caching off
// empties it.
void listVoidPath(const char *path);
void listVoidCache(void);

#endif
