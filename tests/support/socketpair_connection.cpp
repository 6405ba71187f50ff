/*
 * Builds a connection object by hand around one end of a socketpair, and later takes down its
 * locks and the object.
 */
#include "socketpair_connection.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>


void openSocketpairConnection(quor_connection_t** conn, int sv[2]) {
  *conn = new quor_connection_t{};
  quor_connection_t* c = *conn;
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  for (quor_msgstream_t* s : {&c->msg_in, &c->msg_out}) {
    pthread_mutex_init(&s->theMutex, nullptr);
    pthread_cond_init(&s->theCondition, nullptr);
  }
  // ctl_fd and both streams share the one descriptor sv[0], so closing it through one of them ends
  // it for all.
  c->ctl_fd = sv[0];
  ASSERT_EQ(qel_BuildMsgStream(sv[0], &c->msg_out, 1), 0);
  ASSERT_EQ(qel_BuildMsgStream(sv[0], &c->msg_in, 0), 0);
  c->state = CONNECTION_OPEN;
}

void destroySocketpairConnection(quor_connection_t* conn) {
  for (quor_msgstream_t* s : {&conn->msg_in, &conn->msg_out}) {
    pthread_mutex_destroy(&s->theMutex);
    pthread_cond_destroy(&s->theCondition);
  }
  delete conn;
}
