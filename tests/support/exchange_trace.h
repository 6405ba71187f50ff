// The client library's message trace read back (its debug log with the
// message flag): every message header in the order the client encoded
// (outbound) or read (inbound) it.
//
// traceEnv       the settings that make a child program write the trace
//                to path (NAME=VALUE entries for runOzu's extraEnv).
// readTrace      the messages of the trace at path, in order.
// roundTrips     how many times the client waited for the gateway: each run
//                of inbound messages is one (a reply, or replies that came
//                together), the unasked server state included.
// findMessage    the index of the first message of that direction,
//                category and function at or after from; -1 when none.
#ifndef TESTS_SUPPORT_EXCHANGE_TRACE_H
#define TESTS_SUPPORT_EXCHANGE_TRACE_H

#include <string>
#include <vector>

struct TracedMessage {
  bool outbound;
  int category;
  int function;
  int errorcode;
};

std::vector<std::string> traceEnv(const std::string& path);
std::vector<TracedMessage> readTrace(const std::string& path);
int roundTrips(const std::vector<TracedMessage>& trace);
int findMessage(const std::vector<TracedMessage>& trace, bool outbound, int category, int function,
                int from = 0);

#endif
