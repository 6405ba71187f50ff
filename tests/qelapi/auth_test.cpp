// Log-in: the method list and its warnings, QUOR_AUTH_METHOD, the method
// names, stored credentials, the driver, the password prompt on a pseudo
// terminal, and the COMBO exchange against a scripted gateway on a socket
// pair (with a Diffie-Hellman side of its own built from OpenSSL directly).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dh_group.h"
#include "event_wait.h"
#include "msg_conn.h"
#include "ozugw_msghdr.h"
#include "process_memory.h"
#include "qel_auth.h"
#include "qel_crypto.h"
#include "quor_api.h"
#include "socketpair_connection.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the list out, so a later setter or reset cannot change what a test has already taken for
// comparison.
std::vector<int> listInForce() {
  int n = 0;
  const int* l = qel_auth_list(&n);
  return std::vector<int>(l, l + n);
}

// Runs body in a fresh copy of the test program that has no controlling
// terminal, so nothing can prompt; passes when body returns true.
void withoutTerminal(const std::function<bool()>& body) {
  // In this style the child starts the test program afresh and runs the chosen test up to the
  // statement below. Whatever a test does before calling here therefore happens in the child too,
  // while body runs only in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status is the only verdict that reaches the parent. A failed EXPECT inside body would
  // not change it, so body has to fold each check into the bool it returns.
  EXPECT_EXIT(
      {
        setsid();
        alarm(30);  // a prompt nobody answers must not hang the suite
        _exit(body() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

// ---- method list ----

TEST(AuthMethods, DefaultListAndSupportedSet) {
  // The method list belongs to the process and outlives a test, so each test starts by putting the
  // default back.
  qel_auth_state_reset();
  int n = 0;
  EXPECT_EQ(quor_GetAuthType(&n), QUOR_AUTH_COMBO);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(listInForce(), (std::vector<int>{16, 64, 512}));
  // The methods as one bit mask: 0x250 is 512 + 64 + 16, the same three values as the list above.
  EXPECT_EQ(quorex_GetAuthMethods(), 0x250);
  EXPECT_EQ(quorex_GetCipherTypes(), 2);
  EXPECT_EQ(quor_GetAuthType(nullptr), QUOR_AUTH_COMBO);
}

// The setter takes one method, not a mask: 0x250, the supported set itself, is refused. It also
// accepts 0x8000, which quor_SetAuthMethodList treats as unrecognized.
TEST(AuthMethods, SetAuthTypeTakesOnlyItsFourValues) {
  for (int v : {16, 64, 512, 0x8000}) {
    qel_auth_state_reset();
    EXPECT_EQ(quor_SetAuthType(v), 0) << v;
    EXPECT_EQ(listInForce(), std::vector<int>{v});
  }
  for (int v : {0, 2, 8, 32, 128, 256, 0x250, -16, 0x8010}) {
    // Starting from the default shows that a refused value leaves the list as it was.
    qel_auth_state_reset();
    EXPECT_EQ(quor_SetAuthType(v), -22) << v;
    EXPECT_EQ(listInForce(), (std::vector<int>{16, 64, 512})) << v;
  }
}

// Two kinds of warning are told apart. An unknown number gets a line of its own with its index.
// Known but unsupported methods are gathered into one line after those. In the first case 999 is
// reported at index 2, 8 is named as KERBEROS, and only 16 is left in the list. Duplicates are
// kept as given, and the call returns 0 in all of these cases.
TEST(AuthMethods, SetAuthMethodListWarnsAndKeepsTheSupportedInOrder) {
  struct Case {
    std::vector<int> in;
    std::vector<int> list;
    std::string err;
  };
  const std::vector<int> dflt = {16, 64, 512};
  const Case cases[] = {
      {{8, 16, 999},
       {16},
       "*** (quor_SetAuthMethodList) Warning: Unrecognized authmethod type '999' (authList arg. "
       "index = '2')\n"
       "*** quor_SetAuthMethodList: WARNING - pkg was compiled without support for requested "
       "authmethod(s): KERBEROS \n"},
      {{512, 16, 64, 16}, {512, 16, 64, 16}, ""},
      // Nothing usable: the list stays, the missing ones named in table order.
      {{2, 8, 256},
       dflt,
       "*** quor_SetAuthMethodList: WARNING - pkg was compiled without support for requested "
       "authmethod(s): GSI KERBEROS LOCAL \n"},
      {{0x8000, -1},
       dflt,
       "*** (quor_SetAuthMethodList) Warning: Unrecognized authmethod type '32768' (authList arg. "
       "index = '0')\n"
       "*** (quor_SetAuthMethodList) Warning: Unrecognized authmethod type '-1' (authList arg. "
       "index = '1')\n"},
      {{}, dflt, ""},
  };
  for (const Case& c : cases) {
    qel_auth_state_reset();
    testing::internal::CaptureStderr();
    // For the empty case data() may be a null pointer. With a count of 0 that still succeeds,
    // unlike the null list with a count of 2 below.
    int rc = quor_SetAuthMethodList(int(c.in.size()), c.in.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(listInForce(), c.list);
    EXPECT_EQ(err, c.err);
  }
  EXPECT_EQ(quor_SetAuthMethodList(2, nullptr), -22);
}

// Names come out in a fixed order that is not bit order: COMBO (16) stands before GSI (2). Each
// name is followed by a blank, the last one too, and bits without a name, such as 1, 4 and 0x8000,
// add nothing.
TEST(AuthMethods, AuthTypesToString) {
  const struct {
    int bits;
    const char* text;
  } cases[] = {
      {0, ""},
      {0x250, "COMBO KEYTAB PAM "},
      {0x3FA, "COMBO GSI IDENT KERBEROS MUNGE KEYTAB LOCAL PAM "},
      {0x8000 | 1 | 4, ""},
      {512 | 2, "LOCAL PAM "},
  };
  for (auto c : cases) EXPECT_STREQ(quorex_AuthTypesToString(c.bits), c.text) << c.bits;
  // One static buffer, overwritten by the next call.
  char* a = quorex_AuthTypesToString(16);
  char* b = quorex_AuthTypesToString(64);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "KEYTAB ");
}

// Both ',' and ':' separate names, case is ignored and empty items are skipped without a warning.
// A blank does not separate, so "combo pam" is one unknown name. DCE yields 16, the value of
// COMBO: "PAM,DCE:KeyTab" gives 512, 16, 64. Warnings repeat the name as it was spelled, and a
// value with no usable method leaves the default list.
TEST(AuthMethods, QuorAuthMethodEnvironment) {
  struct Case {
    const char* env;
    std::vector<int> list;
    std::string err;
  };
  const std::vector<int> dflt = {16, 64, 512};
  const Case cases[] = {
      {"keytab:combo", {64, 16}, ""},
      {"PAM,DCE:KeyTab", {512, 16, 64}, ""},
      {"kerberos", dflt,
       "*** Warning: QUOR_AUTH_METHOD environment specifies 'kerberos' method, which was not "
       "enabled at compile time\n"},
      {"foo,,pam:Gsi",
       {512},
       "*** Warning: QUOR_AUTH_METHOD environment specifies unrecognized method:'foo'\n"
       "*** Warning: QUOR_AUTH_METHOD environment specifies 'Gsi' method, which was not enabled "
       "at compile time\n"},
      {"", dflt, ""},
      {"combo pam", dflt,
       "*** Warning: QUOR_AUTH_METHOD environment specifies unrecognized method:'combo pam'\n"},
  };
  for (const Case& c : cases) {
    qel_auth_state_reset();
    testing::internal::CaptureStderr();
    // The value is handed straight to the parser, so the real environment of the test process
    // stays untouched.
    set_authmethod_from_env(c.env);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listInForce(), c.list) << c.env;
    EXPECT_EQ(err, c.err) << c.env;
  }
}

TEST(AuthCredentials, SetComboReplacesOnlyWhatIsGiven) {
  qel_auth_state_reset();
  EXPECT_EQ(quor_SetCombo("alice", nullptr), 0);
  EXPECT_STREQ(combo_user, "alice");
  EXPECT_EQ(combo_password, nullptr);
  // A null argument means "leave this one alone", not "clear it". Only the reset further down
  // brings both pointers back to null.
  EXPECT_EQ(quor_SetCombo(nullptr, "pw1"), 0);
  EXPECT_STREQ(combo_user, "alice");
  EXPECT_STREQ(combo_password, "pw1");
  EXPECT_EQ(quor_SetCombo("bob", "pw2"), 0);
  EXPECT_STREQ(combo_user, "bob");
  EXPECT_STREQ(combo_password, "pw2");
  qel_auth_state_reset();
  EXPECT_EQ(combo_user, nullptr);
  EXPECT_EQ(combo_password, nullptr);
}

// A password kept for the session's reopens stays out of core dumps: it
// lies in a mapping marked not to be dumped, and nowhere else.
TEST(AuthCredentials, StoredPasswordIsLeftOutOfCoreDumps) {
  qel_auth_state_reset();
  // Made here, so that the test's own constants hold no copy.
  char password[24] = "pw-";
  size_t n = 3;
  // Adds twelve letters at positions 3 to 14, so the terminator lands at 15, well inside the 24
  // bytes. The start value depends on the process id, which makes the text differ between runs.
  // Once v has been divided down to 0, the remaining letters are 'a'.
  for (unsigned v = unsigned(getpid()) * 2654435761u; n < 15; v /= 7) password[n++] = char('a' + v % 26);
  password[n] = '\0';
  ASSERT_EQ(quor_SetCombo("alice", password), 0);
  ASSERT_NE(combo_password, nullptr);
  EXPECT_EQ(addressDumped(getpid(), combo_password), 0);
  // Counts the copies of the text in the whole process, split by whether their memory would be
  // dumped. A copy left behind on the heap or in a stack frame would push the dumped count above
  // 1.
  MemoryFinds f = memoryFinds(getpid(), password);
  EXPECT_EQ(f.notDumped, 1);
  // Only the test's own buffer, on its stack.
  EXPECT_EQ(f.dumped, 1);
  // Replacing the password must also wipe the old text; swapping the pointer alone would leave it
  // in the mapping and be counted below.
  ASSERT_EQ(quor_SetCombo(nullptr, "other"), 0);
  f = memoryFinds(getpid(), password);
  EXPECT_EQ(f.notDumped, 0) << "the replaced password is gone";
  // A plain memset on a buffer that is not read again may be dropped by the compiler;
  // explicit_bzero may not.
  explicit_bzero(password, sizeof password);
  qel_auth_state_reset();
}

// ---- driver without a terminal ----

TEST(AuthDriver, EveryMethodFailingLocallyGivesAuthenticationFailure) {
  withoutTerminal([] {
    // The child inherits the caller's environment, and these settings must not steer the log-in.
    // Nothing needs restoring, because the process ends with body.
    unsetenv("QUOR_AUTH_METHOD");
    unsetenv("QUOR_USE_NETRC_FILE");
    unsetenv("QUOR_PRINCIPAL");
    qel_auth_state_reset();
    quor_SetCombo("alice", nullptr);  // no password and no terminal
    // Only COMBO can fail locally here: KEYTAB without a keytab answers -2.
    const int comboOnly[] = {QUOR_AUTH_COMBO};
    quor_SetAuthMethodList(1, comboOnly);
    qelapi_tcontext_t* ctx = qelapi_GetThreadContext();
    // All fields are zero and no streams are built. That is enough here, because COMBO gives up
    // over the missing password before it sends anything.
    quor_connection_t* conn = new quor_connection_t{};
    // The 7s are markers: finding 0 afterwards proves that the driver wrote both results itself.
    int retry = 7, failed = 7;
    int rc = qelapi_authenticate(ctx, conn, &retry, &failed);
    // COMBO on its own reports a local failure as -1. When no method gets further than that, the
    // driver turns it into the authentication failure -10003.
    bool ok = rc == -10003 && retry == 0 && failed == 0 && isInteractiveSession == 0;
    // The position ran past the list; the last method tried is reported.
    ok = ok && quor_GetAuthType(nullptr) == QUOR_AUTH_COMBO;
    delete conn;
    return ok;
  });
}

TEST(AuthDriver, ReadsQuorAuthMethodUnlessTheProgramChose) {
  withoutTerminal([] {
    // The order is the reverse of the default list, so the comparison below also shows that the
    // variable's order is kept.
    setenv("QUOR_AUTH_METHOD", "pam:keytab", 1);
    qel_auth_state_reset();
    qelapi_tcontext_t* ctx = qelapi_GetThreadContext();
    quor_connection_t* conn = new quor_connection_t{};
    int retry = 0, failed = 0;
    // The last code other than a local failure stands: KEYTAB's -2 for a
    // missing keytab.
    bool ok = qelapi_authenticate(ctx, conn, &retry, &failed) == -2 &&
              listInForce() == std::vector<int>{512, 64};
    // A program's choice stands; the variable is no longer read.
    quor_SetAuthType(QUOR_AUTH_COMBO);
    // The variable still says "pam:keytab", yet the list is now COMBO alone. The result changes
    // with it, from KEYTAB's -2 to the driver's -10003 for local failures only.
    ok = ok && qelapi_authenticate(ctx, conn, &retry, &failed) == -10003 &&
         listInForce() == std::vector<int>{16};
    delete conn;
    return ok;
  });
}

// ---- password prompt on a pseudo terminal ----

namespace {

// Makes a new pseudo terminal the controlling terminal of this process
// (which must have none) and returns its master side, or -1.
int takePty() {
  // O_NOCTTY keeps this open from choosing a controlling terminal; that is done explicitly below.
  // The slave cannot be opened before grantpt and unlockpt have succeeded.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  // This descriptor is left open on purpose until the process ends. On Linux, reads on the master
  // fail once the last slave descriptor is closed, which would otherwise happen between two
  // prompts that open and close /dev/tty.
  int slave = open(ptsname(master), O_RDWR);
  // Only a session leader without a controlling terminal may do this, which is why callers run
  // inside withoutTerminal and its setsid.
  if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) return -1;
  return master;
}

// Reads what the terminal shows, from *from on, until text appears: where
// it appears, npos when it did not within the event budget.
size_t readUntil(int master, std::string* seen, const std::string& text, size_t from = 0) {
  char buf[512];
  size_t at = std::string::npos;
  waitUntil([&] {
    // Looks before reading, since an earlier read may already have brought the text in; waiting
    // for more output could then use up the whole budget.
    if ((at = seen->find(text, from)) != std::string::npos) return true;
    struct pollfd p = {master, POLLIN, 0};
    // The short poll hands control back to waitUntil regularly, so a silent terminal ends in a
    // timeout and not in a blocked read.
    if (poll(&p, 1, 10) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen->append(buf, size_t(n));
    }
    // Searches everything from the start position again, not just the new bytes, so a text split
    // over two reads is still found.
    return (at = seen->find(text, from)) != std::string::npos;
  }, kEventBudgetMs, 0);
  return at;
}

// Collects output until the terminal has been quiet for 50 ms. Tests call it last, so that a
// password echoed late would still show up in seen.
void drain(int master, std::string* seen) {
  char buf[512];
  struct pollfd p = {master, POLLIN, 0};
  while (poll(&p, 1, 50) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen->append(buf, size_t(n));
  }
}

}  // namespace

TEST(AuthPrompt, PasswordIsReadWithEchoOffAndAskedAgainWhenEmpty) {
  withoutTerminal([] {
    int master = takePty();
    if (master < 0) return false;
    std::string seen;
    // getPassword blocks this thread until a line is typed, so the typing has to come from a
    // second one. Both use seen, but the main thread touches it only after the join, so no lock is
    // needed.
    std::thread typist([&] {
      // Type only once each prompt is up, so echo is already off.
      std::string mark = "\r[alice]Password: ";
      if (readUntil(master, &seen, mark) == std::string::npos) return;
      (void)!write(master, "\n", 1);
      // A fresh string keeps the first prompt from satisfying the second wait. It cannot miss
      // anything, because the second prompt is printed only after the empty line has been typed.
      std::string second;
      if (readUntil(master, &second, mark) == std::string::npos) return;
      seen += second;
      (void)!write(master, "s3cret\n", 7);
    });
    char pw[QEL_PASSWORD_BUF];
    int rc = getPassword("Password", "alice", pw, sizeof pw);
    typist.join();
    drain(master, &seen);
    // Opens the terminal anew to read its settings after the call: the echo switched off for the
    // prompt must be on again.
    int fd = open("/dev/tty", O_RDWR);
    struct termios t;
    bool echoBack = fd >= 0 && tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO);
    // Each prompt first wipes the line with a carriage return and 50 blanks, then returns to the
    // start of the line and writes its text.
    std::string blank = "\r" + std::string(50, ' ');
    std::string prompt = blank + "\r[alice]Password: ";
    // The typed password must appear nowhere in the output. The second search starts one past the
    // first hit, so the full prompt has to be there twice.
    return rc == 0 && std::string(pw) == "s3cret" && seen.find("s3cret") == std::string::npos &&
           seen.find(prompt) != std::string::npos &&
           seen.find(prompt, seen.find(prompt) + 1) != std::string::npos && echoBack;
  });
}

TEST(AuthPrompt, OverLongAnswerIsCutAndItsRestDiscarded) {
  withoutTerminal([] {
    int master = takePty();
    if (master < 0) return false;
    // Typed ahead; TCSANOW keeps it.
    (void)!write(master, "0123456789abcdef\nnext\n", 22);
    // Room for seven characters and the terminator. Of "0123456789abcdef" the call keeps "0123456"
    // and must swallow "789abcdef" up to the newline; otherwise the second call would return that
    // rest instead of "next".
    char pw[8];
    int rc1 = getPassword("Enter PASSCODE", nullptr, pw, sizeof pw);
    std::string first = pw;
    int rc2 = getPassword("Enter PASSCODE", nullptr, pw, sizeof pw);
    std::string seen;
    drain(master, &seen);
    // With a null principal the prompt carries no "[name]" part, so no '[' may appear in the
    // output at all.
    return rc1 == 0 && first == "0123456" && rc2 == 0 && std::string(pw) == "next" &&
           seen.find("\rEnter PASSCODE: ") != std::string::npos &&
           seen.find('[') == std::string::npos;
  });
}

TEST(AuthPrompt, NoTerminalMeansNoPassword) {
  withoutTerminal([] {
    char pw[16] = "untouched";
    testing::internal::CaptureStderr();
    int rc = getPassword("Password", "alice", pw, sizeof pw);
    std::string err = testing::internal::GetCapturedStderr();
    return rc == -1 && err == "getsEchoOff:  error opening control terminal\n" &&
           qel_probe_interactive() == 0;
  });
}

// ---- COMBO against a scripted gateway ----

namespace {

// The gateway's Diffie-Hellman side, through OpenSSL's named group.
struct GwKey {
  // Owned here: made in the constructor and freed in the destructor.
  EVP_PKEY* key = nullptr;
  Bytes pub;
  GwKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    // A writable array, because the parameter constructor takes a non-const pointer. The size 0
    // passed with it means that the string's own length is used.
    char group[] = "modp_2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_params(ctx, params);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    // Starting from null makes the call below allocate the number, which then has to be freed
    // here.
    BIGNUM* y = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y);
    // BN_num_bytes counts no leading zero bytes, so pub is the shortest big-endian form of the
    // value.
    pub.resize(size_t(BN_num_bytes(y)));
    BN_bn2bin(y, pub.data());
    BN_free(y);
  }
  ~GwKey() { EVP_PKEY_free(key); }
  // Rebuilds the client's key from the group name and its bare public value, then derives the
  // shared secret with our private key. The result is empty if the derivation fails.
  Bytes derive(const Bytes& clientPub) {
    BIGNUM* y = BN_bin2bn(clientPub.data(), int(clientPub.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "modp_2048", 0);
    // The builder keeps only a pointer to the number, so y must live at least until the parameters
    // have been built.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* other = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &other, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // 256 bytes is the size of the 2048-bit group. The derive call reads len as the room available
    // and sets it to the bytes written.
    size_t len = 256;
    Bytes secret(len);
    EVP_PKEY_derive_init(dctx);
    EVP_PKEY_derive_set_peer(dctx, other);
    if (EVP_PKEY_derive(dctx, secret.data(), &len) != 1) len = 0;
    secret.resize(len);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(other);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(y);
    // Leading zero bytes are dropped, so that the secret has the same form as the client's
    // session_key. The AES key is taken from the front, and one extra zero byte there would shift
    // it: 00 5A 17 becomes 5A 17.
    size_t z = 0;
    while (z < secret.size() && secret[z] == 0) z++;
    return Bytes(secret.begin() + long(z), secret.end());
  }
};

// Decrypts with AES-128 in CBC mode, using the first 16 bytes of the secret as the key. A short
// secret or a failure in any step, bad padding included, gives an empty result, which no test
// mistakes for a password.
Bytes aesDecrypt(const Bytes& secret, const Bytes& in) {
  unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Decryption may write up to one block more than its input before the padding is removed, hence
  // the extra 16 bytes.
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  bool ok = secret.size() >= 16 &&
            EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, secret.data(), iv) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(size_t(n + f));
  return out;
}

// What the gateway answers.
struct Script {
  // The defaults describe a log-in that succeeds: key exchange, AES, up to three tries and no
  // errors. A test changes only the fields it is about.
  uint32_t loginFlags = QEL_LOGIN_FLAG_KEYXCHG;
  int32_t loginError = 0;
  // With 0 the client sends no password at all; see NoTriesLeftLogsInWithoutPassword.
  int32_t retryCount = 3;
  uint32_t cipher = QUOR_CIPHER_AES;
  std::string retryPacket;
  // When set, the parameters reply consists of a header with this error and no body.
  int32_t dhError = 0;
  std::vector<int32_t> challengeErrors;  // one per response; 0 when run out
};

// What the gateway saw.
struct Seen {
  // In order of arrival. Together with times and flags it gets one entry per header, so the same
  // index in all three means the same message.
  std::vector<int> functions;
  std::vector<uint32_t> times, flags;
  api_login_combo_t login{};
  // Both stay empty when the client sends no public key, as on a log-in that reuses an earlier
  // one.
  Bytes clientPub, secret;
  std::vector<Bytes> responses;  // as sent
};

// Serves one connection on a thread of its own until input ends or a message cannot be handled.
// The thread fills seen without a lock, so a test may read it only after join().
class FakeGateway {
 public:
  // The thread starts in the constructor body, when the script and the key it uses are already
  // built.
  FakeGateway(int fd, Script s) : fd_(fd), script_(std::move(s)) {
    thread_ = std::thread([this] { run(); });
  }
  // Waits for the thread, so the client's side must have stopped sending first; otherwise run()
  // would sit in a read and this would never return.
  ~FakeGateway() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Seen seen;

 private:
  // Sends a header that repeats the request's id, time, category and function, followed by the
  // body if there is one. The template ties a body to the codec of the same type, and a null body
  // also clears the body flag.
  template <typename T>
  void reply(const api_msghdr_t& req, int32_t err, T* body, bool_t (*codec)(XDR*, T*)) {
    Bytes buf(1 << 16);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), u_int(buf.size()), XDR_ENCODE);
    api_msghdr_t h;
    ozugw_BuildMsgHdr(&h, req.msgRequestID, body ? API_MSGF_BODY : 0, req.msgTime, 0, req.category,
                      req.function, err);
    qel_xdr_api_msghdr_t(&x, &h);
    if (body) codec(&x, body);
    // The position is the encoded length and has to be taken before the stream is destroyed.
    size_t n = xdr_getpos(&x);
    xdr_destroy(&x);
    (void)!write(fd_, buf.data(), n);
  }
  void run() {
    // Reads through a duplicate, so that the fclose at the end closes only the copy. The original
    // is still needed for writing and is closed by the fixture.
    FILE* in = fdopen(dup(fd_), "rb");
    XDR x;
    xdrstdio_create(&x, in, XDR_DECODE);
    size_t challenges = 0;
    for (;;) {
      api_msghdr_t h{};
      // The usual way out: once the client has shut down its sending side, no further header can
      // be decoded.
      if (!qel_xdr_api_msghdr_t(&x, &h)) break;
      // Noted before the body is decoded, so that even a message the gateway cannot handle shows
      // up in the compared list.
      seen.functions.push_back(h.function);
      seen.times.push_back(h.msgTime);
      seen.flags.push_back(h.msgFlags);
      if (h.function == QEL_FN_AUTH_LoginCombo) {
        if (!qel_xdr_api_login_combo_t(&x, &seen.login)) break;
        api_login_rply_t r{};
        r.flags = script_.loginFlags;
        r.retry_count = script_.retryCount;
        r.cipher_to_use = script_.cipher;
        // An arbitrary mark that the reconnect test finds again in the connection's
        // relogin_context.
        r.retry_time = 1234;
        r.retry_packet_len = uint32_t(script_.retryPacket.size());
        r.retry_packet = script_.retryPacket.data();
        // The body goes along even with an error, so the client can still read the flags and the
        // retry packet.
        reply(h, script_.loginError, &r, qel_xdr_api_login_rply_t);
      } else if (h.function == QEL_FN_AUTH_GetDHParams) {
        // Must be the same group GwKey uses, or the two sides could not reach a common secret. The
        // reply only borrows p and g, which live until it has been sent.
        Bytes p = fromHex(kModp2048Hex);
        char g = 2;
        api_get_dh_params_rply_t r{int32_t(p.size()), reinterpret_cast<char*>(p.data()), 1, &g};
        if (script_.dhError)
          reply<api_get_dh_params_rply_t>(h, script_.dhError, nullptr, nullptr);
        else
          reply(h, 0, &r, qel_xdr_api_get_dh_params_rply_t);
      } else if (h.function == QEL_FN_AUTH_ExchgPubkey) {
        api_exchg_pubkey_req_t q{};
        if (!qel_xdr_api_exchg_pubkey_req_t(&x, &q)) break;
        // Copied out first, since the decoded buffer is released on the next line.
        seen.clientPub.assign(q.bn_pubkey, q.bn_pubkey + q.pubkey_len);
        xdr_free((xdrproc_t)qel_xdr_api_exchg_pubkey_req_t, (char*)&q);
        // Computed before the reply goes out; the client's password can be decrypted later only
        // with this value.
        seen.secret = key_.derive(seen.clientPub);
        api_exchg_pubkey_rply_t r{int32_t(key_.pub.size()),
                                  reinterpret_cast<char*>(key_.pub.data())};
        reply(h, 0, &r, qel_xdr_api_exchg_pubkey_rply_t);
      } else if (h.function == QEL_FN_AUTH_ChallengeRsp) {
        api_auth_challenge_rsp_req_t q{};
        if (!qel_xdr_api_auth_challenge_rsp_req_t(&x, &q)) break;
        seen.responses.emplace_back(q.response, q.response + q.response_size);
        xdr_free((xdrproc_t)qel_xdr_api_auth_challenge_rsp_req_t, (char*)&q);
        int32_t err =
            challenges < script_.challengeErrors.size() ? script_.challengeErrors[challenges] : 0;
        challenges++;
        api_auth_challenge_rsp_rply_t r{};
        reply(h, err, &r, qel_xdr_api_auth_challenge_rsp_rply_t);
      } else {
        break;
      }
    }
    xdr_destroy(&x);
    fclose(in);
  }
  int fd_;
  Script script_;
  // Each gateway has its own fresh key pair. This lets SecondLogInOnTheConnectionReusesItsKey tell
  // a kept key from a newly agreed one.
  GwKey key_;
  std::thread thread_;
};

// Gives each test a connection over a socket pair, with the client on sv[0] and the gateway on
// sv[1], and clean process-wide log-in state before and after.
class Combo : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quorex_OpenSSLInit(), 0);
    qel_auth_state_reset();
    unsetenv("QUOR_PRINCIPAL");
    isInteractiveSession = 0;  // a prompt would fail, never block
    ctx = qelapi_GetThreadContext();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NO_FATAL_FAILURE(openSocketpairConnection(&conn, sv));
  }
  void TearDown() override {
    // A stream may already be closed by the log-in itself, and must not be freed twice. Freeing
    // comes before gw.reset(), because the gateway's thread ends only when its input does.
    if (conn->msg_in.state != STREAM_CLOSED) qel_FreeMsgStream(&conn->msg_in);
    if (conn->msg_out.state != STREAM_CLOSED) qel_FreeMsgStream(&conn->msg_out);
    gw.reset();  // sees end of input and stops
    // Only now, after the gateway's thread has been joined, is nobody using this end any more.
    close(sv[1]);
    // Buffers the log-in may have left on the connection. Those it never set are null, which free
    // accepts.
    free(conn->public_key);
    free(conn->session_key);
    free(conn->relogin_context.user_msg_buf);
    free(conn->relogin_context.reconnect_packet);
    free(conn->relogin_context.reconnect_hmac_packet);
    destroySocketpairConnection(conn);
    qel_auth_state_reset();
  }
  // Starts the gateway, logs in with COMBO and waits until the gateway has
  // taken every message sent.
  int login(const Script& s, int* flags = nullptr) {
    gw = std::make_unique<FakeGateway>(sv[1], s);
    int f = 0;
    int rc = qel_combo_auth(ctx, conn, flags ? flags : &f);
    // Ends the gateway's input, which lets run() return and makes seen complete. It also means
    // that this socket can carry only one log-in; a second one needs a new pair or a new fixture.
    shutdown(sv[0], SHUT_WR);
    gw->join();
    return rc;
  }
  // Gets the user name back from the log-in message. The name travels garbled with the message's
  // time, so the time in the first header is needed to undo it. The rest of the field must be
  // zero, or a marker text that matches no name is returned.
  std::string sentName() {
    char name[QEL_LOGIN_NAME_LEN];
    memcpy(name, gw->seen.login.username, sizeof name);
    garble(name, QEL_LOGIN_NAME_LEN, gw->seen.times.at(0));
    for (size_t i = strlen(name); i < sizeof name; i++)
      if (name[i] != 0) return "<not zero-filled>";
    return name;
  }
  qelapi_tcontext_t* ctx = nullptr;
  quor_connection_t* conn = nullptr;
  int sv[2] = {-1, -1};
  std::unique_ptr<FakeGateway> gw;
};

const std::vector<int> kExchange = {QEL_FN_AUTH_LoginCombo, QEL_FN_AUTH_GetDHParams,
                                    QEL_FN_AUTH_ExchgPubkey, QEL_FN_AUTH_ChallengeRsp};

}  // namespace

TEST_F(Combo, EncryptedPasswordUnderTheAgreedKey) {
  quor_SetCombo("alice", "s3cret");
  ASSERT_EQ(login(Script{}), 0);
  const Seen& s = gw->seen;
  EXPECT_EQ(s.functions, kExchange);
  EXPECT_EQ(s.login.prot_ver_major, 67u);
  EXPECT_EQ(s.login.prot_ver_minor, 2u);
  EXPECT_EQ(s.login.client_pid, uint32_t(getpid()));
  EXPECT_EQ(s.login.cipher_types, 2u);
  EXPECT_EQ(s.login.max_retries, 1);  // a stored password allows one failure
  EXPECT_EQ(sentName(), "alice");
  EXPECT_EQ(s.times.back(), s.times.front()) << "response carries the log-in's time";
  EXPECT_EQ(s.flags.back() & API_MSGF_NEXTTOKEN, 0u);

  // Both sides hold the same key; the whole 513-byte buffer travels.
  ASSERT_FALSE(s.secret.empty());
  // The client's key and the one the gateway derived independently must agree byte for byte.
  EXPECT_EQ(Bytes(conn->session_key, conn->session_key + conn->sess_key_len), s.secret);
  EXPECT_EQ(Bytes(conn->public_key, conn->public_key + conn->pubkey_len), s.clientPub);
  ASSERT_EQ(s.responses.size(), 1u);
  // 513 bytes are padded to the next multiple of 16: 33 blocks, or 528 bytes, of which 15 are
  // padding.
  EXPECT_EQ(s.responses[0].size(), 528u);
  Bytes plain = aesDecrypt(s.secret, s.responses[0]);
  // Zeros behind the password are part of the check, so leftover bytes in the client's buffer
  // would make it fail.
  Bytes want(QEL_PASSWORD_BUF, 0);
  memcpy(want.data(), "s3cret", 6);
  EXPECT_EQ(plain, want);
  // One try of this log-in, and kept for the session's reopens.
  ASSERT_NE(combo_password, nullptr);
  EXPECT_STREQ(combo_password, "s3cret");
}

TEST_F(Combo, SecondLogInOnTheConnectionReusesItsKey) {
  quor_SetCombo("alice", "one");
  ASSERT_EQ(login(Script{}), 0);
  // Copies are taken because the next login() replaces the gateway, and its seen with it.
  Bytes key(conn->session_key, conn->session_key + conn->sess_key_len);
  Bytes firstSecret = gw->seen.secret;

  // Same connection, new gateway script on the same socket.
  int sv2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
  // The first log-in shut down sending on the old socket, so both streams are rebuilt on a new
  // pair while the connection, and the key it holds, stays the same.
  qel_FreeMsgStream(&conn->msg_in);
  qel_FreeMsgStream(&conn->msg_out);
  close(sv[1]);
  sv[0] = sv2[0];
  sv[1] = sv2[1];
  conn->ctl_fd = sv[0];
  ASSERT_EQ(qel_BuildMsgStream(sv[0], &conn->msg_out, 1), 0);
  ASSERT_EQ(qel_BuildMsgStream(sv[0], &conn->msg_in, 0), 0);

  quor_SetCombo(nullptr, "two");
  Script s;
  // The gateway asks for the exchange again. The client must skip it because it has a key already,
  // as the two-message list below shows.
  s.loginFlags = QEL_LOGIN_FLAG_KEYXCHG;
  ASSERT_EQ(login(s), 0);
  EXPECT_EQ(gw->seen.functions,
            (std::vector<int>{QEL_FN_AUTH_LoginCombo, QEL_FN_AUTH_ChallengeRsp}));
  EXPECT_EQ(Bytes(conn->session_key, conn->session_key + conn->sess_key_len), key);
  // The new gateway never derived a secret of its own, so the response can be read only with the
  // one from the first log-in.
  Bytes plain = aesDecrypt(firstSecret, gw->seen.responses.at(0));
  ASSERT_EQ(plain.size(), size_t(QEL_PASSWORD_BUF));
  EXPECT_STREQ(reinterpret_cast<char*>(plain.data()), "two");
}

TEST_F(Combo, EncryptionWithoutKeyRunsTheExchangeOrFails) {
  // The reply wants an encrypted password but not the exchange, and the
  // connection has no key: the exchange runs anyway.
  quor_SetCombo("alice", "s3cret");
  Script s;
  // The script's default cipher is still AES, and that alone makes the password an encrypted one.
  s.loginFlags = 0;
  ASSERT_EQ(login(s), 0);
  EXPECT_EQ(gw->seen.functions, kExchange);
  Bytes plain = aesDecrypt(gw->seen.secret, gw->seen.responses.at(0));
  ASSERT_EQ(plain.size(), size_t(QEL_PASSWORD_BUF));
  EXPECT_STREQ(reinterpret_cast<char*>(plain.data()), "s3cret");
}

TEST_F(Combo, FailedExchangeSendsNoPasswordAndKeepsIt) {
  quor_SetCombo("alice", "s3cret");
  Script s;
  s.loginFlags = 0;
  // The error hits the first step of the exchange. The client reports its own local failure, -1,
  // and not this code.
  s.dhError = -5;
  EXPECT_EQ(login(s), -1);
  EXPECT_EQ(gw->seen.functions,
            (std::vector<int>{QEL_FN_AUTH_LoginCombo, QEL_FN_AUTH_GetDHParams}));
  // No half-made key may stay on the connection, since a later log-in would take it for an agreed
  // one.
  EXPECT_EQ(conn->session_key, nullptr);
  EXPECT_EQ(conn->sess_key_len, 0);
  // The gateway never judged this password, so it stays available, unlike one that was refused.
  ASSERT_NE(combo_password, nullptr);
  EXPECT_STREQ(combo_password, "s3cret");
}

TEST_F(Combo, ClearPasswordWhenTheGatewayAsks) {
  quor_SetCombo("alice", "s3cret");
  Script s;
  s.loginFlags = QEL_LOGIN_FLAG_CLEAR;
  ASSERT_EQ(login(s), 0);
  EXPECT_EQ(gw->seen.functions,
            (std::vector<int>{QEL_FN_AUTH_LoginCombo, QEL_FN_AUTH_ChallengeRsp}));
  // In the clear only the text and its terminator travel, seven bytes here, and not the whole
  // padded buffer.
  EXPECT_EQ(gw->seen.responses.at(0), (Bytes{'s', '3', 'c', 'r', 'e', 't', 0}));
}

TEST_F(Combo, RefusedStoredPasswordEndsAfterOneTryWithoutPrompting) {
  quor_SetCombo("alice", "wrong");
  Script s;
  // The script still allows three tries. That only one response arrives is due to the password
  // being a stored one.
  s.challengeErrors = {-10003};
  EXPECT_EQ(login(s), -10003);
  EXPECT_EQ(gw->seen.responses.size(), 1u);
  EXPECT_EQ(combo_password, nullptr) << "a refused password is not kept for later log-ins";
}

TEST_F(Combo, StoredPasswordGetsOneTryWhateverTheCode) {
  // Without a terminal no further try can prompt: the next token code,
  // which needs one, ends in a local failure.
  struct Case {
    int32_t code;
    int result;
  } cases[] = {{-11000, -11000}, {-42010, -42010}, {-42011, -42011}, {-5, -5}, {-42009, -1}};
  for (const Case& c : cases) {
    // login() uses up its socket, so every case gets a fresh connection by running the fixture's
    // steps by hand.
    TearDown();
    SetUp();
    quor_SetCombo("alice", "pw");
    Script s;
    s.loginFlags = QEL_LOGIN_FLAG_CLEAR;
    s.challengeErrors = {c.code};
    EXPECT_EQ(login(s), c.result) << c.code;
    EXPECT_EQ(gw->seen.responses.size(), 1u) << c.code;
  }
}

TEST_F(Combo, NoTriesLeftLogsInWithoutPassword) {
  quor_SetCombo("alice", "s3cret");
  Script s;
  s.retryCount = 0;
  s.loginFlags = 0;
  EXPECT_EQ(login(s), 0);
  EXPECT_EQ(gw->seen.functions, std::vector<int>{QEL_FN_AUTH_LoginCombo});
}

TEST_F(Combo, LogInReplyErrorAndRetryFlagEndTheMethod) {
  quor_SetCombo("alice", "s3cret");
  Script s;
  s.loginError = -43000;
  s.loginFlags = QEL_LOGIN_FLAG_RETRY | QEL_LOGIN_FLAG_KEYXCHG;
  s.retryPacket = "cert";
  int flags = 0;
  EXPECT_EQ(login(s, &flags), -43000);
  // Of the two flags sent, only the retry flag is handed on to the caller; the key exchange flag
  // is not.
  EXPECT_EQ(flags, int(QEL_LOGIN_FLAG_RETRY));
  EXPECT_EQ(gw->seen.functions, std::vector<int>{QEL_FN_AUTH_LoginCombo});
  // The reconnect log-in will need the certificate.
  ASSERT_EQ(conn->relogin_context.reconnect_packet_len, 4u);
  EXPECT_EQ(memcmp(conn->relogin_context.reconnect_packet, "cert", 4), 0);
  EXPECT_EQ(conn->relogin_context.reconnect_time, 1234u);
}

TEST_F(Combo, RetryFlagWithoutErrorStillSendsNoPassword) {
  quor_SetCombo("alice", "s3cret");
  Script s;
  s.loginFlags = QEL_LOGIN_FLAG_FAILED;
  int flags = 0;
  // The reply's error code was 0, so the client itself supplies -10003 on seeing the failed flag.
  EXPECT_EQ(login(s, &flags), -10003);
  EXPECT_EQ(flags, int(QEL_LOGIN_FLAG_FAILED));
  EXPECT_EQ(gw->seen.functions, std::vector<int>{QEL_FN_AUTH_LoginCombo});
}

TEST_F(Combo, NothingIsSentWithoutTerminalOrPassword) {
  quor_SetCombo("alice", nullptr);
  EXPECT_EQ(login(Script{}), -1);
  // The missing password is noticed before the log-in message goes out, so the gateway sees
  // nothing at all.
  EXPECT_TRUE(gw->seen.functions.empty());
}

TEST_F(Combo, PrincipalFromEnvironmentAndLongNamesCut) {
  setenv("QUOR_PRINCIPAL", std::string(300, 'p').c_str(), 1);
  // With no user name stored, the name comes from QUOR_PRINCIPAL. Its 300 characters arrive cut to
  // 256.
  quor_SetCombo(nullptr, "pw");
  Script s;
  s.loginFlags = QEL_LOGIN_FLAG_CLEAR;
  ASSERT_EQ(login(s), 0);
  unsetenv("QUOR_PRINCIPAL");
  EXPECT_EQ(sentName(), std::string(256, 'p'));
}

TEST_F(Combo, DriverReportsTheGatewaysFlagsAndStops) {
  quor_SetCombo("alice", "s3cret");
  ASSERT_EQ(quor_SetAuthMethodList(2, std::vector<int>{16, 512}.data()), 0);
  Script s;
  s.loginError = -43001;
  s.loginFlags = QEL_LOGIN_FLAG_FAILED;
  // Same steps as login(), written out because the driver is called here and not the COMBO method
  // directly.
  gw = std::make_unique<FakeGateway>(sv[1], s);
  // Markers again: retry has to be set to 0 and failed to 1 by the driver, from the flags in the
  // reply.
  int retry = 5, failed = 5;
  int rc = qelapi_authenticate(ctx, conn, &retry, &failed);
  shutdown(sv[0], SHUT_WR);
  gw->join();
  EXPECT_EQ(rc, -43001);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(gw->seen.functions, std::vector<int>{QEL_FN_AUTH_LoginCombo});
  // PAM was not tried: the position stays on COMBO.
  EXPECT_EQ(quor_GetAuthType(nullptr), QUOR_AUTH_COMBO);
}

namespace {

// Answers prompts on the master side of the terminal, in order: waits for
// each prompt text to appear after the previous answer, then types.
struct Typist {
  Typist(int m, std::vector<std::pair<std::string, std::string>> s)
      : master(m), steps(std::move(s)) {}
  int master;
  std::vector<std::pair<std::string, std::string>> steps;
  std::string seen;
  // Stays false when a prompt did not come in time, so a test cannot pass on a log-in that skipped
  // one.
  bool allSeen = false;
  std::thread t;
  // The thread works on this object, so it must stay in place until finish() has returned.
  void start() {
    t = std::thread([this] {
      // One buffer: a read may bring the next prompt along with this one.
      size_t from = 0;
      for (auto& [prompt, answer] : steps) {
        size_t at = readUntil(master, &seen, prompt, from);
        if (at == std::string::npos) {
          fprintf(stderr, "prompt [%s] not seen\n", prompt.c_str());
          return;
        }
        // Moves past the prompt just answered. The same text listed three times must therefore
        // really appear three times.
        from = at + prompt.size();
        (void)!write(master, answer.data(), answer.size());
      }
      allSeen = true;
    });
  }
  // Has to run before seen or allSeen is read and before the object goes away, since destroying a
  // thread that is still joinable ends the program.
  void finish() {
    t.join();
    drain(master, &seen);
  }
};

}  // namespace

TEST_F(Combo, PromptsOnTheTerminal) {
  withoutTerminal([this] {
    int master = takePty();
    // Probed again because SetUp set it to 0, which would make the log-in fail instead of
    // prompting.
    isInteractiveSession = qel_probe_interactive();
    if (master < 0 || isInteractiveSession != 1) return false;
    bool ok = true;
    // Runs in the child, where only the returned bool counts; the text on stderr tells which check
    // failed.
    auto check = [&](bool c, const char* what) {
      if (!c) fprintf(stderr, "failed: %s\n", what);
      ok = ok && c;
    };

    // No stored password: three tries, each typed; failures go on.
    quor_SetCombo("alice", nullptr);
    Script s;
    s.loginFlags = QEL_LOGIN_FLAG_CLEAR;
    // Two refusals, then success once the list has run out. With a stored password -42010 ends the
    // log-in after one try; with typed ones the next prompt follows.
    s.challengeErrors = {-10003, -42010};
    Typist ty{master,
              {{"\r[alice]Password: ", "p1\n"},
               {"\r[alice]Password: ", "p2\n"},
               {"\r[alice]Password: ", "p3\n"}}};
    ty.start();
    int rc = login(s);
    ty.finish();
    check(rc == 0 && ty.allSeen, "three tries");
    check(gw->seen.login.max_retries == 3, "three allowed");
    check(gw->seen.responses == std::vector<Bytes>{{'p', '1', 0}, {'p', '2', 0}, {'p', '3', 0}},
          "typed passwords");

    // The next token code: the box, its own prompt, header flag 0x2.
    TearDown();
    SetUp();
    // SetUp has just switched prompting off again, while the terminal taken above is still there.
    isInteractiveSession = 1;
    // The stored text answers the first challenge without a prompt. Only the -42009 that follows
    // makes the client ask at the terminal.
    quor_SetCombo("alice", "pin123456");
    s.challengeErrors = {-42009};
    // The terminal shows each newline as "\r\n".
    Typist ty2{master,
               {{"(WITHOUT YOUR PIN) in response to the password prompt *\r\n", ""},
                {"\r[alice]ENTER TOKEN CODE: ", "654321\n"}}};
    ty2.start();
    rc = login(s);
    ty2.finish();
    check(rc == 0 && ty2.allSeen, "token code");
    check(ty2.seen.find("********************** ATTENTION *************************\r\n"
                        "*  Wait for the token code on the token card             *\r\n") !=
              std::string::npos,
          "box");
    check(gw->seen.responses.size() == 2 &&
              gw->seen.responses[1] == Bytes{'6', '5', '4', '3', '2', '1', 0},
          "token response");
    // The headers are the log-in, the stored password and the token code, in that order, so only
    // the one at index 2 may carry the flag.
    check(gw->seen.flags.size() == 3 && (gw->seen.flags[1] & API_MSGF_NEXTTOKEN) == 0 &&
              (gw->seen.flags[2] & API_MSGF_NEXTTOKEN) != 0,
          "next-token flag");

    // A passcode card hides the principal; a principal typed at the
    // terminal loses its trailing blanks.
    TearDown();
    SetUp();
    isInteractiveSession = 1;
    // Set after SetUp, which has just made a new connection.
    conn->site_info.auth_crypto_card = 1;
    s.challengeErrors = {};
    // The reset left no user name and SetUp removed QUOR_PRINCIPAL, so the name is asked for
    // first. "bob  " has to arrive as "bob".
    Typist ty3{master, {{"\rPrincipal: ", "bob  \n"}, {"\rEnter PASSCODE: ", "42\n"}}};
    ty3.start();
    rc = login(s);
    ty3.finish();
    check(rc == 0 && ty3.allSeen, "passcode");
    check(sentName() == "bob", "typed principal");
    check(ty3.seen.find("[bob]") == std::string::npos, "principal hidden");
    return ok;
  });
}
