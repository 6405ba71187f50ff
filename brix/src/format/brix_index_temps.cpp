// The run's own temporaries in TMPDIR (the temporary index and the
// consistency file a create or a rebuild writes): those earlier runs left
// are swept once per run, and one kept for the user is left alone.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "brix_index.h"
#include "brix_run.h"
#include "core_tempname.h"

void brix_RebuildIndexNote() {
  brix_Log(BRIX_MSG_INFO, "    A \"rebuild_index\" run will be needed to (re)create the\n");
  brix_Log(BRIX_MSG_INFO, "    Index File for this brix file. See the man page for details\n");
}

void brix_SweepTmpDir(brix_run_t* run) {
  if (run->idx.brix_tmpdir_swept) return;
  run->idx.brix_tmpdir_swept = true;
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  time_t now = time(nullptr);
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    const char* rest = nullptr;
    for (const char* kind : {"BRIX_INX_", "BRIX_CF_CHK_"})
      if (strncmp(name, kind, strlen(kind)) == 0) rest = name + strlen(kind);
    if (!rest || *rest < '1' || *rest > '9') continue;
    char* end = nullptr;
    long pid = strtol(rest, &end, 10);
    struct stat st;
    std::string path = dir + "/" + name;
    if (*end != '_' || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    // Kept on purpose (brix_KeepTmpIndex): for the user to look at.
    if ((st.st_mode & S_IWUSR) == 0) continue;
    if (core_LeftBy(true, pid, st.st_mtime, now) && unlink(path.c_str()) == 0 && run->opt.brix_debug_level >= 1)
      fprintf(stderr, "/debug/removed %s, left by an earlier run\n", path.c_str());
  }
  closedir(d);
}

void brix_KeepTmpIndex(brix_run_t* run) {
  if (run->idx.brix_tmpIndexFile) chmod(run->idx.brix_tmpIndexFile, S_IRUSR);
}
