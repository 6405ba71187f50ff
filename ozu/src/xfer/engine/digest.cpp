// Digest bookkeeping of one transfer: the stored digest, the computed one,
// storing it and comparing the two.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core_errors.h"
#include "ozu_log.h"
#include "core_util.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_api.h"
#include "quor_hash.h"
#include "xfer_digest.h"
#include "xfer_record.h"
#include "xfer_report.h"

namespace {

// Carries a transfer's checksum from its start to its verdict. ozu_StartDigest creates the running
// hash in ctl->hashInfo, the transfer threads feed it, and ozu_FDigest_FinishHashDigest turns it
// into bytes. From there ozu_FDigest_SetFileChecksum attaches those bytes to the stored file,
// while getExistingHash loads a file's stored digest into ctl->fileHashInfo for
// ozu_FDigest_Compare to hold against them. Checksum type 0 stands for no digest, and each
// hashValue is heap memory of the record, freed before it is replaced.
const char *typeName(int t)
{
  const char *n = ozu_CksumTypeToString(t);
  return n ? n : "unknown";
}

}  // namespace

// The string is malloc'd and the caller frees it. Null comes back for a negative length, for
// missing bytes or when memory runs out; length 0 gives an empty digest text.
char *ozu_FDigestToString(int style, const unsigned char *bytes, int length)
{
  if (length < 0 || (length > 0 && bytes == nullptr))
    return nullptr;
  // Two digits a byte and the terminator, plus three for the X and the two quotes of the SQL form:
  // 4 bytes need 9 characters, or 12 as X'0A1B2C3D'.
  size_t n = size_t(length) * 2 + 1 + (style == SQL_UPPERCASE_HEX ? 3 : 0);
  char *s = static_cast<char *>(malloc(n));
  if (s == nullptr)
    return nullptr;
  const char *digits = style == LOWERCASE_HEX ? "0123456789abcdef" : "0123456789ABCDEF";
  char *p = s;
  if (style == SQL_UPPERCASE_HEX) {
    *p++ = 'X';
    *p++ = '\'';
  }
  for (int i = 0; i < length; ++i) {
    *p++ = digits[bytes[i] >> 4];
    *p++ = digits[bytes[i] & 0xf];
  }
  if (style == SQL_UPPERCASE_HEX)
    *p++ = '\'';
  *p = '\0';
  return s;
}

// Returns 1 for a usable digest and 0 otherwise, with the reason in msg when the caller passes
// one.
int ozu_FDigestIsValid(transfer_t *ctl, char *msg, size_t msgSize)
{
  const ozu_uda_hash_t *h = &ctl->hashInfo;
  // With no digest wanted there is nothing to check, so the length and value are not looked at.
  if (h->ozuCksumType == 0)
    return 1;
  if (h->hashLen < 1 || h->hashLen > QUOR_FILE_HASH_BUFFER_LEN) {
    if (msg)
      snprintf(msg, msgSize, "invalid digest length. Should be greater than 0 and maximum of %u",
               unsigned(QUOR_FILE_HASH_BUFFER_LEN));
    return 0;
  }
  // The scan stops at the first byte that is not zero. A null hashValue skips it and is caught by
  // the test that follows.
  bool zero = true;
  for (int i = 0; h->hashValue && i < h->hashLen && zero; ++i)
    zero = h->hashValue[i] == 0;
  // A 32-bit check of zero (the CRC of no data) is a result like any other;
  // only a cryptographic digest of all zero bytes is suspect.
  if (h->hashValue == nullptr || (zero && h->hashLen > 4)) {
    if (msg)
      snprintf(msg, msgSize, "null or zeroed digest in buffer");
    return 0;
  }
  return 1;
}

// Leaves hashInfo in one of two states: value and length both set, or null and 0. A return of 0
// also covers the case where there was no hash to finish.
int ozu_FDigest_FinishHashDigest(transfer_t *ctl)
{
  ozu_uda_hash_t *h = &ctl->hashInfo;
  const char *path = ctl->quorFile.quorPath ? ctl->quorFile.quorPath : "";
  // The old value goes before the early return, so a digest of an earlier pass cannot be stored or
  // compared as if it belonged to this one.
  h->hashLen = 0;
  free(h->hashValue);
  h->hashValue = nullptr;
  if (h->ozuCksumType == 0 || h->theHash == nullptr)
    return 0;
  int len = quor_HashDigestLength(quor_hash_type_t(h->ozuCksumType));
  if (len <= 0) {
    xfer_Report(&ctl->out, OZU_EX_OSERR, OZU_TO_ALL,
               "*** %s: internal error file %s quor_HashDigestLength returned %d for hash type %d (%s,%d)\n",
               "ozu_FDigest_FinishHashDigest", core_NameText(path).c_str(), len, h->ozuCksumType, __FILE__, __LINE__);
    return len;
  }
  h->hashValue = static_cast<unsigned char *>(calloc(1, size_t(len)));
  if (h->hashValue == nullptr) {
    xfer_MallocError(&ctl->out, len, "ozu_FDigest_FinishHashDigest", __FILE__, __LINE__);
    return -12;
  }
  int rc = quor_HashFinishDigest(h->theHash, h->hashValue, uint32_t(len));
  if (rc < 0) {
    if (rc == -77) {
      xfer_Report(&ctl->out, OZU_EX_OSERR, OZU_TO_ALL,
                 "*** %s: internal error file %s: quor_HashFinishDigest returned a ZERO checksum for hash type %d "
                 "(%s,%d)\n",
                 "ozu_FDigest_FinishHashDigest", core_NameText(path).c_str(), h->ozuCksumType, __FILE__, __LINE__);
      // From here on the transfer counts as one without a digest: ozu_FDigestIsValid accepts it
      // and ozu_FDigest_SetFileChecksum copies no bytes.
      h->ozuCksumType = 0;
    } else {
      xfer_Report(&ctl->out, OZU_EX_OSERR, OZU_TO_ALL,
                 "*** %s: internal error file %s: quor_HashFinishDigest returned %d for hash type %d, length=%u "
                 "(%s,%d)\n",
                 "ozu_FDigest_FinishHashDigest", core_NameText(path).c_str(), rc, h->ozuCksumType, unsigned(len),
                 __FILE__, __LINE__);
    }
    free(h->hashValue);
    h->hashValue = nullptr;
    return rc;
  }
  h->hashLen = len;
  if (ctl->out.debug >= 3) {
    char *hex = ozu_FDigestToString(LOWERCASE_HEX, h->hashValue, len);
    fprintf(ctl->out.list, "/debug/file digest created for %s type=%d (%s) length=%d, value=[%s]\n", path,
            h->ozuCksumType, typeName(h->ozuCksumType), len, hex ? hex : "");
    free(hex);
  }
  return 0;
}

// Only the first list entry is considered. haveExistingHashInfo becomes 1 just when that entry is
// marked valid, is not older than the file and was copied; the other outcomes return nonzero and
// leave it 0.
int getExistingHash(transfer_t *ctl)
{
  const char *me = "getExistingHash";
  const char *path = ctl->quorFile.quorPath;
  ctl->haveExistingHashInfo = 0;
  uint32_t retFlags = 0;
  uint64_t stripe = 0;
  quor_file_hash_digest_list_t list;
  // Zeroed so that the free on the error path gets a null pointer if the call filled nothing in.
  memset(&list, 0, sizeof list);
  int rc = ozugw_FdigestGetCksum(0, path, &retFlags, &list, &stripe);
  if (rc != 0) {
    if (ctl->out.debug >= 1)
      fprintf(ctl->out.list, "/debug/%s: ozugw_FdigestGetCksum returend %d for %s\n", me, rc, path);
    free(list.List_val);
    return rc;
  }
  int result = 0;
  if (list.List_len == 0 || list.List_val == nullptr) {
    xfer_Report(&ctl->out, OZU_EX_STORAGE, OZU_TO_ALL,
                "*** %s: Digest is not marked 'VALID' for '%s' - verification disabled\n", me,
                core_NameText(path).c_str());
    result = -22;
  } else {
    const quor_file_hash_digest_t *d = &list.List_val[0];
    if (ctl->out.debug >= 1)
      fprintf(ctl->out.list, "/debug/%s: File digest checksum returned - type=%u flags=%X\n", me, unsigned(d->Type),
              unsigned(d->Flags));
    if (!(d->Flags & QUOR_FILE_HASH_DIGEST_VALID)) {
      xfer_Report(&ctl->out, OZU_EX_STORAGE, OZU_TO_ALL,
                  "*** %s: Digest is not marked 'VALID' for '%s' - verification disabled\n", me,
                  core_NameText(path).c_str());
      result = -22;
    } else if (uint64_t(d->ModifyTime) < uint64_t(ctl->quorFile.attrs.Attrs.TimeLastWritten)) {
      // A digest older than the last write describes earlier content. Equal times pass: a digest
      // stamped 1000 is accepted for a write at 1000 and refused for one at 1001.
      xfer_Report(&ctl->out, OZU_EX_STORAGE, OZU_TO_ALL,
                 "*** %s: Digest timestamp [%u] < last write time (%llu) for '%s' - verification disabled\n", me,
                 unsigned(d->ModifyTime), (unsigned long long)ctl->quorFile.attrs.Attrs.TimeLastWritten,
                 core_NameText(path).c_str());
      result = -22;
    } else {
      ozu_uda_hash_t *f = &ctl->fileHashInfo;
      free(f->hashValue);
      f->hashValue = static_cast<unsigned char *>(malloc(QUOR_FILE_HASH_BUFFER_LEN));
      if (f->hashValue == nullptr) {
        xfer_MallocError(&ctl->out, QUOR_FILE_HASH_BUFFER_LEN, me, __FILE__, __LINE__);
        result = -12;
      } else {
        f->ozuCksumType = int32_t(d->Type);
        f->hashedBytes = ctl->quorFile.attrs.Attrs.DataLength;
        // Type 0 has no length to ask for, and a failed lookup is stored as 0 so that hashLen is
        // never negative here.
        int len = d->Type == 0 ? 0 : quor_HashDigestLength(d->Type);
        f->hashLen = len > 0 ? len : 0;
        // Copies the whole fixed buffer, the size allocated above; hashLen tells how many of its
        // bytes count.
        memcpy(f->hashValue, d->Buffer, QUOR_FILE_HASH_BUFFER_LEN);
        ctl->haveExistingHashInfo = 1;
      }
    }
  }
  // d points into this list, so it can be freed only after the digest was copied out.
  free(list.List_val);
  return result;
}

int ozu_FDigest_SetFileChecksum(transfer_t *ctl)
{
  const char *me = "ozu_FDigest_SetFileChecksum";
  const char *path = ctl->quorFile.quorPath;
  quor_stat_t st;
  // The file's own modification time becomes the digest's timestamp below. getExistingHash later
  // refuses a digest older than the last write, so this must run after the file's data is written.
  int rc = xfer_EioRetry(&ctl->out, [&] { return quor_Stat(path, &st); });
  if (rc < 0) {
    xfer_Report(&ctl->out, OZU_EX_SOFTWARE, OZU_TO_ALL,
                "*** %s: error %d on quor_Stat call for '%s' - cannot set digest checksum\n", me, rc,
                core_NameText(path).c_str());
    return rc;
  }
  quor_file_hash_digest_t d;
  memset(&d, 0, sizeof d);
  d.Flags = QUOR_FILE_HASH_DIGEST_VALID | QUOR_FILE_HASH_GENERATED;
  // The struct was zeroed, so copying at most one byte less than the field keeps the name
  // terminated.
  strncpy(d.Creator, "ozu", sizeof d.Creator - 1);
  d.ModifyTime = st.quor_st_mtime;
  ozu_uda_hash_t *h = &ctl->hashInfo;
  d.Type = quor_hash_type_t(h->ozuCksumType);
  if (h->ozuCksumType != 0) {
    char why[128];
    // Guards the copy into the fixed d.Buffer. A digest that is too long returns -22, one failing
    // the other checks returns -77, and neither reaches the server.
    if (h->hashLen > QUOR_FILE_HASH_BUFFER_LEN) {
      xfer_Report(&ctl->out, OZU_EX_SOFTWARE, OZU_TO_ALL,
                 "*** %s: internal error. File %s digest length: %d > digest buffer size: %u - not stored\n", me,
                 core_NameText(path).c_str(), h->hashLen, unsigned(QUOR_FILE_HASH_BUFFER_LEN));
      return -22;
    }
    if (!ozu_FDigestIsValid(ctl, why, sizeof why)) {
      xfer_Report(&ctl->out, OZU_EX_SOFTWARE, OZU_TO_ALL,
                  "*** %s: internal error. File %s digest length: %d \n\t%s - not stored\n", me,
                  core_NameText(path).c_str(), h->hashLen,
                 why);
      return -77;
    }
    memcpy(d.Buffer, h->hashValue, size_t(h->hashLen));
  } else {
    // A transfer without a digest still makes the call below, with type 0 and a zeroed buffer.
    h->hashLen = 0;
  }
  quor_file_hash_digest_list_t list;
  list.List_len = 1;
  // The list borrows d from this stack frame, so it is good only for the duration of the call.
  list.List_val = &d;
  rc = ozugw_FdigestSetCksum(0, path, &list, 0);
  if (rc != 0) {
    xfer_Report(&ctl->out, OZU_EX_SOFTWARE, OZU_TO_ALL, "*** %s: ozugw_FdigestSetCksum returned error %d  QUOR file: %s\n",
                me, rc, core_NameText(path).c_str());
    return rc;
  }
  return 0;
}

// Returns 0 on a match and -1 otherwise. The lengths are compared first, so memcmp does not run
// past the shorter value.
int ozu_FDigest_Compare(transfer_t *ctl)
{
  const ozu_uda_hash_t *c = &ctl->hashInfo, *s = &ctl->fileHashInfo;
  const char *path = ctl->quorFile.quorPath;
  if (c->hashLen == s->hashLen && c->hashValue != nullptr && s->hashValue != nullptr &&
      memcmp(c->hashValue, s->hashValue, size_t(c->hashLen)) == 0) {
    fprintf(ctl->out.list, "%s: (%s) OK\n", core_NameText(path).c_str(), typeName(s->ozuCksumType));
    return 0;
  }
  // A missing value or a failed conversion stays null and is printed as (NULL); freeing null
  // afterwards does nothing.
  char *stored = s->hashValue ? ozu_FDigestToString(LOWERCASE_HEX, s->hashValue, s->hashLen) : nullptr;
  char *calc = c->hashValue ? ozu_FDigestToString(LOWERCASE_HEX, c->hashValue, c->hashLen) : nullptr;
  xfer_Report(&ctl->out, OZU_EX_STORAGE, OZU_TO_ALL, "*** %s: CHECKSUM COMPARISON failed QUOR pathname '%s'", "readQuorFile",
             core_NameText(path).c_str());
  xfer_Report(&ctl->out, OZU_EX_STORAGE, OZU_TO_ALL,
             "*** Checksum type: %s Stored checksum: %s Length: %d\n*** Calculated checksum: %s Length: %d\n",
             typeName(s->ozuCksumType), stored ? stored : "(NULL)", s->hashLen, calc ? calc : "(NULL)",
             c->hashLen);
  free(stored);
  free(calc);
  return -1;
}

int ozu_StartDigest(transfer_t *ctl, int type, const char *who)
{
  ctl->hashInfo.ozuCksumType = type;
  // If creation fails the type stays set while theHash is null. The transfer threads test theHash
  // before they hash, and ozu_FDigest_FinishHashDigest returns 0 without a value.
  ctl->hashInfo.theHash = quor_HashCreate(quor_hash_type_t(type));
  if (ctl->hashInfo.theHash != nullptr)
    return 0;
  const char *name = ozu_CksumTypeToString(type);
  xfer_Report(&ctl->out, OZU_EX_STORAGE, OZU_TO_ALL, "***%s:quor_HashCreate failed for hash algorithm '%s' QUOR pathname '%s'\n",
             who, name ? name : "", core_NameText(ctl->quorFile.quorPath).c_str());
  return -1;
}
