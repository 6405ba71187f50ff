// What the transfer commands share in reading their options and settings.
// ozu_XferOnOff         "on" or "off" (any case) into *value: 0, or -1 after
//                       msg (a format of the word) with exit code 64.
// ozu_XferMaxTransfers  -X: a count of at least 1 that lowers *max (or sets
//                       it, while it is 0 or less); other words change
//                       nothing.
// ozu_XferSettingsNow   the running command's keyset and the site's
//                       defaults, as its transfers are to read them.
// ozu_XferOutputNow     where the running command's output goes, and its
//                       word.
// ozu_XferConnOf        the connection with that handle, its record from
//                       the session's list (ctx null when none).
// ozu_XferConnHere      the connection current now: where a name the
//                       command just expanded lies.
// ozu_XferLocalMode     1 when conn's gateway serves its own file system
//                       (run mode 2), else 0: a command's names may lie on
//                       gateways of both kinds.
// ozu_XferDigestOn      the digest setting of a file on conn: given (1 or
//                       0 by the command's options, -1 when not), else
//                       conn's own; a gateway's own file system has none.
// ozu_XferHashTypeOf    the same for the digest type.
#ifndef OZU_XFER_OPTIONS_H
#define OZU_XFER_OPTIONS_H

#include "xfer_job.h"

int ozu_XferOnOff(int *value, const char *word, const char *msg);
void ozu_XferMaxTransfers(int *max, const char *word);
void ozu_XferSettingsNow(xfer_settings_t *s);
xfer_output_t ozu_XferOutputNow(void);
xfer_conn_t ozu_XferConnOf(int handle);
xfer_conn_t ozu_XferConnHere(void);
int ozu_XferLocalMode(const xfer_conn_t &conn);
int ozu_XferDigestOn(const xfer_conn_t &conn, int given);
int ozu_XferHashTypeOf(const xfer_conn_t &conn, int given);

#endif
