// The start-up log-in set-up.
#ifndef OZU_LOGIN_H
#define OZU_LOGIN_H

#include "quor_types.h"

typedef struct ozu_login {
  char *ozuuname;
  char *homeDir;
  int uid, gid;
  acct_rec_t acctId;
  acct_rec_t defaultAcctId;
} ozu_login_t;

// Chooses the site, host, port, method, credentials and login name, hands
// them to the library and logs in (opening the gateway log): 0, or a
// negative result after a message on errFile.
int gatewaySetup(ozu_login_t *loginInfo);
void gatewayShutdown(void);
// The keytab named by a path template for a KEYTAB log-in, handed to the
// library: 0, or -1 after a message on errFile.
int ozu_UseKeytab(const char *tmpl);
[[noreturn]] void init_fatal_error(const char *msg);
[[noreturn]] void init_malloc_error(const char *txt);

#endif
