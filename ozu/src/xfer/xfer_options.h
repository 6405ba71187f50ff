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
// ozu_XferConnHere      the connection current now: where a name the
//                       command just expanded lies.
#ifndef OZU_XFER_OPTIONS_H
#define OZU_XFER_OPTIONS_H

#include "xfer_job.h"

int ozu_XferOnOff(int *value, const char *word, const char *msg);
void ozu_XferMaxTransfers(int *max, const char *word);
void ozu_XferSettingsNow(xfer_settings_t *s);
xfer_output_t ozu_XferOutputNow(void);
xfer_conn_t ozu_XferConnHere(void);

#endif
