// The one place where the archive's place is chosen: from its name, -E and
// the gateway's run mode. Everything else reaches the archive and its index
// through the chosen record.
#include <string.h>

#include "brix.h"
#include "brix_location.h"
#include "brix_places.h"
#include "brix_run.h"
#include "quor_api.h"


// Keeps a run pointed at the record of calls and words for the place its archive lives in.
// brix_ChooseLocation makes a first choice from the name and options alone; brix_ConfirmLocation
// comes after it, as it reads that choice, and may trade the store record for the remote one once
// the gateway's run mode is known. Both set it through brix_SetArchiveLocation, and the index and
// stripe lookups below follow whatever record is then in the run.
const brix_location_t* brix_LocationOf(int residency) {
  static const brix_location_t* const places[] = {&brix_loc_pipe, &brix_loc_store, &brix_loc_remote,
                                                  &brix_loc_local};
  for (const brix_location_t* place : places)
    if (place->residency == residency) return place;
  return nullptr;
}

// Clears the run's own index record too, so an index place that differs from the archive's must be
// set after this call.
void brix_SetArchiveLocation(brix_run_t* run, const brix_location_t* loc) {
  run->loc.brix_archive_loc = loc;
  run->arc.brix_filetype = loc->residency;
  run->loc.brix_index_loc = nullptr;
}

int brix_ChooseLocation(brix_run_t* run) {
  // Tested before the option, so "-" is a pipe even when BRIX_OPT_LOCAL is set.
  if (strcmp(run->arc.brix_archive, "-") == 0) {
    brix_SetArchiveLocation(run, &brix_loc_pipe);
  } else if (run->opt.brix_option_flags & BRIX_OPT_LOCAL) {
    brix_SetArchiveLocation(run, &brix_loc_local);
  } else {
    console_message("brix: ", "Opening server connection");
    brix_SetArchiveLocation(run, &brix_loc_store);
  }
  return 0;
}

int brix_ConfirmLocation(brix_run_t* run) {
  // A local or pipe archive returns here without a call to the gateway.
  if (run->loc.brix_archive_loc != &brix_loc_store) return 0;
  console_message("brix: ", "Getting remote gateway site info");
  quor_site_info_t site;
  memset(&site, 0, sizeof site);
  int rc = quorex_GetSiteInfo(&site);
  console_message("", "");
  if (rc != 0) {
    brix_Log(BRIX_MSG_ERROR, "Error %d getting QUOR system info. Exiting...\n", rc);
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  // A gateway serving its own file system keeps archives there.
  if (site.server_runmode == 2) {
    brix_SetArchiveLocation(run, &brix_loc_remote);
    if (run->opt.brix_debug_level > 1) fprintf(stderr, "/debug/connected to FS-FS (non-QUOR) Gateway\n");
  } else if (site.server_runmode != 1) {
    brix_Log(BRIX_MSG_ERROR, "Unsupported server runmode: %d Exiting...\n", int(site.server_runmode));
    brix_SetExitCode(BRIX_EX_OSERR);
    return -1;
  }
  return 0;
}

const brix_location_t* brix_IndexOpenLoc(const brix_run_t* run) {
  return run->loc.brix_index_loc ? run->loc.brix_index_loc : run->loc.brix_archive_loc->index;
}

// Differs from brix_IndexOpenLoc for a remote archive with no index record of its own: that one
// gives brix_loc_remote, this one brix_loc_local.
const brix_location_t* brix_IndexLoc(const brix_run_t* run) {
  return run->loc.brix_index_loc ? run->loc.brix_index_loc : run->loc.brix_archive_loc->indexRead;
}

int brix_ArchiveStripes(brix_run_t* run) {
  return run->loc.brix_archive_loc->readStripes ? run->loc.brix_archive_loc->readStripes(run) : 0;
}
