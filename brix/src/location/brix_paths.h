// A path as a place spells it: a leading '~' expanded (a local user's home
// directory, or the storage service's home of a principal), and the current
// directory of a place (residency), each into a buffer of size bytes:
// 0, or negative.
#ifndef BRIX_LOCATION_BRIX_PATHS_H
#define BRIX_LOCATION_BRIX_PATHS_H

#include <stddef.h>

int brix_ExpandLocalPath(const char* pathName, char* retBuf, size_t retBufsize);
int brix_ExpandQUORPath(const char* pathName, char* retBuf, size_t retBufsize);
int brix_Getcwd(int residency, char* buffer, size_t size);

#endif
