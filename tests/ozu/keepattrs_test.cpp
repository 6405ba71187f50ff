// What a file replaced through a temporary keeps: the new file gets the
// old one's group, mode, extended attributes and ACL, loses an ACL it took
// from its directory, and the set-id bits a write would clear.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core_keepattrs.h"
#include "temp_dir.h"

namespace {

// A POSIX ACL in the kernel's xattr form: version 2, then (tag, perm, id)
// entries in tag order.
std::string acl(std::vector<std::vector<uint32_t>> entries)
{
  std::string out;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out.push_back(char((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return out;
}

// user::rw- user:1234:r-- group::r-- mask::r-- other::---
const std::string kNamedUserAcl = acl({{0x01, 6, ~0u}, {0x02, 4, 1234}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}});

std::string xattrOf(const std::string& path, const char* name)
{
  char buf[256];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("(none)") : std::string(buf, size_t(n));
}

class CarryLocalAttrs : public ::testing::Test {
 protected:
  void SetUp() override
  {
    dir = make_temp_dir("keepattrs");
    ASSERT_FALSE(dir.empty());
    oldPath = dir + "/old";
    close(open(oldPath.c_str(), O_WRONLY | O_CREAT, 0600));
    if (setxattr(oldPath.c_str(), "user.probe", "x", 1, 0) != 0 || removexattr(oldPath.c_str(), "user.probe") != 0)
      xattrs = false;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A new file beside the old one, open for writing.
  int newFile(const std::string& name = "new")
  {
    newPath = dir + "/" + name;
    return open(newPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  std::string dir, oldPath, newPath;
  bool xattrs = true;
};

TEST_F(CarryLocalAttrs, GroupModeAttributesAndAclGoToTheNewFile)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "giving a file another group needs root";
  if (!xattrs)
    GTEST_SKIP() << "the file system of TMPDIR keeps no user extended attributes";
  ASSERT_EQ(chown(oldPath.c_str(), 0, 100), 0);
  ASSERT_EQ(setxattr(oldPath.c_str(), "user.note", "kept", 4, 0), 0);
  ASSERT_EQ(setxattr(oldPath.c_str(), "system.posix_acl_access", kNamedUserAcl.data(), kNamedUserAcl.size(), 0), 0);
  ASSERT_EQ(chmod(oldPath.c_str(), 02640), 0);  // set-group-id without group execute: a write keeps it
  int fd = newFile();
  ASSERT_GE(fd, 0);
  std::string why;
  EXPECT_EQ(core_CarryLocalAttrs(AT_FDCWD, oldPath.c_str(), fd, &why), 0) << why;
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(newPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid_t(100));
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(xattrOf(newPath, "user.note"), "kept");
  EXPECT_EQ(xattrOf(newPath, "system.posix_acl_access"), kNamedUserAcl);
}

// A new file in a directory with a default ACL takes an ACL the old file
// never had: it goes, and the mode is the old file's.
TEST_F(CarryLocalAttrs, AnAclFromTheDirectoryGoes)
{
  if (!xattrs)
    GTEST_SKIP() << "the file system of TMPDIR keeps no extended attributes";
  const std::string inherit = acl({{0x01, 7, ~0u}, {0x02, 7, 1234}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}});
  ASSERT_EQ(chmod(oldPath.c_str(), 0604), 0);
  if (setxattr(dir.c_str(), "system.posix_acl_default", inherit.data(), inherit.size(), 0) != 0)
    GTEST_SKIP() << "the file system of TMPDIR keeps no ACLs";
  int fd = newFile();
  ASSERT_GE(fd, 0);
  ASSERT_NE(xattrOf(newPath, "system.posix_acl_access"), "(none)") << "the directory gave it an ACL";
  std::string why;
  EXPECT_EQ(core_CarryLocalAttrs(AT_FDCWD, oldPath.c_str(), fd, &why), 0) << why;
  close(fd);
  EXPECT_EQ(xattrOf(newPath, "system.posix_acl_access"), "(none)");
  struct stat st;
  ASSERT_EQ(stat(newPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// Nothing stands at the name, or a link: nothing is carried, the new file
// stays as it was made.
TEST_F(CarryLocalAttrs, NoFileNoLinkFollowed)
{
  ASSERT_EQ(chmod(oldPath.c_str(), 0666), 0);
  ASSERT_EQ(symlink("old", (dir + "/link").c_str()), 0);
  for (const char* name : {"missing", "link"}) {
    SCOPED_TRACE(name);
    int fd = newFile(std::string("new-") + name);
    ASSERT_GE(fd, 0);
    std::string why;
    EXPECT_EQ(core_CarryLocalAttrs(AT_FDCWD, (dir + "/" + name).c_str(), fd, &why), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(newPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

}  // namespace
