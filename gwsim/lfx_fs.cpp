// The lfx file-system calls on the served host directory; see lfx.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "config_values.h"
#include "dataconn.h"
#include "faults.h"
#include "reply.h"
#include "lfx.h"
#include "msg_lfx.h"
#include "session.h"
#include "store.h"

// Serves file-system requests against one host directory, walking paths and checking permissions
// itself before it calls the host. A path handler typically checks readiness, resolves the client
// path to a list of components, looks at the object, tests the session's rights and only then
// acts. One rc runs through these steps, so the first failure skips the rest. Results and failures
// both go out in reply->errorcode, while the handlers themselves return 0. The working directory
// and the open directories are kept per connection, in a state made at first use.
#define CODEC(f) reinterpret_cast<xdrproc_t>(f)

namespace {

// Counted over one whole resolution: the 41st link ends it with -40, which also stops links that
// point at each other.
const int kMaxLinks = 40;
const size_t kNameMax = 255;

// One open directory, as a snapshot of its names taken at open or rewind. Entries added later stay
// unseen until a rewind.
typedef struct lfx_dir {
  int inUse = 0;
  std::vector<std::string> comps;  // the directory
  std::vector<std::string> names;  // ".", "..", then its names in byte order
  // Index in names of the next entry to hand out; names.size() means the end is reached.
  size_t next = 0;
} lfx_dir_t;

}  // namespace

// What one connection keeps of the lfx file system (request loop only).
struct gw_lfx_state {
  int cwdSet = 0;
  std::vector<std::string> cwd;
  // The index is the descriptor the client holds. Closed entries are reused and the vector is not
  // shrunk, so the other descriptors keep their meaning.
  std::vector<lfx_dir_t> dirs;
};

namespace {

// Makes the state on first use. The slot holds a shared_ptr<void>, which still destroys a
// gw_lfx_state properly because make_shared recorded the real type.
gw_lfx_state* state_of(gw_conn_t* conn) {
  std::shared_ptr<void>& slot = gw_DataSlot(conn, GW_SLOT_LFX);
  if (!slot) slot = std::make_shared<gw_lfx_state>();
  return static_cast<gw_lfx_state*>(slot.get());
}

// Drops empty and "." components, so "/a//./b/" gives {a, b}. ".." is kept, since what it means
// depends on links that only gw_LfxResolve follows. Whether the path was absolute is lost here;
// callers look at the first character themselves.
std::vector<std::string> split(const char* path) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = path;; p++) {
    if (*p == '/' || *p == '\0') {
      if (!cur.empty() && cur != ".") out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// The path as the client sees it, without the served directory in front; no components give "/".
std::string join(const std::vector<std::string>& comps) {
  if (comps.empty()) return "/";
  std::string s;
  for (const std::string& c : comps) s += "/" + c;
  return s;
}

bool in_group(const gw_conn_t* conn, uint32_t gid) {
  if (gid == gw_SessionGid(conn)) return true;
  // The user's Groups count only while idSet is off and a user is known; otherwise the session gid
  // tested above is the only group.
  if (conn->idSet || !conn->user) return false;
  const std::vector<uint32_t>& g = conn->user->groups;
  return std::find(g.begin(), g.end(), gid) != g.end();
}

// Uses lstat, so a link as the last component is reported as the link itself. Callers that want
// its target must have resolved with follow set.
int lstat_comps(const gw_conn_t* conn, const std::vector<std::string>& comps, struct stat* st) {
  if (lstat(gw_LfxHostPath(conn, comps).c_str(), st) < 0) return gw_LfxErr(errno);
  return 0;
}

// The top is its own parent: an empty list stays empty, so ".." cannot lead out of the served
// directory.
std::vector<std::string> parent(std::vector<std::string> comps) {
  if (!comps.empty()) comps.pop_back();
  return comps;
}

// The parent of comps is a directory the session may add to or remove from.
int may_change_parent(const gw_conn_t* conn, const std::vector<std::string>& comps) {
  struct stat pst;
  int rc = lstat_comps(conn, parent(comps), &pst);
  if (rc < 0) return rc;
  if (!S_ISDIR(pst.st_mode)) return -20;
  // 3 is write (2) plus search (1): changing entries needs both, so a directory with only write
  // permission gives -13.
  return gw_LfxMay(conn, &pst, 3) ? 0 : -13;
}

// In a sticky directory only the owner of an entry or of the directory may
// remove or rename it.
int sticky_allows(const gw_conn_t* conn, const std::vector<std::string>& comps,
                  const struct stat* st) {
  struct stat pst;
  int rc = lstat_comps(conn, parent(comps), &pst);
  if (rc < 0) return rc;
  uint32_t uid = gw_SessionUid(conn);
  // In a directory of mode 1777 owned by uid 0, uid 1000 may remove its own entry but gets -1 for
  // one of uid 1001. Without the sticky bit the write check on the parent is enough.
  if (!(pst.st_mode & S_ISVTX) || uid == 0 || uid == st->st_uid || uid == pst.st_uid) return 0;
  return -1;
}

// What gwsim makes for the user belongs to the user.
void give_to_session(const gw_conn_t* conn, const std::string& host) {
  // Only root can give files away, hence the test. lchown changes a new symbolic link itself and
  // not the object it names.
  if (geteuid() == 0 &&
      lchown(host.c_str(), gw_SessionUid(conn), gw_SessionGid(conn)) < 0) {
    // The object stays gwsim's; the checks then treat the user as a stranger.
  }
}

void fill_stat(const struct stat* st, ozu_lfx_stat_t* out) {
  // Clears whatever the assignments below do not set, so no stale stack bytes go into the reply.
  memset(out, 0, sizeof *out);
  out->hst_mode = uint32_t(st->st_mode);
  out->hst_nlink = uint32_t(st->st_nlink);
  out->hst_uid = st->st_uid;
  out->hst_gid = st->st_gid;
  out->hst_mtime = st->st_mtime;
  out->hst_atime = st->st_atime;
  out->hst_ctime = st->st_ctime;
  out->hst_size = uint64_t(st->st_size);
}

// Readiness and the resolved path of a one-path request.
int start(gw_conn_t* conn, const char* path, int follow, std::vector<std::string>* comps) {
  // Readiness comes first because resolving already depends on the served directory and on the
  // logged-in user's home.
  int rc = gw_LfxReady(conn);
  if (rc < 0) return rc;
  return gw_LfxResolve(conn, path, follow, comps);
}

// Shared by stat and lstat, which differ only in follow. It needs no permission on the object
// itself, only the search permission that resolving asks for. A body is sent only on success.
int stat_call(gw_conn_t* conn, void* req, gw_reply_t* reply, int follow) {
  const api_lfx_Stat_req_t* rq = static_cast<const api_lfx_Stat_req_t*>(req);
  std::vector<std::string> comps;
  struct stat st;
  int rc = start(conn, rq->Path, follow, &comps);
  if (rc == 0) rc = lstat_comps(conn, comps, &st);
  reply->errorcode = rc;
  if (rc < 0) return 0;
  api_lfx_Stat_rply_t r;
  fill_stat(&st, &r.LfxStat);
  gw_ReplyWithBody(reply, CODEC(qel_xdr_lfx_Stat_rply_t), &r);
  return 0;
}

// Fills the snapshot and sets the position back to the start. The names are gathered in a local
// list first, so when opendir fails, d keeps its old names and position.
int read_names(gw_conn_t* conn, lfx_dir_t* d) {
  std::vector<std::string> names;
  DIR* dir = opendir(gw_LfxHostPath(conn, d->comps).c_str());
  if (!dir) return gw_LfxErr(errno);
  while (struct dirent* de = readdir(dir)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(dir);
  // The host returns names in no fixed order; sorting makes listings repeatable. "." and ".." were
  // left out above so that they can be put in front.
  std::sort(names.begin(), names.end());
  d->names = {".", ".."};
  d->names.insert(d->names.end(), names.begin(), names.end());
  d->next = 0;
  return 0;
}

// Null for a descriptor that is negative, beyond the table or closed; callers turn that into -9.
// The pointer goes into the dirs vector, so it must not be kept across an open, which may move the
// elements.
lfx_dir_t* dir_of(gw_conn_t* conn, int32_t dirdes) {
  gw_lfx_state* s = state_of(conn);
  if (dirdes < 0 || size_t(dirdes) >= s->dirs.size() || !s->dirs[size_t(dirdes)].inUse)
    return nullptr;
  return &s->dirs[size_t(dirdes)];
}

}  // namespace

// ---- configuration, identity and paths ----

int gw_LfxLoad(quor_cfg_stanza_t* block, gw_config_t* cfg, std::string* why) {
  // Stops at the first bad entry with -22 and a message such as "12: bad number for IdleMs".
  // Settings from earlier entries are already in cfg by then. Keys are compared without regard to
  // case.
  for (quor_cfg_stanza_t* e = block->substanzaList; e; e = e->next) {
    const char* v = e->type == CFG_SIMPLE_TYPE ? e->KeyValue : nullptr;
    std::string key = e->KeyString ? e->KeyString : "";
    auto bad = [&](const char* what) {
      *why = std::to_string(e->LineNum) + ": " + what + " " + key;
      return -22;
    };
    if (!v) return bad("Lfx key needs a value:");
    int64_t n = 0;
    if (strcasecmp(key.c_str(), "Root") == 0) {
      cfg->data.lfxRoot = v;
      continue;
    }
    if (strcasecmp(key.c_str(), "From") == 0) {
      cfg->data.lfxFrom = v;
      continue;
    }
    // Handled ahead of the common number check because its value is negative, which that check
    // refuses.
    if (strcasecmp(key.c_str(), "FailCode") == 0) {
      if (gw_ParseNumber(v, -100000, -1, &n) < 0) return bad("bad number for");
      cfg->data.lfxFailCode = int32_t(n);
      continue;
    }
    // Only the lower bound is common to the remaining keys. Each branch below tests its own upper
    // limit, so a key with too large a value matches no branch and ends in the final else:
    // AcceptMs = 3600001 is reported there as out of range.
    if (gw_ParseNumber(v, 0, INT64_MAX, &n) < 0) return bad("bad number for");
    if (strcasecmp(key.c_str(), "InlineMax") == 0)
      cfg->data.lfxInlineMax = uint64_t(n);
    else if (strcasecmp(key.c_str(), "AcceptMs") == 0 && n <= 3600000)
      cfg->data.acceptMs = uint32_t(n);
    else if (strcasecmp(key.c_str(), "TrickleMs") == 0 && n <= 3600000)
      cfg->data.lfxTrickleMs = uint32_t(n);
    else if (strcasecmp(key.c_str(), "LateConnectMs") == 0 && n <= 3600000)
      cfg->data.lfxLateConnectMs = uint32_t(n);
    else if (strcasecmp(key.c_str(), "IdleMs") == 0 && n <= 3600000)
      cfg->data.idleMs = uint32_t(n);
    else if (strcasecmp(key.c_str(), "DropCompletion") == 0 && n <= UINT32_MAX)
      cfg->data.dropCompletion = unsigned(n);
    else if (strcasecmp(key.c_str(), "EmptyCompletion") == 0 && n <= UINT32_MAX)
      cfg->data.emptyCompletion = unsigned(n);
    else if (strcasecmp(key.c_str(), "FailStatus") == 0 && n <= UINT32_MAX)
      cfg->data.lfxFailStatus = unsigned(n);
    else if (strcasecmp(key.c_str(), "NoConnect") == 0 && n <= UINT32_MAX)
      cfg->data.lfxNoConnect = unsigned(n);
    else if (strcasecmp(key.c_str(), "UnknownPool") == 0 && n <= UINT32_MAX)
      cfg->data.lfxUnknownPool = unsigned(n);
    else if (strcasecmp(key.c_str(), "NoAddress") == 0 && n <= UINT32_MAX)
      cfg->data.lfxNoAddress = unsigned(n);
    else if (strcasecmp(key.c_str(), "MiscountCompletion") == 0 && n <= UINT32_MAX)
      cfg->data.lfxMiscount = unsigned(n);
    else if (strcasecmp(key.c_str(), "CloseEarly") == 0 && n <= UINT32_MAX)
      cfg->data.lfxCloseEarly = unsigned(n);
    else if (strcasecmp(key.c_str(), "ShortCompletion") == 0 && n <= UINT32_MAX)
      cfg->data.lfxShortCompletion = unsigned(n);
    else if (strcasecmp(key.c_str(), "InlineShort") == 0 && n <= UINT32_MAX)
      cfg->data.lfxInlineShort = unsigned(n);
    else if (strcasecmp(key.c_str(), "ForgetPool") == 0 && n <= UINT32_MAX)
      cfg->data.lfxForgetPool = unsigned(n);
    else
      return bad("unknown or out-of-range Lfx key");
  }
  return 0;
}

int gw_LfxSetUp(gw_config_t* cfg, std::string* err) {
  const std::string& dir = cfg->data.lfxRoot;
  // A directory that is already there is fine. mkdir makes one level only, so the directory above
  // it must exist.
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
    *err = "cannot make the lfx directory " + dir + ": " + strerror(errno);
    return -1;
  }
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) {
    *err = "cannot resolve the lfx directory " + dir + ": " + strerror(errno);
    return -1;
  }
  // From here on the root is absolute and free of links, so host paths built from it do not depend
  // on gwsim's working directory. dir refers to this same string and now shows the new value.
  cfg->data.lfxRoot = real;
  cfg->site.server_runmode = 2;
  return 0;
}

int gw_LfxReady(const gw_conn_t* conn) {
  if (conn->cfg->data.lfxRoot.empty()) return -5;
  if (!conn->loggedIn) return -13;
  return 0;
}

int gw_LfxErr(int err) { return gw_StoreErr(err); }

// Plain joining without any check. The components must come from gw_LfxResolve, which has removed
// ".." and replaced links; a raw ".." would be followed by the host.
std::string gw_LfxHostPath(const gw_conn_t* conn, const std::vector<std::string>& comps) {
  std::string p = conn->cfg->data.lfxRoot;
  for (const std::string& c : comps) p += "/" + c;
  return p;
}

bool gw_LfxMay(const gw_conn_t* conn, const struct stat* st, int want) {
  uint32_t uid = gw_SessionUid(conn);
  if (uid == 0) {
    // Root reads and writes anything, but executes only what someone may.
    return !(want & 1) || S_ISDIR(st->st_mode) || (st->st_mode & 0111);
  }
  mode_t bits;
  // Exactly one class decides, as on a host file system: an owner whose own bits deny access is
  // refused even if the group or others are allowed. With mode 0640 a group member gets bits 4, so
  // asking for 4 passes and asking for 2 fails.
  if (uid == st->st_uid)
    bits = (st->st_mode >> 6) & 7;
  else if (in_group(conn, st->st_gid))
    bits = (st->st_mode >> 3) & 7;
  else
    bits = st->st_mode & 7;
  // Every bit asked for must be present, so 3 fails when only 2 or only 1 is granted.
  return (int(bits) & want) == want;
}

int gw_LfxResolve(gw_conn_t* conn, const char* path, int follow, std::vector<std::string>* out) {
  if (path == nullptr || path[0] == '\0') return -2;
  if (strlen(path) >= OZU_LFX_PATH_MAX) return -86;
  gw_lfx_state* s = state_of(conn);
  if (!s->cwdSet) {
    // The session starts in the user's home when the served tree has it.
    s->cwdSet = 1;
    s->cwd.clear();
    if (conn->user && !conn->user->home.empty()) {
      std::vector<std::string> home;
      struct stat st;
      if (gw_LfxResolve(conn, conn->user->home.c_str(), 1, &home) == 0 &&
          lstat_comps(conn, home, &st) == 0 && S_ISDIR(st.st_mode))
        s->cwd = home;
    }
  }
  std::vector<std::string> comps = path[0] == '/' ? std::vector<std::string>() : s->cwd;
  std::vector<std::string> todo = split(path);
  std::reverse(todo.begin(), todo.end());  // a stack: the next component last
  int links = 0;
  while (!todo.empty()) {
    std::string c = todo.back();
    todo.pop_back();
    if (c.size() > kNameMax) return -86;
    // The directory the component lies in must be one the session may search.
    struct stat dst;
    // Checked for every component, ".." included, and again after each link, because a target may
    // lead into directories the session cannot search.
    int rc = lstat_comps(conn, comps, &dst);
    if (rc < 0) return rc;
    if (!S_ISDIR(dst.st_mode)) return -20;
    if (!gw_LfxMay(conn, &dst, 1)) return -13;
    // Applied to the resolved path, so after a followed link ".." is the parent of the link's
    // target and not of the link. At the top it does nothing.
    if (c == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    bool last = todo.empty();
    std::vector<std::string> next = comps;
    next.push_back(c);
    struct stat st;
    rc = lstat_comps(conn, next, &st);
    // Lets callers create the object: a missing last name is success, a missing name in the middle
    // is -2. This also holds for the last component of a link's target, so a dangling link
    // followed here yields the place it points to.
    if (rc == -2 && last) {
      comps = next;
      break;
    }
    if (rc < 0) return rc;
    if (S_ISLNK(st.st_mode) && (!last || follow)) {
      if (++links > kMaxLinks) return -40;
      char target[PATH_MAX + 1];
      // readlink adds no terminator; the one byte beyond PATH_MAX in the buffer leaves room for
      // it.
      ssize_t n = readlink(gw_LfxHostPath(conn, next).c_str(), target, PATH_MAX);
      if (n < 0) return gw_LfxErr(errno);
      target[n] = '\0';
      if (n == 0) return -2;
      // An absolute target starts again at the served top, not at the host's root. A relative one
      // continues from the directory holding the link, as comps does not yet include the link.
      if (target[0] == '/') comps.clear();
      std::vector<std::string> more = split(target);
      // Pushed in reverse so that the target's first component is popped next, ahead of what was
      // left of the original path.
      for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
      continue;
    }
    comps = next;
  }
  // Checked again because the working directory and link targets can make the result longer than
  // the path that came in.
  if (join(comps).size() >= OZU_LFX_PATH_MAX) return -86;
  *out = comps;
  return 0;
}

// A result of 0 or more is an open descriptor that the caller must close. Links are followed
// first, so the host path should not end in one; O_NOFOLLOW makes open fail if a link has taken
// its place since.
int gw_LfxOpenForXfer(gw_conn_t* conn, const char* path, int write, int truncate,
                      uint32_t mode) {
  std::vector<std::string> comps;
  int rc = gw_LfxResolve(conn, path, 1, &comps);
  if (rc < 0) return rc;
  std::string host = gw_LfxHostPath(conn, comps);
  struct stat st;
  rc = lstat_comps(conn, comps, &st);
  if (rc == -2 && write) {
    rc = may_change_parent(conn, comps);
    if (rc < 0) return rc;
    // A mode of 0666 with a session mask of 022 asks for 0644.
    mode_t m = mode_t(mode & 07777 & ~conn->umask);
    // O_EXCL fails if something has appeared under the name since the lstat above. The new file's
    // own bits are not tested, so a put may create a file of mode 0444 and still write its data
    // through this descriptor.
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, m);
    if (fd < 0) return gw_LfxErr(errno);
    give_to_session(conn, host);
    return fd;
  }
  if (rc < 0) return rc;
  // Directories get their own code; other objects such as pipes and devices give -22 and are not
  // opened.
  if (S_ISDIR(st.st_mode)) return -21;
  if (!S_ISREG(st.st_mode)) return -22;
  if (!gw_LfxMay(conn, &st, write ? 2 : 4)) return -13;
  int flags = (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
  if (write && truncate) flags |= O_TRUNC;
  int fd = open(host.c_str(), flags);
  if (fd < 0) return gw_LfxErr(errno);
  return fd;
}

// ---- handlers ----

int gw_HandleLfxStat(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  return stat_call(conn, req, reply, 1);
}

int gw_HandleLfxLstat(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  return stat_call(conn, req, reply, 0);
}

int gw_HandleLfxOpendir(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Opendir_req_t* rq = static_cast<const api_lfx_Opendir_req_t*>(req);
  std::vector<std::string> comps;
  int rc = start(conn, rq->Path, 1, &comps);
  struct stat st;
  if (rc == 0) rc = lstat_comps(conn, comps, &st);
  if (rc == 0 && !S_ISDIR(st.st_mode)) rc = -20;
  if (rc == 0 && !gw_LfxMay(conn, &st, 4)) rc = -13;
  if (rc < 0) {
    reply->errorcode = rc;
    return 0;
  }
  // Built in a local first, so a failed listing takes up no descriptor.
  lfx_dir_t d;
  d.inUse = 1;
  d.comps = comps;
  rc = read_names(conn, &d);
  if (rc < 0) {
    reply->errorcode = rc;
    return 0;
  }
  gw_lfx_state* s = state_of(conn);
  // Takes the lowest free index, as open does on a host: with 0 and 2 in use the next one is 1.
  // The index itself is the success value in errorcode.
  size_t i = 0;
  while (i < s->dirs.size() && s->dirs[i].inUse) i++;
  if (i == s->dirs.size()) s->dirs.emplace_back();
  s->dirs[i] = std::move(d);
  reply->errorcode = int32_t(i);
  return 0;
}

int gw_HandleLfxReadattrs(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_ReadAttrs_req_t* rq = static_cast<const api_lfx_ReadAttrs_req_t*>(req);
  int rc = gw_LfxReady(conn);
  lfx_dir_t* d = rc == 0 ? dir_of(conn, rq->Dirdes) : nullptr;
  if (rc == 0 && !d) rc = -9;
  if (rc == 0 && rq->EntryCount < 0) rc = -22;
  if (rc < 0) {
    reply->errorcode = rc;
    return 0;
  }
  // With the names ., .., a, b, c and an EntryCount of 2, three calls answer 2, 2 and 1 entries,
  // and End is 1 only in the last.
  std::vector<ozu_lfx_attrs_t> out;
  // The Overfill rule answers more than was asked, as a faulty gateway
  // might, and moves the directory's position past them all.
  size_t asked = size_t(rq->EntryCount) + size_t(std::max<int32_t>(conn->overfill, 0));
  while (d->next < d->names.size() && out.size() < asked) {
    const std::string& name = d->names[d->next++];
    // For "." the directory itself is looked at, for ".." its parent, and at the top both are the
    // top.
    std::vector<std::string> comps = d->comps;
    if (name == "..")
      comps = parent(comps);
    else if (name != ".")
      comps.push_back(name);
    struct stat st;
    // An entry removed since the directory was opened is passed over.
    if (lstat_comps(conn, comps, &st) < 0) continue;
    ozu_lfx_attrs_t a;
    memset(&a, 0, sizeof a);
    const std::string& shown = gw_ListedName(conn->cfg, join(comps), name);
    // At most size - 1 bytes are copied into the zeroed field, so a name that is too long is cut
    // but stays terminated.
    memcpy(a.Filename, shown.data(), std::min(shown.size(), sizeof a.Filename - 1));
    fill_stat(&st, &a.LfxAttrs);
    out.push_back(a);
  }
  api_lfx_ReadAttrs_rply_t r;
  r.EntryCount = int32_t(out.size());
  // Set by position, not by the number of entries sent: if all remaining names have been removed
  // meanwhile, the answer has no entries and End is 1.
  r.End = d->next >= d->names.size() ? 1 : 0;
  // Points into out, which must stay unchanged until the reply is encoded.
  r.Entries = out.empty() ? nullptr : out.data();
  reply->errorcode = 0;
  gw_ReplyWithBody(reply, CODEC(qel_xdr_lfx_ReadAttrs_rply_t), &r);
  return 0;
}

int gw_HandleLfxRewinddir(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Rewinddir_req_t* rq = static_cast<const api_lfx_Rewinddir_req_t*>(req);
  int rc = gw_LfxReady(conn);
  lfx_dir_t* d = rc == 0 ? dir_of(conn, rq->Dirdes) : nullptr;
  if (rc == 0 && !d) rc = -9;
  // A rewound directory shows what it holds now.
  if (rc == 0) rc = read_names(conn, d);
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxClosedir(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Closedir_req_t* rq = static_cast<const api_lfx_Closedir_req_t*>(req);
  int rc = gw_LfxReady(conn);
  lfx_dir_t* d = rc == 0 ? dir_of(conn, rq->Dirdes) : nullptr;
  if (rc == 0 && !d) rc = -9;
  // Assigning a fresh entry clears inUse and frees the names while keeping the slot, so a second
  // close of the same descriptor gives -9.
  if (rc == 0) *d = lfx_dir_t();
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxMkdir(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Mkdir_req_t* rq = static_cast<const api_lfx_Mkdir_req_t*>(req);
  std::vector<std::string> comps;
  int rc = start(conn, rq->Path, 0, &comps);
  struct stat st;
  // The last component was not followed, so even a dangling link counts as existing. The top
  // always exists and gives -17 too.
  if (rc == 0 && lstat_comps(conn, comps, &st) == 0) rc = -17;
  if (rc == 0) rc = may_change_parent(conn, comps);
  if (rc == 0) {
    std::string host = gw_LfxHostPath(conn, comps);
    if (mkdir(host.c_str(), mode_t(rq->Mode) & 07777 & ~mode_t(conn->umask)) < 0)
      rc = gw_LfxErr(errno);
    else
      give_to_session(conn, host);
  }
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxChmod(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Chmod_req_t* rq = static_cast<const api_lfx_Chmod_req_t*>(req);
  std::vector<std::string> comps;
  int rc = start(conn, rq->Path, 1, &comps);
  struct stat st;
  if (rc == 0) rc = lstat_comps(conn, comps, &st);
  uint32_t uid = gw_SessionUid(conn);
  // st is filled only when rc is 0, so that test has to come first. Permission bits play no part:
  // only the owner or uid 0 may change a mode.
  if (rc == 0 && uid != 0 && uid != st.st_uid) rc = -1;
  if (rc == 0 && chmod(gw_LfxHostPath(conn, comps).c_str(), mode_t(rq->Mode) & 07777) < 0)
    rc = gw_LfxErr(errno);
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxChown(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Chown_req_t* rq = static_cast<const api_lfx_Chown_req_t*>(req);
  std::vector<std::string> comps;
  int rc = start(conn, rq->Path, 1, &comps);
  struct stat st;
  if (rc == 0) rc = lstat_comps(conn, comps, &st);
  uint32_t uid = gw_SessionUid(conn);
  // All bits set is the host's own "leave unchanged" value for chown and can be passed on as it
  // is.
  const uint32_t keep = 0xFFFFFFFFu;
  if (rc == 0 && uid != 0) {
    // An owner may hand the file to one of its own groups, nothing more.
    bool ownerKept = rq->Owner == keep || rq->Owner == st.st_uid;
    bool groupOk = rq->Group == keep || rq->Group == st.st_gid || in_group(conn, rq->Group);
    // For a file of 1000:100 and a session of uid 1000 that is also in group 200, group 200 with
    // the owner kept passes, while owner 1001 gives -1. Naming the current owner counts as keeping
    // it.
    if (uid != st.st_uid || !ownerKept || !groupOk) rc = -1;
  }
  if (rc == 0 && chown(gw_LfxHostPath(conn, comps).c_str(), rq->Owner, rq->Group) < 0)
    rc = gw_LfxErr(errno);
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxRename(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Rename_req_t* rq = static_cast<const api_lfx_Rename_req_t*>(req);
  std::vector<std::string> from, to;
  int rc = start(conn, rq->Old, 0, &from);
  // start has already checked readiness. Neither path follows its last component, so renaming a
  // link moves the link.
  if (rc == 0) rc = gw_LfxResolve(conn, rq->New, 0, &to);
  struct stat st, tst;
  if (rc == 0) rc = lstat_comps(conn, from, &st);
  // The served top cannot be moved or replaced. It has to be caught here, since parent() would
  // treat it as its own parent and the checks below could pass.
  if (rc == 0 && (from.empty() || to.empty())) rc = -16;
  if (rc == 0) rc = may_change_parent(conn, from);
  if (rc == 0) rc = may_change_parent(conn, to);
  if (rc == 0) rc = sticky_allows(conn, from, &st);
  // An existing target would be replaced, which amounts to removing it, so the sticky rule covers
  // it as well. A missing target is no error.
  if (rc == 0 && lstat_comps(conn, to, &tst) == 0) rc = sticky_allows(conn, to, &tst);
  if (rc == 0 && rename(gw_LfxHostPath(conn, from).c_str(), gw_LfxHostPath(conn, to).c_str()) < 0)
    rc = gw_LfxErr(errno);
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxUnlink(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Unlink_req_t* rq = static_cast<const api_lfx_Unlink_req_t*>(req);
  std::vector<std::string> comps;
  int rc = start(conn, rq->Path, 0, &comps);
  struct stat st;
  if (rc == 0) rc = lstat_comps(conn, comps, &st);
  // A link to a directory is not a directory here, because the path was resolved without following
  // it; the link itself is removed.
  if (rc == 0 && S_ISDIR(st.st_mode)) rc = -21;
  if (rc == 0) rc = may_change_parent(conn, comps);
  if (rc == 0) rc = sticky_allows(conn, comps, &st);
  if (rc == 0 && unlink(gw_LfxHostPath(conn, comps).c_str()) < 0) rc = gw_LfxErr(errno);
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxSymlink(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Symlink_req_t* rq = static_cast<const api_lfx_Symlink_req_t*>(req);
  std::vector<std::string> comps;
  int rc = start(conn, rq->Path, 0, &comps);
  struct stat st;
  if (rc == 0 && rq->Contents[0] == '\0') rc = -2;
  if (rc == 0 && lstat_comps(conn, comps, &st) == 0) rc = -17;
  if (rc == 0) rc = may_change_parent(conn, comps);
  if (rc == 0) {
    std::string host = gw_LfxHostPath(conn, comps);
    // The contents are stored as given and need not name anything that exists. They are
    // interpreted when gw_LfxResolve walks over the link.
    if (symlink(rq->Contents, host.c_str()) < 0)
      rc = gw_LfxErr(errno);
    else
      give_to_session(conn, host);
  }
  reply->errorcode = rc;
  return 0;
}

int gw_HandleLfxReadlink(gw_conn_t* conn, const api_msghdr_t*, void* req, gw_reply_t* reply) {
  const api_lfx_Readlink_req_t* rq = static_cast<const api_lfx_Readlink_req_t*>(req);
  std::vector<std::string> comps;
  int rc = start(conn, rq->Path, 0, &comps);
  struct stat st;
  if (rc == 0) rc = lstat_comps(conn, comps, &st);
  if (rc == 0 && !S_ISLNK(st.st_mode)) rc = -22;
  api_lfx_Readlink_rply_t r;
  memset(&r, 0, sizeof r);
  if (rc == 0) {
    // readlink writes no terminator; the zeroed reply and the length limit of one less provide it.
    // Longer link text is cut.
    ssize_t n = readlink(gw_LfxHostPath(conn, comps).c_str(), r.Contents, OZU_LFX_PATH_MAX - 1);
    // On success errorcode carries the length of the text, and only a positive length gets a body.
    rc = n < 0 ? gw_LfxErr(errno) : int(n);
  }
  reply->errorcode = rc;
  if (rc > 0) gw_ReplyWithBody(reply, CODEC(qel_xdr_lfx_Readlink_rply_t), &r);
  return 0;
}

int gw_HandleLfxGetcwd(gw_conn_t* conn, const api_msghdr_t*, void*, gw_reply_t* reply) {
  int rc = gw_LfxReady(conn);
  std::vector<std::string> here;
  // Resolving "." settles the starting directory.
  if (rc == 0) rc = gw_LfxResolve(conn, ".", 1, &here);
  std::string text = join(here);
  // The limit includes the terminator, so a path of exactly OZU_LFX_GETCWD_MAX characters is
  // already too long.
  if (rc == 0 && text.size() >= OZU_LFX_GETCWD_MAX) rc = -34;
  reply->errorcode = rc;
  if (rc < 0) return 0;
  api_lfx_Getcwd_rply_t r;
  // Borrows the buffer of text, which must live until the reply is encoded.
  r.Buf = const_cast<char*>(text.c_str());
  gw_ReplyWithBody(reply, CODEC(qel_xdr_api_lfx_Getcwd_rply_t), &r);
  return 0;
}

// Appends the arguments of a request to its note; a function not listed adds nothing.
void gw_NoteLfx(const api_msghdr_t* hdr, const void* req, std::string* note) {
  switch (hdr->function) {
    case QEL_FN_LFX_Symlink: {
      const api_lfx_Symlink_req_t* r = static_cast<const api_lfx_Symlink_req_t*>(req);
      *note += std::string(" path=") + r->Path + " contents=" + r->Contents;
      break;
    }
    case QEL_FN_LFX_Rename: {
      const api_lfx_Rename_req_t* r = static_cast<const api_lfx_Rename_req_t*>(req);
      *note += std::string(" path=") + r->Old + " new=" + r->New;
      break;
    }
    case QEL_FN_LFX_Chmod:
    case QEL_FN_LFX_Mkdir: {
      // Chmod requests are read through the Mkdir type as well, so both must keep Path and Mode in
      // the same places. The mode is shown in octal, 493 as 0755.
      const api_lfx_Mkdir_req_t* r = static_cast<const api_lfx_Mkdir_req_t*>(req);
      char m[32];
      snprintf(m, sizeof m, " mode=0%o", unsigned(r->Mode));
      *note += std::string(" path=") + r->Path + m;
      break;
    }
    case QEL_FN_LFX_Chown: {
      // Shown as signed numbers, so an id left unchanged reads -1 instead of 4294967295.
      const api_lfx_Chown_req_t* r = static_cast<const api_lfx_Chown_req_t*>(req);
      *note += std::string(" path=") + r->Path + " owner=" + std::to_string(int32_t(r->Owner)) +
               " group=" + std::to_string(int32_t(r->Group));
      break;
    }
    case QEL_FN_LFX_Stat:
    case QEL_FN_LFX_Lstat:
    case QEL_FN_LFX_Opendir:
    case QEL_FN_LFX_Readlink:
    case QEL_FN_LFX_Unlink:
      *note += std::string(" path=") + static_cast<const api_lfx_Unlink_req_t*>(req)->Path;
      break;
    case QEL_FN_LFX_Readattrs: {
      const api_lfx_ReadAttrs_req_t* r = static_cast<const api_lfx_ReadAttrs_req_t*>(req);
      *note += " dirdes=" + std::to_string(r->Dirdes) + " count=" + std::to_string(r->EntryCount);
      break;
    }
    case QEL_FN_LFX_Rewinddir:
    case QEL_FN_LFX_Closedir:
      *note += " dirdes=" + std::to_string(static_cast<const api_lfx_Closedir_req_t*>(req)->Dirdes);
      break;
    default:
      break;
  }
}
