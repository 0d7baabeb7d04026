/*
 * Checks that DirectoryID identifies the directory itself and not the path used to reach it. Each
 * test makes directories under a temporary root and compares the texts that idOf returns for them.
 */
#include "library/directory_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"

namespace tavlin::library {
namespace {

namespace fs = std::filesystem;

// The open follows a symbolic link in the last position, so a link yields the identity of its
// target.
Result<std::string> idOf(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(newError("open"));
  auto id = DirectoryID(fd);
  ::close(fd);
  return id;
}

TEST(DirectoryID, SameDirectoryThroughALinkOrAfterARename) {
  tavlin::testing::TempDir root;
  const fs::path music = fs::path(root.path()) / "music";
  fs::create_directory(music);
  fs::create_directory_symlink(music, fs::path(root.path()) / "link");
  const auto direct = idOf(music);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_TRUE(direct->starts_with("linux:"));
  EXPECT_EQ(idOf(fs::path(root.path()) / "link").value(), *direct);
  fs::rename(music, fs::path(root.path()) / "renamed");
  EXPECT_EQ(idOf(fs::path(root.path()) / "renamed").value(), *direct);
}

TEST(DirectoryID, RecreatedDirectoryIsAnother) {
  tavlin::testing::TempDir root;
  const fs::path music = fs::path(root.path()) / "music";
  fs::create_directory(music);
  // Taken before the rename, because the same path leads to a different directory afterwards.
  const auto before = idOf(music).value();
  // Keep the old inode busy so the new directory cannot reuse its number.
  fs::rename(music, fs::path(root.path()) / "old");
  fs::create_directory(music);
  EXPECT_NE(idOf(music).value(), before);
}

// No directory is needed: statx refuses the descriptor -1.
TEST(DirectoryID, ClosedDescriptorIsAnError) { EXPECT_FALSE(DirectoryID(-1)); }

}  // namespace
}  // namespace tavlin::library
