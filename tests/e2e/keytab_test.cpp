// KEYTAB log-ins and the su/sudo challenge against the gateway simulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "event_wait.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "msg_conn.h"
#include "qel_auth.h"
#include "quor_api.h"
#include "quor_api_internal.h"

namespace {

// The users shared by most tests here. alice is the one with a Keytab entry, and the tests write
// that file into gw.dir() once the gateway is up. bob gets three tries at a challenge and carol
// one, and the retry numbers expected further down follow from that. A test that needs another
// server setting starts from a fresh copy and adds to it.
GwsimConfig users() {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Keytab", "@DIR@/alice.keytab");
  c.user("bob", "builder").set("RetryCount", 3);
  c.user("carol", "c4rol").set("RetryCount", 1);
  return c;
}

// The ready text for tests that change nothing in the configuration.
const std::string kUsers = users().text();

// Bytes of every value, zeros included, so that a client stopping at a
// zero byte or sending them unscrambled cannot pass.
std::string keytabBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The step 7 shares no factor with 256, so any 256 bytes in a row hold each value once. A
  // shorter keytab can still contain a zero: with n = 64 and seed 11, byte 35 is (245 + 11) & 0xff
  // = 0. Seeds 1 and 2 give files that differ at every position.
  for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + seed) & 0xff);
  return s;
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    // The inner block closes the stream, and so flushes it, before the mode is changed and the
    // caller goes on to use the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // The mode is set afterwards because the umask could trim one given at creation, and because
  // truncating an existing file leaves its old mode. The group permission test needs exactly 0640.
  chmod(path.c_str(), mode);
}

}  // namespace

TEST(KeytabLogIn, AloneUnderEitherCipher) {
  // Cipher is a server setting, so each round starts a gateway of its own. Each round then also
  // has a journal of its own, which lets the counts below be exact.
  for (int cipher : {QUOR_CIPHER_AES, QUOR_CIPHER_GARBLE}) {
    SCOPED_TRACE(cipher);
    GwsimConfig c = users();
    c.server().set("Cipher", cipher);
    GwsimFixture gw(c.text());
    ASSERT_TRUE(gw.running()) << gw.stderrText();
    std::string kt = gw.dir() + "/alice.keytab";
    // This is the path that alice's Keytab entry names, so the gateway and the client work from
    // the same 700 bytes.
    writeFile(kt, keytabBytes(700, 3), 0600);
    // The client runs in a forked child, so its process-wide log-in state does not leak into the
    // next round. A gtest assertion made in there would not reach the parent, so CHILD_CHECK
    // counts into failures and the parent tests the returned count as r.status.
    ChildResult r = runInChild([&] {
      int failures = 0;
      clientEnv(gw);
      CHILD_CHECK(failures, quor_SetAuthType(QUOR_AUTH_KEYTAB) == 0);
      CHILD_CHECK(failures, quor_SetKeytabInfo("alice", kt.c_str(), 5) == 0);
      qelapi_tcontext_t* ts = nullptr;
      CHILD_CHECK(failures, qelapi_init(&ts) == 0);
      // This c is the client's connection and hides the GwsimConfig c outside the lambda.
      quor_connection_t* c = qelapi_getCurConnection();
      CHILD_CHECK(failures, c != nullptr && c->state == CONNECTION_OPEN);
      CHILD_CHECK(failures, quor_GetAuthType(nullptr) == QUOR_AUTH_KEYTAB);
      // GARBLE needs no session key; AES does.
      CHILD_CHECK(failures, (c && c->sess_key_len > 0) == (cipher == QUOR_CIPHER_AES));
      // The principal that was used is wiped and forgotten.
      CHILD_CHECK(failures, combo_user == nullptr);
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
    auto j = gw.journalLines();
    EXPECT_EQ(countLines(j, "fn=0x0103 id="), 1);
    EXPECT_EQ(countLines(j, " user=alice cipher=" + std::to_string(cipher)), 1);
    EXPECT_EQ(countLines(j, "cat=0x0200 fn=0x0010"), 1);
    // This function and the next are expected once under AES and not at all under GARBLE, the same
    // split as the session key check in the child.
    EXPECT_EQ(countLines(j, "cat=0x0200 fn=0x0012"), cipher == QUOR_CIPHER_AES ? 1 : 0);
    EXPECT_EQ(countLines(j, "cat=0x0200 fn=0x0014"), cipher == QUOR_CIPHER_AES ? 1 : 0);
    // KEYTAB was set as the sole method, so no COMBO message may turn up.
    EXPECT_EQ(countLines(j, "fn=0x0104"), 0);
    EXPECT_EQ(countLines(j, "fn=0x0130"), 0);
  }
}

// COMBO without a terminal or a stored password fails locally (nothing is
// sent) and the driver goes on to KEYTAB: by an explicit list and by the
// default one.
TEST(KeytabLogIn, AfterComboThatFailsLocally) {
  // One gateway serves both rounds, so the journal counts at the end are totals over two log-ins.
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string kt = gw.dir() + "/alice.keytab";
  writeFile(kt, keytabBytes(64, 11), 0600);
  for (bool explicitList : {true, false}) {
    SCOPED_TRACE(explicitList);
    ChildResult r = runInChild([&] {
      int failures = 0;
      clientEnv(gw);
      if (explicitList) {
        const int list[] = {QUOR_AUTH_COMBO, QUOR_AUTH_KEYTAB};
        CHILD_CHECK(failures, quor_SetAuthMethodList(2, list) == 0);
      }
      CHILD_CHECK(failures, quor_SetKeytabInfo("alice", kt.c_str(), 1) == 0);
      qelapi_tcontext_t* ts = nullptr;
      CHILD_CHECK(failures, qelapi_init(&ts) == 0);
      // A successful qelapi_init does not tell which method got through, so the type in force is
      // asked for as well.
      CHILD_CHECK(failures, quor_GetAuthType(nullptr) == QUOR_AUTH_KEYTAB);
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
  }
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x0104"), 0);
  // One KEYTAB log-in per round. Together with the zero above it shows that COMBO was given up
  // inside the client and not refused by the gateway.
  EXPECT_EQ(countLines(j, "fn=0x0103 id="), 2);
}

TEST(KeytabLogIn, OtherBytesOrAnotherUserAreRefused) {
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string want = keytabBytes(300, 1);
  writeFile(gw.dir() + "/alice.keytab", want, 0600);
  // Each case spoils one thing: seed 2 puts every byte one off at the same length, then a byte is
  // missing, a byte is extra, the right bytes come from a user without a keytab, and last from an
  // unknown user. Comparing just the common length would wrongly let the second and third through.
  const struct {
    const char* user;
    std::string bytes;
  } cases[] = {
      {"alice", keytabBytes(300, 2)},
      {"alice", want.substr(0, 299)},
      {"alice", want + "x"},
      {"bob", want},  // bob has no keytab
      {"nobody", want},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Read before the n++ on the next line, so the trace number matches the number in the file
    // name.
    SCOPED_TRACE(n);
    std::string path = gw.dir() + "/try" + std::to_string(n++) + ".keytab";
    // A separate file with owner-only mode keeps alice.keytab, the gateway's reference, unchanged
    // and gets the bytes past the client's own permission check.
    writeFile(path, c.bytes, 0600);
    ChildResult r = runInChild([&] {
      int failures = 0;
      clientEnv(gw);
      // This child opens the connection directly instead of through qelapi_init, so it initialises
      // the library itself.
      CHILD_CHECK(failures, qel_LibInit() == 0);
      CHILD_CHECK(failures, quor_SetAuthType(QUOR_AUTH_KEYTAB) == 0);
      CHILD_CHECK(failures, quor_SetKeytabInfo(c.user, path.c_str(), 1) == 0);
      // The same code is expected for all five, so a client cannot tell an unknown user from a
      // wrong keytab.
      CHILD_CHECK(failures, quorex_OpenConnection(quorex_GetCurConHandle()) == -10003);
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
  }
  // n has reached 5 here. Each try must show up in the journal, which proves that the gateway
  // refused it and that the client did not fail before sending.
  EXPECT_EQ(countLines(gw.journalLines(), "fn=0x0103 id="), n);
}

// A keytab readable by its group is refused and never sent: the one
// accepted before stays in force. One whose mode loosens after it was
// accepted is not sent either.
TEST(KeytabLogIn, KeytabWithGroupPermsIsNeverSent) {
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::string good = gw.dir() + "/alice.keytab";
  std::string loose = gw.dir() + "/loose.keytab";
  writeFile(good, keytabBytes(128, 5), 0600);
  writeFile(loose, keytabBytes(128, 6), 0640);
  ChildResult r = runInChild([&] {
    int failures = 0;
    clientEnv(gw);
    CHILD_CHECK(failures, quor_SetAuthType(QUOR_AUTH_KEYTAB) == 0);
    CHILD_CHECK(failures, quor_SetKeytabInfo("alice", good.c_str(), 1) == 0);
    // Must come after the good keytab was accepted: the point is that a refused call leaves the
    // earlier principal and file in place, so the qelapi_init below still logs in as alice.
    CHILD_CHECK(failures, quor_SetKeytabInfo("mallory", loose.c_str(), 2) == -1);
    qelapi_tcontext_t* ts = nullptr;
    CHILD_CHECK(failures, qelapi_init(&ts) == 0);

    // Loosened after it was accepted: refused when the log-in reads it.
    chmod(good.c_str(), 0640);
    // A finished log-in forgets its principal, so the name is set again for the second one.
    // Without a password there is nothing but the keytab to log in with.
    quor_SetCombo("alice", nullptr);
    int h = -1;
    CHILD_CHECK(failures, quorex_SetupConnection("127.0.0.1", nullptr, gw.port(), 0, 0, &h) == 0);
    // The same code as a refusal by the gateway, although this one is local. The journal tells
    // them apart: it holds a single KEYTAB log-in, the first.
    CHILD_CHECK(failures, quorex_OpenConnection(h) == -10003);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // The complaint about the loose file comes from quor_SetKeytabInfo, the one about the good file
  // from the second log-in. Each is expected once.
  EXPECT_EQ(countText(r.stderrText, "*** Keytab file has non-owner perms set: " + loose + "\n"), 1)
      << r.stderrText;
  EXPECT_EQ(countText(r.stderrText, "*** Keytab file has non-owner perms set: " + good + "\n"), 1)
      << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x0103 id="), 1);
  EXPECT_EQ(countLines(j, "user=mallory"), 0);
}

// ---- su and sudo ----

namespace {

struct SuStart {
  int rc;  // send or receive failure, else the header's code
  ozugw_su_init_rply_t reply;
};

// Sends a su (cmd null) or sudo start by hand, as quor_SuInit would.
SuStart startSu(qelapi_tcontext_t* ts, const char* runas, const char* cmd, bool sudo) {
  // Zeroed, so that the reply holds no stray values when the send or the receive fails.
  SuStart s{};
  api_msghdr_t hdr{};
  // Adds 1 to the methods offered. The policy test expects authmethod 1 back when a start is
  // allowed without a challenge.
  uint32_t methods = uint32_t(quorex_GetAuthMethods()) | 1u;
  uint32_t ciphers = uint32_t(quorex_GetCipherTypes());
  if (sudo) {
    ozugw_sudo_init_req_t req{};
    req.auth_methods = methods;
    req.cipher_types = ciphers;
    // One byte less than the field, in a zeroed struct, keeps the name terminated; a longer name
    // would be cut.
    strncpy(req.runas_principal, runas, sizeof req.runas_principal - 1);
    // The length leaves out the terminator, so "ls -l /tmp" is sent as 10.
    req.cmd_length = cmd ? uint32_t(strlen(cmd)) : 0;
    req.cmd = const_cast<char*>(cmd);
    s.rc = qelapi_send_msg(QEL_CAT_AUTH, QEL_FN_AUTH_SudoInit, &req,
                           (xdrproc_t)qel_xdr_ozugw_sudo_init_req_t, 0, 0, nullptr, ts);
  } else {
    ozugw_su_init_req_t req{};
    req.auth_methods = methods;
    req.cipher_types = ciphers;
    strncpy(req.runas_principal, runas, sizeof req.runas_principal - 1);
    s.rc = qelapi_send_msg(QEL_CAT_AUTH, QEL_FN_AUTH_SuInit, &req,
                           (xdrproc_t)qel_xdr_ozugw_su_init_req_t, 0, 0, nullptr, ts);
  }
  // A reply is awaited only after a send that worked. The header's code then replaces rc only if
  // the receive worked too, so a failure of the connection is never hidden by a code of zero.
  if (s.rc == 0)
    s.rc = qelapi_get_msg(ts, &hdr, &s.reply, (xdrproc_t)qel_xdr_ozugw_su_init_rply_t, nullptr);
  if (s.rc == 0) s.rc = hdr.errorcode;
  return s;
}

// The challenge helper as quor_SuInit calls it, with a given password.
int answer(const SuStart& s, const char* principal, const char* password) {
  // The reply is unpacked into separate arguments, the flag bits one by one. The helper tries the
  // given password first and turns to the terminal for later tries, so a call may block until
  // somebody types.
  const ozugw_su_init_rply_t& r = s.reply;
  return ozugw_auth_do_challenge(int(r.authmethod), r.flags & 0x2, r.flags & 0x4, r.flags & 0x8,
                                 principal, password, nullptr, r.salt, int(r.cipher_type),
                                 int(r.challenge_size), r.challenge);
}

// Makes a new pseudo terminal the controlling terminal of this process
// (which must have none) and returns its master side, or -1.
int takePty() {
  // O_NOCTTY keeps the master side from becoming the controlling terminal; that role is for the
  // slave.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  // The slave stays open for the rest of the process, since a master whose last slave has closed
  // reports a hang-up. TIOCSCTTY needs a session leader; once it succeeds, opening /dev/tty
  // reaches this terminal.
  int slave = open(ptsname(master), O_RDWR);
  if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) return -1;
  return master;
}

// Types the answers, one per "Password: " prompt, and keeps what the
// terminal showed.
struct Typist {
  Typist(int master, std::vector<std::string> answers)
      : master_(master), answers_(std::move(answers)), thread_([this] { run(); }) {}
  // Joins the thread on early exits too, because destroying a joinable std::thread ends the
  // process.
  ~Typist() { stop(); }
  // May be called twice, by the test and then by the destructor; the second call finds nothing to
  // join.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int prompts() const { return countText(seen(), "Password: "); }
  // Returns a copy made under the lock, as the thread may append at any moment.
  std::string seen() const {
    std::lock_guard<std::mutex> g(seenLock_);
    return seen_;
  }

 private:
  void run() {
    size_t typed = 0;
    char buf[256];
    while (!done_) {
      struct pollfd p = {master_, POLLIN, 0};
      // The 10 ms limit makes the loop look at done_ again even when the terminal is silent, so
      // stop() does not hang.
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      {
        // The lock must be released before prompts() below, which takes the same non-recursive
        // mutex through seen().
        std::lock_guard<std::mutex> g(seenLock_);
        seen_.append(buf, size_t(n));
      }
      // Types an answer only when more prompts have appeared than answers were given: after the
      // first prompt 1 > 0 types one, then 1 > 1 waits for the second. Counting in the whole text
      // also finds a prompt split over two reads. Prompts beyond the last answer are counted but
      // get no reply.
      while (typed < answers_.size() && size_t(prompts()) > typed) {
        std::string line = answers_[typed++] + "\n";
        if (write(master_, line.data(), line.size()) < 0) return;
      }
    }
  }
  int master_;
  std::vector<std::string> answers_;
  std::atomic<bool> done_{false};
  mutable std::mutex seenLock_;
  std::string seen_;
  // Has to stay the last member. Members are initialised in the order of declaration, and run()
  // uses the ones above as soon as the thread starts.
  std::thread thread_;
};

}  // namespace

TEST(SuSudo, StoredPasswordAnswersTheChallenge) {
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = nullptr;
    // Without a logged-in connection the remaining checks would mean nothing, so the child gives
    // up with a status of 1.
    if (clientLogin(gw, "alice", "wonderland", &ts) != 0) return 1;

    SuStart su = startSu(ts, "bob", nullptr, false);
    CHILD_CHECK(failures, su.rc == 0);
    CHILD_CHECK(failures, su.reply.authmethod == QUOR_AUTH_COMBO);
    CHILD_CHECK(failures, su.reply.cipher_type == QUOR_CIPHER_AES);
    CHILD_CHECK(failures, su.reply.flags == 0);
    // su wants the target's password.
    CHILD_CHECK(failures, answer(su, "bob", "builder") == 0);

    // sudo wants the caller's own; its end closes the session.
    SuStart sudo = startSu(ts, "bob", "ls -l /tmp", true);
    CHILD_CHECK(failures, sudo.rc == 0 && sudo.reply.authmethod == QUOR_AUTH_COMBO);
    CHILD_CHECK(failures, answer(sudo, "alice", "wonderland") == 0);
    // The 1 is what the journal shows below as end_session=1.
    ozugw_sudo_cmd_end_req_t end{1};
    api_msghdr_t hdr{};
    CHILD_CHECK(failures, qelapi_send_msg(QEL_CAT_AUTH, QEL_FN_AUTH_SudoCmdEnd, &end,
                                          (xdrproc_t)qel_xdr_ozugw_sudo_cmd_end_req_t, 0, 0,
                                          nullptr, ts) == 0);
    CHILD_CHECK(failures, qelapi_get_msg(ts, &hdr, nullptr, nullptr, nullptr) == 0);
    // A receive that returned 0 says just that a reply came; the gateway's verdict is in the
    // header.
    CHILD_CHECK(failures, hdr.errorcode == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "fn=0x0110 id="), 1);
  // Once for the su and once for the sudo.
  EXPECT_EQ(countLines(j, "runas=bob"), 2);
  EXPECT_EQ(countLines(j, "fn=0x0112 id="), 1);
  EXPECT_EQ(countLines(j, "cmd=ls -l /tmp"), 1);
  // A success is journalled with retries=0, however many tries were left: bob had used none of his
  // three.
  EXPECT_EQ(countLines(j, "for=su retries=0"), 1);
  EXPECT_EQ(countLines(j, "for=sudo retries=0"), 1);
  EXPECT_EQ(countLines(j, "fn=0x0120 id="), 1);
  EXPECT_EQ(countLines(j, "end_session=1"), 1);
}

// A wrong stored password is tried once; the next tries are asked on the
// terminal while the gateway's retries last.
TEST(SuSudo, WrongPasswordCountsTheRetriesDown) {
  // In the first case wrong1 leaves 2 tries, wrong2 leaves 1 and wrong3 leaves 0, which gives
  // -10003. In the second wrong1 leaves 2 and builder succeeds, journalled as 0. Both cases share
  // this gateway, so its journal holds two lines with 2, one with 1 and two with 0.
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  const struct {
    std::vector<std::string> typed;
    int rc;
    int prompts;
  } cases[] = {
      {{"wrong2", "wrong3"}, -10003, 2},  // bob's three tries used up
      {{"builder"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    ChildResult r = runInChild([&] {
      int failures = 0;
      qelapi_tcontext_t* ts = nullptr;
      if (clientLogin(gw, "alice", "wonderland", &ts) != 0) return 1;
      int master = takePty();
      CHILD_CHECK(failures, master >= 0);
      if (master < 0) return failures;
      // The typing needs its own thread because answer() blocks this one while it waits for the
      // terminal.
      Typist typist(master, c.typed);
      SuStart su = startSu(ts, "bob", nullptr, false);
      CHILD_CHECK(failures, su.rc == 0);
      int rc = answer(su, "bob", "wrong1");
      // The terminal's last output reaches the typist after the answer.
      waitUntil([&] { return typist.prompts() >= c.prompts; });
      // Stopping first makes the prompt count and the text final before they are compared.
      typist.stop();
      CHILD_CHECK(failures, rc == c.rc);
      CHILD_CHECK(failures, typist.prompts() == c.prompts);
      CHILD_CHECK(failures, typist.seen().find("[bob]Password: ") != std::string::npos);
      if (failures) fprintf(stderr, "rc=%d terminal: %s\n", rc, typist.seen().c_str());
      return failures;
    });
    EXPECT_EQ(r.status, 0) << r.stderrText;
  }
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "for=su retries=2"), 2);
  EXPECT_EQ(countLines(j, "for=su retries=1"), 1);
  EXPECT_EQ(countLines(j, "for=su retries=0"), 2);  // the last failure, then the success
}

TEST(SuSudo, NoTerminalForTheNextTryIsMinus13) {
  GwsimFixture gw(kUsers);
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = nullptr;
    if (clientLogin(gw, "alice", "wonderland", &ts) != 0) return 1;
    SuStart su = startSu(ts, "bob", nullptr, false);
    // The given password uses up one of bob's tries, and the next would have to be typed. This
    // child took no terminal, so the helper fails locally although two tries remain.
    CHILD_CHECK(failures, answer(su, "bob", "wrong") == -13);
    // carol allows one try: its failure is the gateway's code.
    su = startSu(ts, "carol", nullptr, false);
    CHILD_CHECK(failures, answer(su, "carol", "wrong") == -10003);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(countText(r.stderrText,
                      "ozugw_auth_do_challenge: password needed, but cannot read "
                      "from /dev/tty - returning <FAILURE>\n"),
            1)
      << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "for=su retries=2"), 1);
  EXPECT_EQ(countLines(j, "for=su retries=0"), 1);
}

// With passcodes the response is the typed text in clear (an encrypted
// one would not match).
TEST(SuSudo, PasscodeGoesInClear) {
  GwsimConfig c = users();
  // With this setting the su reply is expected to carry flag 0x2, which answer() hands on to the
  // helper.
  c.server().set("auth_crypto_card", 2);
  GwsimFixture gw(c.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = nullptr;
    if (clientLogin(gw, "alice", "wonderland", &ts) != 0) return 1;
    SuStart su = startSu(ts, "carol", nullptr, false);
    CHILD_CHECK(failures, su.rc == 0 && (su.reply.flags & 0x2) != 0);
    CHILD_CHECK(failures, answer(su, "carol", "c4rol") == 0);
    su = startSu(ts, "carol", nullptr, false);
    // carol has a single try, so the failure comes back as the gateway's code and no terminal is
    // needed.
    CHILD_CHECK(failures, answer(su, "carol", "c4rolX") == -10003);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  // The success and the exhausted failure are both journalled with 0 left.
  EXPECT_EQ(countLines(j, "for=su retries=0"), 2);
}

// Policies: the server's, overridden by the logged-in user's own.
TEST(SuSudo, PoliciesAllowDenyOrChallenge) {
  // This local hides the users() function. alice has no policies of her own and so gets the
  // server's, while dave overrides both.
  GwsimConfig users;
  users.server().set("SuPolicy", "deny").set("SudoPolicy", "allow");
  users.user("alice", "wonderland");
  users.user("dave", "d4ve").set("SuPolicy", "allow").set("SudoPolicy", "challenge");
  users.user("bob", "builder");
  GwsimFixture gw(users.text());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = nullptr;
    if (clientLogin(gw, "alice", "wonderland", &ts) != 0) return 1;
    SuStart s = startSu(ts, "bob", nullptr, false);
    CHILD_CHECK(failures, s.rc == -1);
    s = startSu(ts, "bob", "id", true);
    // Allowed outright: the method is 1 and no answer follows.
    CHILD_CHECK(failures, s.rc == 0 && s.reply.authmethod == 1);
    s = startSu(ts, "nobody", nullptr, false);
    // su is denied to alice, yet an unknown target gives -2 and not the -1 seen for bob, so the
    // two refusals can be told apart.
    CHILD_CHECK(failures, s.rc == -2);
    // The refused start left nothing pending: 0x0130 is COMBO's again,
    // and this connection is logged in already.
    CHILD_CHECK(failures, answer(SuStart{0, {0, QUOR_AUTH_COMBO, QUOR_CIPHER_AES, {}, 0, nullptr}},
                                 "bob", "builder") == -10003);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  r = runInChild([&] {
    int failures = 0;
    qelapi_tcontext_t* ts = nullptr;
    if (clientLogin(gw, "dave", "d4ve", &ts) != 0) return 1;
    SuStart s = startSu(ts, "bob", nullptr, false);
    CHILD_CHECK(failures, s.rc == 0 && s.reply.authmethod == 1);
    s = startSu(ts, "bob", "id", true);
    CHILD_CHECK(failures, s.rc == 0 && s.reply.authmethod == QUOR_AUTH_COMBO);
    CHILD_CHECK(failures, answer(s, "dave", "d4ve") == 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto j = gw.journalLines();
  EXPECT_EQ(countLines(j, "for=sudo retries=0"), 1);
  // The space after su matters, since "for=su" alone would also match "for=sudo". dave's sudo was
  // the one start that led to a challenge.
  EXPECT_EQ(countLines(j, "for=su "), 0);
}
