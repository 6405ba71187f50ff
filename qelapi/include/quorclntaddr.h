// Data listen sockets: the TCP sockets that data movers (and stage
// callbacks) connect to, and small helpers for the ports of their addresses.
//
// ozugw_SockGetListenSocket
//      a stream socket, bound, non-blocking, with SO_KEEPALIVE (and
//      SO_REUSEADDR when ReuseAddrFlag) and the site's network options, not
//      yet listening. Its local address: with UseInaddrAny the wildcard
//      address; otherwise the next client interface of the calling thread's
//      connection (else the current connection's) in turn, else the local
//      data host, else, when no data host is known, the wildcard address.
//      The port lies in the client port range (ozugw_SockBindToRestrictedPort).
//      0 with *RetSocketFd and *RetSocketAddress (the address as bound, its
//      port included) set; a negative code with neither set and nothing left
//      open. Failures are also written on standard error.
// ozugw_SockListenRetrying
//      a listen socket from Make (called with Ctx, UseInaddrAny 0 and
//      ReuseAddrFlag 1; null: ozugw_SockGetListenSocket), listening with
//      Backlog. Between a socket's bind and its listen another process's
//      socket may take the same port (address reuse lets an ephemeral bind
//      share a port no one listens on yet); the listen then fails with
//      EADDRINUSE, and that socket is closed, Retrying (when not null) told
//      with Ctx and its address, and a new one made 10 ms later. 0 with *RetSocketFd and *RetSocketAddress set; Make's negative
//      result when no socket could be made; the positive errno of another
//      listen failure, the socket closed.
// ozugw_SockGetPort
//      the port of an IPv4 or IPv6 address in host order; 0xFFFF for a null
//      address or another family.
// ozugw_SockSetPort
//      stores Port (host order) into an IPv4 or IPv6 address: 0; -1 and the
//      address unchanged for a null address or another family.
// ozugw_SockGetControlAddr
//      the local data host's address (DataOrCtl nonzero) or the local control
//      host's (0), as library start-up resolved them.
#ifndef QUORCLNTADDR_H
#define QUORCLNTADDR_H

#include "quor_net.h"

#ifdef __cplusplus
extern "C" {
#endif

int ozugw_SockGetListenSocket(int UseInaddrAny, int ReuseAddrFlag, int* RetSocketFd,
                              quor_sockaddr_t* RetSocketAddress);
typedef int (*ozugw_listen_maker_t)(void* Ctx, int UseInaddrAny, int ReuseAddrFlag, int* RetSocketFd,
                                    quor_sockaddr_t* RetSocketAddress);
typedef void (*ozugw_listen_retry_t)(void* Ctx, const quor_sockaddr_t* Taken);
int ozugw_SockListenRetrying(ozugw_listen_maker_t Make, int Backlog, int* RetSocketFd,
                             quor_sockaddr_t* RetSocketAddress, ozugw_listen_retry_t Retrying, void* Ctx);
int ozugw_SockGetPort(const quor_sockaddr_t* Addr);
int ozugw_SockSetPort(quor_sockaddr_t* Addr, int Port);
quor_sockaddr_t* ozugw_SockGetControlAddr(int DataOrCtl);

#ifdef __cplusplus
}
#endif

#endif
