// The transfer engine's own rules, away from any gateway: the pool's size,
// the stripe width a get asks for, the stripe descriptor the movers read,
// the progress line, and the transfer table's bookkeeping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <set>
#include <vector>

#include "ozu_context.h"
#include "ozu_locks.h"
#include "quor_api.h"
#include "xfer_options.h"
#include "xfer_record.h"

namespace {

TEST(XferPool, BuffersFitTheFileAndTwoPerStripe)
{
  struct Case {
    uint64_t fileSize;
    int width;
    uint32_t keysetSize;
    int32_t wantSize, wantCount;
  } cases[] = {
      {10000, 8, 0, 12288, 1},                    // a small file: its size in pages
      {100u << 20, 4, 0, 8 << 20, 8},             // capped at twice the width
      {100u << 20, 8, 0, 8 << 20, 13},            // ceil(100 / 8)
      {6ull << 30, 4, 0, 8 << 20, 8},             // above 4 GiB: the configured size
      {10, 8, 1 << 20, 1 << 20, 1},               // the keyset's size unchanged
      {0, 8, 0, 4096, 1},                         // never a zero-sized buffer
      {(8u << 20) + 1, 64, 0, 8 << 20, 2},        // one byte over a buffer
  };
  for (const Case& c : cases) {
    int32_t size = 0, count = 0;
    ozu_PoolSize(c.fileSize, c.width, 0, c.keysetSize, 8 << 20, 4096, 0, &size, &count);
    EXPECT_EQ(size, c.wantSize) << c.fileSize << " bytes, width " << c.width;
    EXPECT_EQ(count, c.wantCount) << c.fileSize << " bytes, width " << c.width;
  }
}

// Bounded by a total, a wide transfer keeps two buffers per stripe and
// makes them smaller (whole huge pages from 2 MiB up), a narrow one or a
// small file is left as it was, and a buffer never shrinks below a page.
TEST(XferPool, TotalBoundShrinksBuffersNotTheirNumber)
{
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t fileSize;
    int width;
    uint32_t keysetSize;
    uint64_t limit;
    int32_t wantSize, wantCount;
  } cases[] = {
      {1ull << 30, 16, 0, 64 * MiB, 2 << 20, 32},        // was 32 x 8 MiB
      {1ull << 30, 16, 8 << 20, 64 * MiB, 2 << 20, 32},  // a keyset's size too
      {1ull << 30, 8, 0, 64 * MiB, 4 << 20, 16},
      {1ull << 30, 4, 0, 64 * MiB, 8 << 20, 8},          // within the bound already
      {100 * MiB, 8, 0, 64 * MiB, 4 << 20, 16},          // 13 x 8 MiB, then 16 x 4
      {100 * MiB, 16, 0, 64 * MiB, 2 << 20, 32},         // 13 x 8, 25 x 4, 32 x 2
      {1ull << 30, 16, 0, 256 * MiB, 8 << 20, 32},       // a site that raised it
      {1ull << 30, 16, 0, 40 * MiB, 1310720, 32},        // below a huge page: pages
      {1ull << 30, 64, 0, 64 * 4096, 4096, 128},         // never below a page
      {20 * MiB, 16, 0, 64 * MiB, 8 << 20, 3},           // a small file's pool is small
      {6ull << 30, 16, 0, 64 * MiB, 2 << 20, 32},        // above 4 GiB too
  };
  for (const Case& c : cases) {
    int32_t size = 0, count = 0;
    ozu_PoolSize(c.fileSize, c.width, 0, c.keysetSize, 8 << 20, 4096, c.limit, &size, &count);
    EXPECT_EQ(size, c.wantSize) << c.fileSize << " bytes, width " << c.width << ", bound " << c.limit;
    EXPECT_EQ(count, c.wantCount) << c.fileSize << " bytes, width " << c.width << ", bound " << c.limit;
    if (uint64_t(size) > 4096) {
      EXPECT_LE(uint64_t(size) * uint64_t(count), c.limit) << c.fileSize << " bytes, width " << c.width;
    }
  }
}

// Buffers smaller than the stripe block are armed in address order, so
// they must span a whole row, with a spare per stripe: their number grows
// (their size does not), within the bound and what the file needs; buffers
// as large as a block, or one stripe, keep two per stripe.
TEST(XferPool, SmallBuffersSpanAStripeRow)
{
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t fileSize;
    int width;
    uint64_t block;
    int configSize;
    uint64_t limit;
    int32_t wantSize, wantCount;
  } cases[] = {
      {1ull << 30, 4, 4 * MiB, 1 << 20, 64 * MiB, 1 << 20, 20},   // a row, and a spare per stripe
      {1ull << 30, 8, 2 * MiB, 1 << 20, 64 * MiB, 1 << 20, 24},
      {1ull << 30, 4, 3 * MiB + 1, 1 << 20, 64 * MiB, 1 << 20, 17},  // a row's part buffer too
      {1ull << 30, 16, 1 * MiB, 1 << 20, 64 * MiB, 1 << 20, 32},  // a block per buffer: two per stripe
      {1ull << 30, 16, 4 * MiB, 1 << 20, 64 * MiB, 1 << 20, 64},  // held to the bound
      {1ull << 30, 16, 4 * MiB, 1 << 20, 0, 1 << 20, 80},         // no bound
      {1ull << 30, 64, 4 * MiB, 1 << 20, 0, 1 << 20, 128},        // never above 128
      {1ull << 30, 4, 4 * MiB, 8 << 20, 64 * MiB, 8 << 20, 8},    // buffers larger than a block
      {1ull << 30, 1, 16 * MiB, 1 << 20, 64 * MiB, 1 << 20, 2},   // one stripe
      {10 * MiB, 4, 4 * MiB, 1 << 20, 64 * MiB, 1 << 20, 10},     // no more than the file needs
      {1ull << 30, 4, 0, 1 << 20, 64 * MiB, 1 << 20, 8},          // block unknown
  };
  for (const Case& c : cases) {
    int32_t size = 0, count = 0;
    ozu_PoolSize(c.fileSize, c.width, c.block, 0, c.configSize, 4096, c.limit, &size, &count);
    EXPECT_EQ(size, c.wantSize) << c.fileSize << " bytes, width " << c.width << ", block " << c.block;
    EXPECT_EQ(count, c.wantCount) << c.fileSize << " bytes, width " << c.width << ", block " << c.block;
  }
}

// The pool's buffers share one mapping: each lies whole inside it, none
// overlaps another (a byte written at each end of each buffer survives
// the others'), a pool of huge-page buffers starts on a huge-page
// boundary, a buffer's own release leaves the mapping to the pool, and
// the pool's release unmaps it.
TEST(XferPool, BuffersShareOneMappingReleasedWhole)
{
  struct Case {
    uint64_t fileSize;
    int width;
    uint32_t keysetSize;
    int32_t wantSize, wantCount;
  } cases[] = {
      {100u << 20, 4, 0, 8 << 20, 8},                  // huge-page buffers
      {10000, 8, 0, 12288, 1},                         // one small buffer
      {20u << 20, 4, (3 << 20) + 4096, (3 << 20) + 4096, 7},  // between huge pages
      {(8u << 20) * 3, 1, 0, 8 << 20, 2},
  };
  ozu_InitGlobalLocks();
  Keyset* savedKeyset = keyset;
  Keyset ks{};
  for (const Case& c : cases) {
    ks.iobufsize = c.keysetSize;
    keyset = &ks;
    transfer_t* ctl = getTransferEntry();
    ASSERT_NE(ctl, nullptr);
    ozu_XferSettingsNow(&ctl->settings);
    ctl->xferOperation = IOP_GET;
    ctl->stripeWidth = c.width;
    ctl->quorFile.attrs.Attrs.DataLength = c.fileSize;
    ASSERT_EQ(ozu_InitXferLocks(ctl), 0);
    ASSERT_EQ(ozu_AllocateIoBuffers(ctl), 0);
    EXPECT_EQ(ctl->bufSize, c.wantSize) << c.fileSize;
    ASSERT_EQ(ctl->bufCount, c.wantCount) << c.fileSize;
    unsigned char* base = ctl->poolBase;
    ASSERT_NE(base, nullptr);
    if (c.wantSize >= (2 << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % (2u << 20), 0u);
    }
    std::vector<io_buffer_t*> bufs;
    for (io_buffer_t* b = ctl->bufEmptyQueue; b != nullptr; b = b->next)
      bufs.push_back(b);
    ASSERT_EQ(int(bufs.size()), c.wantCount);
    for (size_t i = 0; i < bufs.size(); ++i) {
      io_buffer_t* b = bufs[i];
      EXPECT_EQ(b->bufSize, c.wantSize);
      EXPECT_GE(b->buffer, base);
      EXPECT_LE(b->buffer + b->bufSize, base + ctl->poolLen);
      b->buffer[0] = char(2 * i + 1);
      b->buffer[b->bufSize - 1] = char(2 * i + 2);
    }
    for (size_t i = 0; i < bufs.size(); ++i) {
      EXPECT_EQ(bufs[i]->buffer[0], char(2 * i + 1)) << "buffer " << i;
      EXPECT_EQ(bufs[i]->buffer[bufs[i]->bufSize - 1], char(2 * i + 2)) << "buffer " << i;
    }
    // One buffer let go on its own (as a transfer's side buffers are)
    // leaves the pool's memory alone.
    io_buffer_t* first = ctl->bufEmptyQueue;
    EXPECT_EQ(ozu_clean_rw_buf(ctl, ozu_BufExt(first)), 0);
    ozu_BufExt(first)->iobuf = nullptr;
    EXPECT_EQ(msync(base, 4096, MS_ASYNC), 0);
    size_t len = ctl->poolLen;
    EXPECT_EQ(ozu_CleanupIoBuffers(ctl), 0);
    EXPECT_EQ(ctl->bufEmptyQueue, nullptr);
    EXPECT_EQ(ctl->poolBase, nullptr);
    // Given back whole and kept: the next transfer of its kind takes the
    // same mapping rather than fresh pages the kernel must clear.
    EXPECT_EQ(msync(base, len, MS_ASYNC), 0) << "the pool is kept mapped";
    freeXferCtl(ctl);
    transfer_t* next = getTransferEntry();
    ASSERT_NE(next, nullptr);
    ozu_XferSettingsNow(&next->settings);
    next->xferOperation = IOP_GET;
    next->stripeWidth = c.width;
    next->quorFile.attrs.Attrs.DataLength = c.fileSize;
    ASSERT_EQ(ozu_InitXferLocks(next), 0);
    ASSERT_EQ(ozu_AllocateIoBuffers(next), 0);
    EXPECT_EQ(next->poolBase, base) << c.fileSize;
    EXPECT_EQ(next->poolLen, len);
    EXPECT_EQ(ozu_CleanupIoBuffers(next), 0);
    freeXferCtl(next);
  }
  keyset = savedKeyset;
}

// Kept pools are bounded: those given back beyond the bound are unmapped,
// and the kept ones are given out again, each once.
TEST(XferPool, KeptPoolsAreBoundedAndEachGivenOnce)
{
  ozu_InitGlobalLocks();
  Keyset* savedKeyset = keyset;
  Keyset ks{};
  ks.iobufsize = 64 << 10;  // small-page pools of 64 KiB buffers
  keyset = &ks;
  auto make = [] {
    transfer_t* ctl = getTransferEntry();
    ozu_XferSettingsNow(&ctl->settings);
    ctl->xferOperation = IOP_GET;
    ctl->stripeWidth = 1;
    ctl->quorFile.attrs.Attrs.DataLength = 128 << 10;
    EXPECT_EQ(ozu_InitXferLocks(ctl), 0);
    EXPECT_EQ(ozu_AllocateIoBuffers(ctl), 0);
    return ctl;
  };
  // Sixteen at once, then all given back: pools other tests left kept
  // count against the bound too.
  std::vector<transfer_t*> held;
  for (int i = 0; i < 16; ++i)
    held.push_back(make());
  std::vector<unsigned char*> bases;
  for (transfer_t* ctl : held) {
    bases.push_back(ctl->poolBase);
    EXPECT_EQ(ozu_CleanupIoBuffers(ctl), 0);
    freeXferCtl(ctl);
  }
  int kept = 0;
  for (unsigned char* b : bases)
    kept += msync(b, 4096, MS_ASYNC) == 0;
  EXPECT_GE(kept, 1);
  EXPECT_LE(kept, 8) << "pools kept after sixteen were given back";
  std::set<unsigned char*> given;
  for (int i = 0; i < 8; ++i) {
    transfer_t* ctl = make();
    EXPECT_EQ(msync(ctl->poolBase, 4096, MS_ASYNC), 0);
    EXPECT_TRUE(given.insert(ctl->poolBase).second) << "a kept pool given out twice";
    held[size_t(i)] = ctl;
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ozu_CleanupIoBuffers(held[size_t(i)]), 0);
    freeXferCtl(held[size_t(i)]);
  }
  keyset = savedKeyset;
}

// The pool takes its sizes from the record the command filled, not from the
// keyset as it stands when the transfer runs.
TEST(XferPool, SizedByTheCommandsSettings)
{
  ozu_InitGlobalLocks();
  Keyset* savedKeyset = keyset;
  Keyset ks{};
  ks.iobufsize = (3 << 20) + 4096;
  keyset = &ks;
  transfer_t* ctl = getTransferEntry();
  ASSERT_NE(ctl, nullptr);
  ozu_XferSettingsNow(&ctl->settings);
  ks.iobufsize = 0;
  ks.pwidth = 16;
  ctl->quorFile.attrs.Attrs.DataLength = 20u << 20;
  ASSERT_EQ(ozu_InitXferStructure(ctl, IOP_GET), 0);
  EXPECT_EQ(ctl->stripeWidth, 8);
  EXPECT_EQ(ctl->bufSize, (3 << 20) + 4096);
  freeXferCtl(ctl);
  keyset = savedKeyset;
}

TEST(XferStripes, WidthComesFromKeysetFileAndLimits)
{
  struct Case {
    int keyset;
    int levelWithData;  // -1: none
    uint32_t fileWidth;
    int op;
    int want;
  } cases[] = {
      {0, -1, 0, IOP_GET, 8},  {4, 0, 6, IOP_GET, 6},  {4, 1, 2, IOP_GET, 4},
      {0, 2, 3, IOP_GET, 3},   {100, 0, 1, IOP_GET, 64}, {0, 0, 100, IOP_GET, 64},
      {2, 0, 5, IOP_PUT, 5},   {0, 0, 0, IOP_PUT, 8},
  };
  for (const Case& c : cases) {
    quor_xfileattr_t a;
    memset(&a, 0, sizeof a);
    if (c.levelWithData >= 0) {
      a.SCAttrib[c.levelWithData].Flags = 0x4;
      a.SCAttrib[c.levelWithData].StripeWidth = c.fileWidth;
    }
    a.SCAttrib[0].StripeWidth = c.levelWithData == 0 ? c.fileWidth : a.SCAttrib[0].StripeWidth;
    if (c.op == IOP_PUT)
      a.SCAttrib[0].StripeWidth = c.fileWidth;
    EXPECT_EQ(ozu_GetStripeWidth(&a, c.op, c.keyset), c.want)
        << "keyset " << c.keyset << " file " << c.fileWidth << " op " << c.op;
  }
}

TEST(XferDescriptor, StripesNameTheirSocketsAndStreamOffsets)
{
  nw_sock_struct_t socks[64];
  memset(socks, 0, sizeof socks);
  for (int i = 0; i < 64; ++i) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&socks[i].socketSockAddr.hs_addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(20000 + i));
  }
  quor_reqid_t id;
  memset(&id, 0x5a, sizeof id);
  iod_stripe_addr_t more[64];
  for (int width : {1, 4, 64})
  for (int san : {0, 1}) {
    SCOPED_TRACE("width " + std::to_string(width) + (san ? ", SAN I/O on" : ""));
    const uint32_t sanBit = san ? 0x2000u : 0u;
    iod_srcsinkdesc_t d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(ozu_NIO_BuildNetDescriptor(1000, 5000, id, width, 65536, socks, width, more, &d, san), 0);
    EXPECT_EQ(d.Offset, 1000u);
    EXPECT_EQ(d.Length, 5000u);
    if (width == 1) {
      EXPECT_EQ(d.SrcSinkAddr.Type, NET_ADDRESS);
      EXPECT_EQ(d.SrcSinkAddr.Addr_u.NetAddr.SockOffset, 1000u);
      EXPECT_EQ(d.SrcSinkAddr.Addr_u.NetAddr.SockTransferID, quor_RequestIDtoU64(id));
      EXPECT_NE(d.Flags & 0x20, 0u);
      EXPECT_EQ(d.Flags & 0x2000, sanBit) << "the command's SAN setting, not the site's";
      continue;
    }
    EXPECT_EQ(d.SrcSinkAddr.Type, STRIPE_ADDRESS);
    EXPECT_EQ(d.Flags, 0u) << "the list's elements carry the flags";
    const iod_stripe_addr_t* e = &d.SrcSinkAddr.Addr_u.StripeAddr;
    int k = 0;
    for (; e != nullptr; e = e->Next, ++k) {
      ASSERT_LT(k, width);
      EXPECT_EQ(e->AddrListLength, width);
      EXPECT_EQ(e->Addr.Addr_u.NetAddr.SockOffset, 1000u + uint64_t(k) * 65536);
      auto* in = reinterpret_cast<const struct sockaddr_in*>(&e->Addr.Addr_u.NetAddr.SockAddr.hs_addr);
      EXPECT_EQ(ntohs(in->sin_port), 20000 + k) << "stripe " << k << " names its own socket";
      EXPECT_EQ(e->Flags & 0x20, 0x20u);
      EXPECT_EQ(e->Flags & 0x2000, sanBit);
    }
    EXPECT_EQ(k, width);
  }
}

TEST(XferProgress, LineShowsUnitsAndPercent)
{
  struct Case {
    int active, queued;
    double inflight, moved;
    const char* want;
  } cases[] = {
      {1, 0, 3e9, 1.5e9, "Active:   1, Queued     0 [In-flight: 3.00GB Xferred: 1.50GB 50.00%] [Done: 2 Failed: 1]"},
      {2, 7, 1000, 0, "Active:   2, Queued     7 [In-flight: 1.00KB Xferred: 0.00   0.00%] [Done: 2 Failed: 1]"},
      {1, 0, 1, 1, "Active:   1, Queued     0 [In-flight: 1.00B  Xferred: 1.00B  0.00%] [Done: 2 Failed: 1]"},
  };
  for (const Case& c : cases) {
    char line[256];
    ozu_FormatProgressLine(line, sizeof line, c.active, c.queued, c.inflight, c.moved, 2, 1);
    EXPECT_STREQ(line, c.want);
  }
}

// The rate of the transfer line: the overhead comes off the timed span
// only when the bytes are left time to move in; bytes that moved always
// show a rate, however short or however much overhead.
TEST(XferRate, OverheadComesOffOnlyTheSpanItLiesIn)
{
  struct Case {
    uint64_t bytes;
    double start, stop, overhead;
    double want;
  } cases[] = {
      {40000000, 10.0, 10.2, 0.0, 200000.0},
      {40000000, 10.0, 10.2, 0.05, 266666.67},
      {40000000, 10.0, 10.2, 0.5, 200000.0},  // more overhead than span: counted out of it
      {40000000, 10.0, 10.2, 0.2, 200000.0},
      {10, 10.0, 10.00005, 0.0, 100.0},       // under the clock's grain: at least this fast
      {0, 10.0, 10.2, 0.0, 0.0},
      {0, 10.0, 10.0, 0.0, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(ozu_TransferRate(c.bytes, c.start, c.stop, c.overhead), c.want, 0.01)
        << c.bytes << " bytes in " << c.stop - c.start << " s less " << c.overhead;
}

TEST(XferTable, RecordsAreNumberedAndUnlinkedFromAnyPlace)
{
  ozu_InitGlobalLocks();
  transfer_t* a = getTransferEntry();
  transfer_t* b = getTransferEntry();
  transfer_t* c = getTransferEntry();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(b->xferSerialNumber, a->xferSerialNumber + 1);
  EXPECT_EQ(c->xferSerialNumber, b->xferSerialNumber + 1);
  EXPECT_EQ(a->busystate, TRANSFER_ENTRY_RESERVED);
  EXPECT_EQ(ozu_XferTableTail, c);
  freeXferCtl(c);  // the tail: its predecessor becomes the tail
  EXPECT_EQ(ozu_XferTableTail, b);
  EXPECT_EQ(b->next, nullptr);
  freeXferCtl(a);  // the head
  EXPECT_EQ(ozu_XferTable, b);
  freeXferCtl(b);
  EXPECT_EQ(ozu_XferTable, nullptr);
  EXPECT_EQ(ozu_XferTableTail, nullptr);
}

TEST(XferUtil, UnquotedPathsLoseTheirBackslashes)
{
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a\\ b", "a b"}, {"", ""}, {"\\\\", ""}, {"plain", "plain"}};
  for (const Case& c : cases) {
    char* out = ozu_UnquotePath(c.in);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.want);
    free(out);
  }
}

}  // namespace
