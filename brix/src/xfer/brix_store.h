// Archives in the storage service: the write pipeline that sends the reader
// pool's buffers to the movers through list writes, with its mover
// connections and its resynchronisation after a failed request.
#ifndef BRIX_XFER_BRIX_STORE_H
#define BRIX_XFER_BRIX_STORE_H

#include "brix_xfer.h"

// Writes the whole planned archive (brix_archive_filesize bytes) from the
// temporary index into the open storage archive brix_archive_fd: 0, or -1
// when the transfer failed or was aborted. On 0, the seconds from the first
// mover connection to the end and the reader threads used.
int brix_CopyToQUORArchive(brix_run_t* run, double* xferTime, int* threadsUsed);
int brix_ResyncAfterQUORWriteError(brix_transfer_t* X);
int brix_LogXferError(int error, brix_transfer_t* X);
void brix_DisplayInitiatorMessage(int xferNo, int conNo, const void* m);
// The data listen socket of a mover connection (c->listenSocket and
// c->localNetAddr, listening; another port when one is taken meanwhile):
// 0, or -1 after the failure was logged and the transfer ctl aborted as me.
int brix_MoverListen(brix_transfer_t* ctl, mover_conn_t* c, const char* me);
// The movers' control listen socket, listening, into listenSockFD and
// listenSockAddr (a port another socket took before the listen gets a new
// socket): 0; -1 when no socket could be made; 1 when the listen failed
// (errno says why), the socket closed.
int brix_ControlListen(brix_transfer_t* ctl, const char* me);
// A mover's address as the debug lines show it (universal address form),
// "?" when it has none.
void brix_PeerText(const quor_sockaddr_t* a, char* out, size_t n);
// The debug line of a mover's control connection accepted or refused
// (what a mover_listen_ops_t trace is told).
void brix_TraceMoverAccept(const brix_run_t* run, int what, const quor_sockaddr_t* peer);
// The debug lines both pipelines print for a transfer thread's data
// connection: its listen address sent, a refused peer, the data connection
// that came (mover engine trace codes).
void brix_TraceDataConnection(const brix_run_t* run, int conInx, const mover_conn_t* c, int what, const void* msg);

#endif
