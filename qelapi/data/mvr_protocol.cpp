// Mover protocol messages: wire forms, checksums and the send and receive
// operations; see mvr_protocol.h.
#include "mvr_protocol.h"

#include <netinet/in.h>
#include <string.h>

#include "quor_net.h"

namespace {

// The ticket and other byte words enter the sums as big-endian numbers.
uint64_t be64(const uint8_t* p) { return mem64(p); }

// Sends a whole encoded message: 0, or the socket failure.
int sendWhole(int sd, const unsigned char* buf, int len, int timeout) {
  // A count other than len, zero included, becomes -5, so callers see just 0 or a negative value
  // and never a partial length. A negative result passes through unchanged.
  int rc = quor_send_data_timeout(sd, buf, len, timeout);
  return rc == len ? 0 : (rc < 0 ? rc : -5);
}

// The receiving twin of sendWhole, with the same folding of short counts into -5. The receive
// functions rely on it: after a result of 0 their whole buffer is filled and may be decoded.
int recvWhole(int sd, unsigned char* buf, int len, int timeout) {
  int rc = quor_recv_data_timeout(sd, buf, len, timeout);
  return rc == len ? 0 : (rc < 0 ? rc : -5);
}

// The raw address bytes, family code and port of an IP-address message:
// false when the address cannot be sent.
bool ipParts(const quor_sockaddr_t* sa, const unsigned char** raw, int* rawLen, uint32_t* code,
             uint32_t* port) {
  // The outputs raw, rawLen and port are set just before success, while code may already be set
  // when the port lookup fails, so callers use none of them after false. raw is the pointer that
  // quor_net_getinaddr returned, not a copy.
  int family = 0, len = 0;
  void* p = quor_net_getinaddr(sa, &family, &len);
  if (p == nullptr || family == 0 || len == 0) return false;
  if (family == AF_INET)
    *code = MVRPROT_FAMILY_IPV4;
  else if (family == AF_INET6)
    *code = MVRPROT_FAMILY_IPV6;
  else
    return false;
  int pt = quor_net_getport(sa, nullptr, 0);
  if (pt < 0) return false;
  *raw = static_cast<const unsigned char*>(p);
  *rawLen = len;
  *port = static_cast<uint32_t>(pt);
  return true;
}

}  // namespace

// ---- checksums ----

uint64_t mvrprot_initmsg_checksum(const initiator_msg_t* m) {
  // Delimiter is 64 bits wide and comes first, so the 32-bit fields are widened as they are added
  // and the sum wraps modulo 2^64. CheckSum itself stays out, which lets the decoder recompute the
  // sum on a filled message.
  return m->Delimiter + m->Flags + m->Type + m->Offset + m->Length + m->BlockSize +
         m->StripeWidth + m->TotalLength + m->DevBlkSz + m->DevBlkOff + m->DevCRCAlgo +
         be64(m->SecurityTicket);
}

// Sums the address by value together with the port and the wire family code, not the host's AF_
// constant, because those constants may differ between the two ends.
uint64_t mvrprot_ipaddr_checksum(const initiator_ipaddr_t* m) {
  const unsigned char* raw = nullptr;
  int rawLen = 0;
  uint32_t code = 0, port = 0;
  // An address that cannot be sent gives 0, which is no error report by itself:
  // mvrprot_encode_ipaddr makes the same ipParts test and returns the failure.
  if (!ipParts(&m->IpAddr.SockAddr, &raw, &rawLen, &code, &port)) return 0;
  uint64_t addr = 0;
  if (code == MVRPROT_FAMILY_IPV4) {
    uint32_t v;
    quor_decode_32(raw, 0, &v);
    addr = v;
  } else {
    // An IPv6 address enters as its two 8-byte halves added together, where an IPv4 address enters
    // as one 32-bit number.
    addr = mem64(raw) + mem64(raw + 8);
  }
  return m->Delimiter + m->Flags + m->IpAddr.SockTransferID + addr + port + code +
         m->IpAddr.SockOffset + be64(m->SecurityTicket);
}

// Of each 16-byte stretch of the token, the first eight bytes enter the sum: offsets 0 and 16.
// Both ends must pick the same words, or a good message is refused.
uint64_t mvrprot_san3paddr_checksum(const initiator_san3paddr_t* m) {
  const uint8_t* tok = m->San3pAddr.SanSecurityToken.Bytes;
  return m->Delimiter + m->San3pAddr.SAN3PTransferID + be64(tok) + be64(tok + 16) +
         be64(m->SecurityTicket);
}

// DevName and DeviceID are sampled like the token in mvrprot_san3paddr_checksum, eight bytes out
// of every 16: four words of the 64-byte name and three of the 48-byte id. The order of the terms
// does not matter, since addition wraps the same way in any order.
uint64_t mvrprot_devaddr_checksum(const san3p_devaddr_t* m) {
  return m->Delimiter + m->SAN3PTransferID + m->Flags + m->MediaBlockSize + m->BlockOffset +
         m->Block + m->StartOffset + be64(m->DevName) + be64(m->DevName + 16) +
         be64(m->DevName + 32) + be64(m->DevName + 48) + be64(m->DeviceID) +
         be64(m->DeviceID + 16) + be64(m->DeviceID + 32);
}

// Status goes in as its unsigned 32-bit pattern. A status of -5 adds 4294967291; without the cast
// it would be sign-extended to 64 bits and give a different sum.
uint64_t mvrprot_compmsg_checksum(const completion_msg_t* m) {
  return m->Delimiter + m->Flags + static_cast<uint32_t>(m->Status) + m->BytesMoved +
         be64(m->SecurityTicket);
}

// ---- wire forms ----

void mvrprot_encode_initmsg(const initiator_msg_t* m, unsigned char* b) {
  // Fields go to fixed byte offsets, so struct padding never reaches the wire. The last one ends
  // at byte 84, which b must have room for, and mvrprot_decode_initmsg has to use the same
  // offsets.
  quor_encode_64(b, 0, m->Delimiter);
  quor_encode_32(b, 8, m->Flags);
  quor_encode_32(b, 12, m->Type);
  quor_encode_64(b, 16, m->Offset);
  quor_encode_64(b, 24, m->Length);
  quor_encode_64(b, 32, m->BlockSize);
  quor_encode_64(b, 40, m->StripeWidth);
  quor_encode_64(b, 48, m->TotalLength);
  quor_encode_32(b, 56, m->DevBlkSz);
  quor_encode_32(b, 60, m->DevBlkOff);
  quor_encode_32(b, 64, m->DevCRCAlgo);
  quor_encode_chars(b, 68, m->SecurityTicket, 8);
  quor_encode_64(b, 76, m->CheckSum);
}

int mvrprot_decode_initmsg(const unsigned char* b, initiator_msg_t* m) {
  quor_decode_64(b, 0, &m->Delimiter);
  quor_decode_32(b, 8, &m->Flags);
  quor_decode_32(b, 12, &m->Type);
  quor_decode_64(b, 16, &m->Offset);
  quor_decode_64(b, 24, &m->Length);
  quor_decode_64(b, 32, &m->BlockSize);
  quor_decode_64(b, 40, &m->StripeWidth);
  quor_decode_64(b, 48, &m->TotalLength);
  quor_decode_32(b, 56, &m->DevBlkSz);
  quor_decode_32(b, 60, &m->DevBlkOff);
  quor_decode_32(b, 64, &m->DevCRCAlgo);
  quor_decode_chars(b, 68, m->SecurityTicket, 8);
  quor_decode_64(b, 76, &m->CheckSum);
  // The sum is taken over the decoded fields, so it can be checked only after all of them are in
  // place. On -22 the message has already been overwritten and its contents must not be used.
  return mvrprot_initmsg_checksum(m) == m->CheckSum ? 0 : -22;
}

int mvrprot_encode_ipaddr(const initiator_ipaddr_t* m, unsigned char* b) {
  const unsigned char* raw = nullptr;
  int rawLen = 0;
  uint32_t code = 0, port = 0;
  if (!ipParts(&m->IpAddr.SockAddr, &raw, &rawLen, &code, &port)) return -22;
  // The address field spans bytes 24 to 39, but an IPv4 address fills just four of them. Clearing
  // first makes bytes 28 to 39 zero instead of leftovers from the caller's stack buffer.
  memset(b, 0, MVRPROT_IPADDR_LEN);
  quor_encode_64(b, 0, m->Delimiter);
  quor_encode_32(b, 8, m->Flags);
  quor_encode_64(b, 12, m->IpAddr.SockTransferID);
  quor_encode_32(b, 20, code);
  quor_encode_chars(b, 24, raw, rawLen);
  quor_encode_32(b, 40, port);
  quor_encode_64(b, 44, m->IpAddr.SockOffset);
  quor_encode_chars(b, 52, m->SecurityTicket, 8);
  quor_encode_64(b, 60, m->CheckSum);
  return 0;
}

// Rebuilds a native socket address from the family code, raw address and port. The structure is
// cleared first so that members the wire form does not carry, such as the IPv6 scope and flow
// label, are zero.
int mvrprot_decode_ipaddr(const unsigned char* b, initiator_ipaddr_t* m) {
  memset(&m->IpAddr.SockAddr, 0, sizeof m->IpAddr.SockAddr);
  quor_decode_64(b, 0, &m->Delimiter);
  quor_decode_32(b, 8, &m->Flags);
  quor_decode_64(b, 12, &m->IpAddr.SockTransferID);
  uint32_t code, port;
  quor_decode_32(b, 20, &code);
  quor_decode_32(b, 40, &port);
  quor_decode_64(b, 44, &m->IpAddr.SockOffset);
  quor_decode_chars(b, 52, m->SecurityTicket, 8);
  quor_decode_64(b, 60, &m->CheckSum);
  // The wire has 32 bits for the port, a socket address 16. Without this test the casts below
  // would cut the value: 65616 would turn into port 80.
  if (port > 0xffff) return -22;
  quor_sockaddr_t* sa = &m->IpAddr.SockAddr;
  if (code == MVRPROT_FAMILY_IPV4) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&sa->hs_addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    // The address bytes travel as they lie in the socket address, in network order, so they are
    // copied without a swap. The port travels as a number and therefore needs htons.
    memcpy(&sin->sin_addr, b + 24, 4);
    sa->hs_addrlen = sizeof *sin;
  } else if (code == MVRPROT_FAMILY_IPV6) {
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&sa->hs_addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    memcpy(&sin6->sin6_addr, b + 24, 16);
    sa->hs_addrlen = sizeof *sin6;
  } else {
    return -22;
  }
  // This must come last: the checksum reads the family, address and port back out of the SockAddr
  // built above, not from the buffer.
  return mvrprot_ipaddr_checksum(m) == m->CheckSum ? 0 : -22;
}

void mvrprot_encode_san3paddr(const initiator_san3paddr_t* m, unsigned char* b) {
  quor_encode_64(b, 0, m->Delimiter);
  quor_encode_32(b, 8, m->Flags);
  quor_encode_64(b, 12, m->San3pAddr.SAN3PTransferID);
  quor_encode_chars(b, 20, m->San3pAddr.SanSecurityToken.Bytes, 32);
  quor_encode_chars(b, 52, m->SecurityTicket, 8);
  quor_encode_64(b, 60, m->CheckSum);
}

int mvrprot_decode_san3paddr(const unsigned char* b, initiator_san3paddr_t* m) {
  quor_decode_64(b, 0, &m->Delimiter);
  quor_decode_32(b, 8, &m->Flags);
  quor_decode_64(b, 12, &m->San3pAddr.SAN3PTransferID);
  quor_decode_chars(b, 20, m->San3pAddr.SanSecurityToken.Bytes, 32);
  quor_decode_chars(b, 52, m->SecurityTicket, 8);
  quor_decode_64(b, 60, &m->CheckSum);
  return mvrprot_san3paddr_checksum(m) == m->CheckSum ? 0 : -22;
}

// The last field ends at byte 164. DevName and DeviceID are copied at their full 64 and 48 bytes,
// so they are fixed-size fields here and not strings that stop at a terminator.
void mvrprot_encode_devaddr(const san3p_devaddr_t* m, unsigned char* b) {
  quor_encode_64(b, 0, m->Delimiter);
  quor_encode_64(b, 8, m->SAN3PTransferID);
  quor_encode_32(b, 16, m->Flags);
  quor_encode_32(b, 20, m->MediaBlockSize);
  quor_encode_32(b, 24, m->BlockOffset);
  quor_encode_64(b, 28, m->Block);
  quor_encode_64(b, 36, m->StartOffset);
  quor_encode_chars(b, 44, m->DevName, 64);
  quor_encode_chars(b, 108, m->DeviceID, 48);
  quor_encode_64(b, 156, m->CheckSum);
}

int mvrprot_decode_devaddr(const unsigned char* b, san3p_devaddr_t* m) {
  quor_decode_64(b, 0, &m->Delimiter);
  quor_decode_64(b, 8, &m->SAN3PTransferID);
  quor_decode_32(b, 16, &m->Flags);
  quor_decode_32(b, 20, &m->MediaBlockSize);
  quor_decode_32(b, 24, &m->BlockOffset);
  quor_decode_64(b, 28, &m->Block);
  quor_decode_64(b, 36, &m->StartOffset);
  quor_decode_chars(b, 44, m->DevName, 64);
  quor_decode_chars(b, 108, m->DeviceID, 48);
  quor_decode_64(b, 156, &m->CheckSum);
  return mvrprot_devaddr_checksum(m) == m->CheckSum ? 0 : -22;
}

void mvrprot_encode_compmsg(const completion_msg_t* m, unsigned char* b) {
  quor_encode_64(b, 0, m->Delimiter);
  quor_encode_32(b, 8, m->Flags);
  quor_encode_32(b, 12, static_cast<uint32_t>(m->Status));
  quor_encode_64(b, 16, m->BytesMoved);
  quor_encode_chars(b, 24, m->SecurityTicket, 8);
  quor_encode_64(b, 32, m->CheckSum);
}

int mvrprot_decode_compmsg(const unsigned char* b, completion_msg_t* m) {
  uint32_t status;
  quor_decode_64(b, 0, &m->Delimiter);
  quor_decode_32(b, 8, &m->Flags);
  quor_decode_32(b, 12, &status);
  // The status crosses the wire as an unsigned word; the cast brings negative codes back, so
  // 4294967291 becomes -5 again.
  m->Status = static_cast<int32_t>(status);
  quor_decode_64(b, 16, &m->BytesMoved);
  quor_decode_chars(b, 24, m->SecurityTicket, 8);
  quor_decode_64(b, 32, &m->CheckSum);
  return mvrprot_compmsg_checksum(m) == m->CheckSum ? 0 : -22;
}

// ---- send and receive ----

int mvrprot_send_initmsg_timeout(int SD, initiator_msg_t* Msg, int SecTimeout) {
  // The delimiter is part of the sum, so it is set before the checksum, and both are set before
  // encoding. The caller's message is changed: its own values in these two fields are overwritten.
  Msg->Delimiter = MVRPROT_DELIMITER;
  Msg->CheckSum = mvrprot_initmsg_checksum(Msg);
  unsigned char b[MVRPROT_INITMSG_LEN];
  mvrprot_encode_initmsg(Msg, b);
  return sendWhole(SD, b, sizeof b, SecTimeout);
}

int mvrprot_send_initmsg(int SD, initiator_msg_t* Msg) {
  return mvrprot_send_initmsg_timeout(SD, Msg, 0);
}

// A failed receive returns before decoding and leaves Msg untouched, while a checksum mismatch
// returns -22 with Msg already filled. The other receive functions built on recvWhole behave
// alike.
int mvrprot_recv_initmsg_timeout(int SD, initiator_msg_t* Msg, int SecTimeout) {
  unsigned char b[MVRPROT_INITMSG_LEN];
  int rc = recvWhole(SD, b, sizeof b, SecTimeout);
  return rc < 0 ? rc : mvrprot_decode_initmsg(b, Msg);
}

int mvrprot_recv_initmsg(int SD, initiator_msg_t* Msg) {
  return mvrprot_recv_initmsg_timeout(SD, Msg, 0);
}

int mvrprot_send_ipaddr_timeout(int SD, initiator_ipaddr_t* Msg, int SecTimeout) {
  Msg->Delimiter = MVRPROT_DELIMITER;
  Msg->CheckSum = mvrprot_ipaddr_checksum(Msg);
  unsigned char b[MVRPROT_IPADDR_LEN];
  // Here an address of an unsupported family, or one without a usable port, stops the send before
  // a byte goes out. The checksum of 0 computed for it is then never sent.
  if (mvrprot_encode_ipaddr(Msg, b) < 0) return -22;
  return sendWhole(SD, b, sizeof b, SecTimeout);
}

int mvrprot_send_ipaddr(int SD, initiator_ipaddr_t* Msg) {
  return mvrprot_send_ipaddr_timeout(SD, Msg, 0);
}

int mvrprot_recv_ipaddr_timeout(int SD, initiator_ipaddr_t* Msg, int SecTimeout) {
  unsigned char b[MVRPROT_IPADDR_LEN];
  int rc = recvWhole(SD, b, sizeof b, SecTimeout);
  return rc < 0 ? rc : mvrprot_decode_ipaddr(b, Msg);
}

int mvrprot_recv_ipaddr(int SD, initiator_ipaddr_t* Msg) {
  return mvrprot_recv_ipaddr_timeout(SD, Msg, 0);
}

int mvrprot_send_san3paddr_timeout(int SD, initiator_san3paddr_t* Msg, int SecTimeout) {
  Msg->Delimiter = MVRPROT_DELIMITER;
  Msg->CheckSum = mvrprot_san3paddr_checksum(Msg);
  unsigned char b[MVRPROT_SAN3PADDR_LEN];
  mvrprot_encode_san3paddr(Msg, b);
  return sendWhole(SD, b, sizeof b, SecTimeout);
}

int mvrprot_send_san3paddr(int SD, initiator_san3paddr_t* Msg) {
  return mvrprot_send_san3paddr_timeout(SD, Msg, 0);
}

int mvrprot_recv_san3p_devaddr_timeout(int SD, san3p_devaddr_t* Msg, int SecTimeout) {
  unsigned char b[MVRPROT_DEVADDR_LEN];
  int rc = recvWhole(SD, b, sizeof b, SecTimeout);
  return rc < 0 ? rc : mvrprot_decode_devaddr(b, Msg);
}

int mvrprot_recv_san3p_devaddr(int SD, san3p_devaddr_t* Msg) {
  return mvrprot_recv_san3p_devaddr_timeout(SD, Msg, 0);
}

// Status, BytesMoved, Flags and SecurityTicket must be set by the caller beforehand; the checksum
// covers them, so a later change needs a new send call.
int mvrprot_send_compmsg_timeout(int SD, completion_msg_t* Msg, int SecTimeout) {
  Msg->Delimiter = MVRPROT_DELIMITER;
  Msg->CheckSum = mvrprot_compmsg_checksum(Msg);
  unsigned char b[MVRPROT_COMPMSG_LEN];
  mvrprot_encode_compmsg(Msg, b);
  return sendWhole(SD, b, sizeof b, SecTimeout);
}

int mvrprot_send_compmsg(int SD, completion_msg_t* Msg) {
  return mvrprot_send_compmsg_timeout(SD, Msg, 0);
}

int mvrprot_recv_compmsg_timeout(int SD, completion_msg_t* Msg, int SecTimeout) {
  unsigned char b[MVRPROT_COMPMSG_LEN];
  int rc = recvWhole(SD, b, sizeof b, SecTimeout);
  return rc < 0 ? rc : mvrprot_decode_compmsg(b, Msg);
}

int mvrprot_recv_compmsg(int SD, completion_msg_t* Msg) {
  return mvrprot_recv_compmsg_timeout(SD, Msg, 0);
}

int mvrprot_check_compmsg(const completion_msg_t* Msg, uint64_t Expected) {
  // A negative status is the mover's own error and is handed on first, before the byte count is
  // looked at.
  if (Msg->Status < 0) return Msg->Status;
  // A positive status, or a count that differs either way, is -5. With Expected 1048576, a reply
  // of status 0 and 524288 bytes moved still fails.
  if (Msg->Status != 0 || Msg->BytesMoved != Expected) return -5;
  return 0;
}
