/*
 * Runs the file helpers in a real temporary directory and checks what is left on disk as well as
 * the returned values. The fixture counts directory entries, which is how a forgotten temporary
 * file shows up. An Error is true on failure, so ASSERT_FALSE on a write means that it succeeded,
 * whereas a Result is true on success.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace tavlin {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  tavlin::testing::TempDir temp_;
  // Initialised from temp_, so it has to stay declared after it.
  fs::path dir_ = temp_.path();
};

TEST_F(Files, AtomicWriteReplacesWithPrivateModeAndLeavesNoTemp) {
  ASSERT_FALSE(writeFileAtomic(dir_, "session.json", "old", {.tempPattern = "session-*.tmp"}));
  // The second write covers both replacing an existing file and the sync path.
  ASSERT_FALSE(writeFileAtomic(dir_, "session.json", "new", {.tempPattern = "session-*.tmp", .sync = true}));
  EXPECT_EQ(readFile(dir_ / "session.json").value(), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

// What someone else may have put in place of a state file: it is refused at once, never waited
// on, followed or read without bound.
TEST_F(Files, ReadRefusesWhatIsNotASmallRegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  std::ofstream(dir_ / "target") << "text";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory(dir_ / "dir");
  // One byte over the limit, then exactly at it: 65537 bytes must be refused and 65536 accepted.
  std::ofstream(dir_ / "big") << std::string(kMaxStateFileBytes + 1, 'x');
  std::ofstream(dir_ / "fits") << std::string(kMaxStateFileBytes, 'x');
  for (const char* name : {"fifo", "zero", "link", "dir", "big", "missing"}) {
    EXPECT_FALSE(readFile(dir_ / name)) << name;
  }
  EXPECT_EQ(readFile(dir_ / "fits").value().size(), kMaxStateFileBytes);
  EXPECT_FALSE(readFile(dir_ / "target", 3));
  EXPECT_EQ(readFile(dir_ / "target", 4).value(), "text");
}

TEST_F(Files, OpeningWithCreateNeverCreatesThroughALink) {
  // The link dangles on purpose: a create that followed it would make "elsewhere".
  fs::create_symlink(dir_ / "elsewhere", dir_ / "session.lock");
  EXPECT_FALSE(openRegularFile(dir_ / "session.lock", O_RDONLY | O_CREAT));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  auto created = openRegularFile(dir_ / "fresh.lock", O_RDONLY | O_CREAT);
  ASSERT_TRUE(created);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "fresh.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, FailedRenameRemovesTheTemporaryFile) {
  fs::create_directory(dir_ / "target");
  fs::create_directory(dir_ / "target" / "occupied");  // rename onto a non-empty directory fails
  const Error err = writeFileAtomic(dir_, "target", "bytes", {.tempPattern = "x-*.tmp"});
  EXPECT_TRUE(err);
  // The one entry is the "target" directory; a leftover temporary file would make it two.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, MissingDirectoryIsAnError) {
  // The temporary file cannot be created there, so the write fails before a rename is tried.
  EXPECT_TRUE(writeFileAtomic(dir_ / "absent", "f", "b", {.tempPattern = "t-*"}));
}

TEST_F(Files, RemoveIfExistsIgnoresAbsence) {
  EXPECT_FALSE(removeIfExists(dir_ / "nothing"));
  // unlink refuses a directory with an errno other than ENOENT, which must be reported.
  fs::create_directory(dir_ / "dir");
  EXPECT_TRUE(removeIfExists(dir_ / "dir"));
}

TEST(JoinPath, OneSlashBetweenParts) {
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
}

}  // namespace
}  // namespace tavlin
