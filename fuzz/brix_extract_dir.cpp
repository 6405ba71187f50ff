// brix extracting an archive into a directory, as -x does: the index built
// by the header scan (or given), then every member restored below the
// directory the extract runs in. Nothing may land outside it: beside that
// directory stand the archive, its index and a sentinel directory, and
// after each run they must be all that stands there, the sentinel and the
// archive as they were. The input is a 2-byte little-endian index length,
// the index bytes and the archive bytes; with no index bytes the index is
// the one the scan builds.
//
// Where the kernel has Landlock, the process may create, change or remove
// files only in TMPDIR, where its scratch directory is, and where libFuzzer
// keeps what it finds: an escape fails there instead of writing into the
// machine.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/landlock.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "brix_extract.h"
#include "brix_member_list.h"
#include "brix_run.h"
#include "fuzz_support.h"
#include "brix_members.h"

// Landlock's third version, which older kernel headers do not name.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

std::string base, target, archive, indexPath, sentinel;
const std::string kKept = "kept\n";

std::string readAll(const std::string& path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "<unreadable>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  close(fd);
  return s;
}

void writeAll(const std::string& path, const uint8_t* p, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, p, n) == ssize_t(n));
  close(fd);
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  closedir(d);
  return names;
}

int removeOne(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) rmdir(path);
  else unlink(path);
  return 0;
}

// What the extract made goes; the directory itself stays.
void emptyTarget() {
  for (const std::string& name : entries(target)) {
    std::string p = target + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      nftw(p.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    } else {
      unlink(p.c_str());
    }
  }
  FUZZ_CHECK(entries(target).empty());
}

void removeBase() {
  if (base.empty()) return;
  if (chdir("/") != 0) return;
  nftw(base.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Landlock: writes (files made, changed, renamed or removed) only below
// the given directories; reading stays free. False where the kernel has none.
bool confineWrites(const std::vector<std::string>& dirs) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) writes |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) writes |= LANDLOCK_ACCESS_FS_TRUNCATE;
  struct landlock_ruleset_attr attr = {};
  attr.handled_access_fs = writes;
  int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  for (const std::string& d : dirs) {
    struct landlock_path_beneath_attr rule = {};
    rule.allowed_access = writes;
    rule.parent_fd = open(d.c_str(), O_PATH | O_CLOEXEC);
    if (rule.parent_fd < 0) continue;
    struct stat st;
    // A file (a seed named alone) is no place to write below.
    if (fstat(rule.parent_fd, &st) == 0 && S_ISDIR(st.st_mode))
      FUZZ_CHECK(syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0);
    close(rule.parent_fd);
  }
  FUZZ_CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
  FUZZ_CHECK(syscall(SYS_landlock_restrict_self, ruleset, 0) == 0);
  close(ruleset);
  return true;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void resetRun(uint32_t options) {
  brix_run.brix_exit_code = 0;
  brix_run.opt.brix_option_flags = options;
  brix_run.idx.brix_annotation_size = 0;
  brix_run.idx.brix_index_entries = 0;
  brix_run.arc.brix_archive_blocks = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Messages and listings would only slow the search down.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  const char* t = getenv("TMPDIR");
  std::string templ = std::string(t && *t ? t : "/tmp") + "/brix_extract_dir_XXXXXX";
  FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
  base = templ;
  target = base + "/x";
  sentinel = base + "/outside";
  archive = base + "/fuzz.tar";
  indexPath = archive + ".idx";
  FUZZ_CHECK(mkdir(target.c_str(), 0755) == 0 && mkdir(sentinel.c_str(), 0755) == 0);
  writeAll(sentinel + "/keep", reinterpret_cast<const uint8_t*>(kKept.data()), kKept.size());
  atexit(removeBase);
  // Where libFuzzer writes: the corpus directories named, the directory of
  // its artifacts, and TMPDIR (the scratch directory is there, and a merge
  // keeps its control file there).
  std::vector<std::string> writable = {dirOf(base), "/dev"};
  for (int i = 1; i < *argc; i++) {
    std::string a = (*argv)[i];
    if (a.rfind("-artifact_prefix=", 0) == 0) writable.push_back(dirOf(a.substr(17) + "x"));
    else if (a.rfind("-exact_artifact_path=", 0) == 0) writable.push_back(dirOf(a.substr(21)));
    else if (a[0] != '-') writable.push_back(a);
  }
  if (!confineWrites(writable))
    fprintf(stderr, "brix_extract_dir: no Landlock here; an escape would be found, not stopped\n");
  static char* archiveName = strdup(archive.c_str());
  static char* indexName = strdup(indexPath.c_str());
  brix_run.arc.brix_archive = archiveName;
  brix_run.arc.brix_archive_abs_path = archiveName;
  brix_run.idx.brix_index_filename = indexName;
  brix_SetArchiveLocation(&brix_run, brix_LocationOf(BRIX_LOCAL_FILE));
  brix_run.arc.brix_zeroblock = static_cast<unsigned char*>(calloc(1, 512));
  brix_run.opt.brix_max_files = 4096;
  brix_run.opt.brix_iobufsize = 524288;
  brix_run.opt.brix_argc = 0;
  brix_run.opt.brix_optind = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t ixLen = data[0] | size_t(data[1]) << 8;
  if (ixLen > size - 2) ixLen = size - 2;
  const uint8_t* ix = data + 2;
  const uint8_t* ar = ix + ixLen;
  size_t arLen = size - 2 - ixLen;
  writeAll(archive, ar, arLen);
  unlink(indexPath.c_str());
  int built = 0;
  if (ixLen == 0) {
    resetRun(BRIX_OPT_LOCAL);
    brix_run.opt.brix_function = BOP_BUILD_INDEX;
    built = brix_BuildIndex(&brix_run);
    brix_FreeMemberFileLists(&brix_run);
  } else {
    writeAll(indexPath, ix, ixLen);
  }
  if (built == 0) {
    FUZZ_CHECK(chdir(target.c_str()) == 0);
    resetRun(BRIX_OPT_LOCAL | BRIX_OPT_CRC);
    brix_run.opt.brix_function = BOP_EXTRACT;
    brix_Extract(&brix_run);
    brix_ResetFileList(&brix_run);
    FUZZ_CHECK(chdir(base.c_str()) == 0);
  }
  std::set<std::string> beside = entries(base);
  beside.erase("fuzz.tar.idx");
  FUZZ_CHECK(beside == (std::set<std::string>{"fuzz.tar", "outside", "x"}));
  FUZZ_CHECK(entries(sentinel) == std::set<std::string>{"keep"});
  FUZZ_CHECK(readAll(sentinel + "/keep") == kKept);
  FUZZ_CHECK(readAll(archive) == std::string(reinterpret_cast<const char*>(ar), arLen));
  struct stat st;
  FUZZ_CHECK(lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  emptyTarget();
  return 0;
}
