// The restricted-address table's seam for tests.
#ifndef QUORCFGX_RESTRICT_INTERNAL_H
#define QUORCFGX_RESTRICT_INTERNAL_H

#include "quorcfgx_restrict.h"

// Forgets the table so the next call reads QUOR.conf again (after
// quorcfgx_ResetForTest), taking hostName (null: the machine's) as the local
// host name. No other thread may be inside this module meanwhile.
void quorex_RestrictResetForTest(const char* hostName);

#endif
