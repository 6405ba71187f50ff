/*
 * Searches captured lines and text for plain substrings, and asks gwsim's database for single
 * values. The line helpers work on a vector the caller has already read, so they don't see what
 * gwsim writes later. The database helpers instead run sqlite3 at each call, finding an object's
 * row through its inode on disk.
 */
#include "journal_text.h"
#include "program_run.h"

#include <sys/stat.h>

#include <stdio.h>

#include <fstream>
#include <sstream>

int countLines(const std::vector<std::string>& lines, const std::string& text,
               const std::string& more) {
  int n = 0;
  // An empty more is found at position 0 of each line, so the default adds no condition.
  for (const auto& l : lines)
    n += l.find(text) != std::string::npos && l.find(more) != std::string::npos;
  return n;
}

std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

std::vector<std::string> linesWithAll(const std::vector<std::string>& lines,
                                      const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // With no texts at all, every line is kept.
    bool all = true;
    for (const auto& t : texts) all = all && l.find(t) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

std::string lineWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return l;
  return "";
}

int countText(const std::string& s, const std::string& text) {
  int n = 0;
  // Moving on by one character finds overlaps: "aa" stands twice in "aaa", at 0 and 1.
  for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) n++;
  return n;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

std::string sqlOne(const GwsimFixture& gw, const std::string& query) {
  ProgramLaunch prog;
  prog.argv = {"sqlite3", "-batch", gw.rootDir() + ".db", query};
  prog.mergeErr = true;
  std::string out = runProgram(prog).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string objectColumn(const GwsimFixture& gw, const std::string& column,
                         const std::string& nspath) {
  struct stat st;
  // lstat takes the inode of a symbolic link itself, not that of its target.
  if (lstat((gw.rootDir() + nspath).c_str(), &st) < 0) return "no such object " + nspath;
  return sqlOne(gw, "select " + column + " from objects where obj=" + std::to_string(st.st_ino));
}
