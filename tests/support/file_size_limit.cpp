/*
 * Ignores SIGXFSZ before lowering the limit and restores it after raising the limit again, undoing
 * just the steps that succeeded.
 */
#include "file_size_limit.h"

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ignored_ = sigaction(SIGXFSZ, &ign, &prev_) == 0;
  if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
  struct rlimit lim = old_;
  lim.rlim_cur = bytes;
  limited_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (limited_) setrlimit(RLIMIT_FSIZE, &old_);
  if (ignored_) sigaction(SIGXFSZ, &prev_, nullptr);
}
