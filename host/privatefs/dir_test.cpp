/*
 * Tests EnsureDir on real directories below a temporary one. Each refusal test aims to get one
 * property wrong and leave the others right, so that the refusal can be put down to that property.
 */
#include "privatefs/dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.h"

namespace tavlin::privatefs {
namespace {

namespace fs = std::filesystem;

class PrivateDir : public ::testing::Test {
 protected:
  tavlin::testing::TempDir temp_;
  // Initialised from temp_, so it has to be declared after it.
  fs::path root_ = temp_.path();
};

TEST_F(PrivateDir, CreatesMissingParentsWith0700) {
  const fs::path dir = root_ / "a" / "b";
  EXPECT_FALSE(EnsureDir(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(EnsureDir(dir));  // an existing private directory is fine
}

TEST_F(PrivateDir, RefusesRelativeAndEmptyPaths) {
  for (const char* path : {"", "relative/dir"}) {
    EXPECT_EQ(EnsureDir(path).message(), "expected an absolute private directory path") << path;
  }
}

// The mode is set with chmod after creation because the umask could have narrowed it. The last
// check shows that the refusal left 0755 alone.
TEST_F(PrivateDir, RefusesWrongModeWithoutRepairingIt) {
  const fs::path dir = root_ / "open";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(EnsureDir(dir).message(), "use a directory owned by this account with mode 0700");
  struct stat st;
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The link's target would pass by itself, so only the link can be the reason.
TEST_F(PrivateDir, RefusesSymbolicLinkToPrivateDirectory) {
  const fs::path real = root_ / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  fs::create_directory_symlink(real, root_ / "link");
  EXPECT_EQ(EnsureDir(root_ / "link").message(), "use a directory owned by this account with mode 0700");
}

// With mode 0700 and the right owner, only the file type is wrong.
TEST_F(PrivateDir, RefusesAFile) {
  const fs::path file = root_ / "file";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  ::chmod(file.c_str(), 0700);
  EXPECT_TRUE(EnsureDir(file));
}

TEST_F(PrivateDir, RefusesAnotherOwner) {
  // Only root can give a directory away, so an ordinary account skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  const fs::path dir = root_ / "foreign";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(EnsureDir(dir).message(), "use a directory owned by this account with mode 0700");
}

}  // namespace
}  // namespace tavlin::privatefs
