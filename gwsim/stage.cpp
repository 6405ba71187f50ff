// Residency changes and asynchronous stages of gwsim; see stage.h.
#include "stage.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "journal.h"
#include "queries.h"
#include "reply.h"
#include "session.h"

namespace {

// The deepest bytes count held on any level: the file's length as stored.
uint64_t stored_bytes(const gw_meta_t* m) {
  // Levels without the data flag are passed over, whatever their count says; the result is 0 when
  // no level holds data.
  uint64_t n = 0;
  for (const gw_level_t& l : m->levels)
    if ((l.Flags & GW_LEVEL_DATA) && l.BytesAtLevel > n) n = l.BytesAtLevel;
  return n;
}

// The open file of a request, or -9 in *rc.
gw_openfile_t* file_of(gw_conn_t* conn, int32_t fildes, gw_reply_t* reply) {
  // On null the callers return 0, so the client gets errorcode -9 and no body.
  gw_openfile_t* f = gw_FileLookup(conn, fildes);
  if (!f) reply->errorcode = -9;
  return f;
}

}  // namespace

int gw_OnTapeOnly(const gw_meta_t* m) {
  // One disk copy with bytes settles it at once; a data level not marked as disk counts as tape,
  // and a file without data gives 0. Level 0 with DISK alone and level 1 with TAPE, DATA and 100
  // bytes gives 1.
  bool tape = false;
  for (const gw_level_t& l : m->levels) {
    if (!(l.Flags & GW_LEVEL_DATA) || l.BytesAtLevel == 0) continue;
    if (l.Flags & GW_LEVEL_DISK) return 0;
    tape = true;
  }
  return tape ? 1 : 0;
}

int gw_StageToLevel(const std::string& nspath, uint32_t level, uint64_t* bytes) {
  if (bytes) *bytes = 0;
  if (level >= QUOR_MAX_LEVELS) return -22;
  // The lock is held from the read to the write of the record, so no other change of it comes
  // between.
  std::lock_guard<std::recursive_mutex> hold(gw_StoreLock());
  gw_meta_t m;
  int rc = gw_StoreGetMeta(nspath, &m);
  if (rc < 0) return rc;
  gw_level_t& l = m.levels[level];
  // The level's own flag decides, not its number: a level marked as tape cannot take a staged
  // copy.
  if (l.Flags & GW_LEVEL_TAPE) return -22;
  if (!gw_OnTapeOnly(&m)) return 0;
  uint64_t n = stored_bytes(&m);
  // Staging changes the record alone; no file bytes move. The tape level keeps its copy, and the
  // old flags of this level are replaced.
  l.Flags = GW_LEVEL_DISK | GW_LEVEL_DATA;
  l.BytesAtLevel = n;
  if (l.StripeWidth == 0) l.StripeWidth = 1;
  l.volumes.clear();
  rc = gw_StorePutMeta(nspath, &m);
  if (rc == 0 && bytes) *bytes = n;
  return rc;
}

int gw_HandlePurge(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_quor_Purge_req_t* rq = static_cast<const api_quor_Purge_req_t*>(req);
  char what[48];
  snprintf(what, sizeof what, " level=%u flags=0x%X", unsigned(rq->StorageLevel), unsigned(rq->Flags));
  conn->note += what;
  gw_openfile_t* f = file_of(conn, rq->Fildes, reply);
  if (!f) return 0;
  conn->note += " path=" + gw_JournalText(f->path);
  // The whole file is purged or nothing: a byte range is refused, and the level is checked before
  // it indexes m.levels below.
  if (rq->StorageLevel >= QUOR_MAX_LEVELS || rq->Offset != 0 || rq->Length != 0) {
    reply->errorcode = -22;
    return 0;
  }
  std::lock_guard<std::recursive_mutex> hold(gw_StoreLock());
  gw_meta_t m;
  int rc = gw_StoreGetMeta(f->path, &m);
  if (rc == 0 && (m.OptionFlags & GW_OPTION_PURGE_LOCK)) rc = -1;
  api_quor_Purge_rply_t r = {0};
  gw_level_t& l = m.levels[rq->StorageLevel];
  if (rc == 0 && (l.Flags & GW_LEVEL_DATA) && l.BytesAtLevel > 0) {
    // Only a copy that a deeper level also holds may go.
    bool kept = false;
    // The deepest level has nothing below it, so its copy stays. With 100 bytes on level 0, a
    // level 1 holding 100 lets them go; one holding 80 does not, and the reply says 0 bytes
    // purged.
    for (uint32_t k = rq->StorageLevel + 1; k < QUOR_MAX_LEVELS; k++)
      kept = kept || ((m.levels[k].Flags & GW_LEVEL_DATA) &&
                      m.levels[k].BytesAtLevel >= l.BytesAtLevel);
    if (kept) {
      r.RetBytesPurged = l.BytesAtLevel;
      // The medium flag stays, so the level is still known as disk or tape.
      l.Flags &= ~uint32_t(GW_LEVEL_DATA);
      l.BytesAtLevel = 0;
      rc = gw_StorePutMeta(f->path, &m);
    }
  }
  if (rc < 0) {
    reply->errorcode = rc;
    return 0;
  }
  return gw_ReplyWithBody(reply, (xdrproc_t)qel_xdr_api_quor_Purge_rply_t, &r);
}

int gw_HandleMigrate(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_quor_Migrate_req_t* rq = static_cast<const api_quor_Migrate_req_t*>(req);
  gw_openfile_t* f = file_of(conn, rq->Fildes, reply);
  if (!f) return 0;
  conn->note += " path=" + gw_JournalText(f->path);
  // Written so that no level wraps around past the check.
  if (rq->SrcLevel >= QUOR_MAX_LEVELS - 1) {
    reply->errorcode = -22;
    return 0;
  }
  std::lock_guard<std::recursive_mutex> hold(gw_StoreLock());
  gw_meta_t m;
  int rc = gw_StoreGetMeta(f->path, &m);
  if (rc < 0) {
    reply->errorcode = rc;
    return 0;
  }
  api_quor_Migrate_rply_t r = {0};
  const gw_level_t& src = m.levels[rq->SrcLevel];
  gw_level_t& dst = m.levels[rq->SrcLevel + 1];
  bool has = (src.Flags & GW_LEVEL_DATA) && src.BytesAtLevel > 0;
  // Equal byte counts are taken as the same copy; a next level with another count is written
  // again.
  bool there = (dst.Flags & GW_LEVEL_DATA) && dst.BytesAtLevel == src.BytesAtLevel;
  if (has && !there) {
    uint64_t n = src.BytesAtLevel;
    if (!(dst.Flags & (GW_LEVEL_DISK | GW_LEVEL_TAPE))) dst.Flags |= GW_LEVEL_TAPE;
    dst.Flags |= GW_LEVEL_DATA;
    dst.BytesAtLevel = n;
    if (dst.StripeWidth == 0) dst.StripeWidth = 1;
    if ((dst.Flags & GW_LEVEL_TAPE) && dst.volumes.empty()) {
      gw_volume_t v{};
      // Name and position are derived from the object id, so the same file gets the same volume
      // again: ObjId 123456789 gives MIGVV23456789 at position 56789.
      v.vvid = "MIGVV" + std::to_string(m.ObjId % 100000000);
      v.RelPosition = int32_t(m.ObjId % 100000);
      v.label = "MIG001";
      dst.volumes.push_back(v);
    }
    size_t count = dst.volumes.size();
    // The bytes are split evenly with the remainder on the first volumes: 10 bytes on 3 volumes
    // give 4, 3 and 3. For a disk level without volumes count is 0, and the loop with its division
    // is not entered.
    for (size_t k = 0; k < count; k++)
      dst.volumes[k].BytesOnVV = n / count + (k < n % count ? 1 : 0);
    r.RetBytesMigrated = n;
  }
  // Flag 0x8: the source copy goes once the next level holds it, unless
  // the file is purge-locked.
  if ((rq->Flags & 0x8) && has && !(m.OptionFlags & GW_OPTION_PURGE_LOCK)) {
    // This must come after the copy: from and src are the same level, so clearing it earlier would
    // lose the byte count.
    gw_level_t& from = m.levels[rq->SrcLevel];
    from.Flags &= ~uint32_t(GW_LEVEL_DATA);
    from.BytesAtLevel = 0;
    conn->note += " purged";
  }
  // One write stores both the copy and the purge, so the record does not show one without the
  // other.
  if (has) rc = gw_StorePutMeta(f->path, &m);
  if (rc < 0) {
    reply->errorcode = rc;
    return 0;
  }
  return gw_ReplyWithBody(reply, (xdrproc_t)qel_xdr_api_quor_Migrate_rply_t, &r);
}

int gw_HandleStage(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_quor_Stage_req_t* rq = static_cast<const api_quor_Stage_req_t*>(req);
  gw_openfile_t* f = file_of(conn, rq->Fildes, reply);
  if (!f) return 0;
  uint64_t n = 0;
  reply->errorcode = gw_StageToLevel(f->path, rq->StorageLevel, &n);
  if (reply->errorcode == 0 && n > 0) conn->note += " staged";
  return 0;
}

int gw_HandleSetCOSByHints(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_quor_SetCOSByHints_req_t* rq = static_cast<const api_quor_SetCOSByHints_req_t*>(req);
  gw_openfile_t* f = file_of(conn, rq->Fildes, reply);
  if (!f) return 0;
  const gw_config_t* cfg = conn->cfg;
  std::lock_guard<std::recursive_mutex> hold(gw_StoreLock());
  gw_meta_t m;
  int rc = gw_StoreGetMeta(f->path, &m);
  struct stat st;
  // The host file's size tells whether anything was written, not the record.
  if (rc == 0 && fstat(f->fd, &st) == 0 && st.st_size > 0) rc = -22;
  uint32_t id = rq->HintsIn.COSId;
  if (rc == 0 && id == 0) {
    const gw_cos_t* p = gw_PickCOS(cfg, nullptr, rq->HintsIn.MinFileSize, gw_SessionUid(conn),
                                   gw_SessionGid(conn), gw_SessionAccount(conn), 0, 0);
    // A gateway without classes has none to pick: the file keeps its own.
    if (p) id = p->md.COSId;
    else if (!cfg->tables.cos.empty()) rc = -22;
    else id = m.COSId;
  }
  const gw_cos_t* c = rc == 0 ? gw_FindCOS(cfg, id) : nullptr;
  // With classes configured the id must be one of them; with none, the id is taken as it is.
  if (rc == 0 && !c && !cfg->tables.cos.empty()) rc = -22;
  // An unchanged class ends here with errorcode 0 and no body, and the record is not written.
  if (rc < 0 || id == m.COSId) {
    reply->errorcode = rc;
    return 0;
  }
  m.COSId = id;
  rc = gw_StorePutMeta(f->path, &m);
  if (rc < 0) {
    reply->errorcode = rc;
    return 0;
  }
  api_quor_SetCOSByHints_rply_t r;
  memset(&r, 0, sizeof r);
  if (c) r.COSout = c->md;
  r.COSout.COSId = id;
  if (gw_ReplyWithBody(reply, (xdrproc_t)qel_xdr_api_quor_SetCOSByHints_rply_t, &r) < 0) return -1;
  // On success errorcode carries the class id, set once the body has been encoded.
  reply->errorcode = int32_t(id);
  return 0;
}

namespace {

void note_level_flags(int32_t fildes, uint32_t level, uint32_t flags, std::string* note) {
  char text[80];
  snprintf(text, sizeof text, " fildes=%d level=%u flags=0x%x", int(fildes), unsigned(level),
           unsigned(flags));
  *note += text;
}

}  // namespace

void gw_NoteMigrate(const api_msghdr_t*, const void* req, std::string* note) {
  const api_quor_Migrate_req_t* rq = static_cast<const api_quor_Migrate_req_t*>(req);
  note_level_flags(rq->Fildes, rq->SrcLevel, rq->Flags, note);
}

void gw_NotePurge(const api_msghdr_t*, const void* req, std::string* note) {
  const api_quor_Purge_req_t* rq = static_cast<const api_quor_Purge_req_t*>(req);
  note_level_flags(rq->Fildes, rq->StorageLevel, rq->Flags, note);
}

void gw_NoteStageCallBack(const api_msghdr_t*, const void* req, std::string* note) {
  const api_quor_StageCallBack_req_t* rq = static_cast<const api_quor_StageCallBack_req_t*>(req);
  char text[64];
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&rq->CallBackPtr);
  bool zero = true;
  // The pointer is tested byte by byte, and the note tells just whether it is set, not its value.
  for (size_t i = 0; i < sizeof rq->CallBackPtr; i++) zero = zero && b[i] == 0;
  snprintf(text, sizeof text, " level=%u flags=0x%x callback=%s", unsigned(rq->StorageLevel),
           unsigned(rq->Flags), zero ? "zero" : "set");
  *note += " path=" + gw_JournalText(rq->Path);
  *note += text;
}
