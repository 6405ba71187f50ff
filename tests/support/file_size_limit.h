// A file size limit for the programs a test starts, which inherit it:
// their writes past it come back short and then fail with EFBIG, as on a
// disk that fills up. SIGXFSZ is ignored meanwhile (children inherit that
// too), so the writer sees the error instead of dying of the signal.
//
// FileSizeLimit  sets the soft limit to bytes and ignores SIGXFSZ; ok()
//                says whether both took. The old limit and action come
//                back when the holder goes.
//
// Example:
//   {
//     FileSizeLimit cap(64 * 1024);
//     ASSERT_TRUE(cap.ok());
//     BrixResult r = s.run({"-x", "-f", archive});  // writes stop at 64 KiB
//   }
#ifndef TESTS_SUPPORT_FILE_SIZE_LIMIT_H
#define TESTS_SUPPORT_FILE_SIZE_LIMIT_H

#include <signal.h>
#include <sys/resource.h>

struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return limited_ && ignored_; }

 private:
  struct rlimit old_ {};
  struct sigaction prev_ {};
  bool limited_ = false;
  bool ignored_ = false;
};

#endif
