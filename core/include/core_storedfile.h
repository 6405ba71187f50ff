// A stored file a program writes with quor_Write, whose bytes land at the
// gateway's offset for it: the offset put back where the next bytes belong
// before a write is tried again, and the bytes the file holds measured
// before it is called whole (a write tried again at an offset the gateway
// only said it set leaves a file of another size).
//
// core_StoredSeekTo  sets the offset of the stored file open on fd to pos:
//                   0, the call's negative code, or -5 when the gateway
//                   reports another offset set.
// core_StoredSize    the bytes the stored file open on fd holds, in *size:
//                   0, or the call's negative code.
#ifndef CORE_STOREDFILE_H
#define CORE_STOREDFILE_H

#include <stdint.h>

int core_StoredSeekTo(int fd, uint64_t pos);
int core_StoredSize(int fd, uint64_t *size);

#endif
