// A client connection whose message streams run over one end of a Unix
// socketpair, for tests that play the gateway on the other end.
#pragma once

#include "quor_api.h"
#include "quor_api_internal.h"

// Makes *conn (new) with both message streams on sv[0]; sv[1] is the
// gateway's end. Fails the test (fatally) when a step fails.
void openSocketpairConnection(quor_connection_t** conn, int sv[2]);
// Destroys what openSocketpairConnection made for the streams' locks and
// deletes conn; the caller frees the streams and anything else it set.
void destroySocketpairConnection(quor_connection_t* conn);
