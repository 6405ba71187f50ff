// The no-login file as the shell shows it: every line of up to 4196 bytes
// on errFile as far as its first NUL, its control bytes escaped (newline,
// tab and carriage return kept), nothing else.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "core_nametext.h"
#include "ozu_startup.h"
#include "ozuvars.h"

namespace {

// The file's text in the pieces fgets reads with 4197 bytes, each up to
// its first NUL.
std::string expected(const std::string &file)
{
  std::string out;
  for (size_t at = 0; at < file.size();) {
    size_t nl = file.find('\n', at);
    size_t end = std::min(nl == std::string::npos ? file.size() : nl + 1, at + 4196);
    std::string piece = file.substr(at, end - at);
    piece.resize(strlen(piece.c_str()));
    out += core_LinesText(piece.data(), piece.size());
    at = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz_memfile f(data, size);
  char *shown = nullptr;
  size_t shownLen = 0;
  errFile = open_memstream(&shown, &shownLen);
  FUZZ_CHECK(errFile != nullptr);
  ozu_ShowNologin(f.path(), 0);
  fclose(errFile);
  errFile = nullptr;
  std::string want = expected(std::string(reinterpret_cast<const char *>(data), size));
  FUZZ_CHECK(std::string(shown, shownLen) == want);
  for (size_t i = 0; i < shownLen; ++i) {
    unsigned char c = static_cast<unsigned char>(shown[i]);
    FUZZ_CHECK(c >= 0x20 ? c != 0x7f : c == '\n' || c == '\t' || c == '\r');
  }
  free(shown);
  return 0;
}
