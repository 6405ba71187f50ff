// Listen sockets of parallel transfers and the network descriptors that
// tell the movers where to connect.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ozu_connect.h"
#include "ozu_context_rec.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quorcfgx_prototypes.h"
#include "quorcfgx_restrict.h"
#include "quorclntaddr.h"
#include "xfer_record.h"
#include "xfer_report.h"

// Makes the TCP sockets on which movers reach a transfer and packs their addresses into
// descriptors. A socket is created, given its options, bound and made non-blocking first; the
// listen itself happens outside that step, in the retry helper that takes the creating function as
// a callback. The transfer record owns the resulting array, one entry per stripe, from its
// allocation until it is closed. The descriptor builder only copies addresses out of such an
// array, so the array must be filled before.
int ozu_GetListenSocket(void *ctl, int UseInaddrAny, int ReuseAddrFlag, int *RetSocketFd,
                        quor_sockaddr_t *RetSocketAddress)
{
  const char *me = "ozu_GetListenSocket";
  const transfer_t *Ctl = static_cast<const transfer_t *>(ctl);
  const xfer_output_t *out = Ctl ? &Ctl->out : nullptr;
  quor_sockaddr_t addr = ozu_NextListenAddress(Ctl ? Ctl->conn.ctx : nullptr);
  // Family 0 means that no listen address was supplied, so the network family option decides
  // between IPv4 and IPv6.
  if (UseInaddrAny || addr.hs_addr.ss_family == 0) {
    int pol = quor_net_get_family_option(nullptr, 0);
    bool v6 = pol == QUOR_NET_FAMILY_IPV6 || pol == QUOR_NET_FAMILY_IPV6_ONLY;
    if (UseInaddrAny) {
      quor_net_getaddrinfo(nullptr, "0", 1, IPPROTO_TCP, &addr, nullptr, 0);
    }
    if (addr.hs_addr.ss_family == 0)
      addr.hs_addr.ss_family = v6 ? AF_INET6 : AF_INET;
  }
  char err[256] = "";
  int fd = quor_net_socket(&addr, SOCK_STREAM, 0, err, sizeof err);
  if (fd < 0) {
    xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "*** %s: quor_net_socket returned error %d [%s]\n", me, errno, err);
    return -1;
  }
  int on = 1;
  // Closes the socket itself when an option cannot be set, so the callers below just return its
  // negative errno. The errno is saved first because reporting and closing may change it.
  auto setopt = [&](int opt, const char *name) -> int {
    for (;;) {
      int rc = setsockopt(fd, SOL_SOCKET, opt, &on, sizeof on);
      if (rc == 0)
        return 0;
      if (errno == EINTR || errno == EAGAIN)
        continue;
      int e = errno;
      xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "*** %s: error %d setting %s on socket %d\n", me, rc, name, fd);
      close(fd);
      return -e;
    }
  };
  int rc = setopt(SO_KEEPALIVE, "SO_KEEPALIVE");
  if (rc < 0)
    return rc;
  if (ReuseAddrFlag && (rc = setopt(SO_REUSEADDR, "SO_REUSEADDR")) < 0)
    return rc;
  quor_sockaddr_t bound;
  if (ozugw_SockBindToRestrictedPort(fd, &addr, &bound) != 0) {
    xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "*** %s: error %d trying to bind to socket %d\n", me, errno, fd);
    close(fd);
    return -1;
  }
  // Reads back the address the socket really has, port included, since that is what the caller
  // hands on for peers to connect to.
  if (quor_net_getsockname(fd, &bound, err, sizeof err) < 0) {
    int e = errno;
    xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "*** %s: quor_net_getsockname returned error %d [%s]\n", me, e, err);
    close(fd);
    return -e;
  }
  // With a non-blocking listen socket, accept returns at once if a pending connection has vanished
  // in the meantime, instead of hanging the thread.
  if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
    int e = errno;
    xfer_Report(out, OZU_EX_OK, OZU_TO_STDERR, "*** %s: error %d setting O_NONBLOCK on socket fd %d!\n", me, e, fd);
    close(fd);
    return -e;
  }
  quorcfgx_NetoptSetSock(fd, &bound);
  int sz = 0;
  socklen_t len = sizeof sz;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, &len) < 0) {
    int e = errno;
    xfer_ReportRunOn(out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: getsockopt(SO_SNDBUF) call failed - errno=%d!", me, e);
    close(fd);
    return -e;
  }
  if (Ctl && Ctl->out.debug >= 2)
    fprintf(Ctl->out.list, "/debug/send buffer size for socket %d = %d\n", fd, sz);
  // getsockopt overwrites the length with the size it returned, so it is set again before the
  // second call.
  len = sizeof sz;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, &len) < 0) {
    int e = errno;
    xfer_ReportRunOn(out, OZU_EX_OK, OZU_TO_ERRFILE, "*** %s: getsockopt(SO_RCVBUF) call failed - errno=%d!", me, e);
    close(fd);
    return -e;
  }
  if (Ctl && Ctl->out.debug >= 2)
    fprintf(Ctl->out.list, "/debug/receive buffer size for socket %d = %d\n", fd, sz);
  *RetSocketFd = fd;
  *RetSocketAddress = bound;
  return 0;
}

namespace {

// Callback for the listen retry loop; its context must be a real transfer record, whereas
// ozu_GetListenSocket also accepts null.
void noteTakenPort(void *ctl, const quor_sockaddr_t *taken)
{
  auto *Ctl = static_cast<transfer_t *>(ctl);
  if (Ctl->out.debug >= 1)
    xfer_Report(&Ctl->out, OZU_EX_OK, OZU_TO_LISTING, "***%s: /debug/EADDRINUSE error on listen (port = %d) [%s] - retrying\n",
            "ozu_NIO_AllocateListenSockets", ozugw_SockGetPort(taken),
            Ctl->quorFile.quorPath ? Ctl->quorFile.quorPath : "");
}

}  // namespace

// Returns 0 with every stripe's socket open, or -22, -12 or -9. After -9 the array stays on the
// record with all descriptors at -1, so ozu_NIO_CloseListenSockets must run before another
// attempt, which would otherwise end in -22.
int ozu_NIO_AllocateListenSockets(transfer_t *Ctl)
{
  const char *me = "ozu_NIO_AllocateListenSockets";
  // The backlog is at least 4096: a width of 8 gives 4096, a width of 5000 gives 5000.
  int backlog = Ctl->stripeWidth > 4096 ? Ctl->stripeWidth : 4096;
  char msg[4200];
  // Overwriting an array still in place would lose its memory and its open descriptors.
  if (Ctl->controlSockAddr != nullptr) {
    snprintf(msg, sizeof msg, "*** %s: controlSockAddr non-NULL - how did this happen? Aborting xfer", me);
    xfer_ReportLine(&Ctl->out, OZU_EX_SOFTWARE, msg, OZU_TO_ALL);
    return -22;
  }
  Ctl->controlSockAddr =
      static_cast<nw_sock_struct_t *>(calloc(size_t(Ctl->stripeWidth), sizeof(nw_sock_struct_t)));
  if (Ctl->controlSockAddr == nullptr) {
    xfer_MallocError(&Ctl->out, long(Ctl->stripeWidth * sizeof(nw_sock_struct_t)), me, __FILE__, __LINE__);
    return -12;
  }
  Ctl->controlSockCount = Ctl->stripeWidth;
  // The zeros left by calloc would name descriptor 0, which the close routine would then close; -1
  // marks an entry without a socket.
  for (int i = 0; i < Ctl->stripeWidth; ++i)
    Ctl->controlSockAddr[i].socketFD = -1;
  for (int i = 0; i < Ctl->stripeWidth; ++i) {
    nw_sock_struct_t *s = &Ctl->controlSockAddr[i];
    int rc = ozugw_SockListenRetrying(ozu_GetListenSocket, backlog, &s->socketFD, &s->socketSockAddr,
                                      noteTakenPort, Ctl);
    if (rc != 0) {
      s->socketFD = -1;
      // Undoes the sockets already made: a failure at i = 2 closes entries 0 and 1, and later
      // entries are still -1.
      for (int k = 0; k < i; ++k) {
        close(Ctl->controlSockAddr[k].socketFD);
        Ctl->controlSockAddr[k].socketFD = -1;
      }
      // A negative code is reported as a failure to create the socket, a positive one as the error
      // of listen(). Indexes count from 0, so the third of four sockets reads "2 of 3".
      if (rc < 0)
        snprintf(msg, sizeof msg, "*** %s: error creating listen socket %d of %d for %s - aborting\n", me, i,
                 Ctl->stripeWidth - 1, core_NameText(Ctl->quorFile.quorPath).c_str());
      else
        snprintf(msg, sizeof msg, "*** %s: unrecoverable error %d on listen() for socket %d of %d - aborting\n",
                 me, rc, i, Ctl->stripeWidth - 1);
      xfer_ReportLine(&Ctl->out, OZU_EX_SOFTWARE, msg, OZU_TO_ALL);
      return -9;
    }
    if (Ctl->out.debug >= 2) {
      char text[128] = "";
      quor_net_getuniversaladdress(&s->socketSockAddr, text, sizeof text, nullptr, 0);
      fprintf(Ctl->out.list, "/debug/%s: controlSock[%d] address = %s\n", me, i, text);
    }
  }
  return 0;
}

// Fills a single network address for a width of 1 or less, else a linked chain with one element
// per stripe. The first element lies inside the descriptor and the others in Xfer_stripe_addr,
// which needs room for StripeWidth - 1 entries and must outlive the descriptor's use. AddrCount
// must be at least 1.
int ozu_NIO_BuildNetDescriptor(uint64_t Offset, uint64_t Length, quor_reqid_t TranID,
                               int StripeWidth, uint64_t BlockSize, nw_sock_struct_t *AddrList,
                               long AddrCount, iod_stripe_addr_t *Xfer_stripe_addr,
                               iod_srcsinkdesc_t *RetSrcSink, int SanIo, const xfer_output_t *Out)
{
  uint32_t flags = ozu_GetIODProtocolType(Out) | QUOR_IOD_XFEROPT_IP;
  if (SanIo)
    flags |= QUOR_IOD_XFEROPT_SAN3P;
  uint64_t id = quor_RequestIDtoU64(TranID);
  RetSrcSink->Offset = Offset;
  RetSrcSink->Length = Length;
  RetSrcSink->ServerDefined = 0;
  RetSrcSink->Next = nullptr;
  if (StripeWidth <= 1) {
    RetSrcSink->Flags = flags;
    RetSrcSink->SrcSinkAddr.Type = NET_ADDRESS;
    netaddress_t *na = &RetSrcSink->SrcSinkAddr.Addr_u.NetAddr;
    na->SockTransferID = id;
    na->SockAddr = AddrList[0].socketSockAddr;
    na->SockOffset = Offset;
    return 0;
  }
  // In the striped form the flags travel in each element instead.
  RetSrcSink->Flags = 0;
  RetSrcSink->SrcSinkAddr.Type = STRIPE_ADDRESS;
  iod_stripe_addr_t *el = &RetSrcSink->SrcSinkAddr.Addr_u.StripeAddr;
  for (int k = 0; k < StripeWidth; ++k) {
    el->BlockSize = BlockSize;
    el->StripeWidth = uint64_t(StripeWidth);
    el->AddrListLength = StripeWidth;
    el->Flags = flags;
    el->Addr.Type = NET_ADDRESS;
    el->Addr.Addr_u.NetAddr.SockTransferID = id;
    // With fewer addresses than stripes the last one is reused: width 4 with 2 addresses takes
    // entries 0, 1, 1, 1.
    el->Addr.Addr_u.NetAddr.SockAddr = AddrList[k < AddrCount ? k : AddrCount - 1].socketSockAddr;
    // Each stripe starts one block after the previous: offset 0 with 1 MiB blocks and width 4
    // gives 0, 1, 2 and 3 MiB.
    el->Addr.Addr_u.NetAddr.SockOffset = Offset + uint64_t(k) * BlockSize;
    if (k + 1 < StripeWidth) {
      el->Next = &Xfer_stripe_addr[k];
      el = el->Next;
    } else {
      el->Next = nullptr;
    }
  }
  return 0;
}

// May be called repeatedly or after a failed allocation: entries at -1 are skipped, and the
// cleared pointer makes a second call do nothing and lets the record allocate again.
void ozu_NIO_CloseListenSockets(transfer_t *Ctl)
{
  if (Ctl->controlSockAddr != nullptr) {
    for (int i = 0; i < Ctl->controlSockCount; ++i)
      if (Ctl->controlSockAddr[i].socketFD >= 0) {
        close(Ctl->controlSockAddr[i].socketFD);
        Ctl->controlSockAddr[i].socketFD = -1;
      }
    free(Ctl->controlSockAddr);
  }
  Ctl->controlSockAddr = nullptr;
  Ctl->controlSockCount = 0;
}
