// Requests that do not depend on each other's answers,
// sent in one write before any reply is awaited: one round trip instead of
// one each. The gateway receives the same requests in the same order as
// the calls one by one would send them, and each outcome is what a lone
// exchange (qelapi_ExchangeSized) would give.
//
// qelapi_GroupSend  sends reqs[0..count) on the calling thread's
//                   connection (starting the library as a call does): 0,
//                   or the start-up's failure (nothing was sent). Each
//                   request's record and reply record stay alive until
//                   qelapi_GroupEnd.
// qelapi_GroupTake  the next request's outcome, in order: its reply header's
//                   code, or the send's or receive's failure. Once the
//                   session ended under one of them, each later one is sent
//                   again alone, as it would have been after that failure.
// qelapi_GroupEnd   reads off and frees the replies not taken (a caller that
//                   stops at a failure) and returns the stand-in contexts.
#ifndef QEL_EXCHANGE_GROUP_H
#define QEL_EXCHANGE_GROUP_H

#include "quor_api_internal.h"

typedef struct qelapi_group_request {
  uint16_t category, function;
  void* req;  // null: no body
  xdrproc_t reqCodec;
  size_t wireSize;  // about what the request takes on the wire
  void* reply;      // null: no body comes
  xdrproc_t replyCodec;
  size_t replySize;
  // Filled by the group.
  qelapi_tcontext_t* in;
  int sent;
} qelapi_group_request_t;

typedef struct qelapi_exchange_group {
  qelapi_group_request_t* reqs;
  int count, next;
  quor_connection_t* conn;
  uint32_t generation;
  bool alone;  // no stand-ins: each goes by itself
  bool lost;   // the session ended under a taken one
} qelapi_exchange_group_t;

int qelapi_GroupSend(qelapi_exchange_group_t* g, qelapi_group_request_t* reqs, int count);
int qelapi_GroupTake(qelapi_exchange_group_t* g);
void qelapi_GroupEnd(qelapi_exchange_group_t* g);

#endif
