/*
 * Tests how one folder is granted for editing and how paths are confined to it. The fixture's
 * editor keeps its grant in a JSON file: Enable writes it and returns a fresh key, AddKey adds
 * further keys, AcceptsKey checks one and Disable ends the grant. The tests look at both sides,
 * the editor's answers and the text on disk, because settings are answered from memory after the
 * first read. The remaining tests follow a server path through the grant to a relative path, and
 * then a relative path through the opened root to a file.
 */
#include "editor/editor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "temp_dir.h"

namespace tavlin::editor {
namespace {

namespace fs = std::filesystem;

// Members are initialized in the order they are declared, so dir_ must stay first and editor_
// last: each path is built from the ones above it. The constructor body runs after them all, so
// editor_ exists before the music folder does, and no grant file has been written yet.
class EditorTest : public ::testing::Test {
 protected:
  EditorTest() {
    fs::create_directories(music_);
    fs::create_directories(music_ + "/Artist/Album");
  }
  // A grant file that cannot be read comes back as empty text, so before-and-after comparisons
  // need no error handling.
  std::string grantText() { return readFile(file_).value_or(""); }

  testing::TempDir dir_;
  const std::string state_ = dir_.path();
  const std::string file_ = state_ + "/library-edit.json";
  const std::string music_ = state_ + "/Music";
  Editor editor_{file_};
};

TEST_F(EditorTest, EnableWritesThePrivateGrantAndAcceptsOnlyItsKey) {
  auto key = editor_.Enable(music_, "/music");
  ASSERT_TRUE(key) << key.error().message();
  // 43 characters is what 32 bytes take in unpadded base64url (256 bits / 6, rounded up), and the
  // next check allows just that alphabet.
  EXPECT_EQ(key->size(), 43u);
  EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  const std::string text = grantText();
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.find(*key), std::string::npos) << "the key itself is never stored";
  // The field order is part of what is tested: root opens the text, then originRoot, digest and
  // identity follow. The pairedDigests field is left out while no further key has been added.
  EXPECT_EQ(text.substr(0, 9), R"({"root":")");
  EXPECT_LT(text.find("\"originRoot\""), text.find("\"digest\""));
  EXPECT_LT(text.find("\"digest\""), text.find("\"identity\""));
  EXPECT_EQ(text.find("pairedDigests"), std::string::npos);
  EXPECT_NE(text.find(sha256Hex(*key)), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(editor_.AcceptsKey(*key));
  EXPECT_FALSE(editor_.AcceptsKey(*key + "x"));
  EXPECT_FALSE(editor_.AcceptsKey(""));
  EXPECT_EQ(editor_.Settings(), (std::pair<std::string, std::string>{fs::canonical(music_).string(), "/music"}));

  // On again: every earlier key is gone.
  auto second = editor_.Enable(music_, "/music");
  ASSERT_TRUE(second);
  EXPECT_FALSE(editor_.AcceptsKey(*key));
  EXPECT_TRUE(editor_.AcceptsKey(*second));

  // Disable returns an Error, which is true on failure, so ASSERT_FALSE means it succeeded. Enable
  // and AddKey return results that are true on success, so the same macro on them expects a
  // refusal.
  ASSERT_FALSE(editor_.Disable());
  EXPECT_FALSE(editor_.AcceptsKey(*second));
  EXPECT_EQ(editor_.Settings(), (std::pair<std::string, std::string>{}));
  EXPECT_FALSE(editor_.Disable()) << "off twice is still off";
}

// The connection's status asks whether editing is on, on the event loop: an edit holding the
// lock (for up to its 300 s) must not hold that answer.
TEST_F(EditorTest, SettingsAreReadWhileAnEditHoldsTheLock) {
  ASSERT_TRUE(editor_.Enable(music_, "/music"));
  std::atomic<bool> answered = false;
  // Declared outside the block so that the join comes after the lock is released. If Settings did
  // wait for the lock, joining inside the block would hang the test instead of failing it.
  std::thread reader;
  {
    auto editing = editor_.lock();
    reader = std::thread([&] {
      EXPECT_EQ(editor_.Settings().second, "/music");
      answered = true;
    });
    // Waits at most 200 × 10 ms = 2 s. The check after it must stay an EXPECT: an ASSERT would
    // return with the thread still joinable, and destroying such a thread terminates the process.
    for (int i = 0; i < 200 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered) << "the settings waited for the edit";
  }
  reader.join();
}

// The status asks for the settings on every call: after the first, they come from memory, and
// they follow every change this editor makes (a refused one changes nothing).
TEST_F(EditorTest, SettingsFollowEveryChangeWithoutReadingTheFileAgain) {
  // Asking before there is a grant makes the editor remember "off", so the Enable that follows has
  // to replace a remembered answer, not just fill an empty one.
  EXPECT_EQ(editor_.Settings(), (std::pair<std::string, std::string>{}));
  ASSERT_TRUE(editor_.Enable(music_, "/music"));
  const std::pair<std::string, std::string> granted{fs::canonical(music_).string(), "/music"};
  ASSERT_EQ(editor_.Settings(), granted);
  ASSERT_FALSE(editor_.Enable(state_ + "/missing", ""));
  EXPECT_EQ(editor_.Settings(), granted) << "a refused change";
  ASSERT_TRUE(editor_.AddKey());
  EXPECT_EQ(editor_.Settings(), granted);
  // Removed behind the editor's back: an answer that still matches can only come from memory. The
  // Disable below must then succeed although its file is already gone.
  fs::remove(file_);
  EXPECT_EQ(editor_.Settings(), granted) << "the file was read again";
  ASSERT_FALSE(editor_.Disable());
  EXPECT_EQ(editor_.Settings(), (std::pair<std::string, std::string>{}));
}

TEST_F(EditorTest, EnableRefusesWhatIsNoMusicFolder) {
  std::ofstream(state_ + "/file.txt") << "x";
  struct Case {
    std::string root, originRoot;
    const char* message;
  };
  // The first five cases fail on the folder, the last three on the server path. "/" and a plain
  // file both exist, so they get a different message from the missing folder. "C:" is refused
  // because a drive needs a slash after it to be absolute.
  const Case cases[] = {
      {"Music", "", kEnterAbsolutePath},
      {"", "", kEnterAbsolutePath},
      {state_ + "/missing", "", kCannotOpenFolder},
      {"/", "", kChooseLibraryFolder},
      {state_ + "/file.txt", "", kChooseLibraryFolder},
      {music_, "/", kCheckServerPath},
      {music_, "music", kCheckServerPath},
      {music_, "C:", kCheckServerPath},
  };
  // A valid grant comes first, so that each refusal has something it could damage.
  ASSERT_TRUE(editor_.Enable(music_, "/music"));
  const std::string before = grantText();
  for (const Case& c : cases) {
    auto key = editor_.Enable(c.root, c.originRoot);
    ASSERT_FALSE(key) << c.root;
    EXPECT_EQ(key.error().message(), c.message) << c.root << " / " << c.originRoot;
    EXPECT_EQ(grantText(), before) << "a refused Enable leaves the grant as it was";
  }
}

TEST_F(EditorTest, ServerPathOfTheRootAsPassed) {
  fs::create_directory_symlink(music_, state_ + "/link");
  // With an empty server path, the folder as passed is used, cleaned as text only: "." goes,
  // "Artist/.." cancels out, and ".../link" remains. The root is resolved through the link
  // instead, so the two halves differ.
  ASSERT_TRUE(editor_.Enable(state_ + "/link/./Artist/..", ""));
  EXPECT_EQ(editor_.Settings(), (std::pair<std::string, std::string>{fs::canonical(music_).string(), state_ + "/link"}));
  ASSERT_TRUE(editor_.Enable(music_, "C:\\Users\\me\\Music\\"));
  EXPECT_EQ(editor_.Settings().second, "C:/Users/me/Music");
}

TEST_F(EditorTest, AddKeyUpToThirtyTwoMore) {
  auto none = editor_.AddKey();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kAllowFolderFirst);
  auto primary = editor_.Enable(music_, "/music");
  ASSERT_TRUE(primary);
  std::vector<std::string> keys = {*primary};
  for (size_t i = 0; i < kMaxPairedKeys; ++i) {
    auto key = editor_.AddKey();
    ASSERT_TRUE(key) << i << ": " << key.error().message();
    keys.push_back(*key);
  }
  const std::string before = grantText();
  auto over = editor_.AddKey();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kAllKeysIssued);
  EXPECT_EQ(grantText(), before);
  // One primary key plus 32 added ones. keys[0] is the primary, which is not among the paired
  // digests, so the oldest paired digest belongs to keys[1].
  ASSERT_EQ(keys.size(), 33u);
  for (const std::string& key : keys) EXPECT_TRUE(editor_.AcceptsKey(key));
  const auto grant = parseGrant(grantText());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->pairedDigests.size(), 32u);
  EXPECT_EQ(grant->pairedDigests.front(), sha256Hex(keys[1])) << "oldest first";
}

TEST_F(EditorTest, AFolderReplacedAtItsPathIsNoLongerTheGrantedOne) {
  ASSERT_TRUE(editor_.Enable(music_, "/music"));
  // A rename keeps the directory's identity, so the granted folder is now "Moved" and the new one
  // at the old path is a stranger. The grant itself still loads; it is openRoot that tells a
  // different folder (ErrUnsupported) from a missing one (ErrUnavailable).
  fs::rename(music_, state_ + "/Moved");
  fs::create_directory(music_);
  auto key = editor_.AddKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), kFolderChanged);
  const auto grant = editor_.load();
  ASSERT_TRUE(grant);
  EXPECT_EQ(Editor::openRoot(*grant).error(), ErrUnsupported);
  fs::remove(music_);
  EXPECT_EQ(Editor::openRoot(*grant).error(), ErrUnavailable);
  fs::create_directory_symlink(state_ + "/Moved", music_);  // the same folder, through a link
  EXPECT_EQ(Editor::openRoot(*grant).error(), ErrUnsupported);
}

// What a host finds stored when it starts (each text read by an editor of its own, since an
// editor reads the file once and then remembers what it writes).
TEST_F(EditorTest, InvalidOrForeignGrantFilesMeanEditingIsOff) {
  // In turn: text that is no JSON, a relative root, a digest that is not 64 characters long, and
  // an empty identity.
  for (const std::string& text : {std::string("not json"), std::string(R"({"root":"rel","digest":")") + std::string(64, 'a') +
                                                             R"(","identity":"x"})",
                                 std::string(R"({"root":"/m","digest":"abc","identity":"x"})"),
                                 std::string(R"({"root":"/m","digest":")") + std::string(64, 'a') + R"(","identity":""})"}) {
    std::ofstream(file_, std::ios::trunc) << text;
    EXPECT_EQ(Editor(file_).Settings(), (std::pair<std::string, std::string>{})) << text;
  }
  // Keys in another letter case and unknown keys are read as the same grant.
  std::ofstream(file_, std::ios::trunc) << R"({"ROOT":"/m","OriginRoot":"/music","Digest":")" << sha256Hex("k")
                                        << R"(","identity":"x","extra":1})";
  // This is the first question put to editor_ in this test. Had it been asked earlier, it would
  // have remembered that answer and not seen the file written just above.
  EXPECT_EQ(editor_.Settings(), (std::pair<std::string, std::string>{"/m", "/music"}));
  EXPECT_TRUE(editor_.AcceptsKey("k"));
}

TEST(Relative, MapsOnlyPathsInsideTheServerFolder) {
  Grant unix{"/m", "/music", std::string(64, 'a'), "id", {}};
  Grant windows{"/m", "C:/Music", std::string(64, 'a'), "id", {}};
  struct Case {
    const Grant& grant;
    const char* path;
    const char* relative;  // nullptr: refused
  };
  // The server folder must match as whole elements, so "/musicx" is outside "/music". Doubled
  // slashes collapse, but "." and ".." are refused, not resolved. The editor's own trash and
  // staging names are refused at any depth and in any letter case, even where case otherwise
  // matters.
  const Case cases[] = {
      {unix, "/music/Artist/Album/01 Song.flac", "Artist/Album/01 Song.flac"},
      {unix, "/music//Artist/Song.mp3", "Artist/Song.mp3"},
      {unix, "/music/Song.mp3", "Song.mp3"},
      {unix, "/music", nullptr},
      {unix, "/music/", nullptr},
      {unix, "/musicx/Song.mp3", nullptr},
      {unix, "/Music/Song.mp3", nullptr},  // case matters outside drive paths
      {unix, "/music/../etc/passwd", nullptr},
      {unix, "/music/./Song.mp3", nullptr},
      {unix, "/music/a\\b.mp3", nullptr},  // a backslash in a "/" path
      {unix, "music/Song.mp3", nullptr},
      {unix, "/music/.tavlin-trash/Song.mp3", nullptr},
      {unix, "/music/A/.TAVLIN-TRASH/Song.mp3", nullptr},
      {unix, "/music/A/.tavlin-edit-123.mp3", nullptr},
      {unix, "/music/A/.Tavlin-Edit-x", nullptr},
      {unix, "/music/A/b:c.mp3", nullptr},
      {windows, "C:\\Music\\Artist\\Song.mp3", "Artist/Song.mp3"},
      {windows, "c:/music/Artist/Song.mp3", "Artist/Song.mp3"},  // drive paths ignore case
      {windows, "C:\\Music\\..\\Windows\\x.dll", nullptr},
      {windows, "D:/Music/Song.mp3", nullptr},
      {windows, "C:/Music", nullptr},
  };
  for (const Case& c : cases) {
    auto rel = c.grant.relative(c.path);
    if (c.relative == nullptr) {
      EXPECT_FALSE(rel) << c.path << " → " << (rel ? *rel : "");
      if (!rel) {
        EXPECT_EQ(rel.error(), ErrUnsupported);
      }
    } else {
      ASSERT_TRUE(rel) << c.path;
      EXPECT_EQ(*rel, c.relative) << c.path;
    }
  }
  // A NUL inside the text, which a C string would hide.
  EXPECT_FALSE(unix.relative(std::string_view("/music/a\0b.mp3", 14)));
}

// Cleaning works on the text alone: in "/a/./b/../c/" the "." is dropped, "b/.." cancels out and
// the final slash goes, giving "/a/c". A ".." at the top stays at "/". "c:x" is not absolute, as
// no slash follows the drive.
TEST(ServerPath, CleansAsTheServerWrites) {
  EXPECT_EQ(serverPath("C:\\Music\\"), "C:/Music");
  EXPECT_EQ(serverPath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(serverPath("/.."), "/");
  EXPECT_EQ(serverPath(""), ".");
  EXPECT_TRUE(absoluteServerPath("/x"));
  EXPECT_TRUE(absoluteServerPath("c:/x"));
  EXPECT_FALSE(absoluteServerPath("c:x"));
  EXPECT_FALSE(absoluteServerPath("1:/x"));
  EXPECT_FALSE(absoluteServerPath("x"));
}

TEST_F(EditorTest, TheConfinedFolderCannotBeLeft) {
  ASSERT_TRUE(editor_.Enable(music_, "/music"));
  std::ofstream(music_ + "/Artist/Album/song.mp3") << "music";
  std::ofstream(state_ + "/secret") << "secret";
  fs::create_symlink(state_ + "/secret", music_ + "/Artist/link.mp3");
  // This link leads to a file inside the folder and is refused all the same: what counts is that
  // it is a link, not where it points. Both links have existing targets, so a refusal cannot be
  // put down to a missing file.
  fs::create_symlink("Album/song.mp3", music_ + "/Artist/inside.mp3");
  auto root = Editor::openRoot(*editor_.load());
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_TRUE(root->open("Artist/Album/song.mp3", O_RDONLY));
  for (const char* escape : {"../secret", "Artist/../../secret", "Artist/link.mp3", "Artist/inside.mp3", "/etc/passwd"}) {
    EXPECT_FALSE(root->open(escape, O_RDONLY)) << escape;
  }
}

}  // namespace
}  // namespace tavlin::editor
