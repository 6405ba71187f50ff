/*
 * Switches on the client's message trace through environment settings and parses the resulting log
 * into a list of messages. An entry spans two lines, a header giving the direction and a later
 * line with category, function and error code, so the reader carries the direction from one to the
 * other. The remaining functions search or count over that list.
 */
#include "exchange_trace.h"

#include <stdio.h>
#include <string.h>

#include <fstream>

std::vector<std::string> traceEnv(const std::string& path) {
  return {"QUOR_API_DEBUG=0", "QUOR_API_DEBUG_FLAGS=fm", "QUOR_API_DEBUG_PATH=" + path};
}

std::vector<TracedMessage> readTrace(const std::string& path) {
  std::vector<TracedMessage> out;
  std::ifstream in(path);
  std::string line;
  int direction = -1;  // of the header line just read, awaiting its second line
  while (std::getline(in, line)) {
    if (line.find(" Outbound message Request ID: ") != std::string::npos) {
      direction = 1;
    } else if (line.find(" Inbound message Request ID: ") != std::string::npos) {
      direction = 0;
    } else if (direction >= 0) {
      const size_t at = line.find("Category: ");
      // Lines between a header and its category line are passed over with the direction kept.
      if (at == std::string::npos) continue;
      TracedMessage m{direction == 1, 0, 0, 0};
      if (sscanf(line.c_str() + at, "Category: %*d [0x%x]  Function: %*d [0x%x] Errorcode: %d",
                 reinterpret_cast<unsigned*>(&m.category), reinterpret_cast<unsigned*>(&m.function),
                 &m.errorcode) == 3)
        out.push_back(m);
      // The header is used up even if the line did not parse, so a later category line cannot
      // borrow its direction.
      direction = -1;
    }
  }
  return out;
}

int roundTrips(const std::vector<TracedMessage>& trace) {
  int n = 0;
  // Out, in, in, out, in counts 2: the second of two adjacent replies adds nothing.
  for (size_t i = 0; i < trace.size(); i++)
    if (!trace[i].outbound && (i == 0 || trace[i - 1].outbound)) n++;
  return n;
}

int findMessage(const std::vector<TracedMessage>& trace, bool outbound, int category, int function,
                int from) {
  for (size_t i = size_t(from < 0 ? 0 : from); i < trace.size(); i++)
    if (trace[i].outbound == outbound && trace[i].category == category && trace[i].function == function)
      return int(i);
  return -1;
}
