// Record streams on storage files against gwsim: text round trips across
// the stream buffer's edges, bytes, lines and items, the stream table and
// mode checks, positions, failed flushes and the EIO retry rule. Each case
// runs the client in a forked child.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "client_env.h"
#include "client_process.h"
#include "gwsim_config.h"
#include "gwsim_fixture.h"
#include "journal_text.h"
#include "quor_api.h"
#include "quor_api_extensions.h"

namespace {

// The root belongs to alice, so the tests can create their files directly under it. Fault lines
// are copied as they stand into a Faults section, which is left out when there are none.
std::string config(const std::string& faultLines = "") {
  GwsimConfig c;
  c.user("alice", "wonderland").set("Uid", 1001).set("Gid", 100);
  c.dir("/").set("Uid", 1001).set("Mode", "0755");
  if (!faultLines.empty()) c.section("Faults").lines(faultLines);
  return c.text();
}

// Sets up the client of the calling process, so each test calls it inside its child.
bool login(const GwsimFixture& gw) { return clientLogin(gw, "alice", "wonderland") == 0; }

// Lines of lengths 0 to 199, numbered, so that many cross the buffer's end.
std::vector<std::string> someLines(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    std::string s = std::to_string(i) + ":";
    s.append(size_t((i * 37) % 200), char('a' + i % 26));
    v.push_back(s + "\n");
  }
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string all;
  for (const std::string& s : v) all += s;
  return all;
}

// The whole file through a binary stream.
std::string readAll(const char* path) {
  QUOR_FILE* f = quor_Fopen(path, "rb", nullptr, nullptr, nullptr);
  // Returns a text and not an empty string, so that a failed open cannot pass for an empty file.
  if (!f) return "open failed";
  std::string out;
  // Smaller than the stream's buffer of 102400 bytes and no divisor of it: the second read runs
  // from 70000 to 140000 and crosses the buffer's end.
  char buf[70000];
  int n;
  while ((n = quor_Fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, size_t(n));
  // An error ends the loop just as the end of the file does; the caller notices by comparing the
  // content.
  quor_Fclose(f);
  return out;
}

// A stream that opens leaves no error behind, also when its open is the
// process's first call and logs in.
TEST(FileIO, AStreamThatOpensLeavesErrnoClear) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    // Only the environment is prepared here. With login() the first quor_Fopen would no longer be
    // the call that logs in, which is the case to be tested.
    if (clientEnvAs(gw, "alice", "wonderland") < 0) return 1;
    // "w" has to come first: it creates /fresh for the two modes that read it.
    for (const char* mode : {"w", "r", "rb"}) {
      // Set again for each mode, so the 0 expected after the open must come from that open.
      errno = EINVAL;
      QUOR_FILE* f = quor_Fopen("/fresh", mode, nullptr, nullptr, nullptr);
      CHILD_CHECK(failures, f != nullptr);
      CHILD_EQ(failures, errno, 0);
      if (f) quor_Fclose(f);
    }
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(FileIO, TextRoundTripAcrossBufferEdges) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  std::vector<std::string> lines = someLines(2600);  // about 260 KB: three buffers
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    QUOR_FILE* f = quor_Fopen("/text", "w", nullptr, nullptr, nullptr);
    CHILD_CHECK(failures, f != nullptr);
    if (!f) return failures;
    for (size_t i = 0; i < lines.size(); i++) {
      // Every third line goes in character by character and the others whole, so both ways of
      // writing fill the same buffer and meet its end at varying places.
      if (i % 3 == 0) {
        for (char c : lines[i]) CHILD_EQ(failures, quor_Fputc(c, f) >= 0, 1);
      } else {
        // quor_Fputs returns the number of bytes it took, where the C library promises only a
        // non-negative value.
        CHILD_EQ(failures, quor_Fputs(lines[i].c_str(), f), int(lines[i].size()));
      }
    }
    CHILD_EQ(failures, quor_Fclose(f), 0);

    f = quor_Fopen("/text", "r", nullptr, nullptr, nullptr);
    CHILD_CHECK(failures, f != nullptr);
    if (!f) return failures;
    // The longest line has 205 bytes (five for the number and colon, 199 of fill, a newline), so
    // quor_Fgets returns each line in one piece.
    char buf[300];
    for (size_t i = 0; i < lines.size(); i++) {
      // Reading alternates by five and writing by three. Over fifteen lines each way of writing
      // therefore meets each way of reading.
      if (i % 5 == 0) {
        std::string got;
        for (size_t k = 0; k < lines[i].size(); k++) got += char(quor_Fgetc(f));
        CHILD_CHECK(failures, got == lines[i]);
      } else {
        char* p = quor_Fgets(buf, sizeof buf, f);
        CHILD_CHECK(failures, p == buf && lines[i] == buf);
      }
    }
    // Taking the last byte does not yet set the end-of-file mark; the read that finds nothing more
    // does.
    CHILD_EQ(failures, quor_Feof(f), 0);
    CHILD_CHECK(failures, quor_Fgets(buf, sizeof buf, f) == nullptr);
    CHILD_EQ(failures, quor_Feof(f), 1);
    CHILD_EQ(failures, quor_Fgetc(f), -1);
    // Reaching the end is not an error, so the error mark stays clear.
    CHILD_EQ(failures, quor_Ferror(f), 0);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    CHILD_CHECK(failures, readAll("/text") == joined(lines));
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // Looks at the gateway's stored file directly, so matching mistakes in the client's reading and
  // writing cannot cancel out.
  EXPECT_EQ(readFile(gw.rootDir() + "/text"), joined(lines));
}

TEST(FileIO, BytesLinesAndTheEndOfTheFile) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    QUOR_FILE* f = quor_Fopen("/bytes", "wb", nullptr, nullptr, nullptr);
    const char data[] = "ab\xff\ncd";
    // Six bytes: the array's closing zero is not written.
    CHILD_EQ(failures, quor_Fwrite(data, 1, 6, f), 6);
    errno = 0;
    CHILD_EQ(failures, quor_Fputc('x', f), -1);  // binary streams take no characters
    CHILD_EQ(failures, errno, EBADF);
    CHILD_EQ(failures, quor_Fgetc(f), -1);
    CHILD_EQ(failures, quor_Fclose(f), 0);

    f = quor_Fopen("/bytes", "r", nullptr, nullptr, nullptr);
    CHILD_EQ(failures, quor_Fgetc(f), 'a');
    CHILD_EQ(failures, quor_Fgetc(f), 'b');
    CHILD_EQ(failures, quor_Fgetc(f), 255);  // data, not the end of the file
    CHILD_EQ(failures, quor_Fgetc(f), '\n');
    char buf[16];
    // Size 1 has room for the terminator only, so the call gives null. It also takes nothing from
    // the stream, as the next call still gets "cd".
    CHILD_CHECK(failures, quor_Fgets(buf, 1, f) == nullptr);
    // The last line has no newline and is returned without one. Only the call after it reports the
    // end.
    CHILD_CHECK(failures, quor_Fgets(buf, sizeof buf, f) == buf && strcmp(buf, "cd") == 0);
    CHILD_CHECK(failures, quor_Fgets(buf, sizeof buf, f) == nullptr);
    CHILD_EQ(failures, quor_Feof(f), 1);
    // A line longer than the caller's buffer comes in pieces.
    CHILD_EQ(failures, quor_Rewind(f), 0);
    // The rewind has cleared the end-of-file mark set above.
    CHILD_EQ(failures, quor_Feof(f), 0);
    // Size 3 holds two characters and the terminator. The next piece takes the remaining two bytes
    // and stops at the newline.
    CHILD_CHECK(failures, quor_Fgets(buf, 3, f) == buf && strcmp(buf, "ab") == 0);
    CHILD_CHECK(failures, quor_Fgets(buf, 3, f) == buf && strcmp(buf, "\xff\n") == 0);
    CHILD_EQ(failures, quor_Fclose(f), 0);

    // Ten bytes read as items of four: two items and a warning.
    f = quor_Fopen("/ten", "wb", nullptr, nullptr, nullptr);
    // The result counts items and not bytes: one item of ten bytes gives 1.
    CHILD_EQ(failures, quor_Fwrite("0123456789", 10, 1, f), 1);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    f = quor_Fopen("/ten", "rb", nullptr, nullptr, nullptr);
    char items[12];
    CHILD_EQ(failures, quor_Fread(items, 4, 3, f), 2);
    // The two bytes left over were consumed with the partial item, so nothing remains to be read.
    CHILD_EQ(failures, quor_Fread(items, 4, 3, f), 0);
    // An item size of 0 is an error with EFAULT, not an empty read that returns 0.
    CHILD_EQ(failures, quor_Fread(items, 0, 3, f), -1);
    CHILD_EQ(failures, errno, EFAULT);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_NE(r.stderrText.find("*** Warning: quor_Fread: partial item read. \n"
                              "    Item size: 4 Requested Count: 3 Number read: 2 Partial byte count: 2\n"),
            std::string::npos)
      << r.stderrText;
}

TEST(FileIO, TheTableModesAndStalePointers) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    QUOR_FILE* f = quor_Fopen("/m", "w", nullptr, nullptr, nullptr);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    errno = 0;
    // "rw" is none of the accepted modes and is refused with EINVAL, although /m exists.
    CHILD_CHECK(failures, quor_Fopen("/m", "rw", nullptr, nullptr, nullptr) == nullptr);
    CHILD_EQ(failures, errno, EINVAL);
    CHILD_CHECK(failures, quor_Fopen("/missing", "r", nullptr, nullptr, nullptr) == nullptr);
    CHILD_EQ(failures, errno, 2);
    std::vector<QUOR_FILE*> open;
    // The table must take QUOR_FOPEN_MAX streams now. This also shows that the closed stream and
    // the two failed opens above have left no slot occupied.
    for (int i = 0; i < QUOR_FOPEN_MAX; i++) {
      QUOR_FILE* s = quor_Fopen("/m", i % 2 ? "r" : "rb", nullptr, nullptr, nullptr);
      CHILD_CHECK(failures, s != nullptr);
      open.push_back(s);
    }
    CHILD_CHECK(failures, quor_Fopen("/m", "r", nullptr, nullptr, nullptr) == nullptr);
    CHILD_EQ(failures, errno, EAGAIN);
    for (QUOR_FILE* s : open) CHILD_EQ(failures, quor_Fclose(s), 0);
    // A closed stream, a pointer into the middle of one and a foreign one.
    QUOR_FILE foreign;
    memset(&foreign, 0, sizeof foreign);
    // Marked as in use, so the flag alone cannot make a stream valid: the pointer itself has to be
    // that of an entry in the table.
    foreign._flags = QUOR_FILE_INUSE;
    // The second pointer lies inside a real entry but four bytes past its start, so an address
    // that merely falls within the table is not enough.
    for (QUOR_FILE* bad : {open[0], reinterpret_cast<QUOR_FILE*>(reinterpret_cast<char*>(open[1]) + 4),
                           &foreign, static_cast<QUOR_FILE*>(nullptr)}) {
      errno = 0;
      CHILD_EQ(failures, quor_Fclose(bad), -1);
      CHILD_EQ(failures, errno, EBADF);
      char buf[4];
      CHILD_CHECK(failures, quor_Fgets(buf, 4, bad) == nullptr);
      CHILD_EQ(failures, errno, EBADF);
    }
    // Null is accepted here, unlike in the close above. With no stream open at this point there is
    // nothing to write, and the result is 0.
    CHILD_EQ(failures, quor_Fflush(nullptr), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

TEST(FileIO, PositionsFollowTheCallerThroughTheBuffer) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    // One stream for both directions, so the same buffer has to change between writing and reading
    // while the position stays right.
    QUOR_FILE* f = quor_Fopen("/pos", "w+", nullptr, nullptr, nullptr);
    CHILD_EQ(failures, quor_Fputs("0123456789", f), 10);
    CHILD_EQ(failures, quor_Ftell(f), 10);  // still buffered
    CHILD_EQ(failures, quor_Fseek(f, 2, SEEK_SET), 0);
    CHILD_EQ(failures, quor_Fgetc(f), '2');
    CHILD_EQ(failures, quor_Ftell(f), 3);
    // The step counts from the caller's position 3 and not from how far the buffer has been
    // filled, so the next read is at 2 again.
    CHILD_EQ(failures, quor_Fseek(f, -1, SEEK_CUR), 0);
    CHILD_EQ(failures, quor_Fgetc(f), '2');
    quor_fpos_t at = -1;
    CHILD_EQ(failures, quor_Fgetpos(f, &at), 0);
    // The saved position 3 is used again below, after the write.
    CHILD_EQ(failures, at, 3);
    CHILD_EQ(failures, quor_Fgetc(f), '3');
    // Writing after reading lands where the caller is.
    CHILD_EQ(failures, quor_Fputs("XY", f), 2);
    // The '3' was read at position 3, so XY covers 4 and 5 and leaves the caller at 6.
    CHILD_EQ(failures, quor_Ftell(f), 6);
    CHILD_EQ(failures, quor_Fsetpos(f, &at), 0);
    CHILD_EQ(failures, quor_Fgetc(f), '3');
    CHILD_EQ(failures, quor_Fseek(f, 0, SEEK_END), 0);
    // Still 10: the two characters replaced old ones and did not lengthen the file.
    CHILD_EQ(failures, quor_Ftell(f), 10);
    CHILD_EQ(failures, quor_Fgetc(f), -1);
    CHILD_EQ(failures, quor_Feof(f), 1);
    // 7 is no valid origin. The call fails with EINVAL, and the successful seek after it is what
    // clears the end-of-file mark.
    CHILD_EQ(failures, quor_Fseek(f, 0, 7), -1);
    CHILD_EQ(failures, errno, EINVAL);
    CHILD_EQ(failures, quor_Fseek(f, 0, SEEK_SET), 0);
    CHILD_EQ(failures, quor_Feof(f), 0);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    CHILD_CHECK(failures, readAll("/pos") == "0123XY6789");
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
}

// A stream still open when the program ends is written out and closed by
// the end itself, wherever it stands in the table.
TEST(FileIO, StreamsLeftOpenAreWrittenOutAtTheEnd) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    QUOR_FILE* first = quor_Fopen("/first", "w", nullptr, nullptr, nullptr);
    QUOR_FILE* second = quor_Fopen("/second", "w", nullptr, nullptr, nullptr);
    QUOR_FILE* third = quor_Fopen("/third", "w", nullptr, nullptr, nullptr);
    CHILD_CHECK(failures, first && second && third);
    CHILD_EQ(failures, quor_Fputs("left in the second slot\n", second), 24);
    CHILD_EQ(failures, quor_Fputs("left in the third slot\n", third), 23);
    // Closing the first stream leaves a gap in front of the two that hold data. The clean-up at
    // the end has to go past it and must not stop at the first free slot.
    CHILD_EQ(failures, quor_Fclose(first), 0);
    // The lambda never returns, so the number of failed checks has to leave the child as its exit
    // status.
    exit(failures);  // the program's end, not the runner's plain _exit
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(readFile(gw.rootDir() + "/second"), "left in the second slot\n");
  EXPECT_EQ(readFile(gw.rootDir() + "/third"), "left in the third slot\n");
}

TEST(FileIO, AFullBufferGoesOutAndTheRestWaitsForTheClose) {
  GwsimFixture gw(config());
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    // One and a half buffers: 102400 + 51200 = 153600 bytes.
    std::string s(QUOR_FILE_BUFSIZE + QUOR_FILE_BUFSIZE / 2, 'q');
    QUOR_FILE* f = quor_Fopen("/half", "w", nullptr, nullptr, nullptr);
    // The full length is reported although the last 51200 bytes are still in the buffer; they go
    // out with the close.
    CHILD_EQ(failures, quor_Fputs(s.c_str(), f), int(s.size()));
    CHILD_EQ(failures, quor_Fclose(f), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  auto writes = linesWith(gw.journalLines(), "fn=0x1701");
  // Exactly two writes: one when the buffer is full and one at the close, neither split nor
  // joined.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[0].find(" len=102400"), std::string::npos) << writes[0];
  EXPECT_NE(writes[1].find(" len=51200"), std::string::npos) << writes[1];
}

TEST(FileIO, FailedWritesAreReportedAndNothingAcceptedIsLost) {
  // The first two list writes fail.
  GwsimFixture gw(config("  Error = 0x0500 0x1701 1 -28\n  Error = 0x0500 0x1701 2 -28"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    // A close whose flush fails says so.
    QUOR_FILE* f = quor_Fopen("/lost", "w", nullptr, nullptr, nullptr);
    // The put only fills the buffer and succeeds, so the first sign of the failing write is the
    // close.
    CHILD_EQ(failures, quor_Fputs("short line\n", f), 11);
    errno = 0;
    CHILD_EQ(failures, quor_Fclose(f), -1);
    // The caller sees EIO and not the 28 that the gateway answered.
    CHILD_EQ(failures, errno, EIO);
    // A put whose flush fails keeps what it could not write; the next
    // flush writes it.
    std::string s(QUOR_FILE_BUFSIZE + 10, 'z');
    f = quor_Fopen("/kept", "w", nullptr, nullptr, nullptr);
    // The full buffer is flushed during this put, which is the second list write and fails. The
    // put returns -1, but the buffer keeps its contents.
    CHILD_EQ(failures, quor_Fputs(s.c_str(), f), -1);
    CHILD_EQ(failures, quor_Ferror(f), 1);
    // This is the third list write, for which no fault is configured, so the bytes kept go out
    // now.
    CHILD_EQ(failures, quor_Fflush(f), 0);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    // Just the one full buffer arrives. The ten characters beyond it were never accepted, and the
    // -1 from the put has told the caller so.
    CHILD_EQ(failures, readAll("/kept").size(), QUOR_FILE_BUFSIZE);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  EXPECT_NE(r.stderrText.find("*** error flushing data for quor file. tried to write 11, wrote 0\n"),
            std::string::npos)
      << r.stderrText;
}

TEST(FileIO, AnIOErrorIsRetriedThroughTheTimeSeam) {
  // A fault line names the category, the function, which call of it fails and the code. The second
  // line here hits the second 0x0F00 request, the open for reading; -5 is the negated EIO.
  GwsimFixture gw(config("  Error = 0x0500 0x1207 1 -5\n  Error = 0x0500 0x0F00 2 -5"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    QUOR_FILE* f = quor_Fopen("/eio", "w", nullptr, nullptr, nullptr);  // open 1
    CHILD_EQ(failures, quor_Fputs("one\ntwo\n", f), 8);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    f = quor_Fopen("/eio", "r", nullptr, nullptr, nullptr);  // open 2 fails once
    CHILD_CHECK(failures, f != nullptr);
    char buf[16];
    CHILD_CHECK(failures, f && quor_Fgets(buf, sizeof buf, f) == buf && strcmp(buf, "one\n") == 0);
    CHILD_EQ(failures, quor_Fclose(f), 0);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // One message for each of the two faults: each request fails once, and its first retry goes
  // through.
  EXPECT_EQ(countText(r.stderrText, "QUOR EIO error, will retry in 10 seconds\n"), 2) << r.stderrText;
  EXPECT_EQ(countText(r.stderrText, "QUOR recovered from EIO error after retry\n"), 2);
}

// A close the gateway answers with EIO has not closed the file: the entry
// stays, the EIO rule's retry sends the close again, and the gateway's
// descriptor is free afterwards (the next open gets the same one). A close
// the gateway took frees the entry: a third close sends nothing.
TEST(FileIO, AnIOErrorOnCloseSendsTheCloseAgain) {
  // The last number counts the close requests, so closes 1 and 3 fail with EIO while 2 and 4 go
  // through.
  GwsimFixture gw(config("  EioOnce = 0x0500 0x0308 1\n  EioOnce = 0x0500 0x0308 3"));
  ASSERT_TRUE(gw.running()) << gw.stderrText();
  ChildResult r = runInChild([&] {
    int failures = 0;
    if (!login(gw)) return 1;
    QUOR_FILE* f = quor_Fopen("/eio", "w", nullptr, nullptr, nullptr);
    CHILD_CHECK(failures, f != nullptr);
    CHILD_EQ(failures, quor_Fputs("one\n", f), 4);
    errno = 0;
    // quor_Fclose does the retry itself, so the caller sees neither the failure nor an errno.
    CHILD_EQ(failures, quor_Fclose(f), 0);  // closes 1 (EIO) and 2
    CHILD_EQ(failures, errno, 0);
    int fd = quor_Open("/eio", O_RDONLY, 0, nullptr, nullptr, nullptr);
    CHILD_CHECK(failures, fd >= 0);
    // quor_Close does not retry but hands the EIO to the caller. The entry is kept, so the same fd
    // can be closed again.
    CHILD_EQ(failures, quor_Close(fd), -5);  // close 3
    CHILD_EQ(failures, quor_Close(fd), 0);   // close 4
    // -9 is the negated EBADF. The entry is free by now, so the client answers alone and the
    // journal below holds four closes, not five.
    CHILD_EQ(failures, quor_Close(fd), -9);
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.stderrText;
  // One message only, from quor_Fclose; the two quor_Close calls on fd recover without one.
  EXPECT_EQ(countText(r.stderrText, "QUOR recovered from EIO error after retry\n"), 1) << r.stderrText;
  auto closes = linesWith(gw.journalLines(), "cat=0x0500 fn=0x0308 ");
  ASSERT_EQ(closes.size(), 4u);
  // All four closes name gateway descriptor 0. Close 2 has freed it, the second open got it again,
  // and closes 3 and 4 are for that new file.
  for (const std::string& l : closes) EXPECT_NE(l.find(" fildes=0"), std::string::npos) << l;
}

}  // namespace
