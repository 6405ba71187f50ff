// The making of missing directories that mkdir -p, put and copy share.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ozu_context.h"
#include "core_errors.h"
#include "ozu_listcache.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "quor_api.h"

namespace {

bool localRunMode()
{
  return keyset && keyset->curContext && keyset->curContext->siteInfo.server_runmode == 2;
}

void parentChanged(const char *path)
{
  std::string p = path;
  size_t cut = p.rfind('/');
  if (cut != std::string::npos)
    listVoidPath(cut == 0 ? "/" : p.substr(0, cut).c_str());
}

}  // namespace

int ozu_StatIsDir(const char *path, bool *isDir)
{
  if (localRunMode()) {
    struct stat64 st;
    int rc = ozugw_LfxStat(path, &st);
    if (rc == 0)
      *isDir = S_ISDIR(st.st_mode);
    return rc;
  }
  quor_stat_t st;
  int rc = ozu_EioRetry([&] { return quor_Stat(path, &st); });
  if (rc == 0)
    *isDir = S_ISDIR(st.st_mode);
  return rc;
}

int ozu_MakeAllSubdirs(char *dirPath, mode_t createMode)
{
  bool local = localRunMode();
  bool isDir = false;
  int rc = ozu_StatIsDir(dirPath, &isDir);
  if (rc == 0) {
    if (isDir)
      return 0;
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Path exists, but is not a directory: %s\n",
               core_NameText(dirPath).c_str());
    return -1;
  }
  if (strchr(dirPath, '/') == nullptr)
    return 0;  // a bare name that does not exist: nothing to make
  // Every cut is a '/' that goes back before returning; cuts run from the
  // last separator up.
  std::vector<char *> cuts;
  auto restore = [&] {
    for (char *c : cuts)
      *c = '/';
  };
  bool prefixExists = false;
  for (;;) {
    char *slash = strrchr(dirPath, '/');
    if (slash == nullptr || slash == dirPath)
      break;
    *slash = '\0';
    cuts.push_back(slash);
    rc = ozu_StatIsDir(dirPath, &isDir);
    if (rc == 0) {
      if (isDir) {
        prefixExists = true;
        break;
      }
      ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL, "*** Not a directory: %s\n", core_NameText(dirPath).c_str());
      restore();
      return -1;
    }
    if (rc != -2) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "(make intermediate subdirs)", dirPath);
      restore();
      return -1;
    }
  }
  auto makeOne = [&](mode_t m) {
    int mrc = local ? ozugw_LfxMkdir(dirPath, m)
                    : ozu_EioRetry([&] { return quor_Mkdir(dirPath, m); });
    bool isDir = false;
    if (mrc == -5000 && ozu_StatIsDir(dirPath, &isDir) == 0 && isDir)
      mrc = 0;  // an answer lost, the directory there: the walk goes on
    if (mrc == 0)
      parentChanged(dirPath);
    if (mrc != 0 && mrc != -17) {
      ozu_StorageError(OZU_EX_STORAGE, mrc, local ? "create Remote" : "create QUOR", dirPath);
      return -1;
    }
    return 0;
  };
  // The walk ended at the first component, which is missing too.
  if (!prefixExists && makeOne(cuts.empty() ? createMode : createMode | 0700) < 0) {
    restore();
    return -1;
  }
  while (!cuts.empty()) {
    *cuts.back() = '/';
    cuts.pop_back();
    if (makeOne(cuts.empty() ? createMode : createMode | 0700) < 0) {
      restore();
      return -1;
    }
  }
  return 0;
}
