#include "editor/file_safety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/child_process.h"
#include "base/files.h"
#include "base/random.h"
#include "temp_dir.h"

namespace tavlin::editor {
namespace {

namespace fs = std::filesystem;

TEST(WritableFormat, TheTwentyExtensionsInAnyCase) {
  for (const char* yes : {"a/b.mp3", "x.FLAC", "x.Opus", "x.wv", "x.aiff", "x.m4b", "x.spx", "dir.v1/x.ogg"}) {
    EXPECT_TRUE(writableFormat(yes)) << yes;
  }
  for (const char* no : {"x.m4p", "x.mka", "x.webm", "noextension", "dir.mp3/file", "x.mp3.txt", ".mp3x"}) {
    EXPECT_FALSE(writableFormat(no)) << no;
  }
}

// The SHA-256 of the cover picture that audio_tags.py writes.
constexpr std::string_view kPictureSha256 = "6b5788e947825bbd18d499e9c2902c4dcecf9a84355b535dcccdcefe03e23282";

// Tags through mutagen (tests/fixtures/audio_tags.py, Debian's Python): the second reader and
// writer, independent of TagLib.
std::string audioTags(const std::string& command, const std::string& path) {
  std::string out;
  Error err = runCommand(Context::background(),
                         {.program = "/usr/bin/python3", .args = {TAVLIN_FIXTURES "/audio_tags.py", command, path}},
                         {.capturedStdout = &out});
  return err ? "error: " + err.message() : out;
}

// A small file system of its own at `path`, gone with the object.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& path, const char* size) : path_(path) {
    fs::create_directory(path_);
    ok_ = std::system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + path_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (ok_) std::system(("umount '" + path_ + "'").c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

class FileSafety : public ::testing::Test {
 protected:
  FileSafety() {
    fs::create_directories(root_ + "/Artist/Album");
    std::ofstream(grantFile_) << "";
  }
  // One second of audio at `relative`: written by sox, or by `encoder` from a WAV that sox makes
  // ("{in}" and "{out}" stand for the two files). Then tagged by mutagen through the format's own
  // tag system with two genres, two composers, a ReplayGain gain and a cover picture.
  std::string makeSong(const std::string& relative, const std::vector<std::string>& encoder = {}) {
    const std::string path = root_ + "/" + relative;
    const std::string wav = work_.path() + "/source.wav";
    // 16-bit samples: opusenc refuses sox's default 32-bit WAV.
    EXPECT_FALSE(runCommand(Context::background(),
                            {.program = "sox",
                             .args = {"-n", "-r", "48000", "-c", "2", "-b", "16", encoder.empty() ? path : wav, "synth", "1",
                                      "sine", "440"},
                             .searchPath = true}));
    if (!encoder.empty()) {
      std::vector<std::string> args(encoder.begin() + 1, encoder.end());
      for (auto& a : args) {
        if (a == "{in}") a = wav;
        if (a == "{out}") a = path;
      }
      std::string output, errors;
      Error err = runCommand(Context::background(), {.program = encoder.front(), .args = args, .searchPath = true},
                             {.capturedStdout = &output, .capturedStderr = &errors});
      EXPECT_FALSE(err) << relative << ": " << output << errors;
    }
    EXPECT_EQ(audioTags("write", path), "");
    return relative;
  }
  ConfinedDir root() {
    UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return ConfinedDir(std::move(fd));
  }
  // The working copy, as the edit request makes it: outside the folder.
  std::string workingCopy(const std::string& relative) {
    const std::string copy = work_.path() + "/song" + fs::path(relative).extension().string();
    fs::copy_file(root_ + "/" + relative, copy, fs::copy_options::overwrite_existing);
    return copy;
  }
  struct stat status(const std::string& relative) {
    struct stat st{};
    ::stat((root_ + "/" + relative).c_str(), &st);
    return st;
  }
  std::string read(const std::string& relative) { return readFile(root_ + "/" + relative, 1 << 24).value_or(""); }
  std::vector<std::string> staging() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().filename().string().starts_with(".tavlin-edit-")) found.push_back(e.path());
    }
    return found;
  }

  testing::TempDir dir_;
  testing::TempDir work_;
  const std::string root_ = dir_.path() + "/Music";
  const std::string grantFile_ = dir_.path() + "/grant";
};

// How a test makes one second of audio in a format: from a WAV made by sox, with Debian's encoders.
struct AudioFormat {
  const char* extension;
  std::vector<std::string> encoder;  // "{in}" and "{out}" stand for the files; empty: sox writes it
  // Set when TagLib cannot write this file without changing a tag it was not asked to change:
  // the edit must then be refused with the file untouched.
  const char* refusedBecause = nullptr;
};

class TagEditFormats : public FileSafety, public ::testing::WithParamInterface<AudioFormat> {};

TEST_P(TagEditFormats, ReplacesTheFileKeepingEverythingElse) {
  // The picture and ReplayGain are outside what the edit's own verification compares.
  const std::string song = makeSong(std::string("Artist/Album/01 Song.") + GetParam().extension, GetParam().encoder);
  const std::string path = root_ + "/" + song;
  ASSERT_EQ(audioTags("read", path),
            R"({"album": ["Old Album"], "artist": ["Old Artist"], "composer": ["A", "B"], "genre": ["Jazz", "Blues"], )"
            R"("picture": ")" + std::string(kPictureSha256) + R"(", "replaygain": ["-6.50 dB"], "title": ["Old Title"]})"
            "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "user.tavlin.test", "kept", 4, 0), 0) << "xattrs on this file system";
  const struct stat before = status(song);
  const std::string copy = workingCopy(song);
  auto tags = readTags(copy);
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_EQ(tags->at("TITLE"), std::vector<std::string>{"Old Title"});
  EXPECT_EQ(tags->at("ARTIST"), std::vector<std::string>{"Old Artist"});
  auto root = this->root();
  const std::string original = read(song);
  auto digest = editTags(Context::background(), root, song, copy, *tags, before,
                         {.title = "New Title", .artist = "", .album = std::nullopt});
  if (GetParam().refusedBecause != nullptr) {
    ASSERT_FALSE(digest) << GetParam().refusedBecause;
    EXPECT_TRUE(is(digest.error(), ErrUnsupported)) << digest.error().message();
    EXPECT_EQ(read(song), original);
    EXPECT_EQ(status(song).st_ino, before.st_ino);
    EXPECT_TRUE(staging().empty());
    return;
  }
  EXPECT_EQ(tags->at("GENRE"), (std::vector<std::string>{"Jazz", "Blues"}));
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, sha256Hex(read(song)));
  const struct stat after = status(song);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by one rename";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  char value[8] = {};
  EXPECT_EQ(::getxattr(path.c_str(), "user.tavlin.test", value, sizeof value), 4);
  EXPECT_EQ(std::string(value, 4), "kept");
  EXPECT_TRUE(staging().empty());
  // The second reader: the title changed, the artist is gone, the rest is as it was.
  EXPECT_EQ(audioTags("read", path),
            R"({"album": ["Old Album"], "artist": null, "composer": ["A", "B"], "genre": ["Jazz", "Blues"], )"
            R"("picture": ")" + std::string(kPictureSha256) + R"(", "replaygain": ["-6.50 dB"], "title": ["New Title"]})"
            "\n");
  // And the audio is still audio: the decoder reads one second of it.
  std::string probe;
  EXPECT_FALSE(runCommand(Context::background(),
                          {.program = "ffprobe", .args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
                           .searchPath = true},
                          {.capturedStdout = &probe}));
  EXPECT_NEAR(std::atof(probe.c_str()), 1.0, 0.1) << probe;
}

INSTANTIATE_TEST_SUITE_P(
    FileSafety, TagEditFormats,
    ::testing::Values(AudioFormat{"flac", {}}, AudioFormat{"mp3", {}}, AudioFormat{"ogg", {}}, AudioFormat{"wav", {}},
                      AudioFormat{"aiff", {}},
                      AudioFormat{"opus", {"opusenc", "--quiet", "{in}", "{out}"}},
                      AudioFormat{"spx", {"speexenc", "--quiet", "{in}", "{out}"}},
                      AudioFormat{"wv", {"wavpack", "-q", "-y", "{in}", "-o", "{out}"}},
                      AudioFormat{"m4a", {"ffmpeg", "-v", "error", "-y", "-i", "{in}", "-c:a", "aac", "{out}"}},
                      AudioFormat{"tta", {"ffmpeg", "-v", "error", "-y", "-i", "{in}", "-c:a", "tta", "{out}"}},
                      AudioFormat{"wma", {"ffmpeg", "-v", "error", "-y", "-i", "{in}", "-c:a", "wmav2", "{out}"},
                                  "TagLib 1.13 reads the two genres of an ASF file in the opposite order and writes "
                                  "them back in the stored one, so the untouched genre tag would differ"}),
    [](const auto& info) { return std::string(info.param.extension); });

TEST_F(FileSafety, AFileReplacedSinceInspectionIsStaleAndLeftAlone) {
  const std::string song = makeSong("Artist/Album/02.flac");
  const struct stat before = status(song);
  const std::string copy = workingCopy(song);
  const auto tags = readTags(copy).value();
  // The same bytes under a new inode.
  const std::string content = read(song);
  fs::remove(root_ + "/" + song);
  std::ofstream(root_ + "/" + song, std::ios::binary) << content;
  auto root = this->root();
  auto result = editTags(Context::background(), root, song, copy, tags, before, {.title = "X"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrStale);
  EXPECT_EQ(read(song), content);
  EXPECT_TRUE(staging().empty());
}

TEST_F(FileSafety, AnUnexpectedTagDifferenceIsRefusedBeforeTheFileIsTouched) {
  const std::string song = makeSong("Artist/Album/03.flac");
  const struct stat before = status(song);
  const std::string content = read(song);
  const std::string copy = workingCopy(song);
  auto tags = readTags(copy).value();
  tags["GENRE"] = {"Something Else"};  // what the file held before, as far as the edit knows
  auto root = this->root();
  auto result = editTags(Context::background(), root, song, copy, tags, before, {.title = "X"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrUnsupported);
  EXPECT_EQ(read(song), content);
  EXPECT_EQ(status(song).st_ino, before.st_ino);
}

TEST_F(FileSafety, PathsWithLinksOrOddFilesAreRefused) {
  const std::string song = makeSong("Artist/Album/04.flac");
  fs::create_directory_symlink(root_ + "/Artist", root_ + "/Linked");
  fs::create_symlink(root_ + "/" + song, root_ + "/Artist/Album/link.flac");
  fs::create_directory(root_ + "/Artist/Album/dir.flac");
  auto root = this->root();
  EXPECT_FALSE(regularPath(root, song));
  EXPECT_EQ(regularPath(root, "Linked/Album/04.flac"), ErrUnsupported);
  EXPECT_EQ(regularPath(root, "Artist/Album/link.flac"), ErrUnsupported);
  EXPECT_EQ(regularPath(root, "Artist/Album/dir.flac"), ErrUnsupported);
  EXPECT_EQ(regularPath(root, "Artist/Album/missing.flac"), ErrStale);
  EXPECT_EQ(regularPath(root, "Artist/Album/04.flac/x"), ErrUnsupported);
}

TEST_F(FileSafety, OnlyARegularMusicFileIsOpened) {
  const std::string song = makeSong("Artist/Album/05.flac");
  ASSERT_EQ(::mkfifo((root_ + "/Artist/Album/fifo.flac").c_str(), 0600), 0);
  fs::create_directory(root_ + "/Artist/Album/dir.flac");
  auto root = this->root();
  auto opened = openMusicFile(root, song);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << "reads of the song block as usual";
  // Without a writer, a blocking open of the FIFO would never return.
  EXPECT_EQ(openMusicFile(root, "Artist/Album/fifo.flac").error(), ErrUnsupported);
  EXPECT_EQ(openMusicFile(root, "Artist/Album/dir.flac").error(), ErrUnsupported);
  EXPECT_EQ(openMusicFile(root, "Artist/Album/missing.flac").error(), ErrStale);
}

TEST_F(FileSafety, TrashMovesIntoANewNonceFolderAndNeverRemoves) {
  const std::string first = makeSong("Artist/Album/01 Song.mp3");
  const std::string second = makeSong("Artist/Album/02 Song.mp3");
  const std::string content = read(first);
  auto root = this->root();
  ASSERT_FALSE(trash(root, first, status(first)));
  ASSERT_FALSE(trash(root, second, status(second)));
  EXPECT_FALSE(fs::exists(root_ + "/" + first));
  std::vector<fs::path> nonces;
  for (const auto& e : fs::directory_iterator(root_ + "/.tavlin-trash")) nonces.push_back(e.path());
  ASSERT_EQ(nonces.size(), 2u) << "one folder per deletion";
  const fs::path moved = [&] {
    for (const auto& n : nonces) {
      if (fs::exists(n / "Artist/Album/01 Song.mp3.tavlin-deleted")) return n / "Artist/Album/01 Song.mp3.tavlin-deleted";
    }
    return fs::path();
  }();
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(readFile(moved, 1 << 24).value_or(""), content);
  for (const fs::path& level : {moved.parent_path(), moved.parent_path().parent_path(), moved.parent_path().parent_path().parent_path(),
                                fs::path(root_ + "/.tavlin-trash")}) {
    EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
}

TEST_F(FileSafety, ATrashThatIsALinkOrAFileRefusesEveryDeletion) {
  const std::string song = makeSong("Artist/Album/05.flac");
  auto root = this->root();
  fs::create_directory(dir_.path() + "/elsewhere");
  fs::create_directory_symlink(dir_.path() + "/elsewhere", root_ + "/.tavlin-trash");
  EXPECT_EQ(trash(root, song, status(song)), ErrUnsupported);
  fs::remove(root_ + "/.tavlin-trash");
  std::ofstream(root_ + "/.tavlin-trash") << "x";
  EXPECT_EQ(trash(root, song, status(song)), ErrUnsupported);
  EXPECT_TRUE(fs::exists(root_ + "/" + song));
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/elsewhere"));
}

TEST_F(FileSafety, AFullDiskLeavesTheOriginalIntact) {
  // A small tmpfs as the music folder: the staging copy cannot be written.
  const std::string small = dir_.path() + "/small";
  const ScopedTmpfs mounted(small, "64k");
  if (!mounted.ok()) GTEST_FAIL() << "cannot mount a tmpfs (the tests run as root)";
  const std::string song = "big.flac";
  ASSERT_FALSE(runCommand(Context::background(), {.program = "sox", .args = {"-n", "-r", "8000", "-c", "1", small + "/" + song,
                                                                          "synth", "4", "whitenoise"},
                                                  .searchPath = true}));
  const std::string content = readFile(small + "/" + song, 1 << 24).value();
  ASSERT_GT(content.size(), 32u * 1024) << "the song must fill more than half the disk";
  struct stat before{};
  ::stat((small + "/" + song).c_str(), &before);
  const std::string copy = work_.path() + "/song.flac";
  fs::copy_file(small + "/" + song, copy, fs::copy_options::overwrite_existing);
  const auto tags = readTags(copy).value();
  ConfinedDir root(UniqueFd(::open(small.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  auto result = editTags(Context::background(), root, song, copy, tags, before, {.title = "X"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrUnavailable);
  EXPECT_EQ(readFile(small + "/" + song, 1 << 24).value_or(""), content);
  for (const auto& e : fs::directory_iterator(small)) EXPECT_EQ(e.path().filename(), song) << "staging left behind";
}

// A tag edit killed at any moment: the music file is always the original or the edited file,
// byte for byte, and whatever is left beside it is a staging file that no path can name.
TEST_F(FileSafety, AKilledEditLeavesTheOriginalOrTheEditedFile) {
  const std::string song = makeSong("Artist/Album/killed.flac");
  const std::string path = root_ + "/" + song;
  const std::string original = read(song);
  // The edited bytes, from one edit run to its end on a copy of the same file.
  const std::string probe = "Artist/Album/probe.flac";
  fs::copy_file(path, root_ + "/" + probe);
  const auto probeStart = std::chrono::steady_clock::now();
  {
    auto root = this->root();
    const std::string copy = workingCopy(probe);
    ASSERT_TRUE(editTags(Context::background(), root, probe, copy, readTags(copy).value(), status(probe), {.title = "Killed"}));
  }
  // The kill moments spread over twice the time one edit took here, so that they cover every
  // step however loaded the machine is; the later ones land after the edit has finished.
  const auto editTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - probeStart);
  const std::string edited = read(probe);
  fs::remove(root_ + "/" + probe);
  ASSERT_NE(edited, original);

  constexpr int kRounds = 60;
  int sawOriginal = 0, sawEdited = 0;
  for (int round = 0; round < kRounds || sawEdited == 0; ++round) {
    ASSERT_LT(round, 4 * kRounds) << "the edit never finished in a child process";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
    const struct stat before = status(song);
    const std::string copy = workingCopy(song);
    const pid_t editor = ::fork();
    if (editor == 0) {
      auto root = this->root();
      auto tags = readTags(copy);
      const bool ok = tags && editTags(Context::background(), root, song, copy, *tags, before, {.title = "Killed"});
      ::_exit(ok ? 0 : 1);
    }
    // Past the planned rounds (only when no edit was seen to finish) the delay keeps growing.
    std::this_thread::sleep_for(2 * editTime * round / kRounds);
    ::kill(editor, SIGKILL);
    ::waitpid(editor, nullptr, 0);
    const std::string now = read(song);
    ASSERT_TRUE(now == original || now == edited) << "round " << round << ": a damaged file";
    (now == original ? sawOriginal : sawEdited)++;
    for (const auto& e : fs::directory_iterator(root_ + "/Artist/Album")) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "killed.flac" || name.starts_with(".tavlin-edit-")) << name;
      if (name.starts_with(".tavlin-edit-")) fs::remove(e.path());
    }
  }
  EXPECT_GT(sawOriginal, 0);
}

TEST_F(FileSafety, AReadOnlyFolderLeavesTheOriginalIntact) {
  const std::string frozen = dir_.path() + "/frozen";
  const ScopedTmpfs mounted(frozen, "1m");
  if (!mounted.ok()) GTEST_FAIL() << "cannot mount a tmpfs (the tests run as root)";
  ASSERT_FALSE(runCommand(Context::background(), {.program = "sox", .args = {"-n", "-r", "8000", "-c", "1", frozen + "/a.flac",
                                                                          "synth", "1", "sine", "440"},
                                                  .searchPath = true}));
  ASSERT_EQ(std::system(("mount -o remount,ro '" + frozen + "'").c_str()), 0);
  const std::string content = readFile(frozen + "/a.flac", 1 << 24).value();
  struct stat before{};
  ::stat((frozen + "/a.flac").c_str(), &before);
  const std::string copy = work_.path() + "/song.flac";
  fs::copy_file(frozen + "/a.flac", copy, fs::copy_options::overwrite_existing);
  ConfinedDir root(UniqueFd(::open(frozen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  auto result = editTags(Context::background(), root, "a.flac", copy, readTags(copy).value(), before, {.title = "X"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrUnavailable);
  EXPECT_EQ(trash(root, "a.flac", before), ErrUnavailable);
  EXPECT_EQ(readFile(frozen + "/a.flac", 1 << 24).value_or(""), content);
}

}  // namespace
}  // namespace tavlin::editor
