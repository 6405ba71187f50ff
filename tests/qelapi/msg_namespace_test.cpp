// Namespace messages of the core storage API: wire forms written out by hand,
// round trips of every request and reply, and malformed input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec_cases.h"
#include "msg_namespace.h"
#include "object_records.h"
#include "wire.h"

using wire::B;
using wire::Bytes;
using wire::decoder;
using wire::expect_golden;
using wire::release;

using namespace objwire;

namespace {

// One message record: a sample filler, its wire size worked out from the
// tables, and for replies into the caller's memory the set-up before
// decoding (prep) and the caller's own clean-up (unprep).
template <typename T>
wire::Case kind(const char* name, size_t size, wire::Codec<T> codec, void (*fill)(T*),
                void (*prep)(T*) = nullptr, void (*unprep)(T*) = nullptr) {
  // The message type is spelled out at each call in kinds(), which lets the captureless lambdas
  // convert to plain function pointers and picks the matching instance of templates such as
  // fillPath. With T left to deduction, a lambda argument would not compile.
  return wire::record(name, size, codec, fill, prep, unprep);
}

// Samples get their own heap copy instead of pointing at a literal, so a path member can be freed
// like one the decoder allocated.
char* dup(const char* s) { return strdup(s); }

// Even entries are groups and odd ones users, so a two-entry sample carries both types: entry 0 is
// group 1000 "user0", entry 1 is user 1001 "user1". Name and RealmName travel as fixed arrays of
// 128 and 256 bytes, so the storage must be zeroed beforehand or stray bytes after the terminators
// would be sent.
void fillNameEntry(api_namespec_t* s, int i) {
  s->Type = i % 2 ? NS_NAMESPEC_USER : NS_NAMESPEC_GROUP;
  s->Id = uint32_t(1000 + i);
  s->RealmId = 1;
  snprintf(s->Name, sizeof s->Name, "user%d", i);
  strcpy(s->RealmName, "REALM");
}

// Serves the four id and name conversion messages, which share the members NumEntries and Specs.
// The wire size is 4 for the count plus 2 * 396, where one entry is three 4-byte words, a 128-byte
// name and a 256-byte realm.
template <typename T>
void fillNameEntries(T* r) {
  r->NumEntries = 2;
  // calloc supplies the zeroed tails that fillNameEntry relies on.
  r->Specs = static_cast<api_namespec_t*>(calloc(2, sizeof(api_namespec_t)));
  fillNameEntry(&r->Specs[0], 0);
  fillNameEntry(&r->Specs[1], 1);
}

// Sets a few fields and leaves the others alone, so the record must come zeroed. The mode 0100600
// is a regular file with owner read and write.
void fillStat(quor_stat_t* st) {
  st->st_ino = 42;
  st->st_nlink = 1;
  st->st_size = 12345;
  st->st_mode = 0100600;
}

// An entry takes 652 bytes on the wire: 8 for the name, 44 for the handle, 8 for the offset and
// 592 for the attributes. The name "e1" is sent with its terminator, so it is a length word of 3
// and three bytes padded to four. A longer name would change the sizes given in kinds().
void fillEntry(ns_DirEntry_t* e, uint32_t s) {
  snprintf(e->Name, sizeof e->Name, "e%u", s);
  fillHandle(&e->ObjHandle, s);
  e->ObjOffset = s + 1;
  fillAttrs(&e->Attrs, s);
}

// The four characters of "/a/b" need no padding, so a path-only request is 4 + 4 = 8 bytes.
// Requests with further fields add to that 8.
template <typename T>
void fillPath(T* r) {
  r->Path = dup("/a/b");
}

// Builds the table behind both the round-trip and the truncation test. Sizes are written as sums
// so they can be checked by hand: a string costs a 4-byte length plus its characters rounded up to
// a multiple of four, so "/home/u" with 7 characters takes 4 + 8 = 12. Changing a sample string
// can therefore mean changing the size beside it.
std::vector<wire::Case> kinds() {
  using XA = api_quor_FileGetXAttributes_rply_t;
  return {
      kind<api_quor_Chdir_req_t>("Chdir req", 8, qel_xdr_api_quor_Chdir_req_t, fillPath),
      kind<api_quor_Chmod_req_t>(
          "Chmod req", 12, qel_xdr_api_quor_Chmod_req_t,
          [](api_quor_Chmod_req_t* r) {
            r->Path = dup("/a/b");
            r->Mode = 0100644;
          }),
      kind<api_quor_Chown_req_t>(
          "Chown req", 16, qel_xdr_api_quor_Chown_req_t,
          [](api_quor_Chown_req_t* r) {
            r->Path = dup("/a/b");
            r->Owner = 1000;
            r->Group = 100;
          }),
      kind<api_quor_Closedir_req_t>("Closedir req", 4, qel_xdr_api_quor_Closedir_req_t,
                                    [](api_quor_Closedir_req_t* r) { r->Dirdes = 3; }),
      kind<api_quor_ConvertIdsToNames_req_t>("ConvertIdsToNames req", 4 + 2 * 396,
                                             qel_xdr_api_quor_ConvertIdsToNames_req_t, fillNameEntries),
      kind<api_quor_ConvertIdsToNames_rply_t>("ConvertIdsToNames rply", 4 + 2 * 396,
                                              qel_xdr_api_quor_ConvertIdsToNames_rply_t,
                                              fillNameEntries),
      kind<api_quor_ConvertNamesToIds_req_t>("ConvertNamesToIds req", 4 + 2 * 396,
                                             qel_xdr_api_quor_ConvertNamesToIds_req_t, fillNameEntries),
      kind<api_quor_ConvertNamesToIds_rply_t>("ConvertNamesToIds rply", 4 + 2 * 396,
                                              qel_xdr_api_quor_ConvertNamesToIds_rply_t,
                                              fillNameEntries),
      kind<api_quor_FileGetAttributes_req_t>("FileGetAttributes req", 8,
                                             qel_xdr_api_quor_FileGetAttributes_req_t, fillPath),
      kind<api_quor_FileGetAttributes_rply_t>(
          "FileGetAttributes rply", 44 + 592, qel_xdr_api_quor_FileGetAttributes_rply_t,
          [](api_quor_FileGetAttributes_rply_t* r) {
            // The handle is 44 bytes and the attributes 592, and this 636-byte pair also appears
            // in the extended and set-attributes messages.
            fillHandle(&r->AttrOut.ObjectHandle, 1);
            fillAttrs(&r->AttrOut.Attrs, 1);
          }),
      kind<api_quor_FileGetXAttributes_req_t>(
          "FileGetXAttributes req", 16, qel_xdr_api_quor_FileGetXAttributes_req_t,
          [](api_quor_FileGetXAttributes_req_t* r) {
            r->Path = dup("/a/b");
            r->Flags = 8;
            r->StorageLevel = 2;
          }),
      kind<XA>(
          "FileGetXAttributes rply", 44 + 592 + 5 * 32 + 76,
          qel_xdr_api_quor_FileGetXAttributes_rply_t,
          [](XA* r) {
            // The size is the 636-byte pair, then five storage entries of 32 bytes with no
            // volumes, then 76 bytes for the single volume and its list set up below.
            fillHandle(&r->AttrOut.ObjectHandle, 2);
            fillAttrs(&r->AttrOut.Attrs, 2);
            bf_sc_attrib_t& l = r->AttrOut.SCAttrib[2];
            // The count decides how many VVAttrib elements are sent, so it has to agree with what
            // is filled in: one here, at index 0.
            l.NumberOfVVs = 1;
            l.Flags = 4;
            l.VVAttrib[0].BytesOnVV = 99;
            // The list is reached through a pointer inside an array element inside another array,
            // which makes this the most deeply nested sample in the table. List_len must match the
            // number of elements allocated for List_val.
            auto* pl = static_cast<pv_list_t*>(calloc(1, sizeof(pv_list_t)));
            pl->List_len = 2;
            pl->List_val = static_cast<pv_list_element_t*>(calloc(2, sizeof(pv_list_element_t)));
            // The six characters are copied without a terminator; any bytes after them in Name are
            // already zero from calloc.
            memcpy(pl->List_val[0].Name, "VOL001", 6);
            pl->List_val[1].Flags = 8;
            l.VVAttrib[0].PVList = pl;
          }),
      kind<api_quor_FileSetAttributes_req_t>(
          "FileSetAttributes req", 8 + 8 + 636, qel_xdr_api_quor_FileSetAttributes_req_t,
          [](api_quor_FileSetAttributes_req_t* r) {
            r->Path = dup("/a/b");
            // The highest and lowest bits are both set, so a codec that dropped either 32-bit half
            // of the flags would not give the value back.
            r->SelFlags = 0x8000000000000001ULL;
            fillHandle(&r->AttrIn.ObjectHandle, 3);
            fillAttrs(&r->AttrIn.Attrs, 3);
          }),
      kind<api_quor_FileSetAttributes_rply_t>(
          "FileSetAttributes rply", 636, qel_xdr_api_quor_FileSetAttributes_rply_t,
          [](api_quor_FileSetAttributes_rply_t* r) { fillAttrs(&r->AttrOut.Attrs, 4); }),
      kind<api_quor_FilesetGetAttrs_req_t>(
          "FilesetGetAttrs req", 16 + 44 + 4 + 8, qel_xdr_api_quor_FilesetGetAttrs_req_t,
          [](api_quor_FilesetGetAttrs_req_t* r) {
            // Two of the four selectors are set, giving 16 bytes of selector words, 44 for the
            // handle, 4 for the server and 8 for the attribute bits. The size holds only if
            // useName and useID are zero, so the filler depends on being given a zeroed record.
            r->useHandle = 1;
            r->useSrvrID = 1;
            fillHandle(&r->FilesetHandle, 5);
            r->CoreServerID = 6;
            r->FilesetAttrBits = 7;
          }),
      kind<api_quor_FilesetGetAttrs_rply_t>(
          "FilesetGetAttrs rply", 16 + 8 + 44 + 8 + 8 + 12 + 128 + 40,
          qel_xdr_api_quor_FilesetGetAttrs_rply_t,
          [](api_quor_FilesetGetAttrs_rply_t* r) {
            strcpy(r->FilesetAttrs.FilesetName, "fs");
            r->FilesetAttrs.FileCount = 10;
            fillHandle(&r->FilesetAttrs.FilesetHandle, 6);
          }),
      kind<api_quor_FilesetListAll_req_t>("FilesetListAll req", 12,
                                          qel_xdr_api_quor_FilesetListAll_req_t,
                                          [](api_quor_FilesetListAll_req_t* r) {
                                            // The offset lies above 32 bits, so cutting it down to
                                            // one word would show. It takes 8 bytes and Entries 4,
                                            // which makes 12.
                                            r->OffsetIn = 1ULL << 40;
                                            r->Entries = 50;
                                          }),
      kind<api_quor_FilesetListAll_rply_t>(
          "FilesetListAll rply", 16 + 2 * 24, qel_xdr_api_quor_FilesetListAll_rply_t,
          [](api_quor_FilesetListAll_rply_t* r) {
            // The fixed part is 16 bytes: a 4-byte count, an 8-byte offset and a 4-byte End.
            // entryCount must equal the number of elements behind FSentPtr.
            r->entryCount = 2;
            r->OffsetOut = 2;
            r->End = 1;
            r->FSentPtr =
                static_cast<quor_global_fsent_t*>(calloc(2, sizeof(quor_global_fsent_t)));
            // An entry is an 8-byte id, the name and a 4-byte server id. "fs one" with its
            // terminator is 7 bytes, padded to 8 after a length word, so the entry is 8 + 12 + 4 =
            // 24.
            strcpy(r->FSentPtr[0].FilesetName, "fs one");
            strcpy(r->FSentPtr[1].FilesetName, "fs two");
            r->FSentPtr[1].CoreServerId = 3;
          }),
      kind<api_quor_Getcwd_rply_t>("Getcwd rply", 12, qel_xdr_api_quor_Getcwd_rply_t,
                                   [](api_quor_Getcwd_rply_t* r) { r->Buf = dup("/home/u"); }),
      kind<api_quor_GetJunctions_req_t>("GetJunctions req", 16,
                                        qel_xdr_api_quor_GetJunctions_req_t,
                                        [](api_quor_GetJunctions_req_t* r) {
                                          r->SubsystemID = 1;
                                          r->Entries = 10;
                                        }),
      kind<api_quor_GetJunctions_rply_t>(
          "GetJunctions rply", 16 + 2 * 96, qel_xdr_api_quor_GetJunctions_rply_t,
          [](api_quor_GetJunctions_rply_t* r) {
            r->entryCount = 2;
            r->JentPtr =
                static_cast<quor_junction_ent_t*>(calloc(2, sizeof(quor_junction_ent_t)));
            // "/j" with its terminator is 3 bytes, padded to 4 after its length word, so an entry
            // is 44 + 8 + 44 = 96. The handles that are left zero still take their full 44 bytes.
            strcpy(r->JentPtr[0].JunctionPathName, "/j");
            strcpy(r->JentPtr[1].JunctionPathName, "/k");
            fillHandle(&r->JentPtr[1].JunctionHandle, 7);
          }),
      kind<api_quor_GetListAttrs_req_t>("GetListAttrs req", 8,
                                        qel_xdr_api_quor_GetListAttrs_req_t, fillPath),
      kind<api_quor_GetListAttrs_rply_t>(
          "GetListAttrs rply", 592, qel_xdr_api_quor_GetListAttrs_rply_t,
          [](api_quor_GetListAttrs_rply_t* r) { fillAttrs(&r->AttrOut, 8); }),
      kind<api_quor_Link_req_t>("Link req", 16, qel_xdr_api_quor_Link_req_t,
                                [](api_quor_Link_req_t* r) {
                                  // Both strings cost 8 bytes: "/a/b" fills its four bytes
                                  // exactly, while "/c" gets two bytes of padding.
                                  r->Existing = dup("/a/b");
                                  r->New = dup("/c");
                                }),
      kind<api_quor_Lstat_req_t>("Lstat req", 8, qel_xdr_api_quor_Lstat_req_t, fillPath),
      kind<api_quor_Lstat_rply_t>(
          "Lstat rply", 88, qel_xdr_api_quor_Lstat_rply_t,
          [](api_quor_Lstat_rply_t* r) {
            // This record belongs to the sample that is encoded; the one allocated in the next
            // lambda is the target for decoding.
            r->StatBuf = static_cast<quor_stat_t*>(calloc(1, sizeof(quor_stat_t)));
            fillStat(r->StatBuf);
          },
          [](api_quor_Lstat_rply_t* r) {
            // The decoder fills a record the caller supplies and does not allocate one. With a
            // null StatBuf it would read the reply past and store nothing, leaving the round trip
            // with no record to compare. Releasing the message leaves the record alone, so the
            // third lambda frees it.
            r->StatBuf = static_cast<quor_stat_t*>(calloc(1, sizeof(quor_stat_t)));
          },
          [](api_quor_Lstat_rply_t* r) { free(r->StatBuf); }),
      kind<api_quor_Mkdir_req_t>("Mkdir req", 12, qel_xdr_api_quor_Mkdir_req_t,
                                 [](api_quor_Mkdir_req_t* r) {
                                   r->Path = dup("/a/b");
                                   r->Mode = 0755;
                                 }),
      kind<api_quor_Opendir_req_t>("Opendir req", 8, qel_xdr_api_quor_Opendir_req_t,
                                   [](api_quor_Opendir_req_t* r) { r->DirName = dup("/a/b"); }),
      kind<api_quor_ReadAttrs_req_t>("ReadAttrs req", 20, qel_xdr_api_quor_ReadAttrs_req_t,
                                     [](api_quor_ReadAttrs_req_t* r) {
                                       r->Dirdes = 4;
                                       r->OffsetIn = 9;
                                       r->EntryCount = 100;
                                       r->GetAttributes = 1;
                                     }),
      kind<api_quor_ReadAttrs_rply_t>(
          "ReadAttrs rply", 16 + 2 * 652, qel_xdr_api_quor_ReadAttrs_rply_t,
          [](api_quor_ReadAttrs_rply_t* r) {
            r->entryCount = 2;
            r->Dirent = static_cast<ns_DirEntry_t*>(calloc(2, sizeof(ns_DirEntry_t)));
            fillEntry(&r->Dirent[0], 1);
            fillEntry(&r->Dirent[1], 2);
          },
          [](api_quor_ReadAttrs_rply_t* r) {
            // Room for four entries while the reply has two, so the array is larger than needed,
            // as a caller's usually would be.
            r->Dirent = static_cast<ns_DirEntry_t*>(calloc(4, sizeof(ns_DirEntry_t)));
            // The capacity is not part of the wire form; the decoder compares the announced count
            // with it. Left at zero, this two-entry reply would be refused.
            r->DirentCapacity = 4;
          },
          [](api_quor_ReadAttrs_rply_t* r) { free(r->Dirent); }),
      kind<api_quor_Readdir_req_t>("Readdir req", 4, qel_xdr_api_quor_Readdir_req_t,
                                   [](api_quor_Readdir_req_t* r) { r->DirDes = 4; }),
      kind<api_quor_Readdir_rply_t>("Readdir rply", 68, qel_xdr_api_quor_Readdir_rply_t,
                                    [](api_quor_Readdir_rply_t* r) {
                                      r->DirentOut.d_offset = 1;
                                      r->DirentOut.d_namelen = 3;
                                      strcpy(r->DirentOut.d_name, "abc");
                                    }),
      kind<api_quor_Readlink_req_t>("Readlink req", 8, qel_xdr_api_quor_Readlink_req_t, fillPath),
      kind<api_quor_Readlink_rply_t>(
          "Readlink rply", 12, qel_xdr_api_quor_Readlink_rply_t,
          [](api_quor_Readlink_rply_t* r) { r->Contents = dup("target"); }),
      kind<api_quor_Rename_req_t>("Rename req", 16, qel_xdr_api_quor_Rename_req_t,
                                  [](api_quor_Rename_req_t* r) {
                                    r->Old = dup("/a/b");
                                    r->New = dup("/c/d");
                                  }),
      kind<api_quor_Rmdir_req_t>("Rmdir req", 8, qel_xdr_api_quor_Rmdir_req_t, fillPath),
      kind<api_quor_Stat_req_t>("Stat req", 8, qel_xdr_api_quor_Stat_req_t, fillPath),
      kind<api_quor_Stat_rply_t>(
          "Stat rply", 88, qel_xdr_api_quor_Stat_rply_t,
          [](api_quor_Stat_rply_t* r) {
            r->StatBuf = static_cast<quor_stat_t*>(calloc(1, sizeof(quor_stat_t)));
            fillStat(r->StatBuf);
          },
          [](api_quor_Stat_rply_t* r) {
            // As for Lstat, the target has to exist before decoding and is freed by the caller's
            // clean-up.
            r->StatBuf = static_cast<quor_stat_t*>(calloc(1, sizeof(quor_stat_t)));
          },
          [](api_quor_Stat_rply_t* r) { free(r->StatBuf); }),
      kind<api_quor_Symlink_req_t>("Symlink req", 20, qel_xdr_api_quor_Symlink_req_t,
                                   [](api_quor_Symlink_req_t* r) {
                                     // "/a/b" takes 8 bytes, and "target" takes 4 + 6 plus two
                                     // bytes of padding, so the request is 20 bytes.
                                     r->Path = dup("/a/b");
                                     r->Contents = dup("target");
                                   }),
      kind<api_quor_Umask_req_t>("Umask req", 4, qel_xdr_api_quor_Umask_req_t,
                                 [](api_quor_Umask_req_t* r) { r->CMask = 077; }),
      kind<api_quor_Umask_rply_t>("Umask rply", 4, qel_xdr_api_quor_Umask_rply_t,
                                  [](api_quor_Umask_rply_t* r) { r->OMask = 027; }),
      kind<api_quor_Utime_req_t>("Utime req", 16, qel_xdr_api_quor_Utime_req_t,
                                 [](api_quor_Utime_req_t* r) {
                                   r->Path = dup("/a/b");
                                   r->Times.actime = 1;
                                   // A negative time checks that the sign survives the 4-byte wire
                                   // field.
                                   r->Times.modtime = -2;
                                 }),
      kind<api_quor_Unlink_req_t>("Unlink req", 8, qel_xdr_api_quor_Unlink_req_t, fillPath),
  };
}

}  // namespace

// ---- golden wire forms ----

TEST(XdrNamespace, FilesetGetAttrsWithNoSelectorIs24Bytes) {
  // With the four selectors zero, the request shrinks to four selector words and the 8-byte
  // attribute mask.
  api_quor_FilesetGetAttrs_req_t r;
  memset(&r, 0, sizeof r);
  // The unselected members are deliberately non-zero: if one were sent, the bytes would differ
  // from the expected form.
  strcpy(r.Name, "not sent");
  r.FilesetId = 77;
  r.CoreServerID = 5;
  // The two halves differ so that word order shows: the high word 1 is sent before the low word 3.
  r.FilesetAttrBits = 0x0000000100000003ULL;
  Bytes want = B().u32(0).u32(0).u32(0).u32(0).u32(1).u32(3);
  ASSERT_EQ(24u, want.size());
  expect_golden(qel_xdr_api_quor_FilesetGetAttrs_req_t, &r, want);

  api_quor_FilesetGetAttrs_req_t back;
  memset(&back, 0, sizeof back);
  size_t used = 0;
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_FilesetGetAttrs_req_t, want, &back, &used));
  EXPECT_EQ(24u, used);
  EXPECT_EQ(0x0000000100000003ULL, back.FilesetAttrBits);
  // The target was zeroed first, so zero here means that the 77 set on the sending side did not
  // travel.
  EXPECT_EQ(0u, back.FilesetId);
  EXPECT_EQ('\0', back.Name[0]);
}

// The selector words come in the order name, id, handle, server, and the selected values follow in
// that same order before the attribute bits. The two halves of the test select complementary
// pairs, so between them each of the four values is sent once and left out once.
TEST(XdrNamespace, FilesetGetAttrsSendsOnlySelectedValues) {
  api_quor_FilesetGetAttrs_req_t r;
  memset(&r, 0, sizeof r);
  r.useName = 1;
  r.useSrvrID = 1;
  strcpy(r.Name, "fs1");
  r.FilesetId = 77;  // not selected
  r.CoreServerID = 0x0A0B0C0D;
  r.FilesetAttrBits = 0xFF;
  // The name is sent as a fixed 128-byte field with no length word; the initializer zeroes the
  // remaining 125 bytes.
  char name[128] = {'f', 's', '1'};
  Bytes want = B().u32(1).u32(0).u32(0).u32(1).raw(name, 128).u32(0x0A0B0C0D).u64(0xFF);
  ASSERT_EQ(16u + 128 + 4 + 8, want.size());
  expect_golden(qel_xdr_api_quor_FilesetGetAttrs_req_t, &r, want);

  api_quor_FilesetGetAttrs_req_t back;
  memset(&back, 0, sizeof back);
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_FilesetGetAttrs_req_t, want, &back));
  EXPECT_STREQ("fs1", back.Name);
  EXPECT_EQ(0x0A0B0C0Du, back.CoreServerID);
  EXPECT_EQ(0u, back.FilesetId);

  // Clearing the record removes the name and server id of the first half, which would otherwise
  // still be selected.
  memset(&r, 0, sizeof r);
  r.useID = 1;
  r.useHandle = -1;  // any non-zero word selects
  r.FilesetId = 0x0102030405060708ULL;
  fillHandle(&r.FilesetHandle, 4);
  B want2;
  // The selector is expected as -1 and not as 1: the word goes out as it was given. The 64-bit id
  // follows, high half first, and the closing u64(0) is the attribute mask, which was left zero.
  want2.u32(0).u32(1).i32(-1).u32(0).u64(0x0102030405060708ULL);
  handleWire(want2, 4).u64(0);
  expect_golden(qel_xdr_api_quor_FilesetGetAttrs_req_t, &r, want2);

  memset(&back, 0, sizeof back);
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_FilesetGetAttrs_req_t, want2, &back));
  // A whole-record comparison works because both records were zeroed, padding included, and the
  // members set in r are the ones that were selected and sent.
  EXPECT_EQ(0, memcmp(&r, &back, sizeof r));
}

TEST(XdrNamespace, UmaskUsesThePortableModeLayout) {
  // Octal 022 is 0x12, so permission bits keep their native values on the wire.
  api_quor_Umask_req_t q;
  q.CMask = 022;
  expect_golden(qel_xdr_api_quor_Umask_req_t, &q, B().u32(0x12));

  api_quor_Umask_rply_t a;
  // Set to a value other than the expected one, so that the check below can pass only if the
  // decoder stored the mode.
  a.OMask = 0;
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_Umask_rply_t, B().u32(0x12), &a));
  EXPECT_EQ(mode_t(022), a.OMask);

  api_quor_Mkdir_req_t m;
  m.Path = const_cast<char*>("/d");
  // The file type does not keep its native value. On Linux S_IFDIR | 0755 is 0x41ED, but the wire
  // holds 0x101ED: the permission bits 0x1ED are unchanged and the directory type is sent as
  // 0x10000.
  m.Mode = S_IFDIR | 0755;
  expect_golden(qel_xdr_api_quor_Mkdir_req_t, &m, B().str("/d").u32(0x101ED));
}

TEST(XdrNamespace, PathRequestsInWireOrder) {
  api_quor_Chown_req_t c;
  c.Path = const_cast<char*>("/x/y");
  c.Owner = 1000;
  c.Group = 20;
  // The length of a path does not count the terminator, so "/x/y" is sent as 4. Names inside
  // listing entries differ: their length includes it.
  expect_golden(qel_xdr_api_quor_Chown_req_t, &c,
               B().u32(4).raw({'/', 'x', '/', 'y'}).u32(1000).u32(20));

  api_quor_Symlink_req_t s;
  s.Path = const_cast<char*>("/new");
  s.Contents = const_cast<char*>("old/target");
  expect_golden(qel_xdr_api_quor_Symlink_req_t, &s, B().str("/new").str("old/target"));

  api_quor_Utime_req_t u;
  u.Path = const_cast<char*>("/f");
  u.Times.actime = 0x11223344;
  u.Times.modtime = -1;
  // The two characters of "/f" are padded to four bytes by raw(), and the modification time -1
  // goes out as four 0xFF bytes.
  expect_golden(qel_xdr_api_quor_Utime_req_t, &u,
               B().u32(2).raw({'/', 'f'}).u32(0x11223344).raw({0xFF, 0xFF, 0xFF, 0xFF}));

  api_quor_ReadAttrs_req_t r;
  r.Dirdes = 7;
  r.OffsetIn = 0x0000000200000001ULL;
  r.EntryCount = 4000;
  r.GetAttributes = 1;
  // The offset is split into its high word 2 and low word 1, between the directory number and the
  // entry count.
  expect_golden(qel_xdr_api_quor_ReadAttrs_req_t, &r, B().u32(7).u32(2).u32(1).u32(4000).u32(1));

  api_quor_FileGetXAttributes_req_t x;
  x.Path = const_cast<char*>("/f");
  x.Flags = 8;
  x.StorageLevel = 0;
  expect_golden(qel_xdr_api_quor_FileGetXAttributes_req_t, &x, B().str("/f").u32(8).u32(0));
}

TEST(XdrNamespace, ReadAttrsReplyDecodesIntoTheCallersArray) {
  B want;
  // The header is the count 2, End 1 and then the 8-byte offset 0x1234. End comes before the
  // offset here, whereas the fileset and junction listings send the offset first.
  want.u32(2).u32(1).u32(0).u32(0x1234);
  // The name length counts the terminator: "a" is sent as 2 and "bb" below as 3, and both are
  // padded to four bytes.
  want.u32(2).raw({'a', 0});
  handleWire(want, 1).u64(10);
  attrsWire(want, 1);
  want.u32(3).raw({'b', 'b', 0});
  handleWire(want, 2).u64(20);
  attrsWire(want, 2);
  ASSERT_EQ(16u + 2 * (8 + 44 + 8 + 592), want.b.size());

  // Three slots for a reply of two entries, so one slot is left to show whether the decoder writes
  // past the count.
  ns_DirEntry_t entries[3];
  memset(entries, 0, sizeof entries);
  entries[2].ObjOffset = 0xABCD;  // beyond the reply: must stay
  api_quor_ReadAttrs_rply_t r;
  memset(&r, 0, sizeof r);
  r.Dirent = entries;
  r.DirentCapacity = 3;
  size_t used = 0;
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_ReadAttrs_rply_t, want, &r, &used));
  EXPECT_EQ(want.b.size(), used);
  EXPECT_EQ(2u, r.entryCount);
  EXPECT_EQ(1u, r.End);
  EXPECT_EQ(0x1234u, r.OffsetOut);
  // The decoder kept the given array and did not put one of its own in its place.
  EXPECT_EQ(entries, r.Dirent);

  // The expected entry is built in a zeroed record because memcmp also covers padding and the
  // unused tail of Name, which are zero in the array as well.
  ns_DirEntry_t e;
  memset(&e, 0, sizeof e);
  strcpy(e.Name, "a");
  fillHandle(&e.ObjHandle, 1);
  e.ObjOffset = 10;
  fillAttrs(&e.Attrs, 1);
  EXPECT_EQ(0, memcmp(&e, &entries[0], sizeof e));
  memset(&e, 0, sizeof e);
  strcpy(e.Name, "bb");
  fillHandle(&e.ObjHandle, 2);
  e.ObjOffset = 20;
  fillAttrs(&e.Attrs, 2);
  EXPECT_EQ(0, memcmp(&e, &entries[1], sizeof e));
  EXPECT_EQ(0xABCDu, entries[2].ObjOffset);

  // Releasing leaves the caller's array alone.
  release(qel_xdr_api_quor_ReadAttrs_rply_t, &r);
  // The count and the entries must survive the release too, since the same record is encoded again
  // below and has to give the two-entry form.
  EXPECT_EQ(entries, r.Dirent);

  // And the encoder produces the same bytes from those entries.
  expect_golden(qel_xdr_api_quor_ReadAttrs_rply_t, &r, want);
}

TEST(XdrNamespace, StatReplyDecodesIntoTheCallersRecord) {
  // Neighbouring fields mostly carry different small numbers, so a swapped pair shows up in the
  // checks below. The total is sixteen 4-byte words and three 8-byte ones: 64 + 24 = 88.
  Bytes body = B()
                   .u32(1)
                   .u64(2)
                   .u32(3)
                   .u32(0)
                   .u32(4)
                   .u32(5)
                   .u32(0)
                   .u64(0)
                   .u32(6)
                   .u32(7)
                   .u32(8)
                   .u32(512)
                   .u32(9)
                   .u32(0)
                   .u32(0)
                   .u32(0)
                   .u32(0)
                   .u64(100)
                   .u32(040700);
  ASSERT_EQ(88u, body.size());
  // Both codecs have the same function type, which the braced list requires, so a single reply
  // record serves for Stat and Lstat.
  for (auto decode : {qel_xdr_api_quor_Stat_rply_t, qel_xdr_api_quor_Lstat_rply_t}) {
    quor_stat_t st;
    // Filled with 0xEE and not zero, so that a checked field the decoder skipped cannot pass by
    // accident.
    memset(&st, 0xEE, sizeof st);
    api_quor_Stat_rply_t r;
    r.StatBuf = &st;
    ASSERT_TRUE(wire::decode(decode, body, &r));
    EXPECT_EQ(&st, r.StatBuf);
    EXPECT_EQ(1u, st.st_dev);
    EXPECT_EQ(2u, st.st_ino);
    EXPECT_EQ(3u, st.st_nlink);
    EXPECT_EQ(7u, st.quor_st_mtime);
    EXPECT_EQ(100u, st.st_size);
    // Here the mode is plain 040700 on both sides, unlike the translated mode of the Mkdir
    // request.
    EXPECT_EQ(040700u, st.st_mode);
    release(decode, &r);
    EXPECT_EQ(&st, r.StatBuf);  // the caller's record is not freed
  }
}

TEST(XdrNamespace, ConversionRecordsCarryTheirCount) {
  api_namespec_t entries[1];
  memset(entries, 0, sizeof entries);
  entries[0].Type = NS_NAMESPEC_USER;
  entries[0].Id = 1001;
  entries[0].RealmId = 3;
  strcpy(entries[0].Name, "alice");
  api_quor_ConvertIdsToNames_req_t r{1, entries};
  char name[128] = "alice";
  char realm[256] = {};
  // A user entry has type 2 on the wire. The name and realm follow as full-width arrays without
  // length words, so "alice" still takes 128 bytes and the empty realm 256.
  Bytes want = B().u32(1).u32(2).u32(1001).u32(3).raw(name, 128).raw(realm, 256);
  expect_golden(qel_xdr_api_quor_ConvertIdsToNames_req_t, &r, want);

  // The bytes of the request are decoded as the reply, which works because the two share one wire
  // form. Specs starts out null, so the decoder allocates the entries, and the release below must
  // free them and reset the pointer.
  api_quor_ConvertIdsToNames_rply_t back{};
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_ConvertIdsToNames_rply_t, want, &back));
  ASSERT_EQ(1, back.NumEntries);
  ASSERT_NE(nullptr, back.Specs);
  EXPECT_EQ(0, memcmp(entries, back.Specs, sizeof entries));
  release(qel_xdr_api_quor_ConvertIdsToNames_rply_t, &back);
  EXPECT_EQ(nullptr, back.Specs);
}

TEST(XdrNamespace, ListingRepliesPutTheCountFirst) {
  quor_global_fsent_t fs[1];
  memset(fs, 0, sizeof fs);
  fs[0].FilesetId = 5;
  strcpy(fs[0].FilesetName, "f");
  fs[0].CoreServerId = 6;
  // The expected bytes hold the count 1, the offset as words 1 and 0, End 1 and then the entry;
  // the two trailing zeros of the initializer are not sent.
  api_quor_FilesetListAll_rply_t l{1, 0x0000000100000000ULL, 1, fs, 0, 0};
  Bytes want = B().u32(1).u32(1).u32(0).u32(1).u64(5).u32(2).raw({'f', 0}).u32(6);
  expect_golden(qel_xdr_api_quor_FilesetListAll_rply_t, &l, want);

  quor_junction_ent_t j[1];
  memset(j, 0, sizeof j);
  strcpy(j[0].JunctionPathName, "/jn");
  fillHandle(&j[0].FilesetHandle, 1);
  fillHandle(&j[0].JunctionHandle, 2);
  api_quor_GetJunctions_rply_t g{1, 9, 0, j, 0, 0};
  B wantj;
  wantj.u32(1).u64(9).u32(0);
  // "/jn" with its terminator is exactly four bytes, so no padding follows. The path sits between
  // the fileset handle and the junction handle.
  handleWire(wantj, 1).u32(4).raw({'/', 'j', 'n', 0});
  handleWire(wantj, 2);
  expect_golden(qel_xdr_api_quor_GetJunctions_rply_t, &g, wantj);
  api_quor_GetJunctions_rply_t gb{};
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_GetJunctions_rply_t, wantj, &gb));
  ASSERT_NE(nullptr, gb.JentPtr);
  // j was zeroed before it was filled, so this also requires the decoded entries to be zero past
  // the end of the path.
  EXPECT_EQ(0, memcmp(j, gb.JentPtr, sizeof j));
  release(qel_xdr_api_quor_GetJunctions_rply_t, &gb);
}

TEST(XdrNamespace, EmptyListingsLeaveTheEntryPointerNull) {
  // The same 16-byte header is a complete empty reply for both listings: count 0, offset 7, End 1.
  // Nothing is allocated for it, so the test has nothing to release.
  Bytes empty = B().u32(0).u64(7).u32(1);
  api_quor_FilesetListAll_rply_t f{};
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_FilesetListAll_rply_t, empty, &f));
  EXPECT_EQ(0u, f.entryCount);
  EXPECT_EQ(7u, f.OffsetOut);
  EXPECT_EQ(1u, f.End);
  EXPECT_EQ(nullptr, f.FSentPtr);
  api_quor_GetJunctions_rply_t g{};
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_GetJunctions_rply_t, empty, &g));
  EXPECT_EQ(nullptr, g.JentPtr);
  api_quor_ConvertNamesToIds_rply_t c{};
  // A conversion reply has no offset or End, so an empty one is just its 4-byte count.
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_ConvertNamesToIds_rply_t, B().u32(0), &c));
  EXPECT_EQ(nullptr, c.Specs);
}

TEST(XdrNamespace, StringRepliesAllocateOrFillTheGivenBuffer) {
  Bytes body = B().str("/home/me");
  // A null Buf asks the decoder to allocate the string, which the caller then gives back through
  // release().
  api_quor_Getcwd_rply_t g{};
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_Getcwd_rply_t, body, &g));
  ASSERT_NE(nullptr, g.Buf);
  EXPECT_STREQ("/home/me", g.Buf);
  release(qel_xdr_api_quor_Getcwd_rply_t, &g);
  EXPECT_EQ(nullptr, g.Buf);

  // Sized for the longest accepted text plus its terminator. The reply is given the pointer
  // without a length, so a caller's buffer must be at least this large.
  char buf[QEL_NS_PATH_MAX + 1];
  api_quor_Readlink_rply_t rl{buf};
  ASSERT_TRUE(wire::decode(qel_xdr_api_quor_Readlink_rply_t, body, &rl));
  EXPECT_EQ(buf, rl.Contents);
  EXPECT_STREQ("/home/me", buf);
}

// ---- round trips ----

TEST(XdrNamespace, EveryMessageRoundTripsAtItsWireSize) {
  // The cases come from the same table as the truncation test, so a message added to kinds() gets
  // both checks.
  for (const wire::Case& k : kinds()) wire::expect_round_trip(k);
}

// ---- malformed input ----

TEST(XdrNamespace, EveryTruncationFails) {
  for (const wire::Case& k : kinds()) wire::expect_truncations_fail(k);
}

// A reply with more entries than the caller's array holds is refused
// whole, and the array is left as it was: keeping what fits would leave the
// rest of the directory out, since the reply's End and OffsetOut count
// every entry it carried. Without an array the entries are read past, so
// that a reply nobody waits for any more is dropped in step.
TEST(XdrNamespace, ReadAttrsReplyAboveTheCapacityIsRefused) {
  B body;
  // Count 3, End 0, offset 3. Entry i is named "a", "b" or "c" and has i as its object offset, by
  // which the kept entries are recognised below.
  body.u32(3).u32(0).u64(3);
  for (uint32_t i = 0; i < 3; i++) {
    body.u32(2).raw({uint8_t('a' + i), 0});
    handleWire(body, i).u64(i);
    attrsWire(body, i);
  }
  // The body has three entries: capacities 0 and 2 are too small, 3 fits exactly and 4 leaves a
  // slot over. In the last row there is no array, so the capacity of 5 plays no part; the reply is
  // accepted but none of its entries is kept.
  struct {
    uint32_t capacity;
    bool array;
    bool accepted;
    uint32_t kept;
  } cases[] = {{0, true, false, 0}, {2, true, false, 0}, {3, true, true, 3},
               {4, true, true, 3},  {5, false, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    ns_DirEntry_t entries[4];
    // A pattern other than zero makes stray writes visible, including a write of zeros.
    memset(entries, 0x5a, sizeof entries);
    api_quor_ReadAttrs_rply_t r;
    memset(&r, 0, sizeof r);
    r.Dirent = c.array ? entries : nullptr;
    r.DirentCapacity = c.capacity;
    size_t used = 0;
    EXPECT_EQ(c.accepted, bool(wire::decode(qel_xdr_api_quor_ReadAttrs_rply_t, body, &r, &used)));
    if (c.accepted) {
      // The consumed length is compared only on success. It matters most for the row without an
      // array, where the entries must still be read to their end.
      EXPECT_EQ(body.b.size(), used);
    }
    // The count is what the caller may read from the array, so it is 0 both after a refusal and
    // when the entries were read past.
    EXPECT_EQ(c.kept, r.entryCount);
    for (uint32_t i = 0; i < c.kept; i++) EXPECT_EQ(i, entries[i].ObjOffset);
    // Nothing is handed over past what was kept.
    const unsigned char* rest = reinterpret_cast<const unsigned char*>(&entries[c.kept]);
    // With three entries kept this checks the fourth slot. With none kept it checks the whole
    // array, so for capacity 2 it also shows that the first two entries were not stored before the
    // refusal.
    EXPECT_TRUE(std::all_of(rest, rest + (4 - c.kept) * sizeof entries[0],
                            [](unsigned char b) { return b == 0x5a; }));
  }
}

TEST(XdrNamespace, BadCountsAndLengthsAreRefused) {
  // One character over the limit, so it pairs with the path of exactly the limit that is accepted
  // at the end of the test.
  std::string longPath(QEL_NS_PATH_MAX + 1, 'p');
  // The handle and attributes come ahead of the storage entries in the extended reply, so the
  // volume count under test can only be reached behind a well-formed head.
  B xattrHead;
  handleWire(xattrHead, 0);
  attrsWire(xattrHead, 0);
  // Several rows put real data behind the bad count, so that a decoder which stored entries before
  // checking would have something to store. In the eleven-volume row the body is complete: the
  // count and 28 bytes finish the first storage entry, then come 11 volumes of 44 bytes and four
  // more entries of 32, so the refusal must come from the count and not from running out of data.
  const std::vector<wire::Bad> cases = {
      {"negative NumEntries, ids to names", B().i32(-1).zeros(396),
       decoder(qel_xdr_api_quor_ConvertIdsToNames_req_t)},
      {"negative NumEntries, reply", B().i32(-2),
       decoder(qel_xdr_api_quor_ConvertIdsToNames_rply_t)},
      {"most negative NumEntries", B().i32(INT32_MIN),
       decoder(qel_xdr_api_quor_ConvertNamesToIds_rply_t)},
      {"huge NumEntries", B().i32(INT32_MAX).zeros(396),
       decoder(qel_xdr_api_quor_ConvertNamesToIds_req_t)},
      {"huge fileset count", B().u32(0xFFFFFFFF).u64(0).u32(0).zeros(24),
       decoder(qel_xdr_api_quor_FilesetListAll_rply_t)},
      {"fileset count beyond the data", B().u32(100000).u64(0).u32(0).zeros(24 * 3),
       decoder(qel_xdr_api_quor_FilesetListAll_rply_t)},
      {"huge junction count", B().u32(0x10000000).u64(0).u32(0).zeros(96),
       decoder(qel_xdr_api_quor_GetJunctions_rply_t)},
      {"path over 1024", B().str(longPath.c_str()), decoder(qel_xdr_api_quor_Stat_req_t)},
      {"path length huge", B().u32(0xFFFFFFF0).zeros(8), decoder(qel_xdr_api_quor_Chdir_req_t)},
      {"second path over 1024", B().str("/a").str(longPath.c_str()),
       decoder(qel_xdr_api_quor_Rename_req_t)},
      {"link text over 1024", B().str(longPath.c_str()),
       decoder(qel_xdr_api_quor_Readlink_rply_t)},
      {"eleven volumes in extended attributes",
       B().cat(xattrHead.b).u32(11).zeros(28 + 11 * 44 + 4 * 32),
       decoder(qel_xdr_api_quor_FileGetXAttributes_rply_t)},
  };
  wire::expect_all_refused(cases);

  // A 1024-character path is the longest accepted.
  std::string maxPath(QEL_NS_PATH_MAX, 'p');
  EXPECT_TRUE(decoder(qel_xdr_api_quor_Stat_req_t)(B().str(maxPath.c_str())));
}

TEST(XdrNamespace, EncodingRefusesWhatCannotBeSent) {
  // The flag is set to true again before each encode, so a false afterwards is the result of that
  // call and not left over from the one before.
  bool ok = true;
  api_quor_Stat_req_t s{nullptr};
  wire::encode(qel_xdr_api_quor_Stat_req_t, &s, &ok);
  EXPECT_FALSE(ok) << "null path";

  std::string longPath(QEL_NS_PATH_MAX + 1, 'p');
  s.Path = longPath.data();
  ok = true;
  wire::encode(qel_xdr_api_quor_Stat_req_t, &s, &ok);
  EXPECT_FALSE(ok) << "path over 1024";

  api_namespec_t oneName{};
  // The pointer is valid, which leaves the negative count as the reason for refusing.
  api_quor_ConvertIdsToNames_req_t c{-1, &oneName};
  ok = true;
  wire::encode(qel_xdr_api_quor_ConvertIdsToNames_req_t, &c, &ok);
  EXPECT_FALSE(ok) << "negative NumEntries";

  api_quor_Stat_rply_t sr{nullptr};
  ok = true;
  wire::encode(qel_xdr_api_quor_Stat_rply_t, &sr, &ok);
  EXPECT_FALSE(ok) << "stat reply without a record";
  // With no record to fill the reply is still read off whole (a reply
  // whose caller gave up waiting is dropped so), and none is made up.
  size_t used = 0;
  // Encoding and decoding treat a null StatBuf differently: encoding fails, while decoding
  // succeeds and consumes the full 88 bytes, so whatever follows on the stream is still read from
  // the right place.
  EXPECT_TRUE(wire::decode(qel_xdr_api_quor_Stat_rply_t, B().zeros(88), &sr, &used));
  EXPECT_EQ(used, 88u);
  EXPECT_EQ(sr.StatBuf, nullptr);

  api_quor_ReadAttrs_rply_t ra{};
  // Dirent is null after the value initialization, so the count promises an entry that the encoder
  // has nowhere to read from.
  ra.entryCount = 1;
  ok = true;
  wire::encode(qel_xdr_api_quor_ReadAttrs_rply_t, &ra, &ok);
  EXPECT_FALSE(ok) << "entries announced without an array";
}
