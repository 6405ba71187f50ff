// The library's dumps of mover messages, as the shell and brix show them:
// every line, written out by hand.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "mover_engine.h"
#include "mvr_protocol.h"
#include "pdata.h"

namespace {

// The dump functions write only to a FILE*, so this lends them an in-memory stream and returns the
// text. dump is a plain function pointer, which only a lambda without captures converts to, so the
// tests fix the layout and numbers inside the lambda and pass the message through arg.
std::string dumped(void (*dump)(FILE*, const void*), const void* arg) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  dump(out, arg);
  // text and len are reliable only after a flush or close, so the stream is closed before the
  // string is built.
  fclose(out);
  std::string s(text, len);
  // The stream's buffer is malloc'd and left to the caller; s already holds its own copy.
  free(text);
  return s;
}

// Knows just the value sample() puts in DevCRCAlgo.
const char* digest(int type) { return type == 2 ? "md5" : nullptr; }

initiator_msg_t sample() {
  initiator_msg_t m;
  memset(&m, 0, sizeof m);
  m.Delimiter = MVRPROT_DELIMITER;
  // MVRPROT_ADDR_FOLLOWS stays clear, so the dump has to show both a 1 and a 0 among its flag
  // lines.
  m.Flags = MVRPROT_HOLD_RESOURCES | MVRPROT_COMP_REPLY;
  m.Type = 14;
  m.Offset = 1048576;
  m.Length = 65536;
  m.BlockSize = 4096;
  m.StripeWidth = 2;
  // Above 32 bits: cut to its low half it would print as 705032704.
  m.TotalLength = 5000000000ULL;
  m.DevBlkSz = 512;
  m.DevBlkOff = 7;
  m.DevCRCAlgo = 2;
  // Eight different bytes, a0 to a7, make a wrong order or a skipped byte visible.
  for (int i = 0; i < 8; i++) m.SecurityTicket[i] = uint8_t(0xa0 + i);
  m.CheckSum = 0x0102030405060708ULL;
  return m;
}

TEST(MoverDumps, InitiatorMessageInTheShellsLayoutAndTheArchivers) {
  initiator_msg_t m = sample();
  std::string shell = dumped(
      [](FILE* out, const void* a) {
        mover_dump_initiator(out, MOVER_DUMP_SHELL, 3, 5, static_cast<const initiator_msg_t*>(a), digest);
      },
      &m);
  EXPECT_EQ(shell,
            "Transfer Initiation Message - Transfer # 3 Connection 5\n"
            "    Delimiter..(high).. 0x89abcdef\n"
            "             ..(low)..  0x01234567\n"
            "    Flags.............. 0x0000000c\n"
            "         MVRPROT_HOLD_RESOURCES = 1\n"
            "         MVRPROT_ADDR_FOLLOWS = 0\n"
            "         MVRPROT_COMP_REPLY = 1\n"
            "    Type............... 14\n"
            "    Offset............. 1048576\n"
            "    Length............. 65536\n"
            "    BlockSize.......... 4096\n"
            "    StripeWidth........ 2\n"
            "    TotalLength........ 5000000000\n"
            "    DevBlkSz........... 512\n"
            "    DevBlkOff.......... 7\n"
            "    DevCRCAlgo......... 2 (md5)\n"
            "    SecurityTicket..... 0x a0 a1 a2 a3 a4 a5 a6 a7\n"
            "    CheckSum..(high)... 0x01020304\n"
            "    CheckSum..(low).... 0x05060708\n");
  // The same message in the other layout: Type 14 becomes 0x0000000e, and with no digest function
  // the algorithm reads "2 (unknown)".
  std::string brix = dumped(
      [](FILE* out, const void* a) {
        mover_dump_initiator(out, MOVER_DUMP_ARCHIVER, 0, 9, static_cast<const initiator_msg_t*>(a), nullptr);
      },
      &m);
  // The dots are not uniform: the three Dev lines keep the shell's width while neighbours such as
  // Offset are one dot shorter.
  EXPECT_EQ(brix,
            "Transfer Initiation Message - Transfer # 0 Connection 9\n"
            "    Delimiter..(high).. 0x89abcdef\n"
            "             ..(low)..  0x01234567\n"
            "    Flags.............  0x0000000c\n"
            "         MVRPROT_HOLD_RESOURCES = 1\n"
            "         MVRPROT_ADDR_FOLLOWS = 0\n"
            "         MVRPROT_COMP_REPLY = 1\n"
            "    Type.............. 0x0000000e\n"
            "    Offset............ 1048576\n"
            "    Length............ 65536\n"
            "    BlockSize......... 4096\n"
            "    StripeWidth....... 2\n"
            "    TotalLength....... 5000000000\n"
            "    DevBlkSz........... 512\n"
            "    DevBlkOff.......... 7\n"
            "    DevCRCAlgo......... 2 (unknown)\n"
            "    SecurityTicket.... 0x a0 a1 a2 a3 a4 a5 a6 a7\n"
            "    CheckSum..(high).. 0x01020304\n"
            "    CheckSum..(low)... 0x05060708\n");
}

TEST(MoverDumps, DataHeader) {
  pdata_hdr_t h;
  memset(&h, 0, sizeof h);
  // The halves print in the opposite order to the initiator message's delimiter: 0x01234567 is the
  // high one here.
  h.PdataDelimiter = PDATA_DELIMITER;
  // 2^32 + 2, so the decimal 4294967298 and the halves 00000001,00000002 each prove that both
  // words are printed.
  h.XferID = 0x100000002ULL;
  h.Offset = 512;
  h.Length = 100;
  // Only the last byte is set, so the zero bytes before it must still print, as two digits each.
  h.SecurityTicket[7] = 0xff;
  h.CheckSum = 0xdeadbeef00000001ULL;
  std::string s = dumped(
      [](FILE* out, const void* a) { mover_dump_pdata(out, "OUTBOUND", 1, 2, static_cast<const pdata_hdr_t*>(a)); },
      &h);
  EXPECT_EQ(s,
            "OUTBOUND PDATA  Header - Transfer # 1 Connection 2\n"
            "    Delimiter..(high).. 0x01234567\n"
            "             ..(low)..  0x89abcdef\n"
            "    XferID............. 4294967298 (0x00000001,00000002)\n"
            "    Offset............. 512\n"
            "    Length............. 100\n"
            "    SecurityTicket..... 0x 00 00 00 00 00 00 00 ff\n"
            "    CheckSum..(high)... 0xdeadbeef\n"
            "    CheckSum..(low).... 0x00000001\n");
}

}  // namespace
