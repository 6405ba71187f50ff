// The library's current connection on one end of a socketpair, for targets
// that play the gateway on the other end: the client code under test runs
// its real exchanges, and the target answers them as its plan says.
//
// fuzz_peer_setup  once, before anything else: the library starts with a
//                  server list whose one host refuses connections (a port
//                  bound and never listened on), so that a reopen after a
//                  broken stream fails at once and reaches nothing else;
//                  the library's long waits run 1000 times faster;
//                  SIGPIPE is ignored, as in gwsim and both programs.
//                  Call it from LLVMFuzzerInitialize: it makes the
//                  connection's two 1.5 MiB stream buffers, kept from run
//                  to run. A run whose code reopened the connection (a
//                  broken stream) makes them again, so the targets allow
//                  allocations of a few MiB (NAME.options).
// fuzz_peer_open   opens the current connection afresh over a new
//                  socketpair (a new opening, not broken, no session key)
//                  and returns the gateway's end. The calling thread's
//                  context awaits nothing, as a new thread's.
// fuzz_peer_close  closes the connection as the library does: the socket
//                  is shut down, waits on it fail, the streams go. The
//                  gateway's end stays the caller's.
// fuzz_peer_conn   the connection record.
//
// fuzz_gw, the gateway's end: requests read as gwsim reads them (a header,
// then a body decoded by the codec the caller expects), replies written
// with the request's id.
//   next        the next request: 0 with the header and, when it has one,
//               its body decoded into rec (codec null: a body fails);
//               -1 when the stream ends or does not decode.
//   header/body the same in two steps, for a gateway that picks the codec
//               by the header's function: 0, or -1.
//   reply       a reply to req with code: a body when codec is given.
//   end         shuts the gateway's side for writing and reads whatever the
//               client still sends, until it closes: the client's waits
//               for replies fail and none of its sends block.
#ifndef FUZZ_GATEWAY_PEER_H
#define FUZZ_GATEWAY_PEER_H

#include <stdint.h>

#include "ozugw_msghdr.h"
#include "quor_api.h"
#include "quor_api_internal.h"

struct gw_reader;

void fuzz_peer_setup();
int fuzz_peer_open();
void fuzz_peer_close();
quor_connection_t* fuzz_peer_conn();

class fuzz_gw {
 public:
  explicit fuzz_gw(int fd);
  ~fuzz_gw();
  fuzz_gw(const fuzz_gw&) = delete;
  fuzz_gw& operator=(const fuzz_gw&) = delete;
  int next(api_msghdr_t* hdr, xdrproc_t codec = nullptr, void* rec = nullptr);
  int header(api_msghdr_t* hdr);
  int body(xdrproc_t codec, void* rec);
  int reply(const api_msghdr_t& req, int32_t code, xdrproc_t codec = nullptr, void* rec = nullptr);
  void end();
  int fd() const { return fd_; }

 private:
  int fd_;
  gw_reader* rd_;
};

#endif
