// The pipeline of each place: a local file and a pipe are written and read
// by this process, a stored archive through the movers, one on the gateway
// host by lfx.
#include "brix_pipeline.h"

#include "brix_index.h"
#include "brix_index_copy.h"
#include "brix_lfx.h"
#include "brix_location.h"
#include "brix_run.h"
#include "brix_store.h"
#include "brix_store_read.h"
#include "brix_xfer.h"

namespace {

const brix_pipeline_t localPipeline = {
    .writeArchive = brix_CopyToLocalArchive,
    .readRange = brix_CopyFromLocalArchive,
    .placeIndex = brix_PlaceLocalIndex,
    .fetchIndex = nullptr,
    .sendIndexBack = nullptr,
};

const brix_pipeline_t storePipeline = {
    .writeArchive = brix_CopyToQUORArchive,
    .readRange = brix_CopyFromQUORArchive,
    .placeIndex = brix_CopyIndexToQuor,
    .fetchIndex = nullptr,
    .sendIndexBack = nullptr,
};

const brix_pipeline_t remotePipeline = {
    .writeArchive = brix_CopyToRemoteArchive,
    .readRange = brix_CopyFromRemoteArchive,
    .placeIndex = brix_CopyIndexToRemote,
    .fetchIndex = brix_FetchRemoteIndex,
    .sendIndexBack = brix_CopyIndexToRemote,
};

}  // namespace

const brix_pipeline_t* brix_PipelineOf(const brix_location_t* place) {
  switch (place->residency) {
    case BRIX_QUOR_FILE: return &storePipeline;
    case BRIX_REMOTE_FILE: return &remotePipeline;
    default: return &localPipeline;  // a local file or a pipe
  }
}

const brix_pipeline_t* brix_ArchivePipeline(const brix_run_t* run) {
  return brix_PipelineOf(run->loc.brix_archive_loc);
}

int brix_OpenRunIndex(brix_run_t* run, int flags) {
  const brix_location_t* loc = brix_IndexOpenLoc(run);
  return brix_OpenIndexFile(run, run->idx.brix_index_filename, flags, loc, brix_PipelineOf(loc)->fetchIndex);
}
