// Library debug log: configuration from the environment, line formats,
// sinks, the entry trace and message-header tracing.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal_text.h"
#include "quor_api_internal.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

// configure() pairs this array with its level, flags and path arguments by index, so the order
// here must match the order there. SetUp walks the same list to unset the variables before each
// test.
const char* const LOG_VARS[] = {"QUOR_API_DEBUG", "QUOR_API_DEBUG_FLAGS", "QUOR_API_DEBUG_PATH"};

// The name and the position of this function are part of a test: EntryTraceNeedsBit0x8000AndBit7
// expects the name in the trace and a line number smaller than its own, so the function has to
// stay above that test.
void tracedEntryPoint(void) { QEL_TRACE_ENTRY(); }

// Shapes: literal text with these class markers, matched over the whole
// string. (std::regex trips -Werror in sanitizer builds of libstdc++.)
const std::string DIGIT = "\x01";
// Each marker is a string of one character, so it can be joined to literal text with + and still
// stands for exactly one position of the matched string.
const std::string UPPER = "\x02";
const std::string LOWER = "\x03";
const std::string DIGIT_OR_BLANK = "\x04";
const std::string SIGN = "\x05";

// Compares position by position, with no repetition or optional parts, so text of variable length,
// such as the process id, has to be put into the shape literally. The length test comes first,
// which makes trailing extra output a mismatch and keeps shape[i] in range.
bool shapeMatch(const std::string& s, const std::string& shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The ctype functions are undefined for negative values other than EOF, which a plain char
    // above 0x7f could give.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok;
    switch (shape[i]) {
      case '\x01': ok = isdigit(c); break;
      case '\x02': ok = isupper(c); break;
      case '\x03': ok = islower(c); break;
      // For the day of the month, which is padded with a blank: DIGIT_OR_BLANK + DIGIT matches
      // both " 7" and "17".
      case '\x04': ok = isdigit(c) || c == ' '; break;
      case '\x05': ok = c == '+' || c == '-'; break;
      default: ok = s[i] == shape[i]; break;
    }
    if (!ok) return false;
  }
  return true;
}

// "Mon DD HH:MM:SS"
const std::string STAMP = UPPER + LOWER + LOWER + " " + DIGIT_OR_BLANK + DIGIT + " " + DIGIT +
                          DIGIT + ":" + DIGIT + DIGIT + ":" + DIGIT + DIGIT;
// The time-of-day part of a first line.
const std::string TOD = " " + STAMP + " ";

// Gives each test an unconfigured log, the three variables unset and an empty directory of its
// own. The log's settings are global to the process, hence the reset on both sides of a test.
class DebugLog : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : LOG_VARS) {
      saved_.unset(v);
    }
    // Initialization reads the environment only once until it is reset, so without this call a
    // configure() in the test could be ignored.
    qelapi_logging_reset_for_test();
    dir_ = make_temp_dir("debuglog_test");
    ASSERT_FALSE(dir_.empty());
    logPath_ = dir_ + "/api.log";
  }
  void TearDown() override {
    // The reset lets go of the log file before the file is unlinked. The unlink in turn has to
    // precede rmdir, which removes only an empty directory.
    qelapi_logging_reset_for_test();
    unlink(logPath_.c_str());
    rmdir(dir_.c_str());
    saved_.restore();
  }
  // Sets the three variables (null: unset) and reads them.
  void configure(const char* level, const char* flags, const char* path) {
    // Null and "" are different settings here: null removes the variable, while "" leaves it set
    // to an empty value. A second call within one test takes effect only after a reset, either a
    // direct one or the one inside closedLog().
    const char* values[] = {level, flags, path};
    for (int i = 0; i < 3; i++) {
      if (values[i] != nullptr)
        setenv(LOG_VARS[i], values[i], 1);
      else
        unsetenv(LOG_VARS[i]);
    }
    qelapi_logging_init();
  }
  // What the debug file holds once the log lets go of it.
  std::string closedLog() {
    // Without the f letter, entries wait in the stream's buffer, and the reset is what brings them
    // into the file. It also leaves the log unconfigured, so a test may call configure() again
    // straight after closedLog().
    qelapi_logging_reset_for_test();
    return readFile(logPath_);
  }

  ScopedEnv saved_;
  std::string dir_;
  std::string logPath_;
};

// A user who set no debug level sees no trace on the terminal, errors
// included; a level that asks for errors brings them back.
TEST_F(DebugLog, WithoutVariablesNothingGoesToStandardError) {
  configure(nullptr, nullptr, nullptr);
  EXPECT_EQ(qelapi_logging_level, 0);
  // Standard error stays a configured sink even here; the silence comes from the level of 0.
  EXPECT_EQ(qelapi_logging_flags, QEL_LOG_STDERR);
  testing::internal::CaptureStderr();
  // The fourth argument selects sinks: elsewhere in these tests 2 alone reaches standard error, 4
  // alone the file and 6 both. 7 adds bit 1, which by itself writes nothing.
  for (int prio : {0, 2, 3, 6, 7}) qelapi_logmsg(prio, "quor_Open", "quiet", 7, "api_open.cpp", 43);
  qelapi_logf(3, "quor_Open", "api_open.cpp", 44, "%s", "quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  qelapi_logging_reset_for_test();
  // The level is a bit mask over priorities, and 8 is 1 << 3. Only the priority 3 entry passes,
  // and 0, 2, 6 and 7 stay quiet.
  configure("8", nullptr, nullptr);
  EXPECT_EQ(qelapi_logging_level, 8);
  testing::internal::CaptureStderr();
  qelapi_logmsg(3, "quor_Open", "open failed", 7, "api_open.cpp", 42);
  for (int prio : {0, 2, 6, 7}) qelapi_logmsg(prio, "quor_Open", "quiet", 7, "api_open.cpp", 43);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      shapeMatch(err, TOD + "Function: quor_Open  File: api_open.cpp  Line: 42 msg: open failed"))
      << err;
}

TEST_F(DebugLog, LevelTakesEffectOnlyWithADebugFile) {
  // Without a file only the error bit of the level counts.
  configure("0", "T", nullptr);
  EXPECT_EQ(qelapi_logging_level, 0);
  testing::internal::CaptureStderr();
  qelapi_logmsg(3, "f", "e", 2, "s", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  qelapi_logging_reset_for_test();
  // All eight low bits are asked for, but with no file only bit 3 is kept: 255 becomes 8, and the
  // priority 7 entry below is dropped although its bit was set.
  configure("255", "T", nullptr);
  EXPECT_EQ(qelapi_logging_level, 8);
  testing::internal::CaptureStderr();
  qelapi_logmsg(3, "f", "e", 2, "s", 1);
  qelapi_logmsg(7, "f", "t", 2, "s", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Function: f  File: s  Line: 1 msg: e");

  qelapi_logging_reset_for_test();
  // 5 is 1 + 4, that is bits 0 and 2, so the entries with priorities 3 and 7 are missing from both
  // sinks. Having a file is what lets bits other than 3 count.
  configure("5", "T", logPath_.c_str());  // priorities 0 and 2
  EXPECT_EQ(qelapi_logging_level, 5);
  EXPECT_EQ(qelapi_logging_flags, QEL_LOG_STDERR | QEL_LOG_FILE);
  testing::internal::CaptureStderr();
  qelapi_logmsg(0, "f", "zero", 6, "s", 10);
  qelapi_logmsg(2, "f", "two", 6, "s", 12);
  qelapi_logmsg(3, "f", "three", 6, "s", 13);
  qelapi_logmsg(7, "f", "seven", 6, "s", 17);
  // On standard error an entry gets no line breaks of its own, so two entries run together. In the
  // file, a newline follows both the location and the message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Function: f  File: s  Line: 10 msg: zeroFunction: f  File: s  Line: 12 msg: two");
  EXPECT_EQ(closedLog(),
            "Function: f  File: s  Line: 10 \nmsg: zero\n"
            "Function: f  File: s  Line: 12 \nmsg: two\n");
}

TEST_F(DebugLog, EntryTraceNeedsBit0x8000AndBit7) {
  configure("32896", "T", logPath_.c_str());  // 0x8080
  testing::internal::CaptureStderr();
  // This is the line of the call below. The trace reports the line of the macro, which lies
  // further up, so the value serves as an upper bound and the test needs no fixed line number.
  const int line = __LINE__ + 1;
  tracedEntryPoint();
  const std::string err = testing::internal::GetCapturedStderr();
  // The call site is inside tracedEntryPoint, above this test.
  const std::string errFirst = err.substr(0, err.find("msg: "));
  const std::string head = "Function: tracedEntryPoint  File: ";
  const std::string mid = "debuglog_test.cpp  Line: ";
  // The text between head and mid is not checked, so the file name may be preceded by any
  // directory.
  const size_t at = errFirst.find(mid);
  ASSERT_EQ(errFirst.rfind(head, 0), 0u) << err;
  ASSERT_NE(at, std::string::npos) << err;
  ASSERT_EQ(errFirst.back(), ' ') << err;
  // The number lies between the end of mid and the final blank. With mid (25 characters) at
  // position 34 and the number "30", errFirst has 62 characters, and 62 - 1 - 34 - 25 leaves 2.
  const std::string number = errFirst.substr(at + mid.size(), errFirst.size() - 1 - at - mid.size());
  ASSERT_FALSE(number.empty());
  // Must come before std::stoi, which throws when the text does not start with a number.
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << err;
  EXPECT_LT(std::stoi(number), line);
  // The entry message brings its own newline. Standard error therefore ends in one, and the file,
  // which adds another, in two.
  EXPECT_EQ(err, errFirst + "msg: Entering function\n");
  EXPECT_EQ(closedLog(), errFirst + "\nmsg: Entering function\n\n");

  // Bit 0x8000 without bit 7, and bit 7 without 0x8000: nothing.
  for (const char* level : {"32768", "128"}) {
    qelapi_logging_reset_for_test();
    // The log file is opened for appending by default, so the entry from the preceding part would
    // otherwise still be there and closedLog() would not be empty.
    unlink(logPath_.c_str());
    configure(level, "T", logPath_.c_str());
    testing::internal::CaptureStderr();
    tracedEntryPoint();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << level;
    EXPECT_EQ(closedLog(), "") << level;
  }
}

TEST_F(DebugLog, FlagLettersShapeTheFirstLine) {
  const std::string pid = "[" + std::to_string(getpid()) + "] ";
  // Matches a number such as "1.2345e-05 ", with one digit before the point and a two-digit
  // exponent.
  const std::string elapsed = DIGIT + "." + DIGIT + DIGIT + DIGIT + DIGIT + "e" + SIGN + DIGIT + DIGIT + " ";
  const std::string tail = "Function: fn  File: f.c  Line: 7 msg: x";
  // Letters are applied from left to right and the later one of a pair wins: "Tt" shows the time,
  // "TtT" does not, and "TrR" drops the elapsed time again. The time is on unless T turns it off,
  // and unknown letters are passed over.
  struct {
    const char* letters;
    std::string pattern;
  } cases[] = {
      {"", TOD + tail},
      {"t", TOD + tail},
      {"T", tail},
      {"p", pid + TOD + tail},
      {"pt", pid + TOD + tail},
      {"pT", pid + tail},
      {"Tr", elapsed + tail},
      {"pr", pid + TOD + elapsed + tail},
      {"TrR", tail},
      {"TtT", tail},
      {"Tt", TOD + tail},
      {"T?x-Z9", tail},
  };
  for (const auto& c : cases) {
    // Without this reset each case would be checked against the letters of the first one.
    qelapi_logging_reset_for_test();
    configure("8", c.letters, nullptr);
    testing::internal::CaptureStderr();
    qelapi_logmsg(3, "fn", "x", 2, "f.c", 7);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shapeMatch(err, c.pattern))
        << "letters \"" << c.letters << "\": " << err;
  }
}

TEST_F(DebugLog, TraceAndFlushLettersSetSinkFlags) {
  // The 0x8000 here is a bit of the flags, set by f for flushing. It is separate from the 0x8000
  // bit of the level, which belongs to the entry trace. The p letter changes only the line format
  // and adds no bit here.
  struct {
    const char* letters;
    int flags;
  } cases[] = {
      {"", QEL_LOG_STDERR | QEL_LOG_FILE},
      {"m", QEL_LOG_STDERR | QEL_LOG_FILE | QEL_LOG_MSGTRACE},
      {"f", QEL_LOG_STDERR | QEL_LOG_FILE | 0x8000},
      {"mfp", QEL_LOG_STDERR | QEL_LOG_FILE | QEL_LOG_MSGTRACE | 0x8000},
  };
  for (const auto& c : cases) {
    qelapi_logging_reset_for_test();
    configure("8", c.letters, logPath_.c_str());
    EXPECT_EQ(qelapi_logging_flags, c.flags) << c.letters;
  }
}

TEST_F(DebugLog, FlushLetterMakesEachEntryVisibleAtOnce) {
  configure("8", "T", logPath_.c_str());
  qelapi_logmsg(3, "fn", "buffered", 4, "s", 1);
  // Opening the log has already created the file, so an empty result means that the entry has not
  // been written out yet, not that it was lost.
  EXPECT_EQ(readFile(logPath_), "");  // still in the stream's buffer
  EXPECT_EQ(closedLog(), "Function: fn  File: s  Line: 1 \nmsg: buffered\n");

  // Takes effect because closedLog() has reset the log. Append mode keeps the first entry, which
  // is why both entries are expected below.
  configure("8", "Tf", logPath_.c_str());
  qelapi_logmsg(3, "fn", "flushed", 4, "s", 2);
  EXPECT_EQ(readFile(logPath_),
            "Function: fn  File: s  Line: 1 \nmsg: buffered\n"
            "Function: fn  File: s  Line: 2 \nmsg: flushed\n");
}

TEST_F(DebugLog, OpenModeAppendsOrEmpties) {
  // Of a and w the last one counts, so "Twa" appends and "Taw" empties the file. With neither
  // letter the file is appended to.
  struct {
    const char* letters;
    bool keepsOld;
  } cases[] = {{"T", true}, {"Ta", true}, {"Tw", false}, {"Twa", true}, {"Taw", false}};
  for (const auto& c : cases) {
    {
      // Truncating removes what the previous case left. The inner block closes this stream, and so
      // writes "old" out, before the log opens the same file.
      std::ofstream out(logPath_, std::ios::trunc);
      out << "old\n";
    }
    qelapi_logging_reset_for_test();
    configure("8", c.letters, logPath_.c_str());
    qelapi_logmsg(3, "fn", "new", 4, "s", 1);
    const std::string entry = "Function: fn  File: s  Line: 1 \nmsg: new\n";
    EXPECT_EQ(closedLog(), (c.keepsOld ? "old\n" : "") + entry) << c.letters;
  }
}

TEST_F(DebugLog, StandardStreamsAsDebugFile) {
  // Capitals: standard error is both sinks, so each entry appears twice.
  configure("8", "T", "STDERR");
  testing::internal::CaptureStderr();
  qelapi_logmsg(3, "fn", "twice", 6, "s", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Function: fn  File: s  Line: 5 Function: fn  File: s  Line: 5 \n"
            "msg: twicemsg: twice\n");

  qelapi_logging_reset_for_test();
  configure("8", "T", "StdOut");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  qelapi_logmsg(3, "fn", "split", 6, "s", 6);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Function: fn  File: s  Line: 6 \nmsg: split\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Function: fn  File: s  Line: 6 msg: split");
  qelapi_logging_reset_for_test();  // standard output must stay open
  EXPECT_NE(fflush(stdout), EOF);
}

TEST_F(DebugLog, UnopenableFileSilencesTheLog) {
  // The parent directories do not exist, so the file cannot be created.
  const std::string bad = dir_ + "/missing/dir/api.log";
  // Capturing starts before configure() because the complaint is printed by the initialization
  // itself. The comparison below is exact, so none of the later calls may add to it.
  testing::internal::CaptureStderr();
  configure("255", "m", bad.c_str());
  for (int prio = 0; prio < 32; prio++) qelapi_logmsg(prio, "fn", "lost", 6, "s", 1);
  qelapi_logf(3, "fn", "s", 1, "%s", "lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qelapi_logging_init: unable to open debug logfile " + bad + " - logging disabled\n");
  EXPECT_EQ(qelapi_logging_level, 0);
  // Standard error is dropped as a sink too, unlike with no path at all, where it stays in the
  // flags.
  EXPECT_EQ(qelapi_logging_flags, 0);
}

TEST_F(DebugLog, OnlyTheFirstInitReadsTheEnvironment) {
  configure("5", "T", logPath_.c_str());
  // The new level and the removed path would both change the outcome if the second
  // qelapi_logging_init() read them; the level of 5 and the file sink show that it does not.
  setenv("QUOR_API_DEBUG", "255", 1);
  unsetenv("QUOR_API_DEBUG_PATH");
  qelapi_logging_init();
  EXPECT_EQ(qelapi_logging_level, 5);
  EXPECT_EQ(qelapi_logging_flags, QEL_LOG_STDERR | QEL_LOG_FILE);
}

TEST_F(DebugLog, SinksAreThoseOfBothConfigurationAndCall) {
  configure("8", "T", logPath_.c_str());
  testing::internal::CaptureStderr();
  qelapi_logmsg(3, "a", "err-only", QEL_LOG_STDERR, "s", 1);
  qelapi_logmsg(3, "b", "file-only", QEL_LOG_FILE, "s", 2);
  // None of these bits selects standard error or the file, so the entry vanishes although its
  // priority passes the level.
  qelapi_logmsg(3, "c", "nowhere", 1 | 8 | 0x10 | 0x8000, "s", 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Function: a  File: s  Line: 1 msg: err-only");
  EXPECT_EQ(closedLog(), "Function: b  File: s  Line: 2 \nmsg: file-only\n");

  // Without a debug file, a file-only entry goes nowhere.
  configure(nullptr, "T", nullptr);
  testing::internal::CaptureStderr();
  qelapi_logmsg(3, "d", "x", QEL_LOG_FILE, "s", 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DebugLog, LongPartsAreCut) {
  configure("8", "T", nullptr);
  const std::string fn(300, 'F');
  const std::string text(600, 'm');
  testing::internal::CaptureStderr();
  qelapi_logmsg(3, fn.c_str(), text.c_str(), 2, "s", 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The location part is cut to 150 characters: "Function: " takes 10, leaving 140 of the 300 F's,
  // and the file and line are lost. The message is cut separately, to 511 characters, so a long
  // location takes no room from it.
  EXPECT_EQ(err, ("Function: " + fn).substr(0, 150) + "msg: " + text.substr(0, 511));

  // The message text is not a format.
  testing::internal::CaptureStderr();
  // Had the text been used as a format, %s and %d would read arguments that were not passed and %n
  // would write through one. It has to come out unchanged.
  qelapi_logmsg(3, "f", "100%s %n %d", 2, "s", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Function: f  File: s  Line: 1 msg: 100%s %n %d");
}

TEST_F(DebugLog, PrintfConvenienceFormatsToBothSinks) {
  configure("8", "T", logPath_.c_str());
  testing::internal::CaptureStderr();
  qelapi_logf(3, "quorex_OpenConnection", "conn.cpp", 99, "connect to %s failed: %d", "gw", -5);
  // Priority 7 is not in the level of 8, so this entry must appear in neither sink.
  qelapi_logf(7, "quorex_OpenConnection", "conn.cpp", 100, "%s", "not written");
  // Formatted text obeys the same limit as qelapi_logmsg: 511 of the 3000 characters remain.
  const std::string big(3000, 'q');
  qelapi_logf(3, "g", "s", 1, "%s", big.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string first =
      "Function: quorex_OpenConnection  File: conn.cpp  Line: 99 msg: connect to gw failed: -5";
  EXPECT_EQ(err, first + "Function: g  File: s  Line: 1 msg: " + big.substr(0, 511));
  EXPECT_EQ(closedLog(),
            "Function: quorex_OpenConnection  File: conn.cpp  Line: 99 \nmsg: connect to gw failed: -5\n"
            "Function: g  File: s  Line: 1 \nmsg: " +
                big.substr(0, 511) + "\n");
}

TEST_F(DebugLog, HeaderTraceGoesToTheFileWhateverTheLevel) {
  // The level of 0 would drop ordinary entries of any priority; the m letter alone turns this
  // trace on.
  configure("0", "m", logPath_.c_str());
  auto conn = std::make_unique<quor_connection_t>();
  snprintf(conn->server_host, sizeof(conn->server_host), "%s", "gw.example.org");
  api_msghdr_t hdr;
  // Copies eight characters and no terminating null.
  memcpy(hdr.sanity, "API_MSGH", 8);
  hdr.msgRequestID = 0x12345678;
  hdr.msgFlags = 0x80000000u;
  hdr.msgTime = 0;
  hdr.threadID = 0;
  hdr.category = 0x0500;
  hdr.function = 3;
  hdr.errorcode = -5;

  testing::internal::CaptureStderr();
  // The first argument gives the direction: 1 is reported as "Outbound" and 0 as "Inbound".
  qelapi_tracemsg_hdr(1, conn.get(), &hdr);

  // Without a host name the connection is named by its address.
  conn->server_host[0] = '\0';
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&conn->server_addr.hs_addr);
  sin->sin_family = AF_INET;
  // The port is stored in network byte order and is printed after the address with a dot, as
  // 127.0.0.1.1217.
  sin->sin_port = htons(1217);
  inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
  conn->server_addr.hs_addrlen = sizeof(*sin);
  // The request id is printed as a signed decimal and as unsigned hex, so this value reads -2
  // [0xfffffffe].
  hdr.msgRequestID = 0xfffffffe;
  hdr.msgFlags = 0x20000002u;
  hdr.category = 0x1800;
  hdr.function = 0x11;
  hdr.errorcode = 0;
  qelapi_tracemsg_hdr(0, conn.get(), &hdr);
  // With null data this call adds nothing: the expected log below holds the two header entries and
  // no more.
  qelapi_tracemsg_data(0, conn.get(), &hdr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Header entries carry milliseconds after the seconds, which the first line of an ordinary entry
  // does not.
  const std::string stamp = STAMP + "." + DIGIT + DIGIT + DIGIT + " ";
  const std::string expected =
      stamp +
      "Outbound message Request ID: 305419896 [0x12345678] Connection: gw.example.org "
      "Sanity: API_MSGH\n"
      "Flags:  0x80000000  Category: 1280 [0x0500]  Function: 3 [0x0003] Errorcode: -5\n" +
      stamp +
      "Inbound message Request ID: -2 [0xfffffffe] Connection: 127.0.0.1.1217 "
      "Sanity: API_MSGH\n"
      "Flags:  0x20000002  Category: 6144 [0x1800]  Function: 17 [0x0011] Errorcode: 0\n";
  const std::string log = closedLog();
  EXPECT_TRUE(shapeMatch(log, expected)) << log;

  // No debug file: nothing anywhere.
  configure("255", "m", nullptr);
  testing::internal::CaptureStderr();
  qelapi_tracemsg_hdr(1, conn.get(), &hdr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DebugLog, ConcurrentEntriesKeepTheirLinePairs) {
  // An entry takes two lines in the file, and text from another thread must not come between them.
  // T leaves out the time so that the lines can be predicted exactly.
  configure("8", "pT", logPath_.c_str());
  constexpr int THREADS = 8;
  constexpr int EACH = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; i++) {
        // The tag, such as "3_17", is unique to one entry and stands in both of its lines, so a
        // mixed pair is noticed. Its second half equals the line number that is passed.
        const std::string tag = std::to_string(t) + "_" + std::to_string(i);
        qelapi_logmsg(3, ("fn" + tag).c_str(), ("text" + tag).c_str(), QEL_LOG_FILE, "s", i);
      }
    });
  }
  // Every writer has to be finished before closedLog() resets the log.
  for (auto& th : threads) th.join();
  std::istringstream in(closedLog());
  std::string first;
  std::string msg;
  int pairs = 0;
  const std::string head = "[" + std::to_string(getpid()) + "] Function: fn";
  while (std::getline(in, first)) {
    ASSERT_TRUE(std::getline(in, msg));
    ASSERT_EQ(first.rfind(head, 0), 0u) << first;
    const size_t end = first.find("  File: s  Line: ");
    ASSERT_NE(end, std::string::npos) << first;
    // For "fn3_17  File: s  Line: 17 " the tag is "3_17". The whole line is then rebuilt from it,
    // taking 17 from behind the underscore, so damage anywhere in the line shows.
    const std::string tag = first.substr(head.size(), end - head.size());
    ASSERT_EQ(first, head + tag + "  File: s  Line: " + tag.substr(tag.find('_') + 1) + " ");
    ASSERT_EQ(msg, "msg: text" + tag);
    pairs++;
  }
  // The loop would also pass on a short file; the total of 1600 shows that no entry was lost.
  EXPECT_EQ(pairs, THREADS * EACH);
}

}  // namespace
