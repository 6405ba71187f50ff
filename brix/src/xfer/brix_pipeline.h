// How a whole archive, or its index, moves between this program and the
// archive's place: the writer of a create, the range reader of extract and
// verify, and the index's own moves (put at its name after a create,
// fetched into a local copy to be read, sent back once changed). Each place
// (brix_location.h) has one pipeline, looked up from the place: the place
// says where the bytes are, its pipeline how they get there.
#ifndef BRIX_XFER_BRIX_PIPELINE_H
#define BRIX_XFER_BRIX_PIPELINE_H

#include <stdint.h>

struct io_buffer_t;
struct brix_run_t;
struct brix_location_t;

// The consumer of a range read: called on one pipeline thread with each
// filled buffer in ascending archive order, the range covered without gap
// or overlap. It reads buffer and dataLength only (a multiple of 512; 0
// asks for nothing) and keeps no pointer into the buffer. 0 goes on; a
// negative result stops the read, which then fails. ctx is the record the
// reader was given with the callback.
typedef int (*io_buffer_callback_t)(void* ctx, io_buffer_t* buf);

// Each reports its failures and stores the exit code.
struct brix_pipeline_t {
  // The whole planned archive from the temporary index into the open
  // archive: 0, with the seconds it took and the reader threads used, or -1.
  int (*writeArchive)(brix_run_t* run, double* xferTime, int* threadsUsed);
  // [start, start + count) of the open archive fd, handed to callback with
  // ctx, the record of whoever asked for the range: 0, or -1.
  int (*readRange)(brix_run_t* run, int fd, uint64_t start, uint64_t count, io_buffer_callback_t callback, void* ctx,
                   double* xferTime);
  // The finished temporary index put at brix_index_filename: 0 or -1.
  int (*placeIndex)(brix_run_t* run);
  // Null where an index is read where it lies. Otherwise fetchIndex makes
  // the local copy (brix_tmpIndexFile; a descriptor opened with flags, or
  // -1 after the message) and sendIndexBack returns it once changed (0 or
  // -1).
  int (*fetchIndex)(brix_run_t* run, const char* path, int flags, uint64_t size);
  int (*sendIndexBack)(brix_run_t* run);
};

// The pipeline of a place (never null for one of the four).
const brix_pipeline_t* brix_PipelineOf(const brix_location_t* place);
// The pipeline of the run's archive.
const brix_pipeline_t* brix_ArchivePipeline(const brix_run_t* run);
// Opens the run's index (brix_index_filename) where its place keeps it, by
// way of a local copy where the pipeline fetches one: brix_OpenIndexFile's
// result.
int brix_OpenRunIndex(brix_run_t* run, int flags);

#endif
