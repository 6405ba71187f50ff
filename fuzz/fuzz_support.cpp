/*
 * Gives fuzz targets their shared tools: failing checks, in-memory files reachable by path, one
 * temporary directory per process, input splitting and a reusable worker thread. Files and checks
 * meet in fuzz_fail, which prints and aborts. The worker and its caller exchange a job and a done
 * flag under one mutex; call finish after each start, since a second start could replace a job not
 * yet taken.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

// A copy of standard error taken before libFuzzer runs: with -close_fd_mask
// the code under test is quiet, and a failed check still says what failed.
int report_fd = dup(2);

}  // namespace

void fuzz_fail(const char* file, int line, const char* what) {
  dprintf(report_fd >= 0 ? report_fd : 2, "%s:%d: check failed: %s\n", file, line, what);
  abort();
}

fuzz_memfile::fuzz_memfile(const uint8_t* data, size_t size, mode_t mode) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  FUZZ_CHECK(fd_ >= 0);
  FUZZ_CHECK(fchmod(fd_, mode) == 0);
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  assign(data, size);
}

void fuzz_memfile::assign(const uint8_t* data, size_t size) {
  // A file in memory: truncating it costs no disk flush, unlike ext4's.
  FUZZ_CHECK(ftruncate(fd_, 0) == 0);
  // pwrite may take only part of the data, so the loop goes on from where it stopped.
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
    FUZZ_CHECK(n > 0);
    done += size_t(n);
  }
}

fuzz_memfile::~fuzz_memfile() {
  if (fd_ >= 0) close(fd_);
}

namespace {

std::string workdir;

void remove_workdir() {
  // With an error code, a failed removal does not throw during exit.
  std::error_code ec;
  std::filesystem::remove_all(workdir, ec);
}

}  // namespace

const std::string& fuzz_workdir() {
  if (workdir.empty()) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ozu-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    workdir = templ;
    // Exit handlers run in reverse order, so this runs before the earlier-constructed workdir
    // string is destroyed.
    atexit(remove_workdir);
  }
  return workdir;
}

void fuzz_link(const std::string& target, const std::string& path) {
  unlink(path.c_str());
  FUZZ_CHECK(symlink(target.c_str(), path.c_str()) == 0);
}

// Only the first NUL splits: "ab\0c\0d" gives "ab" and "c\0d".
std::pair<std::string, std::string> fuzz_split(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  const void* nul = memchr(p, '\0', size);
  if (nul == nullptr) return {std::string(p, size), std::string()};
  size_t n = size_t(static_cast<const char*>(nul) - p);
  return {std::string(p, n), std::string(p + n + 1, size - n - 1)};
}

// The loop never returns and the detached thread keeps using this object, so it must live as long
// as the process.
fuzz_worker::fuzz_worker() {
  std::thread([this] { loop(); }).detach();
}

void fuzz_worker::start(std::function<void()> job) {
  std::lock_guard<std::mutex> l(m_);
  job_ = std::move(job);
  done_ = false;
  cv_.notify_all();
}

void fuzz_worker::finish() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return done_; });
}

void fuzz_worker::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return job_ != nullptr; });
      job = std::move(job_);
      // A moved-from std::function need not be empty; without this the next wait could pass with
      // no new job.
      job_ = nullptr;
    }
    job();
    std::lock_guard<std::mutex> l(m_);
    done_ = true;
    cv_.notify_all();
  }
}

int fuzz_open_fds() {
  DIR* d = opendir("/proc/self/fd");
  FUZZ_CHECK(d != nullptr);
  int n = 0;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  // With descriptors 0, 1 and 2 open the listing has six names, giving 3.
  return n - 3;  // ".", ".." and the directory's own
}
