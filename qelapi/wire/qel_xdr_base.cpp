/*
 * Holds the scalar codecs and the allocation helpers that record codecs are built from. The
 * direction comes from x_op in the stream, so a record codec can chain these calls with && and
 * stop at the first failure. Scalars go straight to the XDR library, while byte runs pass through
 * qel_xdr_opaque for their padding. Lengths and counts read from the stream are checked against a
 * limit before memory is taken, and the memory then grows in steps as data arrives.
 */
#include "qel_xdr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

bool_t qel_xdr_unsigned32(XDR* xdrs, uint32_t* objp) { return xdr_uint32_t(xdrs, objp); }
bool_t qel_xdr_signed32(XDR* xdrs, int32_t* objp) { return xdr_int32_t(xdrs, objp); }
// XDR has no short units: a 16-bit value still takes four bytes on the wire.
bool_t qel_xdr_unsigned16(XDR* xdrs, uint16_t* objp) { return xdr_uint16_t(xdrs, objp); }
bool_t qel_xdr_byte(XDR* xdrs, uint8_t* objp) { return xdr_uint8_t(xdrs, objp); }
bool_t qel_xdr_signed64(XDR* xdrs, int64_t* objp) { return xdr_int64_t(xdrs, objp); }
bool_t qel_xdr_unsigned64(XDR* xdrs, uint64_t* objp) { return xdr_uint64_t(xdrs, objp); }
bool_t qel_xdr_acct_rec_t(XDR* xdrs, acct_rec_t* objp) { return xdr_uint32_t(xdrs, objp); }
bool_t qel_xdr_quor_srvr_id_t(XDR* xdrs, quor_srvr_id_t* objp) { return xdr_uint32_t(xdrs, objp); }
bool_t qel_xdr_quor_id_t(XDR* xdrs, quor_id_t* objp) { return xdr_uint32_t(xdrs, objp); }
bool_t qel_xdr_uid_t(XDR* xdrs, uid_t* objp) { return xdr_uint32_t(xdrs, objp); }
bool_t qel_xdr_gid_t(XDR* xdrs, gid_t* objp) { return xdr_uint32_t(xdrs, objp); }
bool_t qel_xdr_timestamp_sec_t(XDR* xdrs, timestamp_sec_t* objp) {
  return xdr_uint32_t(xdrs, objp);
}
bool_t qel_xdr_quor_distributionkey_t(XDR* xdrs, quor_distributionkey_t* objp) {
  return xdr_uint16_t(xdrs, objp);
}

bool_t qel_xdr_time_t(XDR* xdrs, time_t* objp) {
  // The local copy gives the library a true 32-bit object whatever the width of time_t. Only times
  // that fit a signed 32-bit word, up to 2147483647, come back unchanged.
  int32_t t = static_cast<int32_t>(*objp);
  if (!xdr_int32_t(xdrs, &t)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) *objp = t;
  return TRUE;
}

bool_t qel_xdr_utimbuf_t(XDR* xdrs, struct utimbuf* objp) {
  return qel_xdr_time_t(xdrs, &objp->actime) && qel_xdr_time_t(xdrs, &objp->modtime);
}

bool_t qel_xdr_u_signed64(XDR* xdrs, u_signed64* objp) {
  // 0x0000000100000002 goes out as the word 1 and then the word 2. On decode both halves are
  // overwritten by the reads and joined again below.
  uint32_t hi = static_cast<uint32_t>(*objp >> 32);
  uint32_t lo = static_cast<uint32_t>(*objp);
  if (!xdr_uint32_t(xdrs, &hi) || !xdr_uint32_t(xdrs, &lo)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) *objp = (static_cast<uint64_t>(hi) << 32) | lo;
  return TRUE;
}

bool_t qel_xdr_opaque(XDR* xdrs, char* cp, u_int cnt) {
  static const char zeros[BYTES_PER_XDR_UNIT] = {0, 0, 0, 0};
  if (xdrs->x_op == XDR_FREE || cnt == 0) return TRUE;
  // For cnt 5 this gives (4 - 1) % 4 = 3. The outer modulo matters for cnt 8, where 4 - 0 would
  // otherwise add a needless unit of padding.
  u_int pad = (BYTES_PER_XDR_UNIT - cnt % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
  if (xdrs->x_op == XDR_ENCODE)
    return XDR_PUTBYTES(xdrs, cp, cnt) && (pad == 0 || XDR_PUTBYTES(xdrs, zeros, pad));
  if (xdrs->x_op != XDR_DECODE) return FALSE;
  // The padding has to be consumed to keep the stream aligned for the next item; its content is
  // dropped without a look.
  char scratch[BYTES_PER_XDR_UNIT];
  return XDR_GETBYTES(xdrs, cp, cnt) && (pad == 0 || XDR_GETBYTES(xdrs, scratch, pad));
}

bool_t qel_xdr_fstring(XDR* xdrs, char* buffer, u_int maxLength) {
  if (buffer == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) return TRUE;
  int32_t len = 0;
  if (xdrs->x_op == XDR_ENCODE) {
    // strnlen keeps the scan inside the array. With maxLength 8, "abc" gives length 4, while eight
    // characters without a NUL give 9, which the range check below turns into a failure.
    size_t n = strnlen(buffer, maxLength) + 1;
    len = n > maxLength ? static_cast<int32_t>(maxLength) + 1 : static_cast<int32_t>(n);
  }
  if (!xdr_int32_t(xdrs, &len)) return FALSE;
  // The NUL is counted, so an empty string has length 1 and a length of 0 is malformed. The first
  // test also keeps negative values out of the unsigned comparison.
  if (len < 1 || static_cast<u_int>(len) > maxLength) return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    if (!qel_xdr_opaque(xdrs, buffer, static_cast<u_int>(len))) return FALSE;
    // Overwrites the last received byte, so the array ends in a NUL even if the sender did not put
    // one there.
    buffer[len - 1] = '\0';
    return TRUE;
  }
  return qel_xdr_opaque(xdrs, buffer, static_cast<u_int>(len));
}

namespace {

struct ModeType {
  mode_t mem;
  uint32_t wire;
};
// Each wire value is a single bit above 07777, so type and permission bits cannot collide. A type
// missing from the table, such as a socket, is sent with its low bits only.
const ModeType kModeTypes[] = {
    {S_IFREG, 0x20000}, {S_IFDIR, 0x10000}, {S_IFBLK, 0x8000},
    {S_IFCHR, 0x4000},  {S_IFIFO, 0x2000},  {S_IFLNK, 0x1000},
};

}  // namespace

bool_t qel_xdr_mode_t(XDR* xdrs, mode_t* objp) {
  uint32_t w = 0;
  if (xdrs->x_op == XDR_ENCODE) {
    mode_t type = *objp & S_IFMT;
    for (const auto& t : kModeTypes)
      if (type == t.mem) {
        w = t.wire;
        break;
      }
    // A regular file with mode 0644 becomes 0x20000 | 0x1A4 = 0x201A4.
    w |= *objp & 07777;
  }
  if (!xdr_uint32_t(xdrs, &w)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    mode_t m = 0;
    for (const auto& t : kModeTypes)
      if (w & t.wire) m |= t.mem;
    *objp = m | (w & 07777);
  }
  return TRUE;
}

bool_t qel_xdr_quor_uuid_t(XDR* xdrs, quor_uuid_t* objp) {
  // Each scalar here, even a one-byte one, takes a four-byte unit; only node travels as packed
  // bytes.
  return xdr_uint32_t(xdrs, &objp->time_low) && xdr_uint16_t(xdrs, &objp->time_mid) &&
         xdr_uint16_t(xdrs, &objp->time_hi_and_version) &&
         xdr_uint8_t(xdrs, &objp->clock_seq_hi_and_reserved) &&
         xdr_uint8_t(xdrs, &objp->clock_seq_low) &&
         qel_xdr_opaque(xdrs, reinterpret_cast<char*>(objp->node), sizeof objp->node);
}

bool_t qel_xdr_quor_reqid_t(XDR* xdrs, quor_reqid_t* objp) { return qel_xdr_quor_uuid_t(xdrs, objp); }

bool_t qel_xdr_quoroid_t(XDR* xdrs, quoroid_t* objp) {
  return qel_xdr_opaque(xdrs, reinterpret_cast<char*>(objp->Bytes), QUOROID_LEN);
}

bool_t qel_xdr_quor_sockaddr_t(XDR* xdrs, quor_sockaddr_t* objp) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  // State 0 is also what a null address or any family other than the two below encodes to, with no
  // address or port after it.
  uint32_t state = 0;
  uint16_t port = 0;
  unsigned char raw[16] = {};
  if (xdrs->x_op == XDR_ENCODE) {
    int family = 0, len = 0;
    void* in = quor_net_getinaddr(objp, &family, &len);
    if (in != nullptr && family == AF_INET) state = 1;
    if (in != nullptr && family == AF_INET6) state = 3;
    if (state != 0) {
      int p = quor_net_getport(objp, nullptr, 0);
      // Fails before anything is written, so no state word goes out without its port.
      if (p < 0) return FALSE;
      port = static_cast<uint16_t>(p);
      memcpy(raw, in, static_cast<size_t>(len));
    }
  }
  if (!xdr_uint32_t(xdrs, &state)) return FALSE;
  if (state == 0) {
    if (xdrs->x_op == XDR_DECODE) memset(objp, 0, sizeof *objp);
    return TRUE;
  }
  if (state != 1 && state != 3) return FALSE;
  // Both sizes are multiples of four, so the address bytes carry no padding.
  u_int n = state == 1 ? 4 : 16;
  if (!qel_xdr_opaque(xdrs, reinterpret_cast<char*>(raw), n) || !xdr_uint16_t(xdrs, &port))
    return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    // The resolver takes text, so the raw bytes and the port are printed first. The numeric flags
    // keep it from looking up names, and eight bytes are enough for "65535" and its NUL.
    char host[INET6_ADDRSTRLEN];
    char serv[8];
    if (inet_ntop(state == 1 ? AF_INET : AF_INET6, raw, host, sizeof host) == nullptr)
      return FALSE;
    snprintf(serv, sizeof serv, "%u", static_cast<unsigned>(port));
    if (quor_net_getaddrinfo(host, serv, AI_NUMERICHOST | AI_NUMERICSERV, QUOR_IPPROTO_TCP,
                             objp, nullptr, 0) != 0)
      return FALSE;
  }
  return TRUE;
}

void qel_xdr_memory_error(const char* FuncName, const char* TheFile, int TheLine, int TheCount,
                          int TheSize) {
  fprintf(stderr, "*** Memory error in '%s' count: %d size: %d (File: %s Line: %d)\n", FuncName,
          TheCount, TheSize, TheFile, TheLine);
}

void qel_xdr_errmsg(const char* Format, ...) {
  // No newline is added, so the format has to end with its own.
  va_list ap;
  va_start(ap, Format);
  vfprintf(stderr, Format, ap);
  va_end(ap);
}

// ---- building blocks ----

bool_t qel_xdr_block(XDR* xdrs, char** block, u_int len, u_int extra, bool_t alloc_empty,
                     const char* memname) {
  switch (xdrs->x_op) {
    case XDR_FREE:
      free(*block);
      *block = nullptr;
      return TRUE;
    case XDR_ENCODE:
      if (len == 0) return TRUE;  // an empty opaque is no bytes at all
      // The length word was sent earlier, so a null block with a non-zero length must fail here;
      // otherwise the reader would take the following fields for block bytes.
      return *block != nullptr && qel_xdr_opaque(xdrs, *block, len);
    case XDR_DECODE:
      break;
  }
  // *block is left untouched here, which is why the caller must have cleared it beforehand.
  if (len == 0 && !alloc_empty) return TRUE;
  if (len > QEL_XDR_MAX_BLOCK) return FALSE;
  // Grow as the bytes arrive: a length word that lies costs at most one chunk.
  const u_int chunk = 1u << 16;
  // With len 200000 and extra 1 the capacity goes 65537, then 131074, then 200001. Doubling keeps
  // the number of reallocations low, and the cap at len + extra avoids overshooting the final
  // size.
  size_t cap = std::min<size_t>(len, chunk) + extra;
  // malloc(0) may return null, which would look like a failed allocation, so an empty block gets
  // one byte.
  if (cap == 0) cap = 1;
  char* buf = static_cast<char*>(malloc(cap));
  if (buf == nullptr) {
    if (memname) qel_xdr_memory_error(memname, __FILE__, __LINE__, int(cap), 1);
    return FALSE;
  }
  u_int done = 0;
  while (done < len) {
    u_int step = std::min(chunk, len - done);
    if (done + step + extra > cap) {
      size_t ncap =
          std::min<size_t>(size_t(len) + extra, std::max<size_t>(cap * 2, done + step + extra));
      char* nb = static_cast<char*>(realloc(buf, ncap));
      if (nb == nullptr) {
        if (memname) qel_xdr_memory_error(memname, __FILE__, __LINE__, int(ncap), 1);
        // A failed realloc leaves the old buffer allocated, so it has to be freed here.
        free(buf);
        return FALSE;
      }
      buf = nb;
      cap = ncap;
    }
    // Only the last step may be a partial unit; qel_xdr_opaque pads it.
    u_int take = (done + step == len) ? step : step & ~3u;
    if (!qel_xdr_opaque(xdrs, buf + done, take)) {
      free(buf);
      return FALSE;
    }
    done += take;
  }
  // *block is set only after the last byte has arrived; on the failure paths above the buffer is
  // freed and the caller's pointer stays as it was.
  if (extra) buf[len] = '\0';
  *block = buf;
  return TRUE;
}

bool_t qel_xdr_string(XDR* xdrs, char** s, u_int maxLength) {
  if (xdrs->x_op == XDR_FREE) {
    free(*s);
    *s = nullptr;
    return TRUE;
  }
  uint32_t len = 0;
  if (xdrs->x_op == XDR_ENCODE) {
    if (*s == nullptr) return FALSE;
    size_t n = strlen(*s);
    if (n > maxLength) return FALSE;
    len = uint32_t(n);
  }
  if (!xdr_uint32_t(xdrs, &len)) return FALSE;
  // Checked before any character is read, since a caller's own buffer has room for no more than
  // maxLength characters and the NUL.
  if (len > maxLength) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) return qel_xdr_opaque(xdrs, *s, len);
  // The extra byte holds the NUL. Because empty blocks are allocated too, an empty string decodes
  // to "" and not to a null pointer, so it can be encoded again.
  if (*s == nullptr) return qel_xdr_block(xdrs, s, len, 1, TRUE, nullptr);
  if (!qel_xdr_opaque(xdrs, *s, len)) return FALSE;
  (*s)[len] = '\0';
  return TRUE;
}

bool_t qel_xdr_elements(XDR* xdrs, void** array, u_int count, u_int elsize, xdrproc_t elproc,
                        u_int max, const char* memname) {
  if (xdrs->x_op == XDR_FREE) {
    if (*array != nullptr) {
      char* base = static_cast<char*>(*array);
      // count must still be the number the array was decoded with: a smaller one would leak the
      // parts of the last elements, a larger one would run past the end.
      for (u_int i = 0; i < count; i++) elproc(xdrs, base + size_t(i) * elsize, 0);
      free(*array);
      *array = nullptr;
    }
    return TRUE;
  }
  // The limits hold for encoding as well, so an array too long for max is refused before any
  // element is written.
  if (count > max || count > QEL_XDR_MAX_COUNT) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) {
    if (count == 0) return TRUE;
    if (*array == nullptr) return FALSE;
    char* base = static_cast<char*>(*array);
    for (u_int i = 0; i < count; i++)
      if (!elproc(xdrs, base + size_t(i) * elsize, 0)) return FALSE;
    return TRUE;
  }
  *array = nullptr;
  if (count == 0) return TRUE;
  // Grow as elements arrive, so a lying count cannot force a huge allocation.
  u_int cap = std::min<u_int>(count, 64);
  // Zero-filled so that pointers inside an element start out null. For count 200 the capacity goes
  // 64, 128, 200.
  char* base = static_cast<char*>(calloc(cap, elsize));
  if (base == nullptr) {
    if (memname) qel_xdr_memory_error(memname, __FILE__, __LINE__, int(cap), int(elsize));
    return FALSE;
  }
  u_int i = 0;
  bool_t ok = TRUE;
  for (; i < count; i++) {
    if (i == cap) {
      u_int ncap = std::min<u_int>(count, cap * 2);
      char* nb = static_cast<char*>(realloc(base, size_t(ncap) * elsize));
      if (nb == nullptr) {
        if (memname) qel_xdr_memory_error(memname, __FILE__, __LINE__, int(ncap), int(elsize));
        ok = FALSE;
        break;
      }
      // realloc leaves the added space undefined, and both decoding and releasing an element count
      // on null pointers there.
      memset(nb + size_t(cap) * elsize, 0, size_t(ncap - cap) * elsize);
      base = nb;
      cap = ncap;
    }
    if (!elproc(xdrs, base + size_t(i) * elsize, 0)) {
      ok = FALSE;
      i++;  // the failed element may hold parts too
      break;
    }
  }
  if (!ok) {
    // xdrs is still set to decode, so the clean-up needs a stream of its own. Only x_op is set, so
    // an element codec must not use any other part of the stream while freeing.
    XDR fx;
    fx.x_op = XDR_FREE;
    for (u_int j = 0; j < i && j < cap; j++) elproc(&fx, base + size_t(j) * elsize, 0);
    free(base);
    return FALSE;
  }
  *array = base;
  return TRUE;
}

bool_t qel_xdr_optional(XDR* xdrs, void** ptr, u_int size, xdrproc_t proc, const char* memname) {
  if (xdrs->x_op == XDR_FREE) {
    if (*ptr != nullptr) {
      proc(xdrs, *ptr, 0);
      free(*ptr);
      *ptr = nullptr;
    }
    return TRUE;
  }
  // On decode this first value is replaced by the word read, and any non-zero word then counts as
  // present.
  uint32_t present = *ptr != nullptr ? 1 : 0;
  if (!xdr_uint32_t(xdrs, &present)) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) return present ? proc(xdrs, *ptr, 0) : TRUE;
  *ptr = nullptr;
  if (!present) return TRUE;
  // Zero-filled so that releasing a half-decoded record meets null pointers and not garbage.
  void* p = calloc(1, size);
  if (p == nullptr) {
    if (memname) qel_xdr_memory_error(memname, __FILE__, __LINE__, 1, int(size));
    return FALSE;
  }
  // Keep the partial record in place: the caller's release frees what it got.
  *ptr = p;
  return proc(xdrs, p, 0);
}
