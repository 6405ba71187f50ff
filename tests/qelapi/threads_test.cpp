// The library's thread helper: a thread that cannot be made, or attributes
// that cannot be set, are said once on standard error (through the log at
// its default level), and the call fails.
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "quor_api_internal.h"
#include "scoped_env.h"

namespace {

void* noop(void*) { return nullptr; }

// Each search restarts one character past the last hit, so overlapping matches count separately.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ThreadHelpers : public testing::Test {
 protected:
  // The variables are cleared before the log is reset and initialised, so settings in the shell
  // that runs the tests cannot change what reaches standard error.
  void SetUp() override {
    for (const char* v : {"QUOR_API_DEBUG", "QUOR_API_DEBUG_FLAGS", "QUOR_API_DEBUG_PATH"})
      env_.unset(v);
    qelapi_logging_reset_for_test();
    qelapi_logging_init();
  }
  void TearDown() override {
    ozugw_thread_ssize = savedStack_;
    qelapi_logging_reset_for_test();
  }
  ScopedEnv env_;
  // Taken when the fixture is constructed, before a test body can change the global; TearDown puts
  // it back for later tests.
  size_t savedStack_ = ozugw_thread_ssize;
};

TEST_F(ThreadHelpers, FailuresAreSaidOnce) {
  const char* const kAttrFailed =
      "*** ozugw_ThreadAttrInit: failed to set thread attributes (error=22)";
  struct Case {
    const char* what;
    const char* message;
    int (*run)();
  } cases[] = {
      {"a stack size below the system's least", kAttrFailed,
       [] {
         // One byte is below the least stack size pthreads accept, so setting it gives EINVAL, the
         // 22 in the expected message.
         ozugw_thread_ssize = 1;
         pthread_attr_t attr;
         int rc = ozugw_ThreadAttrInit(&attr);
         if (rc == 0) pthread_attr_destroy(&attr);
         return rc;
       }},
      {"default attributes that cannot be set", kAttrFailed,
       [] {
         ozugw_thread_ssize = 1;
         pthread_t t;
         // With null attributes the helper prepares its own from ozugw_thread_ssize, so the
         // failure and its message are those of the attribute step.
         int rc = ozugw_ThreadCreate(&t, nullptr, noop, nullptr);
         if (rc == 0) pthread_join(t, nullptr);
         return rc;
       }},
      {"a thread bound to no processor there is",
       "*** ozugw_ThreadCreate: Unrecoverable error(s) launching thread - last error=22",
       [] {
         pthread_attr_t attr;
         pthread_attr_init(&attr);
         cpu_set_t none;
         CPU_ZERO(&none);
         // Only the highest bit of the set is on. Thread creation refuses an affinity that names
         // no existing processor, so this case gets past the attributes and fails at the launch.
         CPU_SET(CPU_SETSIZE - 1, &none);
         pthread_attr_setaffinity_np(&attr, sizeof none, &none);
         pthread_t t;
         int rc = ozugw_ThreadCreate(&t, &attr, noop, nullptr);
         if (rc == 0) pthread_join(t, nullptr);
         pthread_attr_destroy(&attr);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first two cases leave the global at 1, so each round starts again from the saved size.
    ozugw_thread_ssize = savedStack_;
    testing::internal::CaptureStderr();
    int rc = c.run();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    // Exactly one: 0 would be a silent failure, 2 the same failure reported at two levels.
    EXPECT_EQ(occurrences(err, c.message), 1u) << err;
  }
}

TEST_F(ThreadHelpers, AThreadThatStartsSaysNothing) {
  pthread_t t;
  testing::internal::CaptureStderr();
  // Fatal on failure, because the join below needs a thread that was really created.
  ASSERT_EQ(ozugw_ThreadCreate(&t, nullptr, noop, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pthread_join(t, nullptr), 0);
}

}  // namespace
