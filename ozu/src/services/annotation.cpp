// Annotations: the escape expansion and the comment setting.
#include <stdio.h>
#include <string.h>

#include "ozu_annotation.h"
#include "core_errors.h"
#include "ozu_log.h"
#include "core_nametext.h"
#include "quor_api.h"

// The Comment bit of the attribute selection.
#define OZU_SEL_COMMENT 0x0400000000000000ULL

namespace {

void setCommentAttr(quor_fileattr_t *attr, quor_fileattrbits_t *mask, const char *text)
{
  // Longer text is cut without notice at QUOR_COMMENT_LEN - 2 bytes, so the terminator lands at
  // that index at the latest.
  size_t n = strnlen(text, QUOR_COMMENT_LEN - 2);
  memcpy(attr->Attrs.Comment, text, n);
  attr->Attrs.Comment[n] = '\0';
  *mask |= OZU_SEL_COMMENT;
}

}  // namespace

// Needs a sinkSize of at least 1. Text that does not fit is cut and still returns 0; only a lone
// backslash at the end of source returns -1, with the text expanded so far left in sink.
int ozu_ExpandAnnotationString(const char *source, const char *, char *sink, int sinkSize)
{
  memset(sink, 0, size_t(sinkSize));
  int out = 0;
  const char *s = source;
  while (*s && out < sinkSize - 1) {
    if (*s != '\\') {
      sink[out++] = *s++;
      continue;
    }
    // Must come before the strchr below, which would match the table's own terminator for a null
    // and step s past the end of source.
    if (s[1] == '\0') {
      sink[sinkSize - 1] = '\0';
      return -1;
    }
    static const char from[] = "\"'?\\afnrtv";
    static const char to[] = "\"'?\\\a\f\n\r\t\v";
    const char *hit = strchr(from, s[1]);
    if (hit) {
      sink[out++] = to[hit - from];
      s += 2;
    } else {
      // An unlisted escape keeps its backslash, and only that is consumed: \q comes out as the
      // same two characters.
      sink[out++] = '\\';
      ++s;
    }
  }
  sink[sinkSize - 1] = '\0';
  return 0;
}

int ozu_AnnotateObject(const char *path, const char *text, FILE *list, int debug, const ozu_reporter_t *r)
{
  if (debug >= 2) {
    fprintf(list, "/debug/setting annotation string for %s\n", core_NameText(path).c_str());
    fprintf(list, "[%s]\n", text);
  }
  quor_fileattr_t attr, out;
  memset(&attr, 0, sizeof attr);
  quor_fileattrbits_t mask = 0;
  setCommentAttr(&attr, &mask, text);
  int rc = ozu_EioRetry([&] { return quor_FileSetAttributes(path, mask, &attr, &out); }, r);
  if (rc < 0) {
    ozu_StorageErrorTo(r, OZU_EX_SOFTWARE, rc, "setting nameserver attributes", path);
    return -1;
  }
  return 0;
}
