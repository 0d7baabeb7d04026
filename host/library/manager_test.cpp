/*
 * Takes Manager through whole installs and launches, with a local release site delivering a script
 * that plays Navidrome. SetUp() builds the state directory, two music folders and the release; the
 * tests then use the public calls and look at selection.json and the data directories to see what
 * was kept. A restart is imitated with Close() or with a new Manager on the same state directory,
 * so that only what is on disk carries over.
 */
#include "library/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "release_site.h"
#include "temp_dir.h"

namespace tavlin::library {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavlin::testing::readFileText;

const char* const kCredentials = "아이디와 8자 이상의 비밀번호를 입력하세요.";
const char* const kSeparate = "Tavlin 설정 폴더와 분리된 음악 폴더를 선택하세요.";
const char* const kChanged = "선택한 음악 폴더를 확인할 수 없습니다. 원래 폴더를 연결하거나 다시 선택하세요.";

// A state directory with its library directory, music folders, and a release site whose
// "navidrome" is the fake Navidrome.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = fs::path(root_.path()) / "home" / ".config" / "Tavlin Connect Host";
    fs::create_directories(state_);
    // The mode is set separately because create_directories() is subject to the umask; `replace`
    // makes it exactly 0700.
    fs::permissions(state_, fs::perms::owner_all, fs::perm_options::replace);
    for (const char* name : {"a", "b"}) {
      fs::create_directories(fs::path(root_.path()) / "music" / name);
      std::ofstream(fs::path(root_.path()) / "music" / name / "song.mp3") << "x";
    }
    const std::string program = readFileText(std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py");
    const std::string archive = site_.filesDir() + "/navidrome_0.65.0_linux_amd64.tar.gz";
    tavlin::testing::writeArchive(archive, {{"navidrome", program}});
    options_.release.baseURL = site_.baseURL();
    options_.release.trustedRootPem = site_.certificatePem();
    // Manager calls install() without a platform, so the build's own is looked up in this table.
    // With this single entry, the tests that launch a server need a linux/amd64 build.
    options_.release.artifacts = {{"linux/amd64", {"linux_amd64.tar.gz", sha256Hex(readFileText(archive)), sha256Hex(program)}}};
    options_.launch.childExecutable = TAVLIN_HOST_BINARY;
    manager_ = std::make_unique<Manager>((state_ / "library").string(), options_);
  }

  std::string music(const char* name) const { return (fs::path(root_.path()) / "music" / name).string(); }
  // The defaults are an acceptable account, so a test names only what it wants to be refused. As
  // with other Error results, a value that tests false means success.
  Error use(const char* name, const std::string& user = "admin", const std::string& password = "password1") {
    return manager_->UseFolder(Context::background(), music(name), user, password);
  }
  std::string selection() const { return readFileText((state_ / "library" / "selection.json").string()); }

  tavlin::testing::TempDir root_;
  tavlin::testing::ReleaseSiteServer site_;
  fs::path state_;
  ManagerOptions options_;
  // Declared last and so destroyed first: its server is stopped before the release site and the
  // temporary directory go away.
  std::unique_ptr<Manager> manager_;
};

TEST_F(Library, CredentialsAreCheckedBeforeAnythingIsTouched) {
  // The names are empty, or become so once trimmed, or have 129 bytes, one over the limit; the
  // leading space shows that length is measured after trimming. The passwords of 7 and 513 bytes
  // lie just outside 8 to 512.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"", "password1"}, {"   ", "password1"}, {"\xe3\x80\x80\xc2\xa0", "password1"},  // ideographic, no-break
           {std::string(129, 'u'), "password1"}, {" " + std::string(129, 'u'), "password1"}, {"admin", "1234567"},
           {"admin", std::string(513, 'p')}}) {
    EXPECT_EQ(use("a", user, password).message(), kCredentials) << user.size() << "/" << password.size();
  }
  // prepare() is what creates this directory, so its absence shows that no call got as far as
  // installing.
  EXPECT_FALSE(fs::exists(state_ / "library"));
}

TEST_F(Library, FolderRules) {
  const fs::path file = fs::path(root_.path()) / "file.mp3";
  std::ofstream(file) << "x";
  fs::create_directories(fs::path(root_.path()) / "empty");
  fs::create_directory_symlink(music("a"), fs::path(root_.path()) / "link");
  // The three `kSeparate` cases cover the state directory itself, a directory inside it, and a
  // parent that contains it.
  const std::pair<std::string, std::string> refused[] = {
      {"relative/music", "음악 폴더의 전체 경로를 선택하세요."},
      {(fs::path(root_.path()) / "missing").string(), "음악 폴더를 찾을 수 없습니다."},
      {state_.string(), kSeparate},
      {(state_ / "library").string(), kSeparate},
      {(fs::path(root_.path()) / "home").string(), kSeparate},
      {file.string(), "파일이 아닌 음악 폴더를 선택하세요."},
  };
  // folder() resolves the path before comparing, so without this directory the "library" case
  // would fail as not found instead of as not separate.
  fs::create_directories(state_ / "library");
  for (const auto& [path, message] : refused) {
    auto f = manager_->folder(path);
    ASSERT_FALSE(f) << path;
    EXPECT_EQ(f.error().message(), message) << path;
  }
  EXPECT_TRUE(manager_->folder((fs::path(root_.path()) / "empty").string()));
  EXPECT_EQ(manager_->folder((fs::path(root_.path()) / "link").string())->folder, music("a"));
}

TEST_F(Library, ChoosingServingSwitchingAndRestoring) {
  // Chosen through a link, stored under the resolved path; the user name is trimmed, also of
  // the ideographic space of a Korean keyboard.
  fs::create_directory_symlink(music("a"), fs::path(root_.path()) / "link");
  ASSERT_FALSE(manager_->UseFolder(Context::background(), (fs::path(root_.path()) / "link").string(),
                                   "  admin\xe3\x80\x80", "password1"));
  // The search text has no space after the colon because the record is written as compact JSON.
  EXPECT_NE(selection().find("\"folder\":\"" + music("a") + "\""), std::string::npos) << selection();
  auto source = manager_->Source(Context::background());
  ASSERT_TRUE(source && *source);
  // This extra reference keeps the server object alive, so exited() can still be asked after the
  // manager has dropped it.
  const auto running = *source;
  const std::string login = manager_->LoginSource().value();
  // A SHA-256 digest in hex has 64 characters; the only other successful value is "existing".
  EXPECT_EQ(login.size(), 64u);

  // The same folder again: no new launch; the account must match.
  EXPECT_FALSE(use("a"));
  // The same pointer proves that the running server was kept and not replaced by an equal one.
  EXPECT_EQ(manager_->Source(Context::background()).value(), running);
  EXPECT_EQ(use("a", "admin", "wrong-password").message(),
            "이 폴더의 계정을 확인할 수 없습니다. 기존 폴더라면 저장해 둔 아이디와 비밀번호를 입력하세요.");
  EXPECT_EQ(manager_->Source(Context::background()).value(), running);

  // A new folder that cannot start leaves the old one serving and the choice as it was.
  const std::string before = selection();
  // This is the path prepare() computes for folder "b", so the launch finds what is planted here.
  const fs::path dataB = state_ / "library" / "libraries" / sha256Hex(music("b"));
  fs::create_directories(dataB);
  fs::permissions(dataB, fs::perms::owner_all, fs::perm_options::replace);
  // A database with no account key beside it makes the launch refuse, after the install has
  // succeeded but before the new server could replace the old one.
  std::ofstream(dataB / "navidrome.db") << "";
  EXPECT_EQ(use("b").message(), "기존 계정 키를 복원한 뒤 다시 시도하세요.");
  EXPECT_EQ(selection(), before);
  EXPECT_FALSE(running->exited());

  // The existing Navidrome: no choice stored, nothing running.
  ASSERT_FALSE(manager_->UseExisting());
  EXPECT_FALSE(fs::exists(state_ / "library" / "selection.json"));
  // The outer result is a success and the pointer inside it is null.
  EXPECT_EQ(manager_->Source(Context::background()).value(), nullptr);
  EXPECT_EQ(manager_->LoginSource().value(), "existing");
  EXPECT_TRUE(running->exited());

  // Back to the first folder: the earlier account is needed, and the login source is the same.
  EXPECT_EQ(use("a", "someone", "password1").message(),
            "이 폴더의 계정을 확인할 수 없습니다. 기존 폴더라면 저장해 둔 아이디와 비밀번호를 입력하세요.");
  ASSERT_FALSE(use("a"));
  // The digest covers only the path and the identity, and neither changed while the other source
  // was in use.
  EXPECT_EQ(manager_->LoginSource().value(), login);

  // A restart finds the choice and launches without any download.
  manager_.reset();
  ManagerOptions offline = options_;
  // Nothing can be downloaded from this address, so the launch below has to use the program
  // already installed.
  offline.release.baseURL = "https://127.0.0.1:1/";
  manager_ = std::make_unique<Manager>((state_ / "library").string(), offline);
  auto restored = manager_->Source(Context::background());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_NE(*restored, nullptr);
}

TEST_F(Library, DisconnectedAndReplacedFolders) {
  ASSERT_FALSE(use("a"));
  // While a server runs, Source() returns it without looking at the folder; closing forces the
  // stored choice to be checked again.
  manager_->Close();
  const fs::path away = fs::path(root_.path()) / "unplugged";
  // A rename moves the directory without making a new one, so its identity is unchanged when it
  // comes back, like a drive that is plugged in again.
  fs::rename(music("a"), away);
  auto missing = manager_->Source(Context::background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "음악 폴더를 찾을 수 없습니다.");
  fs::rename(away, music("a"));
  auto back = manager_->Source(Context::background());
  ASSERT_TRUE(back) << back.error().message();
  manager_->Close();

  // Deleted and created again: another directory.
  fs::remove_all(music("a"));
  // The path is the same as before, so only the stored identity can reveal the change.
  fs::create_directories(music("a"));
  auto replaced = manager_->Source(Context::background());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), kChanged);
}

TEST_F(Library, UnreadableSelection) {
  fs::create_directories(state_ / "library");
  // One text is not JSON, the other is valid JSON with a path that is not absolute; both get the
  // same message, which Source() passes on from selected().
  for (const char* text : {"{not json", R"({"folder":"relative/music"})"}) {
    std::ofstream(state_ / "library" / "selection.json", std::ios::trunc) << text;
    EXPECT_EQ(manager_->selected().error().message(), "음악 폴더 설정을 읽을 수 없습니다. 다시 선택하세요.");
    EXPECT_EQ(manager_->Source(Context::background()).error().message(), "음악 폴더 설정을 읽을 수 없습니다. 다시 선택하세요.");
  }
  // The raw strings join to {"FOLDER":"<path>"}. The upper-case key is still read as the folder,
  // and as no identity is stored, selected() succeeds while LoginSource() and Source() refuse.
  std::ofstream(state_ / "library" / "selection.json", std::ios::trunc) << R"({"FOLDER":")" << music("a") << R"("})";
  EXPECT_EQ(manager_->selected()->folder, music("a"));
  EXPECT_EQ(manager_->LoginSource().error().message(), kChanged);
  EXPECT_EQ(manager_->Source(Context::background()).error().message(), kChanged);
}

}  // namespace
}  // namespace tavlin::library
