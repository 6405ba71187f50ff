// The offset and size of a stored file being written (core_storedfile.h).
#include "core_storedfile.h"

#include <unistd.h>

#include "quor_api.h"

int core_StoredSeekTo(int fd, uint64_t pos)
{
  uint64_t out = 0;
  int rc = quor_SetFileOffset(fd, pos, SEEK_SET, 0, &out);
  return rc < 0 ? rc : out == pos ? 0 : -5;
}

int core_StoredSize(int fd, uint64_t *size)
{
  quor_stat_t st;
  int rc = quor_Fstat(fd, &st);
  if (rc < 0)
    return rc;
  *size = st.st_size;
  return 0;
}
