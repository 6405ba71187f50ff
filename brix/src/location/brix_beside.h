// Temporaries beside a path on a place, and the one spelling of a path
// there.
#ifndef BRIX_LOCATION_BRIX_BESIDE_H
#define BRIX_LOCATION_BRIX_BESIDE_H

#include <string>
#include <vector>

#include "brix_location.h"

// The temporary beside path on loc's place (core_tempname.h) an archive or
// index is written under before it takes its name; "" when no such name
// fits.
std::string brix_NameBeside(const brix_location_t* loc, const std::string& path, int attempt = 0);
// One spelling of path, relative names taken from cwd: absolute, without
// ".", ".." or repeated '/' ("/" for the root).
std::string brix_OneSpelling(const std::string& cwd, const std::string& path);
// The one spelling of a path on loc's place; a local one with the links of
// its directories resolved. "" when the place's directory cannot be asked.
std::string brix_PlacePath(const brix_location_t* loc, const std::string& path);
// Removes the temporaries earlier runs left beside path, or beside each of
// paths, on loc's place (a process gone, or a day old).
void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::string& path);
void brix_SweepBeside(brix_run_t* run, const brix_location_t* loc, const std::vector<std::string>& paths);

#endif
