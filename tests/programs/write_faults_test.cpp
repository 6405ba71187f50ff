// Write faults after part of the bytes moved, over every program that stores
// a file: put at widths 1 and 4 and from a pipe, cp within one connection
// and by both methods between two, put over lfx, and brix -c into the store
// and over lfx (its archive's writes, and in the store its index's copy).
// Each run ends with the stored file byte for byte what was sent and exit
// 0, or in a failure with the old stored file kept and no temporary beside
// it: never a different file under exit 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "brix_session.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "ozu_run.h"
#include "test_data.h"

namespace {

enum Writer { PUT_W1, PUT_W4, PUT_PIPE, CP_ONE, CP_LOCAL, CP_SERVER, PUT_LFX, BRIX_STORE, BRIX_STORE_INDEX, BRIX_LFX };

const struct {
  Writer w;
  const char* name;
} kWriters[] = {
    {PUT_W1, "PutWidth1"},        {PUT_W4, "PutWidth4"},   {PUT_PIPE, "PutFromAPipe"},
    {CP_ONE, "CpOnOneGateway"},   {CP_LOCAL, "CpLocal"},   {CP_SERVER, "CpServer"},
    {PUT_LFX, "PutOverLfx"},      {BRIX_STORE, "BrixStore"}, {BRIX_STORE_INDEX, "BrixStoreIndex"},
    {BRIX_LFX, "BrixOverLfx"},
};

// A fault of the movers' list requests (@D: their direction, the one the
// stored file's bytes take; @N: the request faulted, the second unless a
// writer says otherwise), its form for an lfx data transfer (null: the same
// as another's there), and rules more for the same gateway (@S: the
// set-offset that follows the faulted request). With offsets, only for
// writers whose bytes land at the gateway's offset.
struct Fault {
  const char* name;
  const char* movers;
  const char* lfx;
  const char* faults = nullptr;
  bool offsets = false;
};

const Fault kFaults[] = {
    {"Overstate", "Overstate = @D @N 1000", "MiscountCompletion = 1"},
    {"ShortMove", "ShortMove = @D @N 1000", "ShortCompletion = 1"},
    {"OverstateShort", "ShortMove = @D @N 1000\nOverstate = @D @N 5000", nullptr},
    // A failed request after some of its bytes (the call counts them), and
    // before any (the call fails and is tried again).
    {"Eio", "ShortMove = @D @N 1000\nCode = @D @N -5", "FailStatus = 1"},
    {"TryAgain", "ShortMove = @D @N 1000\nCode = @D @N -11", "FailStatus = 1\nFailCode = -11"},
    {"NoSpace", "ShortMove = @D @N 1000\nCode = @D @N -28", "FailStatus = 1\nFailCode = -28"},
    {"EioAtOnce", "ShortMove = @D @N 0\nCode = @D @N -5", nullptr},
    {"TryAgainAtOnce", "ShortMove = @D @N 0\nCode = @D @N -11", nullptr},
    {"NoSpaceAtOnce", "ShortMove = @D @N 0\nCode = @D @N -28", nullptr},
    // The gateway's offset stands past bytes never stored, and putting it
    // back is refused once, or answered but not done.
    {"OverstateSeekRefused", "Overstate = @D @N 1000", nullptr, "Error = 0x0500 0x1305 @S -13", true},
    {"OverstateOffsetKept", "Overstate = @D @N 1000", nullptr, "KeepOffset = 0x0500 0x1305 @S+", true},
    {"Die", "Die = @D @N", "CloseEarly = 1"},
    {"CloseBetween", "CloseBetween = @D @N", "DropCompletion = 1"},
};

bool overLfx(Writer w) { return w == PUT_LFX || w == BRIX_LFX; }

// Writers whose bytes land at the gateway's offset for the file (quor_Write);
// the others name the place of every request.
bool atGatewayOffset(Writer w) { return w == PUT_PIPE || w == CP_ONE || w == CP_LOCAL || w == BRIX_STORE_INDEX; }

struct Row {
  Writer writer;
  const char* writerName;
  Fault fault;
};

std::vector<Row> allRows()
{
  std::vector<Row> rows;
  for (const auto& w : kWriters)
    for (const Fault& f : kFaults)
      if ((f.lfx != nullptr || !overLfx(w.w)) && (!f.offsets || atGatewayOffset(w.w)))
        rows.push_back({w.w, w.name, f});
  return rows;
}

// Every list request moves at most a MiB: a fault of the second one comes
// after the first MiB is stored.
const char kOneMiBRequests[] = "MaxRequest = 1048576\n";
// lfx data goes over data connections, never inline.
const char kNotInline[] = "InlineMax = 65536\n";
// The gateway's data connections are awaited 60 s of the library's clock:
// 3 s at this scale, so a loaded machine still connects in time.
const char kLfxScale[] = "20";

// The fault's lines for requests of direction, the nth of them faulted;
// with cut, every request moves a MiB at most.
std::string moverLines(const Fault& f, const char* direction, int nth = 2, bool cut = true)
{
  std::string s = f.movers;
  for (size_t at = s.find("@D"); at != std::string::npos; at = s.find("@D"))
    s.replace(at, 2, direction);
  for (size_t at = s.find("@N"); at != std::string::npos; at = s.find("@N"))
    s.replace(at, 2, std::to_string(nth));
  return std::string(cut ? kOneMiBRequests : "") + s + "\n";
}

// The fault's rules more, the set-offset of @S being the seek-th.
std::string faultLines(const Fault& f, int seek = 1)
{
  std::string s = f.faults;
  for (size_t at = s.find("@S"); at != std::string::npos; at = s.find("@S"))
    s.replace(at, 2, std::to_string(seek));
  return s + "\n";
}

void writeBytes(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void ownedByAlice(const std::string& path)
{
  if (chown(path.c_str(), 1001, 100) != 0)
    ADD_FAILURE() << "chown " << path;
}

// The bytes sent, the old stored file, and where the run left the target.
struct Outcome {
  int status = -1;
  std::string said;
  std::string stored;
  std::vector<std::string> namesAfter;  // the target's directory
};

// Rows a retry mends: a writer at the gateway's offset tries an overstated
// write again where it belongs (the library puts the offset back; the shell
// does too, when the library could not) and ends whole.
bool endsWhole(const Row& r)
{
  const std::string f = r.fault.name;
  if (!atGatewayOffset(r.writer))
    return false;
  return f == "Overstate" || f == "OverstateShort" || (f == "OverstateSeekRefused" && r.writer != BRIX_STORE_INDEX);
}

// The run's verdict: whole under exit 0, or failed with the old file kept
// and nothing else in its directory; whole when the row says so.
// compareUpTo: bytes of sent that must match (all of them but a brix
// archive's consistency record).
void expectWholeOrOldKept(const Row& row, const Outcome& o, const std::string& sent, size_t compareUpTo,
                          const std::string& old, const std::vector<std::string>& namesBefore)
{
  if (endsWhole(row)) {
    EXPECT_EQ(o.status, 0) << "a retry that should have mended it\n" << o.said;
  }
  if (o.status == 0) {
    EXPECT_EQ(o.stored.size(), sent.size()) << "exit 0 with another size\n" << o.said;
    EXPECT_TRUE(o.stored.size() == sent.size() && o.stored.compare(0, compareUpTo, sent, 0, compareUpTo) == 0)
        << "exit 0 with other bytes\n" << o.said;
  } else {
    EXPECT_LT(o.status, 128) << "no crash\n" << o.said;
    EXPECT_TRUE(o.stored == old) << "a failure that did not keep the old file\n" << o.said;
  }
  EXPECT_EQ(o.namesAfter, namesBefore) << "left beside the target: " << joinLines(o.namesAfter) << o.said;
}

// The faulted request came: the nth list request of the faulted direction,
// or an lfx data transfer.
void expectFaultMet(const GwsimFixture& faulted, Writer w, int nth)
{
  const char* request = overLfx(w) ? "lfx-complete" : w == CP_SERVER ? "fn=0x1207" : "fn=0x1701";
  EXPECT_GE(countLines(faulted.journalLines(), request), overLfx(w) ? 1 : nth) << "the faulted request never came";
}

// ozu's writers: one stored file f, over data. *ran: the gateways started.
Outcome runOzuWriter(Writer w, const Fault& f, const std::string& data, const std::string& old,
                     std::vector<std::string>* namesBefore, bool* ran)
{
  Outcome o;
  *ran = false;
  const bool lfx = w == PUT_LFX;
  GwsimConfig sink = aliceConfig();
  if (w == PUT_W1 || w == PUT_W4)
    sink = stripedConfig(w == PUT_W4 ? 4 : 1, "pdata");
  if (lfx)
    sink.section("Lfx").set("Root", "@DIR@/lfx").lines(std::string(kNotInline) + f.lfx + "\n");
  else if (w != CP_SERVER)
    sink.movers().lines(moverLines(f, "write"));
  if (w == CP_ONE)
    sink.fault("Error", "0x0500 0x030D * -95");  // the service leaves the copy to the shell
  if (f.faults != nullptr)
    sink.section("Faults").lines(faultLines(f));
  GwsimFixture gw(sink.text());
  if (!gw.running()) {
    ADD_FAILURE() << gw.stderrText();
    return o;
  }
  ozuHome(gw);
  std::string home = gw.rootDir() + "/home/alice";
  if (lfx) {
    mkdir((gw.dir() + "/lfx/home").c_str(), 0755);
    home = gw.dir() + "/lfx/home/alice";
    mkdir(home.c_str(), 0755);
    ownedByAlice(home);
  }
  writeBytes(home + "/f", old);
  ownedByAlice(home + "/f");
  std::string local = gw.dir() + "/local";
  mkdir(local.c_str(), 0755);
  writeBytes(local + "/f", data);
  // Copies and pipes move a MiB per write.
  const std::string smallBuffers = "set iobufsize=1m; ";
  std::vector<std::string> env;
  std::string input, cmds;
  std::unique_ptr<GwsimFixture> source;
  switch (w) {
  case PUT_W1:
  case PUT_W4:
    cmds = "put " + local + "/f : f";
    break;
  case PUT_PIPE:
    cmds = smallBuffers + "put - : f";
    input = data;
    break;
  case CP_ONE:
    writeBytes(home + "/src", data);
    ownedByAlice(home + "/src");
    cmds = smallBuffers + "cp -f src f";
    break;
  case CP_LOCAL:
  case CP_SERVER: {
    // The other gateway holds the source; for the server method its movers
    // send the sink's bytes, so they carry the fault.
    GwsimConfig src = aliceConfig();
    if (w == CP_SERVER)
      src.movers().lines(moverLines(f, "read"));
    source = std::make_unique<GwsimFixture>(src.text());
    if (!source->running()) {
      ADD_FAILURE() << source->stderrText();
      return o;
    }
    ozuHome(*source);
    writeBytes(source->rootDir() + "/home/alice/src", data);
    ownedByAlice(source->rootDir() + "/home/alice/src");
    cmds = smallBuffers + "open -q -A combo -d b -h 127.0.0.1 -p " + std::to_string(gw.port()) +
           " -l alice; cp -f -m " + (w == CP_LOCAL ? "local" : "server") + " a:/home/alice/src b:/home/alice/f";
    break;
  }
  case PUT_LFX:
    cmds = "put " + local + "/f : f";
    env.push_back(std::string("QUOR_TEST_TIMESCALE=") + kLfxScale);
    break;
  default:
    ADD_FAILURE() << "not an ozu writer";
    return o;
  }
  *namesBefore = entriesIn(home);
  *ran = true;
  OzuResult r = source ? runOzu(*source, ozuArgs(*source, {cmds}), input, env)
                       : runOzu(gw, ozuArgs(gw, {cmds}), input, env);
  o.status = r.status;
  o.said = r.out + r.err;
  o.stored = readFile(home + "/f");
  o.namesAfter = entriesIn(home);
  expectFaultMet(w == CP_SERVER ? *source : gw, w, 2);
  return o;
}

std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tree brix archives: data and a small file.
void makeTree(const BrixSession& s, const std::string& data)
{
  writeFileAt(s.work + "/p/big", data);
  writeFileAt(s.work + "/p/small", "small\n");
}

// Where the copy of the index into the store comes in a clean create of the
// tree, its archive sent in whole requests: its list write is the last one
// (*write), after *seeks set-offsets.
void probeIndexCopy(const std::string& data, int* write, int* seeks)
{
  *write = *seeks = 0;
  BrixSession probe(brixStoreConfig());
  ASSERT_TRUE(probe.ready()) << probe.gw.stderrText();
  makeTree(probe, data);
  BrixResult r = probe.run({"-c", "-f", "/home/alice/a.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int setOffsets = 0;
  for (const std::string& l : probe.gw.journalLines()) {
    if (l.find(" fn=0x1305 ") != std::string::npos)
      setOffsets++;
    if (l.find(" fn=0x1701 ") != std::string::npos) {
      ++*write;
      *seeks = setOffsets;
    }
  }
}

// brix -c of a tree holding data, onto an old archive a.tar and its index.
void runBrixWriter(const Row& row, const std::string& data)
{
  const Writer w = row.writer;
  const Fault& f = row.fault;
  const bool lfx = w == BRIX_LFX;
  GwsimConfig c = lfx ? GwsimConfig() : brixStoreConfig();
  if (lfx) {
    c.section("Lfx").set("Root", "@DIR@/lfx").lines(std::string(kNotInline) + f.lfx + "\n");
  }
  int nth = 2, seeks = 0;
  if (w == BRIX_STORE_INDEX)
    probeIndexCopy(data, &nth, &seeks);
  ASSERT_GT(nth, 1);
  if (!lfx)
    c.movers().lines(moverLines(f, "write", nth, w != BRIX_STORE_INDEX));
  if (f.faults != nullptr)
    c.section("Faults").lines(faultLines(f, seeks + 1));
  BrixSession s(c, lfx ? "Home = /home/alice" : "");
  ASSERT_TRUE(s.ready()) << s.gw.stderrText();
  std::string home = s.gw.rootDir() + "/home/alice";
  if (lfx) {
    for (const char* d : {"/lfx", "/lfx/home", "/lfx/home/alice"})
      mkdir((s.gw.dir() + d).c_str(), 0755);
    home = s.gw.dir() + "/lfx/home/alice";
    ownedByAlice(home);
    s.env["QUOR_TEST_TIMESCALE"] = kLfxScale;
  }
  makeTree(s, data);
  // What the store must hold: the same tree archived to a local file, up to
  // its consistency record (which names the run's own files).
  BrixResult r = s.run({"-c", "-E", "-f", s.work + "/local.tar", "p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string sent = slurp(s.work + "/local.tar");
  ASSERT_GT(sent.size(), 2048u);
  const std::string old = "an old archive\n", oldIndex = "its old index\n";
  writeBytes(home + "/a.tar", old);
  writeBytes(home + "/a.tar.idx", oldIndex);
  ownedByAlice(home + "/a.tar");
  ownedByAlice(home + "/a.tar.idx");
  std::vector<std::string> before = entriesIn(home);
  r = s.run({"-c", "-f", "/home/alice/a.tar", "p"});
  Outcome o;
  o.status = r.status;
  o.said = r.out + r.err;
  o.stored = slurp(home + "/a.tar");
  o.namesAfter = entriesIn(home);
  expectFaultMet(s.gw, w, nth);
  expectWholeOrOldKept(row, o, sent, sent.size() - 2048, old, before);
  if (r.status == 0) {
    EXPECT_NE(r.out.find("BRIX: BRIX SUCCESSFUL\n"), std::string::npos) << o.said;
    std::string out;
    EXPECT_EQ(shellRun("tar -tf " + home + "/a.tar > /dev/null", &out), 0) << out;
    // The index beside it is the archive's own: it lists the members, and
    // their places hold what the index says.
    EXPECT_EQ(slurp(home + "/a.tar.idx").size(), slurp(s.work + "/local.tar.idx").size()) << o.said;
    BrixResult k = s.run({"-K", "-f", "/home/alice/a.tar"});
    EXPECT_EQ(k.status, 0) << k.out << k.err;
  } else {
    EXPECT_EQ(slurp(home + "/a.tar.idx"), oldIndex) << o.said;
  }
  for (const std::string& t : s.leftoverTempFiles())
    ADD_FAILURE() << "left behind: " << t;
}

// A row shows as its name in a failure's message.
void PrintTo(const Row& r, std::ostream* os) { *os << r.writerName << " " << r.fault.name; }

class WriteFaults : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(WriteFaults, StoredFileIsWholeOrTheOldOneIsKept)
{
  const Row& row = GetParam();
  // Three MiB and a little: the second MiB request fails, a third follows.
  const std::string data = randomBytes((3u << 20) + 12345, 17);
  if (row.writer == BRIX_STORE || row.writer == BRIX_STORE_INDEX || row.writer == BRIX_LFX) {
    runBrixWriter(row, data);
    return;
  }
  const std::string old = randomBytes(5000, 18);
  std::vector<std::string> before;
  bool ran = false;
  Outcome o = runOzuWriter(row.writer, row.fault, data, old, &before, &ran);
  if (ran)
    expectWholeOrOldKept(row, o, data, data.size(), old, before);
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WriteFaults, ::testing::ValuesIn(allRows()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.writerName) + "_" + i.param.fault.name;
                         });
