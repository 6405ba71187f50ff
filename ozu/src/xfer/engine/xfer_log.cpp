// The accounting record of a finished transfer (gateway log) and the user
// line that reports it.
#include <ctype.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ozu_context_rec.h"
#include "ozu_log.h"
#include "ozu_misc.h"
#include "core_nametext.h"
#include "ozu_process.h"
#include "quor_convert.h"
#include "xfer_record.h"
#include "xfer_report.h"

namespace {

// The drive letter of the connection record, as "X:".
std::string driveOf(const xfer_conn_t &conn)
{
  char letter = conn.ctx != nullptr ? char(toupper(static_cast<unsigned char>(conn.ctx->driveLetter))) : 0;
  if (letter == 0)
    return "";
  return std::string(1, letter) + ":";
}

const char *localName(const transfer_t *ctl, bool get)
{
  const local_file_info_t *lf = &ctl->localFile;
  // The digest-only sink is kept as a pipe so nothing is done to it, but
  // it is a named file.
  if ((ctl->Flags & (FX_CKSUM_CREATE_OP | FX_CKSUM_VERIFY_OP)) && lf->localPath)
    return lf->localPath;
  if (lf->stdinoutFlag)
    return get ? "<stdout>" : "<stdin>";
  if (lf->pipedFile)
    return "(| pipe command)";
  return lf->localPath ? lf->localPath : "";
}

// Sends a record on the connection of handle. Only this thread's calls go
// there: switching the shell's current connection from a transfer thread
// would move every other thread's calls with it.
void logOn(const transfer_t *ctl, int handle, int select, const char *line, bool userLine)
{
  xfer_conn_hold hold(handle);
  if (!hold.ok)
    return;
  if (userLine)
    xfer_Line(&ctl->out, line, OZU_TO_QUIET);
  else
    logit(select, line);
}

}  // namespace

double ozu_TransferRate(uint64_t bytes, double start, double stop, double overhead)
{
  if (bytes == 0)
    return 0.0;
  double wall = stop - start, secs = wall - overhead;
  // An overhead that leaves no time for the bytes was not spent while they
  // moved (a method's buffers made before its clock started).
  if (secs <= 0.0001)
    secs = wall;
  // Bytes that moved faster than the clock can tell still moved.
  if (secs < 0.0001)
    secs = 0.0001;
  return double(bytes) / secs / 1000.0;
}

int ozu_LogFileTransfer(int theResult, int srcType, int sinkType, transfer_t *ctl)
{
  // The record goes to the gateway of the stored file; a copy's to both of
  // its gateways.
  const int here = ctl->quorFile.conHandle;
  xfer_conn_hold on(here);
  bool copy = srcType == 1 && sinkType == 3;
  bool get = srcType == 1 && sinkType == 2;
  const char *word = ctl->out.verb ? ctl->out.verb : "";
  std::string first, second, srcDrive = driveOf(ctl->conn);
  int cos = 0;
  const char *qpath = ctl->quorFile.quorPath ? ctl->quorFile.quorPath : "";
  int sinkHandle = -1;
  // The record and the user's line show the names as listings do.
  if (copy && ctl->quor2ndFile != nullptr) {
    sinkHandle = ctl->quor2ndFile->conHandle;
    first = srcDrive + core_NameText(qpath);
    second = driveOf(ctl->sinkConn) + core_NameText(ctl->quor2ndFile->quorPath);
    cos = int(ctl->quor2ndFile->hintsOut.COSId);
  } else {
    first = core_NameText(localName(ctl, get));
    second = srcDrive + core_NameText(qpath);
    if (sinkType == 3)
      cos = int(ctl->quorFile.hintsOut.COSId);
  }
  char bytes[32];
  u64tostr_r(ctl->totalBytesMoved, bytes);
  double rate = ozu_TransferRate(ctl->totalBytesMoved, ctl->startTime, ctl->stopTime, ctl->overheadTime);
  // The account of the login that moved the data: the sink's for a copy.
  ozu_context_t *who = copy ? ctl->sinkConn.ctx : ctl->conn.ctx;
  ozu_login_info_t *login = who ? &who->curLogin : nullptr;
  char record[8400];
  int n = snprintf(record, sizeof record, "%d\t%s%s\t%d\t%.2f\t%s\t%.1f\t%d\t%s\t%s\t%u", myProcessID,
                   srcType == 0 ? "L" : "H", sinkType == 2 ? "L" : "H", theResult, ctl->openTime,
                   bytes, rate, cos, first.c_str(), second.c_str(), login ? unsigned(login->acctId) : 0u);
  if (copy && n > 0 && size_t(n) < sizeof record) {
    ozu_context_t *s = ctl->conn.ctx;
    ozu_context_t *d = ctl->sinkConn.ctx;
    snprintf(record + n, sizeof record - size_t(n), "\t%s\t%s", s && s->quor_name ? s->quor_name : "",
             d && d->quor_name ? d->quor_name : "");
  }
  // A transfer given up on for a silent gateway is not logged there.
  const bool gw = !ctl->abandoned;
  const bool twoGateways = copy && sinkHandle >= 0 && sinkHandle != here;
  // This gateway's record leaves with the user's line below, in one write.
  const char *held = gw ? record : nullptr;
  if (gw && twoGateways)
    logOn(ctl, sinkHandle, LOG_SEL_XFER, record, false);
  char line[8400];
  if (theResult < 0) {
    if (copy)
      snprintf(line, sizeof line, "*** %s: Error %d on transfer. %s to %s", word, theResult,
               first.c_str(), second.c_str());
    else
      snprintf(line, sizeof line, "*** %s: Error %d on transfer. %s %s %s", word, theResult,
               first.c_str(), srcType == 1 ? "from" : "to", second.c_str());
    // The progress line would show its tail after the error line; a line of
    // the job's output, raising nothing: the failure raised it.
    ozu_ConsoleMessage("");
    xfer_LineAfterRecord(&ctl->out, LOG_SEL_XFER, held, line, OZU_TO_USER | (gw ? OZU_TO_GATEWAY : OZU_TO_NONE));
    return 0;
  }
  char when[64] = "";
  if (srcType == 1) {
    time_t t = ctl->serverRunmode == 1 ? time_t(ctl->quorFile.attrs.Attrs.TimeLastWritten)
                                       : ctl->quorFile.lfxAttrs.st_mtime;
    struct tm tmv;
    localtime_r(&t, &tmv);
    snprintf(when, sizeof when, "%4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d", tmv.tm_year + 1900,
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  }
  char cosText[32] = "";
  if (sinkType == 3)
    snprintf(cosText, sizeof cosText, "(cos=%d)", cos);
  snprintf(line, sizeof line, "%s  '%s' %s '%s' (%s %s bytes, %.1f KBS %s)", word, first.c_str(),
           copy ? "to" : ":", second.c_str(), when, bytes, rate, cosText);
  // A digest command's line goes to the logs only.
  int dest = OZU_TO_ALL;
  if ((ctl->Flags & FX_CKSUM_ENABLED) && (ctl->Flags & (FX_CKSUM_CREATE_OP | FX_CKSUM_VERIFY_OP)))
    dest = OZU_TO_QUIET;
  if (dest & OZU_TO_LISTING)
    ozu_ConsoleMessage("");
  // The rate above leaves out the time movers waited for buffers; in
  // verbose mode the listing also shows the whole transfer's, opening the
  // files and every wait included.
  if (ctl->out.verbose && (dest & OZU_TO_LISTING)) {
    xfer_LineAfterRecord(&ctl->out, LOG_SEL_XFER, held, line, dest & ~OZU_TO_LISTING);
    double elapsed = ctl->stopTime - ctl->startTime + ctl->openTime;
    char shown[8500];
    snprintf(shown, sizeof shown, "%s %.2f s elapsed, %.1f KBS", line, elapsed,
             ozu_TransferRate(ctl->totalBytesMoved, 0, elapsed, 0));
    xfer_Line(&ctl->out, shown, OZU_TO_LISTING);
  } else {
    xfer_LineAfterRecord(&ctl->out, LOG_SEL_XFER, held, line, dest);
  }
  if (twoGateways)
    logOn(ctl, sinkHandle, 0, line, true);
  return 0;
}
