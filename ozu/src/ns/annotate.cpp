// The annotate command.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ns_commands.h"
#include "ozu_annotation.h"
#include "ozu_cmdframe.h"
#include "core_nametext.h"
#include "ozu_drive.h"
#include "core_errors.h"
#include "ozu_glob.h"
#include "ozu_log.h"
#include "ozuvars.h"
#include "quor_api.h"

// Sets or erases the annotation of objects that match the given paths and, with -R, of what lies
// below matched directories. The template in comment outlives the command, which is how a later
// annotate without -A or -e can reuse it, while expandedComment is overwritten for each object.
// annotateOpts is shared as well, because the walk callback is handed no pointer to the options.
char comment[256];
char expandedComment[256];

namespace {

struct annotateOpts_t {
  bool dirsOnly = false, filesOnly = false, recursive = false, erase = false;
  bool textGiven = false;
  std::string text;  // -A, at most 255 characters
};
annotateOpts_t annotateOpts;

// An empty -A text erases, as -e does.
int takeText(annotateOpts_t *o, int, const char *arg)
{
  // The cut at 255 characters lets the text and its terminator fit the 256 bytes of comment.
  o->text.assign(arg, strnlen(arg, 255));
  o->textGiven = true;
  if (o->text.empty()) {
    if (debug >= 2)
      fprintf(listF, "/debug/empty comment string - setting <erase> flag\n");
    o->erase = true;
    // Withdrawing textGiven keeps the later test for -A together with -e from refusing an empty
    // -A.
    o->textGiven = false;
  }
  return 0;
}

const ozu_optdecl_t<annotateOpts_t> annotateRows[] = {
    {"A", nullptr, OZU_ARG_ONE, nullptr, nullptr, takeText},
    {"e", nullptr, OZU_ARG_NONE, &annotateOpts_t::erase, nullptr, nullptr},
    {"d", nullptr, OZU_ARG_NONE, &annotateOpts_t::dirsOnly, nullptr, nullptr},
    {"f", nullptr, OZU_ARG_NONE, &annotateOpts_t::filesOnly, nullptr, nullptr},
    {"R", nullptr, OZU_ARG_NONE, &annotateOpts_t::recursive, nullptr, nullptr},
};

void annotateUsage()
{
  fprintf(listF, "Usage: anno[tate]  [-R] [-e] [-d] [-f] [-A \"string\"] path ...\n");
  fprintf(listF, "  -A  the annotation (at most 255 characters; escapes such as \\t expand)\n");
  fprintf(listF, "  -e  erase the annotation\n");
  fprintf(listF, "  -d  annotate directories only\n");
  fprintf(listF, "  -f  annotate files and hard links only\n");
  fprintf(listF, "  -R  descend directories\n");
}

void annotateOne(const char *path)
{
  // The expansion takes the object's path, so it is redone for each object instead of once per
  // command. The limit of 255 leaves one byte of expandedComment for a terminator.
  ozu_ExpandAnnotationString(comment, path, expandedComment, 255);
  ozu_AnnotateObject(path, expandedComment, listF, debug);
}

int annotateEntCallback(ns_DirEntry_t *ent, int, const char *, const char *fullPath)
{
  // With -d just type 132 passes, with -f just types 129 and 131, and with neither all three do.
  // Other types are skipped silently.
  uint32_t type = ent->Attrs.Type;
  if (((type == 129 || type == 131) && !annotateOpts.dirsOnly) ||
      (type == 132 && !annotateOpts.filesOnly))
    annotateOne(fullPath);
  return 0;
}

}  // namespace

int ozu_AnnotateCommand(char *cc, int cclen)
{
  ozu_cmd_t cmd(cc, cclen);
  if (cmd.argc == 0) {
    annotateUsage();
    return 1;
  }
  // annotateOpts outlives the command, so without this reset the flags of the previous annotate
  // would still be set.
  annotateOpts = annotateOpts_t();
  ozu_CmdOptions(&cmd, annotateRows, {OZU_BAD_STDERR, OZU_BAD_SKIP, nullptr, false}, &annotateOpts);
  const bool erase = annotateOpts.erase, textGiven = annotateOpts.textGiven;
  if (annotateOpts.dirsOnly && annotateOpts.filesOnly) {
    setExitResult(OZU_EX_USAGE, "Cannot specify both -d and -f options", OZU_TO_ALL);
    return 1;
  }
  if (erase && textGiven) {
    setExitResult(OZU_EX_USAGE, "Cannot specify both -A and -e options", OZU_TO_ALL);
    return 1;
  }
  // With neither -A nor -e the session's annotation is reused: the last
  // one given, empty before any (which erases).
  if (ozu_CmdKeywords(&cmd, OZU_KW_UNKNOWN_IS_NAME) < 0)
    return 1;
  char *word = ozu_CmdNextName(&cmd);
  if (word == nullptr) {
    missingObjectsMsg();
    return 1;
  }
  // The template is written after the options, keywords and first path have been checked, so a
  // command refused above leaves the session's annotation unchanged.
  if (erase)
    comment[0] = '\0';
  else if (textGiven)
    snprintf(comment, sizeof comment, "%s", annotateOpts.text.c_str());
  std::vector<std::string> dirs;
  ozu_each_t how;
  how.absolute = true;
  how.match = [&](const globstruct_t &g) {
    // A directory is remembered even with -f, since under -R the files below it still have to be
    // reached.
    if (g.dir) {
      dirs.push_back(g.name);
      if (!annotateOpts.filesOnly)
        annotateOne(g.name);
    } else if (!annotateOpts.dirsOnly) {
      annotateOne(g.name);
    }
  };
  how.done = [&] {
    if (annotateOpts.recursive) {
      cmd.recurse = 1;
      for (const std::string &d : dirs)
        if (!interrupted)
          ozu_CmdWalk(&cmd, d.c_str(), annotateEntCallback, nullptr, nullptr);
    }
    dirs.clear();
  };
  ozu_CmdEachMatch(&cmd, word, how);
  return 1;
}
