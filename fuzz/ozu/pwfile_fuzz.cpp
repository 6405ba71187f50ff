// The password file (ozu's pwfile, open -k): the first input byte chooses
// the file's mode (owner only, or readable by others), the rest is the
// file. The password handed to the library is the first line's first 39
// bytes less trailing line ends and blanks and leading blanks; an empty one
// or a file others may read gives -1 and leaves the stored one.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "ozu_misc.h"
#include "ozuvars.h"
#include "qel_auth.h"
#include "quor_api.h"

namespace {

const char kBefore[] = "the-stored-one";

// What the file's first line gives, as fgets into 40 bytes reads it.
std::string expected(const std::string &file)
{
  std::string line = file.substr(0, 39);
  size_t nl = line.find('\n');
  if (nl != std::string::npos)
    line.resize(nl + 1);
  line.resize(strlen(line.c_str()));
  size_t n = line.size();
  while (n > 1 && strchr("\n\r \t", line[n - 1]) != nullptr)
    line.resize(--n);
  if (n == 1 && (line[0] == '\n' || line[0] == '\r'))
    line.clear();
  size_t skip = line.find_first_not_of(" \t");
  return skip == std::string::npos ? std::string() : line.substr(skip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  static FILE *null = fopen("/dev/null", "w");
  errFile = listF = null;
  bool shared = (data[0] & 1) != 0;
  std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
  fuzz_memfile f(data + 1, size - 1, shared ? 0640 : 0600);
  FUZZ_CHECK(quor_SetCombo(nullptr, kBefore) == 0);
  int rc = ozu_SetPasswordFromFile(f.path());
  std::string want = shared ? std::string() : expected(file);
  FUZZ_CHECK(rc == (want.empty() ? -1 : 0));
  FUZZ_CHECK(combo_password != nullptr);
  FUZZ_CHECK(strcmp(combo_password, want.empty() ? kBefore : want.c_str()) == 0);
  return 0;
}
