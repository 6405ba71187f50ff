// What the configuration readers share inside the library, and the seams
// their tests use: the lock of the parsed QUOR.conf and the resets that let
// one process read many configurations.
#ifndef QUORCFGX_INTERNAL_H
#define QUORCFGX_INTERNAL_H

#include <pthread.h>
#include <stddef.h>

#include "quorcfgx_prototypes.h"
#include "quorcfgx_stanza.h"

// Guards the parse of QUOR.conf; readers of its sections that keep state
// hold it while they walk the tree. Set up by quorcfgx_InitMutexes (once).
extern pthread_mutex_t Cfg_Mutex;
// 0, or -1 after printing why the locks could not be set up.
int quorcfgx_InitMutexes(const char* funcName);

// ---- for tests only; production code never calls these ----
// Forgets the parsed tree (freeing it), the network-options table, the port
// range, the once-only warnings and the client-interface caches, so the next
// call reads the environment and QUOR.conf afresh. No other thread may be
// inside these functions meanwhile.
void quorcfgx_ResetForTest(void);
// Forgets the client-interface caches only (section checks, host stanzas,
// interface table); the injected table and host name stay.
void quorcfgx_ClientIfResetForTest(void);
// Replaces the machine's interface table and host name from the next
// client-interface call on: `table` of `count` records (copied; null
// restores getifaddrs), `hostName` (null restores gethostname).
void quorcfgx_SetLocalInterfacesForTest(const nic_info_t* table, int count,
                                        const char* hostName);
// quor_CfgParse with the allocator of entries and strings supplied; tests use
// it to fail allocations. allocFn must return memory that free() releases.
int quorcfgx_CfgParseAlloc(const char *cfgPath, quor_cfg_stanza_t **Head, int *parseErr, int *errLine,
                           void *(*allocFn)(void *allocCtx, size_t size), void *allocCtx);

#endif
