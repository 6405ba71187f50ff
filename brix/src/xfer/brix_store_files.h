// Archives written into the storage service send the data of large
// members from the member files to the movers' sockets: a reader records
// where a piece's data lies in its file instead of reading it, the buffer
// keeps the header and padding around it, and a transfer thread sends each
// part of the buffer from where it lies (a file's part sent from the page
// cache). CRCs, which need the bytes, keep the plain path.
//
// brix_BufFromFiles    whether buf has bytes to be sent from files (1) or
//                       from memory only (0). inMemory: the caller can only
//                       send memory, so the ranges are read in first (once):
//                       0, or -1 when that failed (logged, X aborted).
// brix_BufSend          sends len bytes of buf from byte from on sock,
//                       each part from where it lies; a file that ends
//                       early is sent on as zeros, as a read of it would be
//                       archived: 0, the socket's negated errno, or -1 when
//                       a file failed (logged, transfer X aborted).
#ifndef BRIX_XFER_BRIX_STORE_FILES_H
#define BRIX_XFER_BRIX_STORE_FILES_H

#include <stdint.h>

#include "brix_buffer_files.h"
#include "brix_xfer.h"

int brix_BufFromFiles(brix_transfer_t* X, io_buffer_t* buf, bool inMemory);
int brix_BufSend(brix_transfer_t* X, io_buffer_t* buf, uint32_t from, uint64_t len, int sock, int writeSize);

#endif
