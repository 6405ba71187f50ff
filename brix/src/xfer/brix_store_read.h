// Reading byte ranges of an archive kept in the storage service: list reads
// whose data the movers deliver straight into the transfer's buffers, handed
// to a consumer in archive order.
//
// brix_CopyFromQUORArchive
//      reads [startAddr, startAddr + bytesToRead) of the open storage archive
//      and calls callback for each filled buffer (the contract of
//      io_buffer_callback_t). 0 only when the consumer received exactly that
//      range; -1 when the read failed, was short, came back with a gap or the
//      consumer stopped it. Every thread it started has ended by then. A list
//      read failing with EIO is retried from the consumer's position, at most
//      five times at one position. *xferTime gets the seconds spent.
#ifndef BRIX_XFER_BRIX_STORE_READ_H
#define BRIX_XFER_BRIX_STORE_READ_H

#include <stdint.h>

#include "brix_ustar.h"
#include "brix_xfer.h"

int brix_CopyFromQUORArchive(brix_run_t* run, int archiveFd, uint64_t startAddr, uint64_t bytesToRead,
                             io_buffer_callback_t callback, void* ctx, double* xferTime);

// The pieces the mover side and the driver share (one range at a time).
void* brix_ReaderListenThread(void* arg);
void brix_TransferThread(mover_conn_t* c);
// The lock history of the buffer-queue lock (a debugging aid).
void lock_hist(brix_transfer_t* ctl, int flag, int line, const char* file) QEL_REQUIRES(ctl->bufQueueLock);
void dbx_print_lock_hist(const brix_transfer_t* ctl) QEL_REQUIRES(ctl->bufQueueLock);

#endif
