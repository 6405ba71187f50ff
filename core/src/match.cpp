// Wildcard matching of one name against one pattern.
#include "core_match.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// Matches one name against a pattern of *, ?, [classes], backslash escapes and {a,b} alternatives.
// match sets up a matchRun for the thread, and match1 walks both strings, calling itself for the
// rest after a * and, through core_BraceExpand, for each alternative. The nested calls share the
// step and depth counts, which bound the whole search. A pattern that goes on past a "/" does not
// match here; its rest is handed to core_matchDescent for the level below.
core_match_descent_t core_matchDescent = nullptr;
core_match_error_t core_matchError = nullptr;
// Set to 1 by match1 and not reset here, so a caller that wants to know about one match must clear
// it first.
int globbed = 0;

namespace {

struct matchRun {
  const char *entp;  // the whole name, for the descent
  long steps;
  int depth;
};

// The innermost match call of this thread, whose stack holds the struct. match1 needs it set.
thread_local matchRun *run = nullptr;

void reportError(const std::string &msg, int code)
{
  if (core_matchError != nullptr)
    core_matchError(msg.c_str(), code);
  else
    fprintf(stderr, "%s\n", msg.c_str());
}

void descend(const char *rest)
{
  if (core_matchDescent != nullptr && run != nullptr)
    core_matchDescent(run->entp, rest);
}

// The "]" closing the class that opens at p, or null. A backslash inside
// takes the next character as a member.
const char *classEnd(const char *p)
{
  // The first unescaped "]" closes, even right after the "[": "[]a]" is an empty class followed by
  // "a]".
  for (const char *q = p + 1; *q != '\0'; ++q) {
    if (*q == '\\') {
      if (q[1] == '\0')
        return nullptr;
      ++q;
    } else if (*q == ']') {
      return q;
    }
  }
  return nullptr;
}

// Does the class between open ("[") and close ("]") hold c?
bool classHolds(const char *open, const char *close, unsigned char c)
{
  const char *q = open + 1;
  bool plainNext = false;
  if (*q == '-') {  // no member before it: skipped, next is plain
    ++q;
    // So "[-a-c]" holds a, - and c but not b: the a is barred from starting a range, and the
    // second "-" is then a plain member.
    plainNext = true;
  }
  while (q < close) {
    unsigned char m = static_cast<unsigned char>(*q);
    if (*q == '\\' && q + 1 < close) {
      m = static_cast<unsigned char>(q[1]);
      q += 2;
    } else {
      ++q;
    }
    // A "-" just before the closing bracket makes no range: "[a-]" holds a and -.
    if (!plainNext && *q == '-' && q + 1 < close) {
      const char *dp = q + 1;
      unsigned char d = static_cast<unsigned char>(*dp);
      if (*dp == '\\' && dp + 1 < close)
        d = static_cast<unsigned char>(*++dp);
      q = dp + 1;
      if (c >= m && c <= d)
        return true;
      // A range written backwards holds only its second end: "[f-a]" holds a, but not f.
      if (c < m && c == d)
        return true;
      continue;
    }
    plainNext = false;
    if (c == m)
      return true;
  }
  return false;
}

int match1(const char *s, const char *p);

struct braceName {
  const char *s;
};

int tryAlternative(const char *alternative, void *ctx)
{
  return match1(static_cast<braceName *>(ctx)->s, alternative);
}

// Returns 1 for a match, else 0; too deep a nesting counts as no match. Ways out of the loop must
// go through the end, where depth is taken back.
int match1(const char *s, const char *p)
{
  globbed = 1;
  if (++run->depth > CORE_MATCH_MAX_DEPTH) {
    --run->depth;
    return 0;
  }
  int result = 0;
  for (;;) {
    // steps is not given back on return, so once the limit is passed the outer calls give up too.
    if (++run->steps > CORE_MATCH_MAX_STEPS)
      break;
    char c = *p;
    if (c == '{') {
      braceName bn{s};
      // Each candidate carries the rest of the pattern with it, so the answer is final. For
      // "{a,b}c" against "bc", "ac" fails and "bc" matches.
      result = core_BraceExpand(p, tryAlternative, &bn) > 0 ? 1 : 0;
      break;
    }
    if (c == '\\') {
      if (p[1] == '\0' || p[1] != *s)
        break;
      p += 2;
      ++s;
      continue;
    }
    if (c == '[') {
      const char *close = classEnd(p);
      // Without a closing bracket the "[" stands for itself.
      if (close == nullptr) {
        if (*s != '[')
          break;
        ++s;
        ++p;
        continue;
      }
      if (*s == '\0' || !classHolds(p, close, static_cast<unsigned char>(*s)))
        break;
      ++s;
      p = close + 1;
      continue;
    }
    if (c == '?') {
      if (*s == '\0')
        break;
      ++s;
      ++p;
      continue;
    }
    if (c == '*') {
      if (p[1] == '\0') {
        result = 1;
        break;
      }
      if (p[1] == '/') {
        descend(p + 2);
        break;
      }
      // Tries the rest of the pattern at each place in turn: "*c" against "abc" fails at a and b
      // and matches at c.
      for (const char *t = s; *t != '\0'; ++t) {
        if (match1(t, p + 1) == 1) {
          result = 1;
          break;
        }
        if (run->steps > CORE_MATCH_MAX_STEPS)
          break;
      }
      break;
    }
    if (c == '/') {
      if (*s == '\0')
        descend(p + 1);
      break;
    }
    if (c == '\0') {
      result = *s == '\0' ? 1 : 0;
      break;
    }
    if (c != *s)
      break;
    ++s;
    ++p;
  }
  --run->depth;
  return result;
}

}  // namespace

int core_BraceExpand(const char *pattern, core_brace_func_t fn, void *ctx)
{
  const char *open = strchr(pattern, '{');
  if (open == nullptr)
    return fn(pattern, ctx);
  // The matching "}" and the commas of level 0, in one pass.
  const char *close = nullptr;
  std::vector<const char *> cuts;
  int level = 0;
  for (const char *q = open + 1; *q != '\0'; ++q) {
    if (*q == '\\') {
      if (q[1] == '\0')
        break;
      ++q;
    } else if (*q == '[') {
      // A class is skipped whole, so a comma or brace inside it does not split the alternatives.
      const char *e = classEnd(q);
      if (e == nullptr) {
        reportError("*** Missing ]", 64);
        return 0;
      }
      q = e;
    } else if (*q == '{') {
      ++level;
    } else if (*q == '}') {
      if (level == 0) {
        close = q;
        break;
      }
      --level;
    } else if (*q == ',' && level == 0) {
      cuts.push_back(q);
    }
  }
  if (close == nullptr) {
    reportError(std::string("*** Error-missing }: ") + open, 64);
    return 0;
  }
  cuts.push_back(close);
  const char *from = open + 1;
  for (const char *to : cuts) {
    // Nested braces are left for fn to expand: "x{a,{b,c}}y" gives "xay" and "x{b,c}y". The text
    // lives only for the call, so neither fn nor a descent hook reached from it may keep the
    // pointer.
    std::string candidate(pattern, open);
    candidate.append(from, to);
    candidate.append(close + 1);
    int r = fn(candidate.c_str(), ctx);
    if (r != 0)
      return r;
    from = to + 1;
  }
  return 0;
}

int match(const char *name, const char *pattern)
{
  if (name == nullptr || pattern == nullptr)
    return 0;
  // "." and ".." can match only a pattern that itself starts with a dot.
  if (pattern[0] != '.' && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0))
    return 0;
  matchRun here{name, 0, 0};
  matchRun *outer = run;
  // The previous run is put back afterwards, so a descent hook may call match again on the same
  // thread.
  run = &here;
  int r = match1(name, pattern);
  run = outer;
  return r;
}
