// Temporary names beside a transfer's target, and the one rule, for the
// shell and the archiver alike, by which a later transfer to that target
// removes the temporaries an earlier one left (killed, or its gateway gone).
//
// A temporary lies in its target's directory, so that its rename never
// crosses file systems, under a hidden name that says which program and
// operation made it, on which host, in which process, and for which target:
//   .TAG-HOST-PID[-N].BASE    BASE the target's last component
//   .TAG-HOST-PID[-N].~HASH   where that name would not fit: a hash of BASE
// TAG is one of OZU_TEMP_TAGS, HOST eight hex digits of a hash of the host
// name, N the attempt when not the first.
//
// ozu_TempName     the temporary name of attempt n for target, the longer
//                  form first: its last component at most 255 characters
//                  and the whole at most maxPath; "" when neither fits.
// ozu_TempOfBase   true when name (a directory entry) is a temporary, of any
//                  host and process, of a target whose last component is
//                  base.
// ozu_TempIsLeft   true when name is a temporary no process will finish
//                  (ozu_LeftBy of its host and process).
// ozu_LeftBy       the rule: a temporary made by process pid (on this host
//                  when here) and last written at mtime is one no process
//                  will finish when that process is gone from this host, or
//                  when it was last written more than a day before now.
//                  This process's own are never left.
// ozu_LeftTempsIn  the left temporaries of every target in dir (on place,
//                  through the current connection): their names; 0, or the
//                  listing's negative code. An empty dir is ".".
// ozu_RemoveTempAt removes path on place: 0 or a negative code (-2 gone).
// ozu_SweepLeftTemps
//                  removes the left temporaries of target (or of each of
//                  targets, their directories listed once each) on place;
//                  the paths removed are added to *removed (may be null).
//                  Never fails the caller: listing errors leave everything.
#ifndef OZU_TEMPNAME_H
#define OZU_TEMPNAME_H

#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

typedef enum ozu_place {
  OZU_PLACE_LOCAL = 0,  // this host's files
  OZU_PLACE_STORE = 1,  // the storage service
  OZU_PLACE_LFX = 2,    // the gateway host's own file system
} ozu_place_t;

// The tags of the programs' temporaries.
#define OZU_TEMP_GET "ozu-get"
#define OZU_TEMP_PUT "ozu-put"
#define OZU_TEMP_COPY "ozu-cp"
#define OZU_TEMP_BRIX "brix"

// The longest path a place takes (characters).
size_t ozu_PlacePathMax(ozu_place_t place);

std::string ozu_TempName(const std::string &target, const char *tag, int attempt, size_t maxPath);
bool ozu_TempOfBase(const std::string &name, const std::string &base);
bool ozu_TempIsLeft(const std::string &name, time_t mtime, time_t now);
bool ozu_LeftBy(bool here, long pid, time_t mtime, time_t now);
int ozu_LeftTempsIn(ozu_place_t place, const std::string &dir, std::vector<std::string> *names);
int ozu_RemoveTempAt(ozu_place_t place, const std::string &path);
void ozu_SweepLeftTemps(ozu_place_t place, const std::string &target, std::vector<std::string> *removed);
void ozu_SweepLeftTemps(ozu_place_t place, const std::vector<std::string> &targets,
                        std::vector<std::string> *removed);

#endif
