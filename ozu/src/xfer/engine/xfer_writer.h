// One writer of a get's local sink that is no regular file (a device):
// one thread writes what the connections fill, in the order they fill it,
// while every connection goes on receiving. A regular file has none: the
// connection that filled a buffer writes it at its place, which with small
// buffers on small pages is several times faster than handing large ones
// to one thread that copies them all into the page cache.
//
// ozu_SinkIsFile    true for a get whose sink is an open regular file, or
//                   the null device, which takes writes as a file does.
// ozu_WriterWanted  true when a get's phase should have a writer: a local
//                   sink written by place (moverWrites) that is no regular
//                   file, and more than one buffer's bytes;
//                   OZU_TEST_LOCAL_WRITER=off or =on says no or yes for
//                   every such sink, so that tests and benchmarks can set
//                   the two ways side by side.
// ozu_WriterStart   starts the record's writer: 0, or -1 when no thread
//                   could be had (reported, exit code 71).
// ozu_WriterTake    hands a full buffer, out of every queue, to the
//                   running writer (the caller has counted it in
//                   writer.held under bufQueueLock): it writes the buffer
//                   at its place (dropped once the transfer is aborted; a
//                   failure aborts it), marks it BUF_WRITTEN and puts it on
//                   bufEmptyQueue, as a connection writing it itself would.
// ozu_WriterDrain   waits until the writer holds no buffer (every byte
//                   received is written or given up on), so that a
//                   transfer's time counts the writing; at once when none
//                   runs.
// ozu_WriterStop    once the phase's connections have ended: lets the
//                   writer finish what it holds and joins it; every buffer
//                   it took is back on bufEmptyQueue then. Nothing when
//                   none runs.
#ifndef OZU_XFER_WRITER_H
#define OZU_XFER_WRITER_H

struct transfer;
struct io_buffer_t;

bool ozu_SinkIsFile(const struct transfer *ctl);
bool ozu_WriterWanted(const struct transfer *ctl);
int ozu_WriterStart(struct transfer *ctl);
void ozu_WriterTake(struct transfer *ctl, io_buffer_t *buf);
void ozu_WriterDrain(struct transfer *ctl);
void ozu_WriterStop(struct transfer *ctl);

#endif
