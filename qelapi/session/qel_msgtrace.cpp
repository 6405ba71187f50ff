// The debug log's trace of the messages on a connection: two lines per
// message header, in the debug file alone.
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "quor_api_internal.h"

// Turns one message header into two text lines and hands them together to the log file writer; it
// only reads the header and connection, and a null connection just leaves the name blank.
void qelapi_tracemsg_hdr(int inout, quor_connection_t* theConnection, api_msghdr_t* theMsgHdr) {
  // Tested first, so that no clock call or formatting is spent while file logging is off.
  if (theMsgHdr == nullptr || (qelapi_logging_flags & QEL_LOG_FILE) == 0) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char when[32] = "";
  const time_t secs = tv.tv_sec;
  if (ctime_r(&secs, when) == nullptr) when[0] = '\0';

  char name[1100] = "";
  if (theConnection != nullptr) {
    // The precision stops the copy at the array's 1026 bytes even without a NUL; a record with no
    // host name is shown by its address.
    if (theConnection->server_host[0] != '\0')
      snprintf(name, sizeof(name), "%.*s", static_cast<int>(sizeof(theConnection->server_host)),
               theConnection->server_host);
    else
      quor_net_getuniversaladdress(&theConnection->server_addr, name, sizeof(name), nullptr, 0);
  }

  char line1[1300];
  // Skipping four characters drops ctime's weekday: "Thu Jan  1 00:00:00 1970" gives "Jan  1
  // 00:00:00", and 45678 microseconds print as ".045". At most 8 bytes of sanity are read, so it
  // needs no NUL.
  snprintf(line1, sizeof(line1),
           "%15.15s.%3.3ld %s message Request ID: %d [0x%8.8x] Connection: %s Sanity: %8.8s",
           strlen(when) > 4 ? when + 4 : "", static_cast<long>(tv.tv_usec / 1000),
           inout ? "Outbound" : "Inbound", static_cast<int>(theMsgHdr->msgRequestID),
           static_cast<unsigned>(theMsgHdr->msgRequestID), name, theMsgHdr->sanity);
  char line2[200];
  snprintf(line2, sizeof(line2),
           "Flags:  0x%8.8x  Category: %d [0x%4.4x]  Function: %d [0x%4.4x] Errorcode: %d",
           static_cast<unsigned>(theMsgHdr->msgFlags), theMsgHdr->category,
           theMsgHdr->category, theMsgHdr->function, theMsgHdr->function,
           static_cast<int>(theMsgHdr->errorcode));

  const char* lines[] = {line1, line2};
  qelapi_logfile_lines(lines, 2);
}

// Logs nothing: message bodies stay out of the trace.
void qelapi_tracemsg_data(int inout, quor_connection_t* theConnection, api_msghdr_t* theMsgHdr,
                          void* theBuffer) {
  (void)inout;
  (void)theConnection;
  (void)theMsgHdr;
  (void)theBuffer;
}
