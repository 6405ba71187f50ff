// The four places' records, seen only by the place files: everything else
// asks brix_LocationOf for one.
#ifndef BRIX_PLACES_H
#define BRIX_PLACES_H

#include "brix_location.h"

extern const brix_location_t brix_loc_pipe;
extern const brix_location_t brix_loc_store;
extern const brix_location_t brix_loc_remote;
extern const brix_location_t brix_loc_local;

#endif
