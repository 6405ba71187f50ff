// Log-in: the method list, stored credentials, the driver, the COMBO method
// and the terminal prompts.
#include "qel_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "msg_conn.h"
#include "qel_crypto.h"
#include "quor_api.h"
#include "quor_program.h"

// Logs a connection in by walking an ordered list of methods until one succeeds or ends the walk.
// The list is the built-in default unless the program or QUOR_AUTH_METHOD replaces it, and a table
// maps each code to its function. The COMBO method sends the user name first, reads from the reply
// how many tries it has and whether a key is needed, then sends a stored or typed password. The
// list, the stored credentials and the terminal settings are process-wide, not per connection.
// Turning echo off saves the terminal's state, so it must be paired with the reset that puts it
// back.
char* combo_user = nullptr;
// Points just past a size header inside its own mapped pages, so it must be released with
// secret_free and never with free().
char* combo_password = nullptr;
// Probed afresh at the start of each qelapi_authenticate. When it is 0, COMBO needs both a stored
// name and a stored password.
int isInteractiveSession = 0;
// The driver clears this before each method and COMBO sets it once its request is out, which tells
// a method that reached the gateway from one that gave up earlier.
int qel_login_sent = 0;

namespace {

struct auth_name {
  int code;
  const char* name;
};

// Table order is the order of quorex_AuthTypesToString.
const auth_name authmethod_types[] = {
    {QUOR_AUTH_COMBO, "COMBO"},       {QUOR_AUTH_GSI, "GSI"},     {QUOR_AUTH_IDENT, "IDENT"},
    {QUOR_AUTH_KERBEROS, "KERBEROS"}, {QUOR_AUTH_MUNGE, "MUNGE"}, {QUOR_AUTH_KEYTAB, "KEYTAB"},
    {QUOR_AUTH_LOCAL, "LOCAL"},       {QUOR_AUTH_PAM, "PAM"},
};

const int kSupportedMethods = QUOR_AUTH_COMBO | QUOR_AUTH_KEYTAB | QUOR_AUTH_PAM;

// The length 3 is repeated in auth_method_count and in qel_auth_state_reset, so a change here must
// be made in all three places.
const int default_auth_type[] = {QUOR_AUTH_COMBO, QUOR_AUTH_KEYTAB, QUOR_AUTH_PAM};
int single_auth_type[1];
// Points at the default array, at single_auth_type or at the heap list. Only auth_method_list owns
// memory, so nothing may be freed through this pointer.
const int* auth_type = default_auth_type;
int auth_method_count = 3;
int* auth_method_list = nullptr;  // the last list built by a call, if any
// After a log-in it rests on the method that ended the walk; when the whole list ran out it equals
// auth_method_count, one past the end.
int auth_method_inx = 0;
// Nonzero once the program has chosen methods itself, and the driver then ignores
// QUOR_AUTH_METHOD.
int auth_type_set_flag = 0;

// The controlling terminal while a prompt is up.
FILE* tty_file = nullptr;
int tty_fd = -1;
struct termios tty_saved;
// Read inside the signal handler, hence the type. It is nonzero only while tty_saved holds
// settings to go back to.
volatile sig_atomic_t tty_saved_valid = 0;
const int tty_signals[] = {SIGHUP, SIGQUIT, SIGINT};
struct sigaction tty_old_actions[3];

// Returns to the start of the line and overwrites it with blanks; the prompts that follow begin
// with a carriage return to write over them.
const char* const kBlankLine = "\r                                                  ";

// Tells whether the code is known by name at all, which is wider than kSupportedMethods: GSI
// passes here and is turned down later as unsupported.
bool is_method_code(int v) {
  for (const auth_name& a : authmethod_types)
    if (a.code == v) return true;
  return false;
}

// Makes a copy of codes[0..n) the list in force.
int install_list(const int* codes, int n) {
  // The copy is complete before the old list is freed, so a failure leaves the old list in force.
  // n must be at least 1, which the callers check: an empty list would make quor_GetAuthType read
  // index -1.
  int* list = static_cast<int*>(malloc(sizeof(int) * size_t(n)));
  if (!list) return -12;
  memcpy(list, codes, sizeof(int) * size_t(n));
  free(auth_method_list);
  auth_method_list = list;
  auth_type = list;
  auth_method_count = n;
  auth_method_inx = 0;
  return 0;
}

void wipe_string(char** s) {
  if (*s) {
    // OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
    OPENSSL_cleanse(*s, strlen(*s));
    free(*s);
    *s = nullptr;
  }
}

// The stored password is kept for the whole session: it lives in pages of
// its own, which a core dump leaves out (where the kernel cannot mark them,
// the process makes no core dump from then on). Their size is kept before
// the text.
char* secret_dup(const char* s) {
  size_t n = strlen(s) + 1;
  long page = sysconf(_SC_PAGESIZE);
  size_t unit = page > 0 ? size_t(page) : 4096;
  // Rounds header plus text up to whole pages. With an 8-byte size_t and 4096-byte pages, a
  // 9-character password has n = 10, and (8 + 10 + 4095) / 4096 * 4096 gives 4096.
  size_t len = (sizeof(size_t) + n + unit - 1) / unit * unit;
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (madvise(m, len, MADV_DONTDUMP) != 0) prctl(PR_SET_DUMPABLE, 0);
  memcpy(m, &len, sizeof len);
  char* text = static_cast<char*>(m) + sizeof len;
  memcpy(text, s, n);
  return text;
}

void secret_free(char** s) {
  if (!*s) return;
  char* base = *s - sizeof(size_t);
  size_t len;
  // The size is copied out first because the cleanse below overwrites the header along with the
  // text, and munmap still needs it.
  memcpy(&len, base, sizeof len);
  OPENSSL_cleanse(base, len);
  munmap(base, len);
  *s = nullptr;
}

// Opens the terminal unbuffered, so that no copy of a typed password is
// left behind in a stdio buffer.
FILE* open_tty(void) {
  // The "e" opens the descriptor close-on-exec, so a program started meanwhile does not inherit
  // the terminal.
  FILE* f = fopen("/dev/tty", "r+e");
  if (f) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Reads one line into buf (at most size-1 characters), strips the newline
// and discards the rest of an over-long line. -1 at end of input.
int read_line(FILE* f, char* buf, int size) {
  buf[0] = '\0';
  if (!fgets(buf, size, f)) {
    buf[0] = '\0';
    return -1;
  }
  size_t n = strlen(buf);
  // Without a newline the line was longer than buf or the input ended. The rest is drained so that
  // it does not answer the next prompt: with size 4 and "abcdef" typed, buf gets "abc" and the
  // loop eats "def" and the newline.
  if (n > 0 && buf[n - 1] == '\n') {
    buf[n - 1] = '\0';
  } else {
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return 0;
}

// QUOR_AUTH_RECONNECT has a function here but no name in authmethod_types, so
// quor_SetAuthMethodList skips it as unrecognized while quor_SetAuthType accepts it.
const qel_auth_method_t auth_method_table[] = {
    {QUOR_AUTH_COMBO, qel_combo_auth},
    {QUOR_AUTH_KEYTAB, qel_keytab_auth},
    {QUOR_AUTH_PAM, qel_pam_auth},
    {QUOR_AUTH_RECONNECT, ozugw_RetryLogin},
};

// A code without an entry gives -1, which the driver treats like a method that could not be tried.
int run_method(int code, qelapi_tcontext_t* ts, quor_connection_t* conn, int* flags) {
  for (const qel_auth_method_t& m : auth_method_table)
    if (m.code == code) return m.method(ts, conn, flags);
  return -1;
}

// Hands quorex_ReadNetrc copies, since it takes the addresses of both pointers and combo_password
// is not heap memory. A failed read is only reported: the result stays 0 and the log-in goes on
// with what is already stored.
int use_netrc(quor_connection_t* conn) {
  static const char* fn = "qelapi_authenticate";
  char* name = nullptr;
  char* pass = nullptr;
  if (combo_user && !(name = strdup(combo_user))) {
    fprintf(stderr, "%s: strdup error (combo_user).\n", fn);
    return -12;
  }
  if (combo_password && !(pass = strdup(combo_password))) {
    fprintf(stderr, "%s: strdup error (combo_password).\n", fn);
    free(name);
    return -12;
  }
  int rc = 0;
  if (quorex_ReadNetrc(&conn->server_addr, &name, &pass) == 0)
    rc = quor_SetCombo(name, pass);
  else
    fprintf(stderr, "%s: Attempting to use .netrc failed.\n", fn);
  free(name);
  wipe_string(&pass);
  return rc;
}

}  // namespace

// ---- method list ----

int quorex_GetAuthMethods(void) { return kSupportedMethods; }

// Returns a static buffer that the next call overwrites. Each name is followed by a space, so
// COMBO and PAM together give "COMBO PAM ". All eight names need 48 characters, well within the
// buffer.
char* quorex_AuthTypesToString(int bitList) {
  static char buf[100];
  size_t used = 0;
  buf[0] = '\0';
  for (const auth_name& a : authmethod_types) {
    if (!(bitList & a.code)) continue;
    int n = snprintf(buf + used, sizeof buf - used, "%s ", a.name);
    if (n < 0 || size_t(n) >= sizeof buf - used) break;
    used += size_t(n);
  }
  return buf;
}

// Puts a one-entry list in force. An earlier heap list stays allocated but unused until
// install_list or qel_auth_state_reset frees it.
int quor_SetAuthType(int theAuthType) {
  switch (theAuthType) {
    case QUOR_AUTH_COMBO:
    case QUOR_AUTH_KEYTAB:
    case QUOR_AUTH_PAM:
    case QUOR_AUTH_RECONNECT:
      break;
    default:
      return -22;
  }
  single_auth_type[0] = theAuthType;
  auth_type = single_auth_type;
  auth_method_count = 1;
  auth_method_inx = 0;
  auth_type_set_flag = 1;
  return 0;
}

// Keeps the order and any duplicates of the codes it accepts. Codes it cannot use produce
// warnings, not errors: PAM, GSI, COMBO installs PAM, COMBO and still returns 0.
int quor_SetAuthMethodList(int count, const int* theAuthList) {
  static const char* fn = "quor_SetAuthMethodList";
  if (count < 0 || (count > 0 && !theAuthList)) return -22;
  std::vector<int> taken;
  int missing = 0;
  try {
    taken.reserve(size_t(count));
  } catch (...) {
    fprintf(stderr, "*** %s: realloc error occurred\n", fn);
    return -22;
  }
  for (int i = 0; i < count; i++) {
    int v = theAuthList[i];
    if (!is_method_code(v)) {
      fprintf(stderr,
              "*** (%s) Warning: Unrecognized authmethod type '%d' (authList arg. index = '%d')\n",
              fn, v, i);
      continue;
    }
    if (!(v & kSupportedMethods)) {
      missing |= v;
      continue;
    }
    taken.push_back(v);
  }
  // When nothing usable was given, both the list in force and the set flag stay as they were, so
  // the environment may still decide.
  if (!taken.empty()) {
    if (install_list(taken.data(), int(taken.size())) != 0) {
      fprintf(stderr, "*** %s: realloc error occurred\n", fn);
      return -22;
    }
    auth_type_set_flag = 1;
  }
  if (missing)
    fprintf(stderr,
            "*** %s: WARNING - pkg was compiled without support for requested authmethod(s): %s\n",
            fn, quorex_AuthTypesToString(missing));
  return 0;
}

// The pointer is borrowed: the next change of the list may free or overwrite what it points at.
// qel_auth_current makes a copy that outlasts such a change.
const int* qel_auth_list(int* count) {
  if (count) *count = auth_method_count;
  return auth_type;
}

qel_auth_choice qel_auth_current(void) {
  return {std::vector<int>(auth_type, auth_type + auth_method_count), auth_type_set_flag};
}

void qel_auth_restore(const qel_auth_choice& choice) {
  // Goes through install_list, so the position starts again at 0. An empty choice or a failed
  // allocation leaves the present list and flag untouched.
  if (choice.methods.empty() || install_list(choice.methods.data(), int(choice.methods.size())) != 0) return;
  auth_type_set_flag = choice.setByProgram;
}

int quor_GetAuthType(int* authCount) {
  if (authCount) *authCount = auth_method_count;
  // After a walk that ran out, the position is past the end, so the last method is reported: with
  // three methods and position 3, index 2.
  int i = auth_method_inx < auth_method_count ? auth_method_inx : auth_method_count - 1;
  return auth_type[i];
}

// Returns how many methods were taken, 0 when the list was left alone, or -12. It does not set
// auth_type_set_flag, so the driver reads the environment again at each log-in.
int set_authmethod_from_env(const char* envStr) {
  if (!envStr) return 0;
  std::vector<int> taken;
  // strtok_r writes into the text it splits, so it works on a copy and not on the environment
  // itself. "pam:foo,combo" yields PAM, COMBO and one warning.
  std::string s(envStr);
  char* save = nullptr;
  for (char* tok = strtok_r(s.data(), ":,", &save); tok; tok = strtok_r(nullptr, ":,", &save)) {
    if (!strcasecmp(tok, "dce") || !strcasecmp(tok, "combo"))
      taken.push_back(QUOR_AUTH_COMBO);
    else if (!strcasecmp(tok, "pam"))
      taken.push_back(QUOR_AUTH_PAM);
    else if (!strcasecmp(tok, "keytab"))
      taken.push_back(QUOR_AUTH_KEYTAB);
    else if (!strcasecmp(tok, "ident") || !strcasecmp(tok, "kerberos") ||
             !strcasecmp(tok, "local") || !strcasecmp(tok, "munge") || !strcasecmp(tok, "gsi"))
      fprintf(stderr,
              "*** Warning: QUOR_AUTH_METHOD environment specifies '%s' method, which was not "
              "enabled at compile time\n",
              tok);
    else
      fprintf(stderr,
              "*** Warning: QUOR_AUTH_METHOD environment specifies unrecognized method:'%s'\n",
              tok);
  }
  if (taken.empty()) return 0;
  if (install_list(taken.data(), int(taken.size())) != 0) return -12;
  return int(taken.size());
}

void qel_auth_state_reset(void) {
  free(auth_method_list);
  auth_method_list = nullptr;
  // The list just freed may be the one in force, so auth_type must be pointed back at the default
  // array.
  auth_type = default_auth_type;
  auth_method_count = 3;
  auth_method_inx = 0;
  auth_type_set_flag = 0;
  free(combo_user);
  combo_user = nullptr;
  secret_free(&combo_password);
}

// ---- credentials ----

namespace {

// The stored password lives in memory only, until the program ends.
void wipeStoredPassword(void) { secret_free(&combo_password); }

}  // namespace

// A null argument leaves that half of the pair as it is. Both copies are made before either old
// value is released, so -12 changes nothing, and passing the stored strings themselves works.
int quor_SetCombo(const char* name, const char* password) {
  static bool wipeAtExit = false;
  // The exit handler is registered once. If atexit fails the flag stays false and the next
  // password tries again.
  if (password && !wipeAtExit) wipeAtExit = atexit(wipeStoredPassword) == 0;
  char* n = nullptr;
  char* p = nullptr;
  if (name && !(n = strdup(name))) return -12;
  if (password && !(p = secret_dup(password))) {
    free(n);
    return -12;
  }
  if (name) {
    free(combo_user);
    combo_user = n;
  }
  if (password) {
    secret_free(&combo_password);
    combo_password = p;
  }
  return 0;
}

// ---- terminal ----

int qel_probe_interactive(void) {
  // Asks for the controlling terminal and not for stdin, so a program with redirected input still
  // counts as interactive.
  FILE* f = fopen("/dev/tty", "r+e");
  if (!f) return 0;
  int yes = isatty(fileno(f)) ? 1 : 0;
  fclose(f);
  return yes;
}

void getsSigHandler(int) {
  // tcsetattr is one of the calls POSIX allows in a signal handler.
  if (tty_saved_valid && tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &tty_saved);
}

int getsSetNoEcho(void) {
  bool opened = false;
  if (!tty_file) {
    tty_file = open_tty();
    if (!tty_file) {
      fprintf(stderr, "getsEchoOff:  error opening control terminal\n");
      return -1;
    }
    opened = true;
  }
  tty_fd = fileno(tty_file);
  if (!isatty(tty_fd) || tcgetattr(tty_fd, &tty_saved) != 0) {
    fprintf(stderr, "getsEchoOff - can't use control terminal interactively\n");
    // Only a stream opened by this call is closed on failure; one that was already open belongs to
    // the caller.
    if (opened) {
      fclose(tty_file);
      tty_file = nullptr;
      tty_fd = -1;
    }
    return -1;
  }
  // Set after tty_saved is filled and before the handlers go in, so a handler never restores
  // settings that were not read.
  tty_saved_valid = 1;
  struct termios quiet = tty_saved;
  // ECHONL is cleared too, so the user's Enter does not move the cursor; getPassword writes that
  // newline itself.
  quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
  // TCSANOW keeps what the user typed ahead of the prompt.
  tcsetattr(tty_fd, TCSANOW, &quiet);
  for (int i = 0; i < 3; i++) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = getsSigHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(tty_signals[i], &sa, &tty_old_actions[i]);
  }
  return 0;
}

void getsResetTTY(void) {
  // Without saved settings there are no handlers to put back either, so a second call does
  // nothing.
  if (!tty_saved_valid) return;
  if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &tty_saved);
  for (int i = 0; i < 3; i++) sigaction(tty_signals[i], &tty_old_actions[i], nullptr);
  tty_saved_valid = 0;
}

void qel_prompt_password(FILE* tty, const char* pw_prompt, const char* principal, char* pwbuf,
                         int maxlen) {
  pwbuf[0] = '\0';
  // An empty line is asked for once more, and end of input stops at once. pwbuf can therefore
  // still be empty afterwards.
  for (int i = 0; i < 2 && pwbuf[0] == '\0'; i++) {
    fputs(kBlankLine, tty);
    // The principal may be the gateway's name for a user (su by uid).
    if (principal)
      fprintf(tty, "\r[%s]%s: ", qelapi_PrintableText(principal, strlen(principal), 0).c_str(), pw_prompt);
    else
      fprintf(tty, "\r%s: ", pw_prompt);
    fflush(tty);
    if (read_line(tty, pwbuf, maxlen) != 0) break;
  }
}

// A result of 0 means the prompt was shown, not that a password was typed. maxlen must leave room
// for at least one character and the terminator.
int getPassword(const char* pw_prompt, const char* principal, char* pwbuf, int maxlen) {
  if (!pw_prompt || !pwbuf || maxlen < 2) return -1;
  // A terminal the caller already opened stays open on return, which the token prompt in
  // qel_combo_auth relies on.
  bool opened_here = tty_file == nullptr;
  if (getsSetNoEcho() != 0) return -1;
  qel_prompt_password(tty_file, pw_prompt, principal, pwbuf, maxlen);
  fputc('\n', tty_file);
  fflush(tty_file);
  getsResetTTY();
  if (opened_here) {
    fclose(tty_file);
    tty_file = nullptr;
    tty_fd = -1;
  }
  return 0;
}

// Echo stays on, as the name is not secret. No terminal and end of input both give -1.
int qel_getPrincipal(char* buf, int buflen) {
  buf[0] = '\0';
  FILE* f = open_tty();
  if (!f) return -1;
  fputs(kBlankLine, f);
  fputs("\rPrincipal: ", f);
  fflush(f);
  int rc = read_line(f, buf, buflen);
  fclose(f);
  return rc;
}

void qel_write_token_box(FILE* tty) {
  fputs("********************** ATTENTION *************************\n", tty);
  fputs("*  Wait for the token code on the token card             *\n", tty);
  fputs("*  to change and then enter JUST THE TOKEN CODE          *\n", tty);
  fputs("*  (WITHOUT YOUR PIN) in response to the password prompt *\n", tty);
  fputs("**********************************************************\n", tty);
  fflush(tty);
}

// ---- exchanges ----

int getSecurityParams(qelapi_tcontext_t* threadState, int* retAuthType, int* retCipherType) {
  // Offers the methods and ciphers supported here and takes the gateway's pick. Any failure gives
  // -1 and leaves both outputs unwritten.
  static const char* fn = "getSecurityParams";
  api_exchg_sec_params_req_t req;
  memset(&req, 0, sizeof req);
  req.auth_types = uint32_t(quorex_GetAuthMethods());
  req.cipher_types = uint32_t(quorex_GetCipherTypes());
  int rc =
      qelapi_send_msg(QEL_CAT_AUTH, QEL_FN_AUTH_ExchgSecParams, &req,
                      (xdrproc_t)qel_xdr_api_exchg_sec_params_req_t, 0, 0, nullptr, threadState);
  if (rc != 0) {
    QEL_LOG(6, "%s: error %d sending API_AUTH_GET_SEC_PARMS_REQ msg", fn, rc);
    return -1;
  }
  api_exchg_sec_params_rply_t rply;
  memset(&rply, 0, sizeof rply);
  api_msghdr_t hdr;
  memset(&hdr, 0, sizeof hdr);
  if (qelapi_get_msg(threadState, &hdr, &rply, (xdrproc_t)qel_xdr_api_exchg_sec_params_rply_t,
                     nullptr) != 0)
    return -1;
  if (hdr.errorcode != 0) {
    QEL_LOG(6, "%s: Security param exchange returned server error %d", fn, hdr.errorcode);
    return -1;
  }
  if (retAuthType) *retAuthType = int(rply.auth_type);
  if (retCipherType) *retCipherType = int(rply.cipher);
  return 0;
}

int qel_combo_auth(qelapi_tcontext_t* threadState, quor_connection_t* theConnection,
                   int* RetRetryFlags) {
  static const char* fn = "qel_combo_auth";
  if (RetRetryFlags) *RetRetryFlags = 0;
  if (!threadState || !theConnection) return -1;

  // The environment's name is used only when none is stored, and from then on it is the stored
  // one.
  if (!combo_user) {
    const char* env = getenv("QUOR_PRINCIPAL");
    if (env && quor_SetCombo(env, nullptr) != 0) return -12;
  }
  // Checked before anything is sent, so the driver sees a method that was not tried and can go on
  // to the next.
  if (!isInteractiveSession && (!combo_user || !combo_password)) {
    QEL_LOG(6, "Not running interactively - can't get authorization combo!");
    return -1;
  }

  uint32_t card = theConnection->site_info.auth_crypto_card;
  // Either low bit asks for a passcode, and bit 1 alone also hides the name: a value of 2 shows
  // "Enter PASSCODE" with the name, 1 shows it without, and 0 shows "Password".
  const char* prompt = (card & 3) ? "Enter PASSCODE" : "Password";
  bool hide_principal = (card & 1) != 0;

  // Zero-filled and one longer than strncpy may write, so the name is always terminated.
  char principal[QEL_PRINCIPAL_MAX + 1] = {};
  if (combo_user) {
    strncpy(principal, combo_user, QEL_PRINCIPAL_MAX);
  } else {
    if (qel_getPrincipal(principal, sizeof principal) != 0) {
      QEL_LOG(6, "Error opening /dev/tty");
      return -1;
    }
    size_t n = strlen(principal);
    while (n > 0 && (principal[n - 1] == ' ' || principal[n - 1] == '\t' ||
                     principal[n - 1] == '\r' || principal[n - 1] == '\n'))
      principal[--n] = '\0';
  }

  int allowed = combo_password ? 1 : 3;
  // One time value garbles the name and goes with both the log-in message and each password
  // message, so it is read once and kept.
  uint32_t t = uint32_t(qelapi_time());

  api_login_combo_t req;
  memset(&req, 0, sizeof req);
  req.prot_ver_major = QUOR_CLIENT_PROT_MAJOR;
  req.prot_ver_minor = QUOR_CLIENT_PROT_MINOR;
  req.client_pid = uint32_t(getpid());
  req.cipher_types = uint32_t(quorex_GetCipherTypes());
  req.max_retries = allowed;
  memcpy(req.username, principal, sizeof req.username);
  garble(req.username, QEL_LOGIN_NAME_LEN, t);
  int rc = qelapi_send_msg(QEL_CAT_AUTH, QEL_FN_AUTH_LoginCombo, &req,
                           (xdrproc_t)qel_xdr_api_login_combo_t, 0, t, theConnection, threadState);
  if (rc != 0) return rc;
  qel_login_sent = 1;

  api_login_rply_t lr;
  memset(&lr, 0, sizeof lr);
  api_msghdr_t hdr;
  memset(&hdr, 0, sizeof hdr);
  rc = qelapi_get_msg(threadState, &hdr, &lr, (xdrproc_t)qel_xdr_api_login_rply_t, theConnection);
  if (rc != 0) {
    xdr_free((xdrproc_t)qel_xdr_api_login_rply_t, (char*)&lr);
    return rc;
  }
  // A reply that says retry later carries the certificate the reconnect
  // log-in will need.
  ozugw_SaveLoginReconnect(threadState, theConnection, &lr);
  // The needed fields are copied out before xdr_free releases what the decoder allocated for the
  // reply.
  uint32_t reply_flags = lr.flags;
  uint32_t cipher = lr.cipher_to_use;
  int retry_count = lr.retry_count;
  xdr_free((xdrproc_t)qel_xdr_api_login_rply_t, (char*)&lr);
  if (RetRetryFlags)
    *RetRetryFlags = int(reply_flags & (QEL_LOGIN_FLAG_RETRY | QEL_LOGIN_FLAG_FAILED));
  if (hdr.errorcode < 0) return hdr.errorcode;
  // The gateway takes no password now; asking for one would be in vain.
  if (reply_flags & (QEL_LOGIN_FLAG_RETRY | QEL_LOGIN_FLAG_FAILED)) return -10003;

  // The gateway can lower the number of tries but not raise it: 3 here and 1 there gives 1. At 0
  // the loop is skipped and the header code of this reply is the result.
  if (retry_count < allowed) allowed = retry_count;
  // An encrypted password needs an agreed key: run the exchange when the
  // gateway asks for it, or when it wants encryption on a connection that
  // has none, before a stored password is spent.
  bool need_key = (reply_flags & QEL_LOGIN_FLAG_KEYXCHG) ||
                  (allowed > 0 && !(reply_flags & QEL_LOGIN_FLAG_CLEAR));
  if (need_key && qel_genSessionKeyConn(threadState, theConnection) != 0) return -1;

  int last = hdr.errorcode;
  bool next_token = false;
  char pwbuf[QEL_PASSWORD_BUF];
  unsigned char enc[QEL_PASSWORD_BUF + QEL_CIPHER_PAD];
  // Both buffers hold password material, so the exits inside the loop go through this first.
  auto wipe = [&]() {
    OPENSSL_cleanse(pwbuf, sizeof pwbuf);
    OPENSSL_cleanse(enc, sizeof enc);
  };
  memset(pwbuf, 0, sizeof pwbuf);
  memset(enc, 0, sizeof enc);

  for (int tries = 0; tries < allowed; tries++) {
    memset(pwbuf, 0, sizeof pwbuf);
    // A stored password serves one try of each log-in; one the gateway
    // takes stays for the session's reopens, one it refuses goes.
    bool stored = combo_password && combo_password[0] && tries == 0;
    // Copies at most one byte less than the buffer, and the memset above keeps that last byte
    // zero.
    if (stored) strncpy(pwbuf, combo_password, QEL_PASSWORD_BUF - 1);
    // A stored password is passed over for a prompt when the principal is empty.
    if (pwbuf[0] == '\0' || principal[0] == '\0' || next_token) {
      int prc;
      if (next_token) {
        // The terminal is held open across the box and the prompt, so getPassword finds tty_file
        // set and leaves closing it to this block.
        bool opened = tty_file == nullptr;
        if (opened) tty_file = open_tty();
        if (!tty_file) {
          wipe();
          return -1;
        }
        qel_write_token_box(tty_file);
        prc = getPassword("ENTER TOKEN CODE", hide_principal ? nullptr : principal, pwbuf,
                          QEL_PASSWORD_BUF);
        if (opened) {
          fclose(tty_file);
          tty_file = nullptr;
          tty_fd = -1;
        }
      } else {
        prc = getPassword(prompt, hide_principal ? nullptr : principal, pwbuf, QEL_PASSWORD_BUF);
      }
      if (prc != 0) {
        wipe();
        return -1;
      }
    }

    api_auth_challenge_rsp_req_t cr;
    memset(&cr, 0, sizeof cr);
    if (reply_flags & QEL_LOGIN_FLAG_CLEAR) {
      // The terminator is sent too: a three-character password makes a response of 4 bytes.
      cr.response_size = uint32_t(strlen(pwbuf) + 1);
      cr.response = pwbuf;
    } else {
      int outlen = 0;
      // The whole fixed-size buffer is encrypted, not just the text, so the length sent does not
      // depend on the password's length.
      rc = quorex_Encrypt(int(cipher), theConnection->sess_key_len, theConnection->session_key,
                          QEL_PASSWORD_BUF, (const unsigned char*)pwbuf, &outlen, enc);
      if (rc != 0) {
        fprintf(stderr, "%s: Fatal error (%d) encrypting password\n", fn, rc);
        wipe();
        return -1;
      }
      cr.response_size = uint32_t(outlen);
      cr.response = (char*)enc;
    }
    rc = qelapi_send_msg(QEL_CAT_AUTH, QEL_FN_AUTH_ChallengeRsp, &cr,
                         (xdrproc_t)qel_xdr_api_auth_challenge_rsp_req_t,
                         next_token ? API_MSGF_NEXTTOKEN : 0, t, theConnection, threadState);
    // cr.response points into these buffers, so they can be wiped only once the send has returned,
    // and are wiped whether or not it worked.
    wipe();
    if (rc != 0) return rc;

    api_auth_challenge_rsp_rply_t ar;
    memset(&ar, 0, sizeof ar);
    memset(&hdr, 0, sizeof hdr);
    rc = qelapi_get_msg(threadState, &hdr, &ar, (xdrproc_t)qel_xdr_api_auth_challenge_rsp_rply_t,
                        theConnection);
    xdr_free((xdrproc_t)qel_xdr_api_auth_challenge_rsp_rply_t, (char*)&ar);
    if (rc != 0) return rc;

    last = hdr.errorcode;
    next_token = false;
    if (stored && last != 0) secret_free(&combo_password);
    switch (last) {
      case 0:
        return 0;
      // These four codes lead to another try while any are left; a code not listed in this switch
      // ends the log-in at once.
      case -10003:
      case -11000:
      case -42010:
      case -42011:
        break;
      case -42009:
        // The token code gets a round of its own: with allowed at 1 and tries at 0, allowed
        // becomes 2 and the second pass prompts for the token and sends it with
        // API_MSGF_NEXTTOKEN.
        allowed++;
        next_token = true;
        break;
      default:
        QEL_LOG(6, "<combo> authorization call returned error %d", last);
        return last;
    }
  }
  return last;
}

// ---- driver ----

int qelapi_authenticate(qelapi_tcontext_t* threadState, quor_connection_t* theConnection,
                        int* RetRetryFlag, int* RetFailedFlag) {
  static const char* fn = "qelapi_authenticate";
  // Stands when each method run returned -1, meaning none of them had an answer to report.
  int result = -10003;
  int flags = 0;
  if (RetRetryFlag) *RetRetryFlag = 0;
  if (RetFailedFlag) *RetFailedFlag = 0;

  isInteractiveSession = qel_probe_interactive();
  if (!auth_type_set_flag) {
    const char* env = getenv("QUOR_AUTH_METHOD");
    if (env) set_authmethod_from_env(env);
  }
  if (getenv("QUOR_USE_NETRC_FILE")) {
    int rc = use_netrc(theConnection);
    if (rc != 0) return rc;
  }
  if (quorex_OpenSSLInit() != 0) {
    fprintf(stderr, "%s: Fatal error in OpenSSL initialization - cannot continue", fn);
    return -5006;
  }

  // The position stays on a method that logged in or stopped the list. A
  // method not tried at all (no keytab, no terminal ...) does not hide the
  // gateway's answer to one that was.
  bool anyTried = false;
  for (auth_method_inx = 0; auth_method_inx < auth_method_count; auth_method_inx++) {
    flags = 0;
    qel_login_sent = 0;
    int rc = run_method(auth_type[auth_method_inx], threadState, theConnection, &flags);
    if (rc == 0) {
      result = 0;
      break;
    }
    // A method that sent its request replaces the result; one that did not can do so only while
    // none has. If the first was refused with -10003 and the second fails with -12 before sending,
    // the result stays -10003.
    if (rc != -1 && (qel_login_sent || !anyTried)) result = rc;
    if (qel_login_sent) anyTried = true;
    // The gateway has asked for a later retry or has failed the log-in for good, so the remaining
    // methods are not run.
    if (flags & (QEL_LOGIN_FLAG_RETRY | QEL_LOGIN_FLAG_FAILED)) break;
    // A method that left the stream out of step (an abandoned PAM
    // conversation) ends the list: the next would be misread.
    if (theConnection->broken) break;
  }
  // flags is cleared before each method, so these report the last one that ran and not a mix of
  // several.
  if (RetRetryFlag) *RetRetryFlag = (flags & QEL_LOGIN_FLAG_RETRY) ? 1 : 0;
  if (RetFailedFlag) *RetFailedFlag = (flags & QEL_LOGIN_FLAG_FAILED) ? 1 : 0;
  return result;
}
