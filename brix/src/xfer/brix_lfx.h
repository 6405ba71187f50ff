// Archives and indexes on the gateway host's own file system, moved by the
// gateway's local-file transfer service (lfx) through the library's lfx
// engine: small local files inline in the init exchange, anything else over
// one direct data connection that the gateway opens to a listen socket
// offered here; connected data sockets are kept for the next transfer.
//
// brix_LfxReceiveFile
//      moves [SrcOffset, SrcOffset + XferLength) of the gateway file
//      RemotePath (or of RemoteFd, open on the connection, when not -1) to
//      LocalFileFd (RMTIO_FILE) or to DataCallback, buffer by buffer in
//      order (RMTIO_CALLBACK; non-zero from it stops the transfer).
// brix_LfxSendFile
//      moves XferLength bytes from LocalFileFd (RMTIO_FILE) or the buffers
//      DataCallback hands over (RMTIO_CALLBACK) to RemotePath at SinkOffset.
//
// Both take a zeroed record, the caller's for the whole transfer. The
// result is the gateway's status (0 or more) only when exactly XferLength
// bytes moved and nothing failed on this side; otherwise a negative code,
// the failure reported and an exit code set.
//
// brix_CopyFromRemoteArchive
//      the range reader of a remote archive (contract of io_buffer_callback_t
//      and of brix_CopyFromLocalArchive): 0, or -1.
// brix_CopyToRemoteArchive
//      writes the whole planned archive (brix_archive_filesize bytes) that the
//      reader pool fills to brix_archive: 0, or -1.
// brix_LfxClosePool
//      closes the run's pooled data sockets (at the end of the program).
#ifndef BRIX_XFER_BRIX_LFX_H
#define BRIX_XFER_BRIX_LFX_H

#include <stdint.h>

#include "brix_xfer.h"

int brix_LfxReceiveFile(int IoType, brix_transfer_t* Ctl, int LocalFileFd, const char* LocalPath,
                        int RemoteFd, const char* RemotePath, uint64_t SrcOffset,
                        uint64_t SinkOffset, uint64_t XferLength,
                        io_buffer_callback_t DataCallback, void* DataCtx);
int brix_LfxSendFile(int IoType, brix_transfer_t* Ctl, int LocalFileFd, const char* LocalPath,
                     const char* RemotePath, uint64_t SrcOffset, uint64_t SinkOffset,
                     uint64_t XferLength, lfx_read_callback_t DataCallback);
int brix_CopyFromRemoteArchive(brix_run_t* run, int ArchiveFd, uint64_t StartAddr, uint64_t Length,
                               io_buffer_callback_t Callback, void* Ctx, double* XferTime);
int brix_CopyToRemoteArchive(brix_run_t* run, double* xferTime, int* threadsUsed);
// The send callback of a remote archive write: the ready buffer of X at
// its fill position, in archive order; waits for it until X stops.
int RemoteDataCallback(brix_transfer_t* X, io_buffer_t** RetBuffer);
void brix_LfxClosePool(brix_run_t* run);
// Releases what an lfx transfer left in its record (sockets, paths,
// buffers, locks): the record can then be freed.
void brix_LfxReleaseRecord(brix_transfer_t* Ctl);

#endif
