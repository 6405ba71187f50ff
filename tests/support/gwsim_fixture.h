// A gateway simulator for end-to-end tests: writes the configuration text
// into a fresh temporary directory ("@DIR@" in the text becomes that
// directory), starts the built gwsim on a free loopback port with a journal
// and a storage namespace root ("@DIR@/root") in the directory, and on
// destruction stops it (SIGTERM), waits for it and removes the directory. A gwsim that started but then exits other than
// cleanly (crash, sanitizer report) fails the running test. The directory
// also holds the site's QUOR.conf for the clients of a test (their
// QUOR_CFG_FILE_PATH): a "Network Options" section that covers no address;
// a test writes its own over it, or removes it.
// The port stays the fixture's until it is destroyed: held by a socket that
// is bound but does not listen, so that once gwsim is stopped or killed no
// other program's listener or connection can be given it, and connecting
// there is refused.
#ifndef TESTS_SUPPORT_GWSIM_FIXTURE_H
#define TESTS_SUPPORT_GWSIM_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "event_wait.h"

struct GwsimFixture {
  explicit GwsimFixture(const std::string& configText);
  // The same with another gwsim binary (an installed one, say).
  GwsimFixture(const std::string& configText, const std::string& binaryPath);
  ~GwsimFixture();
  GwsimFixture(const GwsimFixture&) = delete;
  GwsimFixture& operator=(const GwsimFixture&) = delete;

  // True once gwsim printed its port; false when it could not start (its
  // exit status and standard error then say why).
  bool running() const { return port_ > 0 && pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  // A directory for what must be named by a short path (a SAN3P disk, whose
  // name travels in a 64-byte field): "@SHORTDIR@" in the configuration
  // text. dir() when its path is short enough, else a private directory
  // under /tmp, removed with the fixture; empty when the text names none.
  const std::string& shortDir() const { return shortDir_; }
  std::string journalPath() const { return dir_ + "/journal"; }
  // The storage namespace root gwsim serves (its database is beside it, in
  // root.db); created empty before gwsim starts.
  std::string rootDir() const { return dir_ + "/root"; }
  // The journal as it stands now, one entry per line.
  std::vector<std::string> journalLines() const;
  // Polls the journal until count lines hold text; false after timeoutMs.
  bool waitForJournal(const std::string& text, int count = 1, int timeoutMs = kEventBudgetMs) const;
  std::string stderrText() const;
  // Stops gwsim (SIGTERM, SIGKILL after the event budget) and returns its exit status:
  // the exit code, or 128 + signal. Later calls return the same status.
  int stop();
  // Stops gwsim (which must exit cleanly, unless killHard ended it) and
  // starts it again on the same directory, configuration, root and
  // database, on a new port; the journal starts afresh. True once it
  // listens again.
  bool restart();
  // Kills gwsim with SIGKILL, as a crash would, and reaps it: nothing of it
  // closes its connections in order. Returns its status (128 + 9). It
  // counts as stopped: restart() or startAgain() may follow.
  int killHard();
  // Starts gwsim again after killHard, on the same port, directory,
  // configuration, root and database; the journal starts afresh. True once
  // it listens again.
  bool startAgain();
  // Stops gwsim with SIGSTOP and waits until every thread of it shows as
  // stopped (the signal takes effect a little after kill() returns, and a
  // thread still running could answer one more request); false if it does
  // not within the event budget. resume() lets it go on.
  bool pause() const;
  void resume() const;
  // Ends the wait of every reply a Delay rule holds back, and of any later
  // one: a test that has seen what the delay was for need not wait it out.
  void releaseDelays() const;
  // The bytes clients sent gwsim that it has not read yet, over all its
  // connections: while it is paused, a request sent since shows here.
  long unreadBytes() const;
  // The gwsim binary the fixture starts: the one OZU_TEST_GWSIM names when
  // set, else ownBinary().
  static std::string binary();
  // The gwsim built in this tree, for the tests of gwsim itself.
  static std::string ownBinary();

 private:
  void init(const std::string& configText);
  void start(int port = 0);
  std::string dir_;
  std::string shortDir_;
  bool ownShortDir_ = false;
  std::string bin_ = binary();
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  bool killedHard_ = false;
  std::vector<int> heldPorts_;  // sockets that keep gwsim's ports
};

#endif
