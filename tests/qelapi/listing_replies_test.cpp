// Every paged listing reply (storage ReadAttrs, lfx Readattrs, the fileset
// and junction lists) against the number of entries its request asked for:
// a body with more is refused before any entry is read, one within it
// decodes whole, and a reply nobody waits for any more (no capacity given)
// is read to its end, so that the stream stays in step.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msg_lfx.h"
#include "msg_namespace.h"
#include "wire.h"

namespace listing_replies {

using wire::Bytes;

constexpr uint32_t kSent = 3;  // entries in every body below

// One listing: its body of kSent entries (encoded by its codec: the decode
// is under test here; the golden bytes are in the codec tests), and a
// decode with a capacity (-1: none) that gives the entries kept, the bytes
// used and the decoder's verdict.
struct Listing {
  const char* name;
  Bytes (*body)();
  bool (*decode)(const Bytes& b, int capacity, uint32_t* kept, size_t* used);
  uint32_t keptWithoutCapacity;  // read past (storage) or kept (allocated)
};

const Listing kListings[] = {
    {"storage ReadAttrs",
     [] {
       std::vector<ns_DirEntry_t> e(kSent);
       memset(e.data(), 0, e.size() * sizeof e[0]);
       for (uint32_t i = 0; i < kSent; i++) snprintf(e[i].Name, sizeof e[i].Name, "n%u", i);
       api_quor_ReadAttrs_rply_t r;
       memset(&r, 0, sizeof r);
       r.entryCount = kSent;
       r.OffsetOut = kSent;
       r.Dirent = e.data();
       return wire::encode(qel_xdr_api_quor_ReadAttrs_rply_t, &r);
     },
     [](const Bytes& b, int capacity, uint32_t* kept, size_t* used) {
       std::vector<ns_DirEntry_t> e(kSent + 1);
       api_quor_ReadAttrs_rply_t r;
       memset(&r, 0, sizeof r);
       r.Dirent = capacity >= 0 ? e.data() : nullptr;
       r.DirentCapacity = capacity >= 0 ? uint32_t(capacity) : 0;
       bool ok = wire::decode(qel_xdr_api_quor_ReadAttrs_rply_t, b, &r, used);
       *kept = r.entryCount;
       return ok;
     },
     0},
    {"lfx Readattrs",
     [] {
       std::vector<ozu_lfx_attrs_t> e(kSent);
       memset(e.data(), 0, e.size() * sizeof e[0]);
       for (uint32_t i = 0; i < kSent; i++) snprintf(e[i].Filename, sizeof e[i].Filename, "n%u", i);
       api_lfx_ReadAttrs_rply_t r;
       memset(&r, 0, sizeof r);
       r.EntryCount = int32_t(kSent);
       r.Entries = e.data();
       return wire::encode(qel_xdr_lfx_ReadAttrs_rply_t, &r);
     },
     [](const Bytes& b, int capacity, uint32_t* kept, size_t* used) {
       api_lfx_ReadAttrs_rply_t r;
       memset(&r, 0, sizeof r);
       r.EntryCapacity = capacity;
       r.CapacitySet = capacity >= 0;
       bool ok = wire::decode(qel_xdr_lfx_ReadAttrs_rply_t, b, &r, used);
       *kept = ok && r.Entries != nullptr ? uint32_t(r.EntryCount) : 0;
       xdr_free((xdrproc_t)qel_xdr_lfx_ReadAttrs_rply_t, reinterpret_cast<char*>(&r));
       return ok;
     },
     kSent},
    {"FilesetListAll",
     [] {
       std::vector<quor_global_fsent_t> e(kSent);
       memset(e.data(), 0, e.size() * sizeof e[0]);
       api_quor_FilesetListAll_rply_t r;
       memset(&r, 0, sizeof r);
       r.entryCount = kSent;
       r.FSentPtr = e.data();
       return wire::encode(qel_xdr_api_quor_FilesetListAll_rply_t, &r);
     },
     [](const Bytes& b, int capacity, uint32_t* kept, size_t* used) {
       api_quor_FilesetListAll_rply_t r;
       memset(&r, 0, sizeof r);
       r.EntryCapacity = capacity >= 0 ? uint32_t(capacity) : 0;
       r.CapacitySet = capacity >= 0;
       bool ok = wire::decode(qel_xdr_api_quor_FilesetListAll_rply_t, b, &r, used);
       *kept = ok && r.FSentPtr != nullptr ? r.entryCount : 0;
       xdr_free((xdrproc_t)qel_xdr_api_quor_FilesetListAll_rply_t, reinterpret_cast<char*>(&r));
       return ok;
     },
     kSent},
    {"GetJunctions",
     [] {
       std::vector<quor_junction_ent_t> e(kSent);
       memset(e.data(), 0, e.size() * sizeof e[0]);
       api_quor_GetJunctions_rply_t r;
       memset(&r, 0, sizeof r);
       r.entryCount = kSent;
       r.JentPtr = e.data();
       return wire::encode(qel_xdr_api_quor_GetJunctions_rply_t, &r);
     },
     [](const Bytes& b, int capacity, uint32_t* kept, size_t* used) {
       api_quor_GetJunctions_rply_t r;
       memset(&r, 0, sizeof r);
       r.EntryCapacity = capacity >= 0 ? uint32_t(capacity) : 0;
       r.CapacitySet = capacity >= 0;
       bool ok = wire::decode(qel_xdr_api_quor_GetJunctions_rply_t, b, &r, used);
       *kept = ok && r.JentPtr != nullptr ? r.entryCount : 0;
       xdr_free((xdrproc_t)qel_xdr_api_quor_GetJunctions_rply_t, reinterpret_cast<char*>(&r));
       return ok;
     },
     kSent},
};

TEST(ListingReplies, MoreEntriesThanAskedAreRefusedWhole) {
  const struct {
    int capacity;  // -1: nobody waits for the reply
    bool accepted;
  } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {4, true}, {-1, true}};
  for (const Listing& l : kListings) {
    const Bytes body = l.body();
    ASSERT_FALSE(body.empty()) << l.name;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ", capacity " + std::to_string(c.capacity));
      uint32_t kept = 99;
      size_t used = 0;
      EXPECT_EQ(l.decode(body, c.capacity, &kept, &used), c.accepted);
      if (!c.accepted) {
        EXPECT_EQ(kept, 0u);
        // Refused at the count: not one entry was read.
        EXPECT_LT(used, 24u);
        continue;
      }
      EXPECT_EQ(used, body.size());
      EXPECT_EQ(kept, c.capacity < 0 ? l.keptWithoutCapacity : kSent);
    }
  }
}

}  // namespace listing_replies
