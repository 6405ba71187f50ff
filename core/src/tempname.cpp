// Temporary names beside a target, and the rule for those left behind.
#include "core_tempname.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "quor_api.h"

namespace {

// Names hidden temporaries beside a target, and finds and removes those whose maker is gone.
// core_TempName puts tag, host hash, process id, attempt and target into the name; parseTemp reads
// the same form back, so the two must change together. A sweep lists each target's directory once,
// keeps the temporaries of those targets, and removes the ones that core_LeftBy judges left by
// process or by age. listNames, lastWrite and core_RemoveTempAt each cover the three kinds of
// place and return 0 or a negative code.
const char *const kTags[] = {CORE_TEMP_GET, CORE_TEMP_PUT, CORE_TEMP_COPY, CORE_TEMP_BRIX};
// Limit for the name alone, without its directory.
const size_t kNameMax = 255;
// Entries asked for per listing call. Store entries are 3 KiB each: the
// buffer is left uninitialised so that only the entries a reply fills cost
// pages, as most directories swept hold a few names.
const size_t kBatch = 256;
const time_t kDay = 24 * 60 * 60;

// 32-bit FNV-1a. The result becomes part of names on disk, so with another hash older temporaries
// would no longer be known as this host's.
uint32_t fnv1a(const std::string &s)
{
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Pads to eight lowercase digits, 255 giving "000000ff"; parseTemp counts on exactly eight.
std::string hex8(uint32_t v)
{
  char b[9];
  snprintf(b, sizeof b, "%08x", unsigned(v));
  return b;
}

const std::string &hostId()
{
  static const std::string id = [] {
    char name[256] = "";
    // The last byte is kept back as a terminator, since a name that is cut short may come without
    // one.
    if (gethostname(name, sizeof name - 1) != 0)
      name[0] = '\0';
    return hex8(fnv1a(name));
  }();
  return id;
}

// dir keeps its slash, so dir + base is the path again: "a/b" gives "a/" and "b", "b" gives an
// empty dir, and "a/" an empty base.
void splitPath(const std::string &path, std::string *dir, std::string *base)
{
  size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

struct tempParts {
  std::string host;
  long pid = 0;
  std::string stem;
};

bool digitsAt(const std::string &s, size_t *at, long *value)
{
  size_t i = *at;
  long v = 0;
  // Nine digits at most, which a 32-bit long can hold. A longer number leaves a digit where the
  // caller expects "-" or ".", and the name is refused.
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - *at < 9)
    v = v * 10 + (s[i++] - '0');
  if (i == *at)
    return false;
  *at = i;
  *value = v;
  return true;
}

// ".TAG-HOST-PID[-N].STEM" taken apart: false when name is no temporary.
bool parseTemp(const std::string &name, tempParts *p)
{
  for (const char *tag : kTags) {
    std::string head = std::string(".") + tag + "-";
    if (name.compare(0, head.size(), head) != 0)
      continue;
    size_t at = head.size();
    if (name.size() < at + 8)
      return false;
    p->host = name.substr(at, 8);
    if (p->host.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
    at += 8;
    // A pid of 0 is refused because kill would take it as the caller's own process group.
    if (at >= name.size() || name[at++] != '-' || !digitsAt(name, &at, &p->pid) || p->pid <= 0)
      return false;
    long attempt = 0;
    if (at < name.size() && name[at] == '-') {
      ++at;
      if (!digitsAt(name, &at, &attempt))
        return false;
    }
    if (at >= name.size() || name[at++] != '.' || at == name.size())
      return false;
    // After the tag, "-0000abcd-123-2.out.txt" gives host 0000abcd, pid 123 and stem "out.txt";
    // the attempt 2 is read but not kept.
    p->stem = name.substr(at);
    return true;
  }
  return false;
}

bool alive(long pid)
{
  // Signal 0 only asks whether the process exists. EPERM means that it does, under another user.
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// The hidden names in dir on place: 0 or negative.
int listNames(core_place_t place, const std::string &dir, std::vector<std::string> *names)
{
  // splitPath gives an empty dir for a name without a slash, which means the current directory.
  std::string d = dir.empty() ? std::string(".") : dir;
  if (place == CORE_PLACE_LOCAL) {
    DIR *h = opendir(d.c_str());
    if (h == nullptr)
      return -errno;
    while (struct dirent *e = readdir(h))
      if (e->d_name[0] == '.')
        names->push_back(e->d_name);
    closedir(h);
    return 0;
  }
  if (place == CORE_PLACE_LFX) {
    int dd = ozugw_LfxOpendir(d.c_str());
    if (dd < 0)
      return dd;
    auto batch = std::make_unique_for_overwrite<ozu_lfx_attrs_t[]>(kBatch);
    int end = 0, rc = 0;
    while (!end) {
      int got = ozugw_LfxReadattrs(dd, int(kBatch), &end, batch.get());
      if (got < 0) {
        rc = got;
        break;
      }
      for (int i = 0; i < got && i < int(kBatch); ++i) {
        ozu_lfx_attrs_t &e = batch[size_t(i)];
        // The field may be filled to its last byte, so the terminator is forced before it is read
        // as a string.
        e.Filename[sizeof e.Filename - 1] = '\0';
        if (e.Filename[0] == '.')
          names->push_back(e.Filename);
      }
      // An empty reply without the end mark would otherwise keep this loop going for good.
      if (got == 0 && !end)
        break;
    }
    ozugw_LfxClosedir(dd);
    return rc;
  }
  int dd = quor_Opendir(d.c_str());
  if (dd < 0)
    return dd;
  auto batch = std::make_unique_for_overwrite<ns_DirEntry_t[]>(kBatch);
  uint64_t offset = 0;
  uint32_t end = 0;
  int rc = 0;
  while (!end) {
    uint64_t next = 0;
    // This call takes the buffer's size in bytes, while the LFX one takes a number of entries.
    int got = quor_ReadAttrs(dd, offset, uint32_t(sizeof(ns_DirEntry_t) * kBatch), 0, &end, &next, batch.get());
    if (got < 0) {
      rc = got;
      break;
    }
    for (int i = 0; i < got && i < int(kBatch); ++i) {
      ns_DirEntry_t &e = batch[size_t(i)];
      e.Name[sizeof e.Name - 1] = '\0';
      if (e.Name[0] == '.')
        names->push_back(e.Name);
    }
    if (got == 0 && !end)
      break;
    // Each reply says where the next read must start.
    offset = next;
  }
  quor_Closedir(dd);
  return rc;
}

// A regular file's last write: 0, or negative (no such file, or not one).
int lastWrite(core_place_t place, const std::string &path, time_t *mtime)
{
  if (place == CORE_PLACE_LOCAL) {
    struct stat st;
    // lstat looks at a symbolic link itself, which is then refused as not regular.
    if (lstat(path.c_str(), &st) != 0)
      return -errno;
    *mtime = st.st_mtime;
    return S_ISREG(st.st_mode) ? 0 : -22;
  }
  if (place == CORE_PLACE_LFX) {
    struct stat64 st;
    int rc = ozugw_LfxLstat(path.c_str(), &st);
    if (rc < 0)
      return rc;
    *mtime = st.st_mtime;
    return S_ISREG(st.st_mode) ? 0 : -22;
  }
  quor_stat_t st;
  int rc = quor_Lstat(path.c_str(), &st);
  if (rc < 0)
    return rc;
  *mtime = time_t(st.quor_st_mtime);
  return S_ISREG(st.st_mode) ? 0 : -22;
}

// The left temporaries in dir, of the targets named in bases only when
// bases is given.
int collectLeft(core_place_t place, const std::string &dir, const std::vector<std::string> *bases,
                std::vector<std::string> *names)
{
  std::vector<std::string> seen;
  int rc = listNames(place, dir, &seen);
  if (rc < 0)
    return rc;
  time_t now = time(nullptr);
  tempParts p;
  auto ofBases = [&](const std::string &n) {
    return std::any_of(bases->begin(), bases->end(), [&](const std::string &b) { return core_TempOfBase(n, b); });
  };
  for (const std::string &n : seen) {
    time_t mtime = 0;
    // bases is tested first because ofBases reads through it.
    if (!parseTemp(n, &p) || (bases != nullptr && !ofBases(n)))
      continue;
    // A file that vanished since the listing fails here and is passed over.
    if (lastWrite(place, dir + n, &mtime) == 0 && core_TempIsLeft(n, mtime, now))
      names->push_back(n);
  }
  return 0;
}

}  // namespace

size_t core_PlacePathMax(core_place_t place)
{
  return place == CORE_PLACE_STORE ? 1023 : 4095;
}

// Returns an empty string when neither form fits the limits. Within one process, a new attempt
// number gives a new name; attempt 0 adds none.
std::string core_TempName(const std::string &target, const char *tag, int attempt, size_t maxPath)
{
  std::string dir, base;
  splitPath(target, &dir, &base);
  std::string head = std::string(".") + tag + "-" + hostId() + "-" + std::to_string(long(getpid()));
  if (attempt > 0)
    head += "-" + std::to_string(attempt);
  head += ".";
  // The full base comes first, then "~" and its hash. A base of 250 characters plus the head
  // passes 255, so it gets the short form; core_TempOfBase knows both.
  for (const std::string &stem : {base, "~" + hex8(fnv1a(base))}) {
    std::string name = head + stem;
    if (name.size() <= kNameMax && dir.size() + name.size() <= maxPath)
      return dir + name;
  }
  return std::string();
}

bool core_TempOfBase(const std::string &name, const std::string &base)
{
  tempParts p;
  return parseTemp(name, &p) && (p.stem == base || p.stem == "~" + hex8(fnv1a(base)));
}

// False for a name that is not in the temporary form, however old, so other hidden files are not
// taken for left ones.
bool core_TempIsLeft(const std::string &name, time_t mtime, time_t now)
{
  tempParts p;
  return parseTemp(name, &p) && core_LeftBy(p.host == hostId(), p.pid, mtime, now);
}

// This process's own temporaries are never left, whatever their age. On this host a dead maker is
// enough; a pid of another host cannot be asked about, so there only an age of more than a day
// counts. That also catches a pid since reused by another process.
bool core_LeftBy(bool here, long pid, time_t mtime, time_t now)
{
  if (here && pid == long(getpid()))
    return false;
  return (here && !alive(pid)) || now - mtime > kDay;
}

// Takes temporaries of any target, and adds bare names without dir.
int core_LeftTempsIn(core_place_t place, const std::string &dir, std::vector<std::string> *names)
{
  return collectLeft(place, dir, nullptr, names);
}

int core_RemoveTempAt(core_place_t place, const std::string &path)
{
  if (place == CORE_PLACE_LOCAL)
    return unlink(path.c_str()) == 0 ? 0 : -errno;
  if (place == CORE_PLACE_LFX)
    return ozugw_LfxUnlink(path.c_str());
  return quor_Unlink(path.c_str());
}

void core_SweepLeftTemps(core_place_t place, const std::vector<std::string> &targets, std::vector<std::string> *removed)
{
  // Each directory listed once, for all of its targets.
  std::vector<std::pair<std::string, std::vector<std::string>>> dirs;
  for (const std::string &target : targets) {
    std::string dir, base;
    splitPath(target, &dir, &base);
    // A target that ends in a slash names no file, so it has no temporaries to look for.
    if (base.empty())
      continue;
    auto same = std::find_if(dirs.begin(), dirs.end(), [&](const auto &d) { return d.first == dir; });
    if (same == dirs.end())
      dirs.push_back({dir, {base}});
    else
      same->second.push_back(base);
  }
  for (const auto &[dir, bases] : dirs) {
    std::vector<std::string> left;
    // A directory that cannot be listed is passed over and the others are still swept. A failed
    // removal is likewise dropped, so removed, which may be null, gets only the full paths that
    // are gone.
    if (collectLeft(place, dir, &bases, &left) < 0)
      continue;
    for (const std::string &n : left)
      if (core_RemoveTempAt(place, dir + n) == 0 && removed != nullptr)
        removed->push_back(dir + n);
  }
}

void core_SweepLeftTemps(core_place_t place, const std::string &target, std::vector<std::string> *removed)
{
  core_SweepLeftTemps(place, std::vector<std::string>{target}, removed);
}
