// Temporary names beside a transfer's target, and the one rule, for the
// shell and the archiver alike, by which a later transfer to that target
// removes the temporaries an earlier one left (killed, or its gateway gone).
//
// A temporary lies in its target's directory, so that its rename never
// crosses file systems, under a hidden name that says which program and
// operation made it, on which host, in which process, and for which target:
//   .TAG-HOST-PID[-N].BASE    BASE the target's last component
//   .TAG-HOST-PID[-N].~HASH   where that name would not fit: a hash of BASE
// TAG is one of CORE_TEMP_TAGS, HOST eight hex digits of a hash of the host
// name, N the attempt when not the first.
//
// core_TempName     the temporary name of attempt n for target, the longer
//                  form first: its last component at most 255 characters
//                  and the whole at most maxPath; "" when neither fits.
// core_TempOfBase   true when name (a directory entry) is a temporary, of any
//                  host and process, of a target whose last component is
//                  base.
// core_TempIsLeft   true when name is a temporary no process will finish
//                  (core_LeftBy of its host and process).
// core_LeftBy       the rule: a temporary made by process pid (on this host
//                  when here) and last written at mtime is one no process
//                  will finish when that process is gone from this host, or
//                  when it was last written more than a day before now.
//                  This process's own are never left.
// core_LeftTempsIn  the left temporaries of every target in dir (on place,
//                  through the current connection): their names; 0, or the
//                  listing's negative code. An empty dir is ".".
// core_RemoveTempAt removes path on place: 0 or a negative code (-2 gone).
// core_SweepLeftTemps
//                  removes the left temporaries of target (or of each of
//                  targets, their directories listed once each) on place;
//                  the paths removed are added to *removed (may be null).
//                  Never fails the caller: listing errors leave everything.
#ifndef CORE_TEMPNAME_H
#define CORE_TEMPNAME_H

#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

typedef enum core_place {
  CORE_PLACE_LOCAL = 0,  // this host's files
  CORE_PLACE_STORE = 1,  // the storage service
  CORE_PLACE_LFX = 2,    // the gateway host's own file system
} core_place_t;

// The tags of the programs' temporaries.
#define CORE_TEMP_GET "ozu-get"
#define CORE_TEMP_PUT "ozu-put"
#define CORE_TEMP_COPY "ozu-cp"
#define CORE_TEMP_BRIX "brix"

// The longest path a place takes (characters).
size_t core_PlacePathMax(core_place_t place);

std::string core_TempName(const std::string &target, const char *tag, int attempt, size_t maxPath);
bool core_TempOfBase(const std::string &name, const std::string &base);
bool core_TempIsLeft(const std::string &name, time_t mtime, time_t now);
bool core_LeftBy(bool here, long pid, time_t mtime, time_t now);
int core_LeftTempsIn(core_place_t place, const std::string &dir, std::vector<std::string> *names);
int core_RemoveTempAt(core_place_t place, const std::string &path);
void core_SweepLeftTemps(core_place_t place, const std::string &target, std::vector<std::string> *removed);
void core_SweepLeftTemps(core_place_t place, const std::vector<std::string> &targets,
                        std::vector<std::string> *removed);

#endif
