#include "library/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "library/directory_id.h"
#include "host_process.h"
#include "temp_dir.h"

namespace tavlin::library {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavlin::testing::readFileText;

const char* const kNotStarted = "폴더용 Navidrome이 실행되지 않았습니다. 폴더 읽기 권한을 확인하세요.";

// A music folder, a library directory and the fake Navidrome, with the real host as library child.
class ManagedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    music_ = fs::path(root_.path()) / "music";
    fs::create_directories(music_ / "album");
    for (const char* song : {"album/one.mp3", "album/two.flac", "notes.txt"}) std::ofstream(music_ / song) << "x";
    library_ = fs::path(root_.path()) / "library";
    fs::create_directories(library_);
    fs::permissions(library_, fs::perms::owner_all, fs::perm_options::replace);
    data_ = library_ / "libraries" / std::string(64, 'c');
  }
  void TearDown() override { ::unsetenv("TAVLIN_FAKE_NAVIDROME"); }

  std::string identity() const {
    const int fd = ::open(music_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto id = DirectoryID(fd).value();
    ::close(fd);
    return id;
  }

  Result<std::unique_ptr<Server>> launch(bool resume, std::chrono::milliseconds limit = 20s) {
    return Server::launch(Context::background(), std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py", music_.string(),
                          identity(), resume, data_.string(), library_.string(),
                          {.childExecutable = TAVLIN_HOST_BINARY, .readyLimit = limit});
  }

  std::vector<std::string> sessionDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(library_)) {
      if (e.path().filename().string().starts_with("session-")) out.push_back(e.path().string());
    }
    return out;
  }

  bool navidromeGone() const {
    const std::string pid = readFileText((data_ / "fake.pid").string());
    if (pid.empty()) return true;
    for (int i = 0; i < 300; ++i) {
      if (::kill(std::stoi(pid), 0) != 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    sqlite3_open((data_ / "navidrome.db").c_str(), &db);
    char* error = nullptr;
    sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error;
    sqlite3_free(error);
    sqlite3_close(db);
  }

  std::string songId(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open((data_ / "navidrome.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM media_file WHERE path = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    std::string id;
    if (sqlite3_step(st) == SQLITE_ROW) id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return id;
  }

  tavlin::testing::TempDir root_;
  fs::path music_;
  fs::path library_;
  fs::path data_;
};

TEST_F(ManagedServer, LaunchesClaimsForwardsAndStops) {
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  const childConfig& cfg = (*server)->config();
  EXPECT_EQ(cfg.Prefix.size(), 49u);
  const std::string key = readFileText((data_ / "password.key").string());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(fs::status(data_ / "password.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(sessionDirs().size(), 1u);

  const Json env = Json::parse(readFileText((data_ / "fake-env.json").string()));
  EXPECT_EQ(env.size(), 15u);
  EXPECT_EQ(env["ND_PORT"], cfg.Port);
  EXPECT_EQ(env["ND_PASSWORDENCRYPTIONKEY"], key);
  EXPECT_EQ(env["ND_MUSICFOLDER"], music_.string());

  EXPECT_FALSE((*server)->claim(Context::background(), "admin", "password1"));
  EXPECT_EQ((*server)->claim(Context::background(), "admin", "wrong-password").message(),
            "이 폴더의 계정을 확인할 수 없습니다. 기존 폴더라면 저장해 둔 아이디와 비밀번호를 입력하세요.");

  // Forwarded whatever scheme and host the request carried; the query passes unchanged.
  net::ClientRequest ping;
  ping.url = "http://127.0.0.1:4533/rest/ping.view?u=admin&p=password1&f=json";
  auto answer = (*server)->RoundTrip(Context::background(), ping, {.maxBodyBytes = 65536});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find(R"("status": "ok")"), std::string::npos) << answer->body;

  const auto path = (*server)->TrackPath(Context::background(), songId("album/one.mp3"));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (music_ / "album" / "one.mp3").string());
  EXPECT_EQ((*server)->TrackPath(Context::background(), "nope").error().message(), "track not found in managed library");

  (*server)->stop();
  EXPECT_TRUE(sessionDirs().empty());
  EXPECT_TRUE(navidromeGone());
  EXPECT_EQ((*server)->RoundTrip(Context::background(), ping, {.maxBodyBytes = 100}).error().message(), "음악 서버가 종료됐습니다.");

  // Reopening the saved choice reuses the key byte for byte and finds the administrator.
  auto again = launch(true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readFileText((data_ / "password.key").string()), key);
}

// The fake keeps the parts of the Subsonic contract that later features use, reading tags with
// its own library; checked here once through the launch's transport.
TEST_F(ManagedServer, SubsonicMethodsThroughTheTransport) {
  const fs::path song = music_ / "album" / "tagged.flac";
  tavlin::testing::HostProcess sox("/usr/bin/sox", {.args = {"-n", "-r", "8000", "-c", "1", "--comment", "TITLE=Morning Song",
                                                             song.string(), "synth", "0.2", "sine", "440"}});
  ASSERT_EQ(sox.wait(), 0) << sox.stderrText();
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_FALSE((*server)->claim(Context::background(), "admin", "password1"));
  const auto call = [&](const std::string& method, const std::string& query) {
    net::ClientRequest r;
    r.url = "http://127.0.0.1:4533/rest/" + method + "?u=admin&p=password1&f=json&v=1.16.1&c=tavlin" + query;
    return (*server)->RoundTrip(Context::background(), r, {.maxBodyBytes = 1 << 20}).value();
  };
  const std::string id = songId("album/tagged.flac");
  const Json found = Json::parse(call("getSong.view", "&id=" + id).body);
  EXPECT_EQ(found["subsonic-response"]["song"]["title"], "Morning Song");
  EXPECT_EQ(found["subsonic-response"]["song"]["path"], "album/tagged.flac");
  EXPECT_EQ(call("download.view", "&id=" + id).body, readFileText(song.string()));
  EXPECT_EQ(Json::parse(call("getAlbum.view", "&id=nothing").body)["subsonic-response"]["error"]["code"], 70);
  const Json search = Json::parse(call("search3.view", "&query=morning").body);
  EXPECT_EQ(search["subsonic-response"]["searchResult3"]["song"].size(), 1u);
  EXPECT_EQ(Json::parse(call("getUser.view", "&username=admin").body)["subsonic-response"]["user"]["adminRole"], true);
  EXPECT_EQ(Json::parse(call("startScan.view", "").body)["subsonic-response"]["scanStatus"]["count"], 3);
  EXPECT_EQ(call("getCoverArt.view", "&id=" + id).headers.get("Content-Type"), "image/png");
  net::ClientRequest wrong;
  wrong.url = "http://127.0.0.1:4533/rest/getSong.view?u=admin&p=wrong&f=json&id=" + id;
  const Json refused = Json::parse((*server)->RoundTrip(Context::background(), wrong, {.maxBodyBytes = 65536})->body);
  EXPECT_EQ(refused["subsonic-response"]["error"]["code"], 40);
}

// Established TCP connections of this machine towards 127.0.0.1:`port`, from /proc/net/tcp.
int connectionsTo(const std::string& port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(std::stoi(port)));
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == wanted && state == "01") ++count;
  }
  return count;
}

TEST_F(ManagedServer, StreamsAnswersOverOneKeptConnection) {
  const fs::path song = music_ / "album" / "long.wav";
  tavlin::testing::HostProcess sox("/usr/bin/sox", {.args = {"-n", "-r", "44100", "-c", "2", "-b", "16", song.string(),
                                                             "synth", "3", "sine", "440"}});
  ASSERT_EQ(sox.wait(), 0) << sox.stderrText();
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_FALSE((*server)->claim(Context::background(), "admin", "password1"));
  const std::string port = (*server)->config().Port;

  net::ClientRequest download;
  download.url = "http://127.0.0.1:4533/rest/download.view?u=admin&p=password1&v=1.16.1&c=tavlin&id=" +
                 songId("album/long.wav");
  std::string streamed;
  int chunks = 0;
  std::string head;
  auto answer = (*server)->RoundTrip(Context::background(), download,
                                     {.onHead =
                                          [&](int status, const net::Headers& headers) {
                                            head = std::to_string(status) + " " + headers.get("Content-Type").value_or("");
                                            return streamed.empty();
                                          },
                                      .onBody =
                                          [&](std::string_view chunk) {
                                            streamed.append(chunk);
                                            ++chunks;
                                            return true;
                                          }});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(head, "200 audio/wav");
  EXPECT_TRUE(answer->body.empty());
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(streamed == readFileText(song.string())) << streamed.size();

  net::ClientRequest ping;
  ping.url = "http://127.0.0.1:4533/rest/ping.view?u=admin&p=password1&f=json";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*server)->RoundTrip(Context::background(), ping, {.maxBodyBytes = 4096}));
  EXPECT_EQ(connectionsTo(port), 1);
  (*server)->stop();
  EXPECT_EQ(connectionsTo(port), 0);
}

TEST_F(ManagedServer, StoredPathsOutsideTheFolderAreRefused) {
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  sql("INSERT INTO library (id, path) VALUES (2, '" + music_.string() + "/../elsewhere');"
      "INSERT INTO media_file (id, path, library_id, missing) VALUES "
      "('up', '../secret.mp3', 1, 0), ('abs', '/etc/passwd', 1, 0), ('double', 'album//one.mp3', 1, 0), "
      "('dot', './album/one.mp3', 1, 0), ('gone', 'album/one.mp3', 1, 1), ('other', 'x.mp3', 2, 0);");
  for (const char* id : {"up", "abs", "double", "dot", "other"}) {
    auto path = (*server)->TrackPath(Context::background(), id);
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error().message(), "track is outside the selected folder") << id;
  }
  EXPECT_EQ((*server)->TrackPath(Context::background(), "gone").error().message(), "track not found in managed library");
  EXPECT_EQ((*server)->TrackPath(Context::background(), "x' OR '1'='1").error().message(),
            "track not found in managed library");
}

TEST_F(ManagedServer, ReplacedFolderIsNoticedWhileNavidromeRuns) {
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE((*server)->hasSelectedDirectory());
  fs::rename(music_, fs::path(root_.path()) / "moved");
  fs::create_directory(music_);
  EXPECT_FALSE((*server)->hasSelectedDirectory());
  net::ClientRequest ping;
  ping.url = "http://127.0.0.1:4533/rest/ping.view";
  EXPECT_EQ((*server)->RoundTrip(Context::background(), ping, {.maxBodyBytes = 100}).error().message(),
            "선택한 음악 폴더가 변경되었거나 연결이 끊겼습니다. 원래 폴더를 연결하거나 다시 선택하세요.");
  EXPECT_EQ((*server)->TrackPath(Context::background(), "x").error().message(),
            "선택한 음악 폴더를 확인할 수 없습니다. 원래 폴더를 연결하거나 다시 선택하세요.");
}

// A drive mounted over the folder's path (or one unplugged and another plugged in) is another
// directory, even while the path still names a directory.
TEST_F(ManagedServer, VolumeMountedOverTheFolderIsNoticed) {
  // A mount namespace of this test's own, so that the mount is seen by no other program.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_EQ(::mount("tavlin-test", music_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  EXPECT_FALSE((*server)->hasSelectedDirectory());
  net::ClientRequest ping;
  ping.url = "http://127.0.0.1:4533/rest/ping.view";
  EXPECT_EQ((*server)->RoundTrip(Context::background(), ping, {.maxBodyBytes = 100}).error().message(),
            "선택한 음악 폴더가 변경되었거나 연결이 끊겼습니다. 원래 폴더를 연결하거나 다시 선택하세요.");
  ASSERT_EQ(::umount(music_.c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE((*server)->hasSelectedDirectory());
  EXPECT_TRUE((*server)->RoundTrip(Context::background(), ping, {.maxBodyBytes = 100}));
}

TEST_F(ManagedServer, KeyRules) {
  fs::create_directories(data_);
  fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(launch(true).error().message(), "저장된 폴더 계정 키가 없습니다.");
  std::ofstream(data_ / "navidrome.db") << "";
  EXPECT_EQ(launch(false).error().message(), "기존 계정 키를 복원한 뒤 다시 시도하세요.");
  EXPECT_FALSE(fs::exists(data_ / "password.key"));
  for (const size_t size : {63u, 65u}) {
    std::ofstream(data_ / "password.key", std::ios::trunc) << std::string(size, 'k');
    EXPECT_EQ(launch(true).error().message(), "저장된 폴더 계정 키를 읽을 수 없습니다.") << size;
    EXPECT_EQ(launch(false).error().message(), kNotStarted) << size;
  }
  EXPECT_TRUE(sessionDirs().empty());
}

TEST_F(ManagedServer, AFileWhereTheFolderWasIsRefused) {
  const fs::path file = fs::path(root_.path()) / "file";
  std::ofstream(file) << "x";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string fileIdentity = DirectoryID(fd).value();
  ::close(fd);
  auto server = Server::launch(Context::background(), std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py",
                               file.string(), fileIdentity, false, data_.string(), library_.string(),
                               {.childExecutable = TAVLIN_HOST_BINARY});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "음악 폴더를 확인하세요.");
}

TEST_F(ManagedServer, ClaimFailsWhenNavidromeIsGone) {
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  ::kill(std::stoi(readFileText((data_ / "fake.pid").string())), SIGKILL);
  ASSERT_TRUE(navidromeGone());
  EXPECT_EQ((*server)->claim(Context::background(), "admin", "password1").message(), "폴더 계정을 설정할 수 없습니다.");
}

TEST_F(ManagedServer, StopKillsANavidromeThatIgnoresTheInterrupt) {
  ::setenv("TAVLIN_FAKE_NAVIDROME", "ignore-sigint", 1);
  auto server = launch(false);
  ASSERT_TRUE(server) << server.error().message();
  const std::string pid = readFileText((data_ / "fake.pid").string());
  const auto started = std::chrono::steady_clock::now();
  (*server)->stop();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 3500ms);  // the interrupt was ignored: the kill came 4 s later
  EXPECT_LT(took, 8s);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
  EXPECT_TRUE((*server)->exited());
  EXPECT_TRUE(sessionDirs().empty());
}

TEST_F(ManagedServer, FolderOfAnotherIdentityIsRefused) {
  auto server = Server::launch(Context::background(), std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py",
                               music_.string(), "linux:other", false, data_.string(), library_.string(),
                               {.childExecutable = TAVLIN_HOST_BINARY});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "선택한 음악 폴더를 확인할 수 없습니다. 원래 폴더를 연결하거나 다시 선택하세요.");
  EXPECT_TRUE(sessionDirs().empty());
}

struct MisbehaviourCase {
  const char* mode;
  bool resume;
  std::string message;
};

class Misbehaving : public ManagedServer, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(Misbehaving, LaunchFailsCleanly) {
  if (GetParam().resume) {
    ASSERT_TRUE(launch(false));  // leaves a key and an empty account list behind
  }
  ::setenv("TAVLIN_FAKE_NAVIDROME", GetParam().mode, 1);
  const auto started = std::chrono::steady_clock::now();
  auto server = launch(GetParam().resume, 1500ms);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), GetParam().message);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(sessionDirs().empty());
  EXPECT_TRUE(navidromeGone());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Misbehaving,
    ::testing::Values(MisbehaviourCase{"exit", false, kNotStarted},
                      MisbehaviourCase{"ping-ok", false, "폴더용 Navidrome 시작 시간이 초과됐습니다."},
                      MisbehaviourCase{"other-type", false, "폴더용 Navidrome 시작 시간이 초과됐습니다."},
                      MisbehaviourCase{"broken-userlist", true,
                                       "저장한 음악 계정을 확인할 수 없습니다. 음악 폴더 설정을 다시 여세요."},
                      MisbehaviourCase{"", true, "서버 계정을 먼저 설정하세요."}),
    [](const auto& info) {
      std::string name = *info.param.mode ? info.param.mode : "no_admin";
      std::replace(name.begin(), name.end(), '-', '_');
      return name + (info.param.resume ? "_resume" : "");
    });

TEST(CleanPath, FollowsGoRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b", "a/b"}, {"a//b", "a/b"}, {"./a", "a"},  {"a/.", "a"},    {"a/../b", "b"}, {"../a", "../a"},
      {"/a/../..", "/"}, {"", "."},    {"/x/y/", "/x/y"}, {"a/b/..", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace tavlin::library
