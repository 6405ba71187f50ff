// Classes of service: lscos lists them, chcos moves files to another one,
// under auto-scheduling volume by volume in tape order over the server's
// COS-change streams so that no tape is mounted twice.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ns_heredoc.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_connect.h"
#include "ozu_context.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_firewall.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_util.h"
#include "ozurc.h"
#include "ozuvars.h"
#include "quor_api.h"
#include "quor_scheduler.h"

// Lists classes of service and changes the class of files, either at once or through a queue
// sorted by volume. chcos resets its shared state, takes the options, the target class and the
// stream count, and then expands the paths, sending files to changeDirect or scheduleFile.
// Scheduled files are counted per volume in the list at vv_list_head, and after the last path
// issueScheduled deals those volumes out to the slots of vv_thread_table. The stream count sizes
// that table, and the queue must be initialised before files are added and sorted before it is
// read.
struct vvid_info_t {
  vvid_info_t *next;
  quoroid_t VVID;
  int isDisk;
  int fileCount;
  uint64_t totalBytes;
  // Index of this volume's next queue entry, passed to quorex_SchedGetQueueEntry and advanced by
  // one per visit.
  int offsetIn;
  // Visits made so far, failed ones included. The volume gives up its slot when this reaches
  // fileCount.
  int countHandled;
};

namespace {

// Nonzero sends files that hold data through the scheduler. It drops back to 0 when the queue
// cannot be initialised.
int optimized_scheduling = 0;
int autoCOS = 0;
uint32_t newCOS = 0;
// -1 means not chosen yet. Under scheduling chooseStreams leaves it at 1 or more, and it becomes
// the size of vv_thread_table.
int COSChangeThreadCount = -1;
uint32_t COSChangeStreamID = 0;
bool fixedStream = false;
// One slot per stream, holding the volume being worked on or null. The entries belong to the list
// at vv_list_head, so the table must not be used once that list is freed.
std::vector<vvid_info_t *> vv_thread_table;
vvid_info_t *vv_list_head = nullptr;

void lscosUsage()
{
  fprintf(listF, "Usage: lsc[os] [-n] [-N list_name] [drive ...]\n");
  fprintf(listF, "  With no arguments, general COS info is listed\n");
  fprintf(listF, "  -n  show the named COS lists available for the connection\n");
  fprintf(listF, "  -N  list the COS ids of the named COS list list_name\n");
  fprintf(listF, "  drive is one or more logical drive ids, e.g. \"lscos A: C:\"\n");
}

void chcosUsage()
{
  fprintf(listF, "Usage: chc[os] [-h] [-i subsysID] [-A] [-N] [-R] [-T count] [-Z] new_cos | auto  path ...\n");
  fprintf(listF, "  -A  enable auto-scheduling: files are changed volume by volume in tape order\n");
  fprintf(listF, "  -N  disable auto-scheduling\n");
  fprintf(listF, "  -R  descend directories recursively\n");
  fprintf(listF, "  -h  with -R, also descend a named symbolic link to a directory\n");
  fprintf(listF, "  -i  subsystem whose COS-change thread count is used (default 1)\n");
  fprintf(listF, "  -T  use at most count COS-change streams (lowered to the server's count)\n");
  fprintf(listF, "  -s  send every change to the COS-change stream id\n");
  fprintf(listF, "  -Z  accepted, no effect\n");
  fprintf(listF, "  new_cos must be a COS you may use on the connections of the paths (see lscos);\n");
  fprintf(listF, "  \"chcos 0\" is always permitted and takes files off the server's COS-change queue.\n");
  fprintf(listF, "  \"auto\" chooses the COS from the current settings for the COS list, number of\n");
  fprintf(listF, "  copies, account, group and user.\n");
}

ozu_context_t *sessionContext()
{
  return sesskeyset.curContext;
}

// Loads the current connection's class table into its own context: 0, or
// -1 after the message.
int loadCosTable()
{
  ozu_context_t *ctx = sessionContext();
  if (ctx == nullptr)
    return -1;
  // A negative count marks a table that has not been loaded. A failed load leaves it negative, so
  // the next call asks the server again, while a loaded table is reused even if it has no entries.
  if (ctx->cosEntryCount >= 0)
    return 0;
  int count = 0;
  cos_list_entry_t *list = nullptr;
  int rc = quorex_GetCOSList(1, 0, uid_t(ctx->curLogin.uid), gid_t(ctx->curLogin.gid),
                             ctx->curLogin.acctId, &count, &list);
  if (rc < 0) {
    ozu_StorageError(OZU_EX_USAGE, rc, "quorex_GetCOSList", "[getting all COS entries]");
    return -1;
  }
  ctx->cosEntryCount = count;
  ctx->cosEntries = list;
  return 0;
}

// Caches the named lists in the session's context by the same rule as loadCosTable: a negative
// cosNamedCount means not loaded, and a failure leaves it so.
int loadNamedLists()
{
  ozu_context_t *ctx = sessionContext();
  if (ctx == nullptr)
    return -1;
  if (ctx->cosNamedCount >= 0)
    return 0;
  uint32_t count = 0;
  char **lists = nullptr;
  int rc = quorex_GetNamedCOSLists(&count, &lists);
  if (rc < 0) {
    ozu_StorageError(OZU_EX_USAGE, rc, "quorex_GetNamedCOSLists", "[getting Named COS entries]");
    return -1;
  }
  ctx->cosNamedCount = int(count);
  ctx->cosNameLists = lists;
  return 0;
}

void listGeneralCOSInfo()
{
  if (loadCosTable() < 0)
    return;
  ozu_context_t *ctx = sessionContext();
  static const char rule[] =
      "---------------------------------------------------------------------------------------";
  fprintf(listF, "%d QUOR Classes of Service defined \n", ctx->cosEntryCount);
  fprintf(listF, " COS        Name                     Exclusion Copies Subsys        Min - Max\n");
  fprintf(listF, " ID                                    Flags            IDs        Size   Size + 1\n");
  fprintf(listF, "%s \n", rule);
  for (int i = 0; i < ctx->cosEntryCount; ++i) {
    const cos_list_entry_t &e = ctx->cosEntries[i];
    std::string subsys;
    // A class without a subsystem list is shown as open to all of them.
    if (e.subsys_count <= 0) {
      subsys = "ALL";
    } else {
      for (int k = 0; k < e.subsys_count && e.subsys_id_list; ++k) {
        char id[32];
        snprintf(id, sizeof id, "%ld ", long(e.subsys_id_list[k]));
        // The column is 14 characters wide and ids are added whole, so the first one that would
        // pass the edge ends the list. With the ids 1 to 9, each taking two characters, 1 to 7 are
        // shown.
        if (subsys.size() + strlen(id) > 14)
          break;
        subsys += id;
      }
    }
    // Pads short lists with blanks so that the size columns line up.
    subsys.resize(14, ' ');
    const std::string name = core_NameText(e.cos_entry.COSName, sizeof e.cos_entry.COSName);
    char lo[32], hi[32];
    convertU64ToStrWithSuffix(e.cos_entry.MinFileSize, lo);
    convertU64ToStrWithSuffix(e.cos_entry.MaxFileSize, hi);
    // The flag bits 1, 2, 4 and 8 print as U, G, A and N, so a value of 9 shows U and N. A copy
    // count of 0 is shown as 1.
    fprintf(listF, "%5d %-32s %c%c%c%c     %d    %s %s - %s\n", int(e.cos_entry.COSId), name.c_str(),
            (e.flags & 1) ? 'U' : ' ', (e.flags & 2) ? 'G' : ' ', (e.flags & 4) ? 'A' : ' ',
            (e.flags & 8) ? 'N' : ' ', e.copies == 0 ? 1 : int(e.copies), subsys.c_str(), lo, hi);
  }
  fprintf(listF, "%s \n", rule);
  fprintf(listF, "Flags:  U/G/A - unavailable to current uid/gid/account   N-no auto assignment\n\n");
}

void listNamedCOSLists()
{
  if (loadNamedLists() < 0)
    return;
  ozu_context_t *ctx = sessionContext();
  fprintf(listF, "%d QUOR Class-of-Service Lists Defined:\n", ctx->cosNamedCount);
  for (int i = 0; i < ctx->cosNamedCount; ++i)
    fprintf(listF, "   %s\n", core_NameText(ctx->cosNameLists[i]).c_str());
  fflush(listF);
}

void listNamedCOSDetail(const char *name)
{
  cos_namelist_entry_t entry = {0, nullptr};
  int rc = quorex_GetNamedCOSInfo(name, &entry);
  // -2 is the answer for an unknown list name and gets its own hint; other negative codes go
  // through the general storage error.
  if (rc == -2) {
    setExitResult(OZU_EX_USAGE,
                  "No such Named COS List defined (use lscos -n to view Named COS lists)",
                  OZU_TO_ALL);
    return;
  }
  if (rc < 0) {
    ozu_StorageError(OZU_EX_USAGE, rc, "listNamedCOSDetail", "[getting COS list entry]");
    return;
  }
  fprintf(listF, "\n\n%d QUOR Class-of-Service IDs defined for COS List \"%s\":\n",
          int(entry.count), name);
  for (uint32_t i = 0; i < entry.count && entry.cosEntries; ++i)
    fprintf(listF, "   %d\n", int(entry.cosEntries[i]));
  // The id array is this function's to free once it has been printed.
  free(entry.cosEntries);
}

// Compares the raw bytes of the whole structure. scheduleFile zeroes its id before it is filled,
// so bytes the scheduler leaves unset do not make two equal ids differ.
int soidsAreEqual(const quoroid_t *a, const quoroid_t *b)
{
  return memcmp(a, b, sizeof(quoroid_t)) == 0 ? 1 : 0;
}

// Adds one file to its volume's entry, creating the entry on first sight. New entries go to the
// head, so files from volumes A, B, A leave B with 1 file followed by A with 2. Returns 0, or -12
// when memory runs out.
int incrementVVEntryCount(const quoroid_t *vvid, int isDisk, uint64_t dataLength)
{
  for (vvid_info_t *v = vv_list_head; v; v = v->next) {
    if (soidsAreEqual(&v->VVID, vvid)) {
      v->fileCount++;
      v->totalBytes += dataLength;
      return 0;
    }
  }
  vvid_info_t *v = static_cast<vvid_info_t *>(calloc(1, sizeof(vvid_info_t)));
  if (v == nullptr) {
    ozu_MallocError(long(sizeof(vvid_info_t)), "incrementVVEntryCount", __FILE__, __LINE__);
    return -12;
  }
  memcpy(&v->VVID, vvid, sizeof(quoroid_t));
  v->isDisk = isDisk;
  v->fileCount = 1;
  v->totalBytes = dataLength;
  v->next = vv_list_head;
  vv_list_head = v;
  return 0;
}

// Leaves the head null, so the next chcos starts with an empty list.
void freeVVEntries()
{
  while (vv_list_head) {
    vvid_info_t *next = vv_list_head->next;
    free(vv_list_head);
    vv_list_head = next;
  }
}

// The class auto-selection picks for a file: 1 with *target, 0 when the
// selection failed (the file is passed over: no class is made up for it).
int selectCos(uint64_t size, uint32_t subsys, uint32_t *target)
{
  ozu_context_t *ctx = keyset ? keyset->curContext : nullptr;
  if (ctx == nullptr)
    return 0;
  quor_cos_hints_t hints;
  quor_cos_priorities_t prio;
  memset(&hints, 0, sizeof hints);
  memset(&prio, 0, sizeof prio);
  int rc = quorex_SelectCOS(ctx->namedCosList, size, uid_t(ctx->curLogin.uid),
                            gid_t(ctx->curLogin.gid), ctx->curLogin.acctId, keyset->copies,
                            long(subsys), &hints, &prio);
  if (rc < 0) {
    if (debug >= 1)
      fprintf(listF, "/debug/autocos selection failed (%d) for size %llu\n", rc,
              static_cast<unsigned long long>(size));
    return 0;
  }
  *target = hints.COSId;
  // Success can still carry class 0. Both callers read that as no class chosen and leave the file
  // where it is.
  return 1;
}

// One file's class changed at once; exitCode for a failed change.
void changeDirect(const char *path, const quor_Attrs_t &attrs, int exitCode)
{
  uint32_t target = newCOS;
  if (autoCOS) {
    uint32_t picked = 0;
    if (!selectCos(attrs.DataLength, attrs.SubSystemId, &picked))
      return;
    // When nothing was picked the target becomes the file's own class, so the test below ends the
    // call. A file in class 5 with a pick of 0 gets target 5 and no request is sent.
    target = picked != 0 ? picked : attrs.COSId;
  }
  if (attrs.COSId == target)
    return;
  // This is 0 unless -s gave another stream.
  uint32_t stream = COSChangeStreamID;
  int rc = ozu_EioRetry([&] { return quor_FileSetCOS(path, target, stream); });
  if (rc < 0)
    ozu_StorageError(exitCode, rc, verb, path);
}

// Hands one file to the scheduler; named says it came from the command line.
void scheduleFile(const char *path, uint64_t dataLength, bool named)
{
  // Adds the file to the scheduler's queue, which reports the volume it lies on, and then counts
  // it there. The two steps belong together, since issueScheduled fetches as many entries per
  // volume as were counted. A refusal by the queue is reported just for a file matched from the
  // command line, and not for code -9.
  int fileRes = 0;
  quoroid_t vvid;
  memset(&vvid, 0, sizeof vvid);
  int rc = quorex_SchedAddFile(path, nullptr, &fileRes, nullptr, &vvid, nullptr);
  if (rc < 0) {
    if (named && rc != -9)
      ozu_StorageError(OZU_EX_STORAGE, rc, "quorex_SchedAddFile", path);
    return;
  }
  rc = incrementVVEntryCount(&vvid, fileRes, dataLength);
  if (rc < 0)
    ozu_StorageError(OZU_EX_STORAGE, rc, "incrementVVEntryCount", path);
}

int chcosEntCallback(ns_DirEntry_t *ent, int, const char *, const char *fullpath)
{
  // Hands -1 back to the walk after an interrupt, so no further change is started from here.
  if (interrupted)
    return -1;
  uint32_t type = ent->Attrs.Type;
  if (type != 129 && type != 131)
    return 0;
  // An empty file is changed at once even under scheduling, as changeNamed does too.
  if (optimized_scheduling && ent->Attrs.DataLength > 0)
    scheduleFile(fullpath, ent->Attrs.DataLength, false);
  else
    changeDirect(fullpath, ent->Attrs, OZU_EX_IOERR);
  return 0;
}

// The scheduled phase: each volume to one stream slot, the slots visited in
// rotation, one change per visit.
void issueScheduled()
{
  if (!quietFlag)
    ozu_ConsoleMessage("chcos: optimizing stage queue");
  quorex_SchedSortQueue();
  if (debug >= 5)
    quorex_SchedDumpQueue(0);
  if (!quietFlag)
    ozu_ConsoleMessage("chcos: issuing chcos calls");
  // Equals the size of vv_thread_table, so r stays a valid index.
  int N = COSChangeThreadCount > 0 ? COSChangeThreadCount : 1;
  vvid_info_t *vv_next_entry = vv_list_head;
  int r = 0;
  bool ended = false;
  while (!interrupted && !ended) {
    vvid_info_t *vv = nullptr;
    // Looks for work from slot r onwards, at most once round the table, giving an empty slot the
    // next waiting volume. With two slots and volumes A (2 files), B (1) and C (1) in list order,
    // the visits are A on slot 0, B on 1, A on 0 and C on 1.
    for (int steps = 0; steps < N; ++steps) {
      if (vv_thread_table[r] == nullptr && vv_next_entry != nullptr) {
        vv_thread_table[r] = vv_next_entry;
        vv_next_entry = vv_next_entry->next;
      }
      if (vv_thread_table[r] != nullptr) {
        vv = vv_thread_table[r];
        break;
      }
      r = (r + 1) % N;
    }
    // A full round without a volume means that the slots are empty and the list is used up.
    if (vv == nullptr)
      break;
    int offsetOut = 0;
    char *path = nullptr;
    quor_sched_handle_t handle;
    char volName[16] = "";
    int32_t relPos = 0;
    uint64_t size = 0;
    int rc = quorex_SchedGetQueueEntry(&vv->VVID, vv->offsetIn, &offsetOut, &path, &handle,
                                       volName, &relPos, &size);
    // -9 means the queue held fewer entries than were counted, and this ends the whole phase.
    // Other errors cost just the one entry.
    if (rc == -9) {
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: end of scheduler queue reached unexpectedly");
      ended = true;
    } else if (rc < 0) {
      ozu_StorageError(OZU_EX_STORAGE, rc, "quorex_SchedGetQueueEntry", "");
    } else {
      uint32_t target = newCOS;
      bool issue = true;
      // The queue entry gives the size but not the subsystem, which the selection also needs, so
      // the attributes are fetched here. If that fails the file is reported and skipped.
      if (autoCOS) {
        quor_fileattr_t fa;
        int arc = quor_FileGetAttributes(path, &fa);
        if (arc < 0) {
          ozu_StorageError(OZU_EX_STORAGE, arc, "quor_FileGetAttributes", path);
          issue = false;
        } else {
          uint32_t picked = 0;
          // A failed selection, or none that fits, leaves the file's class.
          issue = selectCos(size, fa.Attrs.SubSystemId, &picked) && picked != 0;
          target = picked;
          if (issue && debug >= 2) {
            char sz[32];
            convertU64ToStrWithSuffix(size, sz);
            fprintf(listF, "/debug/autocos selected COS ID %d for %s,size=%s,vol=%s pos=%d\n",
                    int(target), core_NameText(path).c_str(), sz, volName, int(relPos));
          }
        }
      }
      if (issue) {
        // The slot number serves as the stream id, so a volume's changes stay on one stream while
        // it holds its slot. With -s the table has a single slot and the given id is used instead.
        uint32_t stream = fixedStream ? COSChangeStreamID : uint32_t(r);
        // The retries and the error message work on a copy of the path, not on the pointer the
        // queue handed out.
        std::string p = path;
        int src = ozu_EioRetry([&] { return quor_FileSetCOS(p.c_str(), target, stream); });
        if (src < 0)
          ozu_StorageError(OZU_EX_STORAGE, src, verb, p.c_str());
      }
    }
    // Both counters advance even after a failure. Otherwise the same entry would be fetched again
    // and the loop might not end.
    vv->offsetIn++;
    vv->countHandled++;
    if (vv->countHandled >= vv->fileCount)
      vv_thread_table[r] = nullptr;
    // Moving on after each change lets the streams take turns, instead of finishing one volume
    // before the next is begun.
    r = (r + 1) % N;
  }
}

// Reads a positive decimal number; false for anything else.
bool positive(const char *text, long *value)
{
  // A sign or any other non-digit is refused, and the overflow test comes before the conversion.
  // For 0 the value is stored but the result is still false.
  if (!core_AllDigits(text) || core_IntOverflows(text))
    return false;
  *value = strtol(text, nullptr, 10);
  return *value > 0;
}

struct lscosOpts {
  bool named = false, wantList = false;
  // Read just when wantList is set.
  const char *listName = nullptr;
};

const ozu_optdecl_t<lscosOpts> lscosRows[] = {
    {"n", nullptr, OZU_ARG_NONE, &lscosOpts::named, nullptr, nullptr},
    {"N", nullptr, OZU_ARG_ONE, &lscosOpts::wantList, &lscosOpts::listName, nullptr},
};

struct chcosOpts {
  int scheduling = 0;  // -A 1, -N 0, the last one given; else the site's
  bool recursive = false, follow = false;
  long subsys = 1;  // -i
  bool limitGiven = false;
  long limit = 0;  // -T
  // A separate flag is needed because 0 is a valid stream id and cannot stand for an absent
  // option.
  bool streamGiven = false;
  long stream = 0;  // -s
};

// Serves both letters of the AN row; the letter passed in tells them apart.
int takeScheduling(chcosOpts *o, int letter, const char *)
{
  o->scheduling = letter == 'A' ? 1 : 0;
  return 0;
}

// A bad number ends the command.
int takeSubsys(chcosOpts *o, int, const char *arg)
{
  if (positive(arg, &o->subsys))
    return 0;
  fprintf(stderr, "Bad value: %s for subsys ID\n", arg);
  return -1;
}

// Accepts 1 and up. The upper bound is applied later, in chooseStreams, once the server's count is
// known.
int takeLimit(chcosOpts *o, int, const char *arg)
{
  if (!positive(arg, &o->limit)) {
    fprintf(stderr, "Bad value: %s for -T option\n", arg);
    return -1;
  }
  o->limitGiven = true;
  return 0;
}

// Unlike -i and -T this accepts 0, since stream ids start there.
int takeStream(chcosOpts *o, int, const char *arg)
{
  if (!core_AllDigits(arg) || core_IntOverflows(arg)) {
    fprintf(stderr, "Bad value: %s for -s option\n", arg);
    return -1;
  }
  o->stream = strtol(arg, nullptr, 10);
  o->streamGiven = true;
  return 0;
}

const ozu_optdecl_t<chcosOpts> chcosRows[] = {
    {"AN", nullptr, OZU_ARG_NONE, nullptr, nullptr, takeScheduling},
    {"R", nullptr, OZU_ARG_NONE, &chcosOpts::recursive, nullptr, nullptr},
    {"h", nullptr, OZU_ARG_NONE, &chcosOpts::follow, nullptr, nullptr},
    {"i", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeSubsys},
    {"T", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeLimit},
    {"s", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeStream},
    {"Z", nullptr, OZU_ARG_NONE, nullptr, nullptr, nullptr},
};

// The class named on the line: a number, or "auto". 0, or -1 after the
// message.
int takeTarget(const char *cosWord)
{
  // Returns before newCOS is touched, so it stays 0 and autoCOS is what tells this case from a
  // plain 0.
  if (strcmp(cosWord, "auto") == 0) {
    autoCOS = 1;
    return 0;
  }
  if (!core_AllDigits(cosWord) || core_IntOverflows(cosWord)) {
    // Read as 0 it would take the files off the change queue.
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Bad COS ID: %s", cosWord);
    return -1;
  }
  newCOS = uint32_t(strtol(cosWord, nullptr, 10));
  return 0;
}

// The COS-change streams: a fixed one (-s), at most -T, never more than
// the subsystem has. 0, or -1 after the message.
int chooseStreams(const chcosOpts &o)
{
  subsys_stats_t stats;
  memset(&stats, 0, sizeof stats);
  int rc = ozu_EioRetry([&] { return quor_GetSubSysStats(unsigned32(o.subsys), &stats); });
  if (rc < 0) {
    ozu_Report(OZU_EX_USAGE, OZU_TO_ALL, "*** Error %d trying to get subsys stats for subsytem %d",
               rc, int(o.subsys));
    return -1;
  }
  // A server that reports 0 streams is treated as having one, so the count can size the table and
  // L - 1 is a valid id.
  int L = stats.COSChangeThreadCount == 0 ? 1 : int(stats.COSChangeThreadCount);
  if (fixedStream) {
    COSChangeThreadCount = 1;
    if (o.limitGiven)
      ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** WARNING: -T option ignored when -s option specified\n");
    // Valid ids run from 0 to L - 1. With L at 4, -s 9 becomes 3.
    if (COSChangeStreamID >= uint32_t(L)) {
      COSChangeStreamID = uint32_t(L - 1);
      ozu_Report(OZU_EX_OK, OZU_TO_STDERR,
                 "*** WARNING: -s value > max allowed for subsystem - changed to %d\n", L - 1);
    }
  } else if (o.limitGiven) {
    COSChangeThreadCount = int(o.limit);
  }
  // Without -T or -s the count is still -1 and takes the server's figure. With L at 4, no option
  // gives 4, -T 2 gives 2 and -T 10 gives 4.
  if (optimized_scheduling) {
    if (COSChangeThreadCount < 0)
      COSChangeThreadCount = L;
    if (COSChangeThreadCount > L) {
      COSChangeThreadCount = L;
      if (debug >= 1)
        fprintf(listF, "/debug/COS-change thread count throttled back to %d\n", L);
    }
  }
  return 0;
}

// Whether the user may move files to the class named on the line on the
// connection of the path just expanded; false after the message.
bool targetAllowed()
{
  // The class is not checked for auto, for class 0, without a session context, or for a user whose
  // uid is the context's rootUid.
  ozu_context_t *ctx = sessionContext();
  if (autoCOS || newCOS == 0 || ctx == nullptr || ctx->curLogin.uid == ctx->rootUid)
    return true;
  cos_list_entry_t *e = ozu_cos_lookupID(int(newCOS));
  if (e == nullptr) {
    // A negative count means the class table is not loaded, so the class cannot be called
    // unavailable. The path is still refused, without this message.
    if (ctx->cosEntryCount >= 0)
      ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
                 "*** Class of Service ID %d is unavailable for logical drive %c\n",
                 int(newCOS), ctx->driveLetter);
    return false;
  }
  // Mask 7 covers the uid, gid and account flags. Bit 8 bars automatic assignment alone, so a
  // class with flags 8 may be named here, while flags 10 leave 2 and are refused.
  if (e->flags & 7) {
    ozu_Report(OZU_EX_OK, OZU_TO_LISTING,
               "*** COS %d: Bad ID or not available to user %d,group %d, account %ld\n",
               int(newCOS), ctx->curLogin.uid, ctx->curLogin.gid, long(ctx->curLogin.acctId));
    return false;
  }
  return true;
}

// One match of a named path: a file changed or scheduled, a directory kept
// for -R (and a link to one with -h).
void changeNamed(const globstruct_t &g, const chcosOpts &o, std::vector<std::string> *dirs)
{
  // Directories are kept even without -R, and the command's done step decides whether to walk
  // them. The warning is for a directory named outright, so a wildcard that happens to match some
  // stays quiet.
  if (g.dir) {
    dirs->push_back(g.name);
    if (!g.globbed && !o.recursive)
      ozu_Report(OZU_EX_OK, OZU_TO_ALL, "*** Warning: `%s' is a directory - skipped", core_NameText(g.name).c_str());
    return;
  }
  quor_fileattr_t fa;
  int arc = ozu_EioRetry([&] { return quor_FileGetAttributes(g.name, &fa); });
  if (arc < 0) {
    ozu_StorageError(OZU_EX_STORAGE, arc, "quor_FileGetAttributes", g.name);
    return;
  }
  uint32_t type = fa.Attrs.Type;
  // The match was not marked as a directory but its attributes say it is one, which is the case of
  // a link to a directory. It is kept with -h and otherwise ignored.
  if (type == 132) {
    if (o.follow)
      dirs->push_back(g.name);
  } else if (type == 129 || type == 131) {
    // A symbolic link to a file is skipped and the file's class stays as it is, with or without
    // -h.
    if (g.symlink) {
      if (debug >= 1)
        fprintf(listF, "/debug/skipping symbolic link [%s]\n", core_NameText(g.name).c_str());
    } else if (optimized_scheduling && fa.Attrs.DataLength > 0) {
      scheduleFile(g.name, fa.Attrs.DataLength, true);
    } else {
      changeDirect(g.name, fa.Attrs, OZU_EX_STORAGE);
    }
  } else if (!g.globbed) {
    ozu_Report(OZU_EX_STORAGE, OZU_TO_ALL,
               "*** Can't change COS for non-file/non-hardlink object `%s'", core_NameText(g.name).c_str());
  }
}

}  // namespace

// Writes the size in the largest unit that divides it exactly, so nothing is rounded: 1610612736
// becomes 1536MB, since it is no whole number of GB. KB is used just below 1 MB, so 2048 gives 2KB
// but 1049600 is written in full, as is 1536. The longest plain number has 20 digits, so out needs
// room for at least 21 characters; the callers here pass 32.
void convertU64ToStrWithSuffix(uint64_t value, char *out)
{
  static const struct {
    int shift;
    const char *unit;
  } units[] = {{60, "XB"}, {50, "PB"}, {40, "TB"}, {30, "GB"}, {20, "MB"}};
  for (const auto &u : units) {
    uint64_t size = uint64_t(1) << u.shift;
    if (value >= size && value % size == 0) {
      sprintf(out, "%d%s", int(value / size), u.unit);
      return;
    }
  }
  if (value >= 1024 && value < (uint64_t(1) << 20) && value % 1024 == 0)
    sprintf(out, "%dKB", int(value / 1024));
  else if (value >= 1 && value <= 1023)
    sprintf(out, "%dB", int(value));
  else
    sprintf(out, "%lu", static_cast<unsigned long>(value));
}

int ozu_LsCosCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  lscosOpts opt;
  // An unknown letter shows the usage and ends the options: no listing.
  const bool usage =
      ozu_CmdOptions(&cmd, lscosRows, {OZU_BAD_STOP, OZU_BAD_SKIP, lscosUsage, false}, &opt) > 0;
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 0;
  // -n and -N can be combined and then both listings appear; the general table is printed when
  // neither is given.
  auto listings = [&] {
    if (!opt.named && !opt.wantList)
      listGeneralCOSInfo();
    if (opt.named)
      listNamedCOSLists();
    if (opt.wantList)
      listNamedCOSDetail(opt.listName);
  };
  // The listings read the session's context and not the one passed in, so they depend on the drive
  // being the session's current one while this runs.
  int drives = ozu_CmdEachDrive(&cmd, [&](ozu_context_t *ctx, int) {
    fprintf(listF, "\nDrive %c [%s]\n", ctx->driveLetter,
            ctx->quor_name ? ctx->quor_name : "unknown host");
    listings();
  });
  // With no drive named, the current connection is listed once.
  if (drives == 0 && !usage) {
    fprintf(listF, "\n");
    listings();
  }
  return 0;
}

int ozu_ChcosCommand(char *cc, int cclen)
{
  // The file-level state outlives the command, so it is reset here before anything can return.
  optimized_scheduling = globalDefs.enableAutoScheduling;
  autoCOS = 0;
  newCOS = 0;
  COSChangeThreadCount = -1;
  COSChangeStreamID = 0;
  fixedStream = false;
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    chcosUsage();
    return 1;
  }
  chcosOpts opt;
  // Seeded with the site's setting, so it holds when neither -A nor -N is given.
  opt.scheduling = optimized_scheduling;
  if (ozu_CmdOptions(&cmd, chcosRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &opt) < 0)
    return 1;
  optimized_scheduling = opt.scheduling;
  if (opt.streamGiven) {
    COSChangeStreamID = uint32_t(opt.stream);
    fixedStream = true;
  }
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  char *cosWord = ozu_CmdNextName(&cmd);
  if (cosWord == nullptr) {
    chcosUsage();
    return 1;
  }
  if (takeTarget(cosWord) < 0 || chooseStreams(opt) < 0)
    return 1;
  // Releases the queue and the volume list on every return from here on. The table is cleared
  // before the entries it points to are freed, and the queue is freed just when it was
  // initialised.
  struct Cleanup {
    bool scheduler = false;
    std::vector<std::string> hereDoc;
    ~Cleanup()
    {
      if (scheduler)
        quorex_SchedFreeQueue();
      vv_thread_table.clear();
      freeVVEntries();
    }
  } cleanup;
  // chooseStreams has made the count positive by now, so the conversion to size_t cannot wrap.
  if (optimized_scheduling)
    vv_thread_table.assign(size_t(COSChangeThreadCount), nullptr);
  if (cmd.nextName >= cmd.names.size()) {
    missingObjectsMsg();
    return 1;
  }
  if (ns_HereDocNames(&cmd, &cleanup.hereDoc) < 0)
    return 1;
  if (optimized_scheduling) {
    // A queue that cannot be set up does not fail the command: with the flag cleared, files are
    // changed one by one as they are matched.
    if (quorex_SchedInitQueue(0) < 0) {
      ozu_Report(OZU_EX_OK, OZU_TO_STDERR, "*** Unable to initialize autoscheduling queue.\n");
      fprintf(stderr, "    chcos-s will not be optimized by VV/pos\n");
      optimized_scheduling = 0;
    } else {
      cleanup.scheduler = true;
      if (!quietFlag)
        ozu_ConsoleMessage("Stage Scheduler: getting path list");
    }
  }
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.absolute = true;
  // The class is checked per path and not once for the command, because the paths may lie on
  // different connections with different classes.
  how.expanded = [](const char *) { return targetAllowed(); };
  how.match = [&](const globstruct_t &g) { changeNamed(g, opt, &dirs); };
  how.done = [&] {
    if (opt.recursive) {
      cmd.recurse = 1;
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), chcosEntCallback, nullptr, nullptr);
    }
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, ozu_CmdNextName(&cmd), how);
  // Issuing waits until the paths have been gathered, so the sort sees the files of all of them.
  // After an interrupt the queued changes are dropped and none is sent.
  if (optimized_scheduling && !interrupted)
    issueScheduled();
  if (!quietFlag && optimized_scheduling)
    ozu_ConsoleMessage("");
  return 1;
}
