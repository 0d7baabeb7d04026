/*
 * Builds edit requests in memory and hands them straight to serveEdit, with a real tagged FLAC
 * file in a temporary folder and a fake music server behind the handler. A test normally calls
 * enable() first, which ties the folder to the server's "/music" prefix and yields the key that
 * send() puts in its header. A command that should change the file then needs the revision from an
 * inspection of its present state. Checks look at the answer and, where a file is at stake, at the
 * disk too. Settings on the fake server bring about the cases that depend on what it reports or
 * serves.
 */
#include "editor/edit_handler.h"
#include "editor/tags.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/child_process.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/url_text.h"
#include "fake_subsonic.h"
#include "temp_dir.h"

namespace tavlin::editor {
namespace {

namespace fs = std::filesystem;

using testing::FakeNavidrome;

// GoogleTest builds a fresh fixture for each test, so an edited file or a changed fake server
// never reaches the next test. Within one test, a loop over cases shares both and has to restore
// what it changes.
class EditHandler : public ::testing::Test {
 protected:
  // No grant is made here, so that a test can also see the handler without one.
  EditHandler() {
    fs::create_directories(music_ + "/Artist/Album");
    makeSong("Artist/Album/01.flac");
    navidrome_.songs["s1"] = {"/music/Artist/Album/01.flac", music_ + "/Artist/Album/01.flac"};
    // trackPath stays empty, so the handler takes the path the fake server reports. The tests that
    // change serverPath depend on this.
    source_ = {.origin = navidrome_.origin(), .transport = &transport_};
  }
  // The ASSERT macros leave only this function, not the constructor that calls it. The function
  // must return void for them to compile.
  void makeSong(const std::string& relative) {
    const std::string path = music_ + "/" + relative;
    // With -n sox reads no input; it generates one second of a 440 Hz sine, mono at 8000 Hz, which
    // keeps the file small.
    ASSERT_FALSE(runCommand(Context::background(), {.program = "sox", .args = {"-n", "-r", "8000", "-c", "1", path, "synth", "1",
                                                                            "sine", "440"},
                                                    .searchPath = true}));
    // The values differ from what the fake index holds ("File Artist" here, "Indexed Artist"
    // there), so a test can tell which source an answer came from. Two genres are set so that a
    // later update can be shown to keep a tag with several values.
    ASSERT_FALSE(runCommand(Context::background(),
                            {.program = "/usr/bin/python3",
                             .args = {"-c", "import mutagen,sys; t=mutagen.File(sys.argv[1]); t['title']=['File Title']; "
                                            "t['artist']=['File Artist']; t['album']=['File Album']; t['genre']=['Jazz','Blues']; t.save()",
                                      path}}));
  }
  // The second argument is the folder as the server names it: "/music/Artist/Album/01.flac" stands
  // for Artist/Album/01.flac under music_. Until this runs key_ is empty.
  void enable() { key_ = editor_.Enable(music_, "/music").value(); }

  // Only reads the fixture's members, and is called from several threads at once; it is the
  // editor's lock that puts the edits in order.
  net::HttpResponse send(const std::string& body, std::string method = "POST", std::string target = kEditorPath,
                         std::map<std::string, std::string> headers = {}) {
    net::HttpRequest r{.method = std::move(method), .target = std::move(target), .body = body};
    r.headers.add("Authorization", "Bearer " + key_);
    r.headers.add("Content-Type", "application/json");
    // Set after the defaults and with set, not add, so a case replaces the good key or content
    // type instead of sending a second one.
    for (const auto& [name, value] : headers) r.headers.set(name, value);
    return serveEdit(editor_, source_, r);
  }
  // The parts are pasted in without escaping, so they must already be valid JSON text, and extra
  // must bring its own leading comma, as in ,"title":"X". The token has 32 hex digits in mixed
  // case, so both cases of letter have to be accepted.
  static std::string command(const std::string& action, const std::string& extra = "", const std::string& user = "admin") {
    return R"({"action":")" + action + R"(","id":"s1","auth":{"u":")" + user +
           R"(","t":"0123456789abcdef0123456789ABCDEF","s":"salt"})" + extra + "}";
  }
  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. A body that
  // does not parse gives an empty Json.
  Json inspect() {
    auto r = send(command("inspect"));
    EXPECT_EQ(r.status, 200) << r.body;
    return parseJson(r.body).value_or(Json());
  }
  // Gives an empty string when the body is not JSON or has no error member, so a success never
  // matches an expected code.
  static std::string errorOf(const net::HttpResponse& r) {
    auto j = parseJson(r.body);
    return j ? memberString(*j, "error").value_or("") : "";
  }

  // Must stay the first member: music_ and editor_ build their paths from it, and members are
  // destroyed in reverse order, so it also outlives them.
  testing::TempDir dir_;
  const std::string music_ = dir_.path() + "/Music";
  Editor editor_{dir_.path() + "/library-edit.json"};
  std::string key_;
  FakeNavidrome navidrome_;
  net::DefaultTransport transport_;
  // Holds a plain pointer to transport_, which is declared earlier and so is destroyed later.
  EditSource source_;
};

// The song and the administrator's credentials are in order here; just the grant is lacking. GET
// and POST then get the same plain text and no version header, whereas with a grant a GET is
// answered 405 with a code.
TEST_F(EditHandler, WithoutAGrantThereIsNoEndpoint) {
  for (const char* method : {"GET", "POST"}) {
    auto r = send(command("inspect"), method);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_FALSE(r.headers.has("X-Tavlin-Editor-Version"));
  }
}

// Each refused case starts from a good request and spoils one thing, so its status and code point
// to one rule. No case in the table changes the file, which lets the requests after it still use
// the song.
TEST_F(EditHandler, RequestRules) {
  enable();
  struct Case {
    const char* name;
    std::string method, target, body;
    std::map<std::string, std::string> headers;
    int status;
    const char* error;
  };
  const std::string inspect = command("inspect");
  // Has the right form, 64 hex digits, but is not the file's revision. Cases that use it get past
  // the format check and still cannot alter the song, which is why the longest allowed title ends
  // in 409 and not 200.
  const std::string rev = std::string(R"(,"revision":")") + std::string(64, 'a') + "\"";
  // In too_long the spaces come after a complete command. JSON allows white space there, so the
  // length alone is what refuses it. The size limits are tested from both sides: 513 bytes of id
  // give 400, while 512 pass the check and end in 403.
  const std::vector<Case> cases = {
      {"get", "GET", kEditorPath, inspect, {}, 405, "invalid"},
      {"query", "POST", std::string(kEditorPath) + "?x=1", inspect, {}, 405, "invalid"},
      {"bare_question_mark", "POST", std::string(kEditorPath) + "?", inspect, {}, 405, "invalid"},
      {"lower_case_bearer", "POST", kEditorPath, inspect, {{"Authorization", "bearer " + key_}}, 401, "editorKeyRequired"},
      {"wrong_key", "POST", kEditorPath, inspect, {{"Authorization", "Bearer " + std::string(43, 'A')}}, 401, "editorKeyRequired"},
      {"no_key", "POST", kEditorPath, inspect, {{"Authorization", ""}}, 401, "editorKeyRequired"},
      {"text_plain", "POST", kEditorPath, inspect, {{"Content-Type", "text/plain"}}, 415, "invalid"},
      {"extra_member", "POST", kEditorPath, command("inspect", R"(,"force":true)"), {}, 400, "invalid"},
      {"two_objects", "POST", kEditorPath, inspect + inspect, {}, 400, "invalid"},
      {"too_long", "POST", kEditorPath, command("inspect") + std::string(kMaxCommandBytes, ' '), {}, 400, "invalid"},
      {"inspect_with_revision", "POST", kEditorPath, command("inspect", rev), {}, 400, "invalid"},
      {"update_without_field", "POST", kEditorPath, command("update", rev), {}, 400, "invalid"},
      {"trash_with_title", "POST", kEditorPath, command("trash", rev + R"(,"title":"x")"), {}, 400, "invalid"},
      {"blank_title", "POST", kEditorPath, command("update", rev + R"(,"title":"   ")"), {}, 400, "invalid"},
      {"vertical_tab", "POST", kEditorPath, command("update", rev + R"(,"title":"a\u000bb")"), {}, 400, "invalid"},
      {"short_token", "POST", kEditorPath,
       R"({"action":"inspect","id":"s1","auth":{"u":"admin","t":"0123456789abcdef0123456789abcde","s":"s"}})", {}, 400, "invalid"},
      {"unknown_action", "POST", kEditorPath, command("delete", rev), {}, 400, "invalid"},
      {"short_revision", "POST", kEditorPath, command("trash", R"(,"revision":"abc")"), {}, 400, "invalid"},
      {"title_of_4097_bytes", "POST", kEditorPath, command("update", rev + R"(,"title":")" + std::string(4097, 't') + "\""), {}, 400,
       "invalid"},
      {"id_of_513_bytes", "POST", kEditorPath,
       R"({"action":"inspect","id":")" + std::string(513, 'i') + R"(","auth":{"u":"admin","t":"0123456789abcdef0123456789abcdef","s":"s"}})",
       {}, 400, "invalid"},
      {"user_of_513_bytes", "POST", kEditorPath, command("inspect", "", std::string(513, 'u')), {}, 400, "invalid"},
      // At the limits the command passes its check and reaches the server, which knows no such song.
      {"id_of_512_bytes", "POST", kEditorPath,
       R"({"action":"inspect","id":")" + std::string(512, 'i') + R"(","auth":{"u":"admin","t":"0123456789abcdef0123456789abcdef","s":"s"}})",
       {}, 403, "forbidden"},
      {"title_of_4096_bytes", "POST", kEditorPath, command("update", rev + R"(,"title":")" + std::string(4096, 't') + "\""), {}, 409,
       "stale"},
  };
  for (const Case& c : cases) {
    auto r = send(c.body, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.name;
    // Both headers are expected on refusals as well, whichever rule failed.
    EXPECT_EQ(r.headers.get("X-Tavlin-Editor-Version"), "1") << c.name;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.name;
  }
  // The media type is matched without regard to case and may carry a parameter, unlike the word
  // Bearer, which is refused in lower case above.
  auto charset = send(inspect, "POST", kEditorPath, {{"Content-Type", "Application/JSON; charset=utf-8"}});
  EXPECT_EQ(charset.status, 200) << charset.body;
  // this-> is needed because the local string inspect hides the method. The update needs the
  // current revision, since rev would give 409. An empty artist is a valid value, while a title of
  // blanks is refused.
  auto cleared = send(command("update", R"(,"revision":")" + memberString(this->inspect(), "revision").value() + R"(","artist":"")"));
  EXPECT_EQ(cleared.status, 200) << "an empty artist clears it: " << cleared.body;
}

TEST_F(EditHandler, InspectThenUpdateChangesTheFileAndTheRevision) {
  enable();
  const Json before = inspect();
  EXPECT_EQ(before["title"], "File Title") << "the file's own tags, not the index's";
  EXPECT_EQ(before["canEdit"], true);
  EXPECT_EQ(before["canDelete"], true);
  const std::string revision = before["revision"];
  ASSERT_EQ(revision.size(), 64u);
  const std::string content = readFile(music_ + "/Artist/Album/01.flac", 1 << 24).value();
  // Any change to the id, the path within the folder or a byte of the file gives a new revision.
  // The zero bytes keep the parts apart; they are added as characters because a "\0" literal would
  // append nothing.
  EXPECT_EQ(revision, sha256Hex(std::string("s1") + '\0' + "Artist/Album/01.flac" + '\0' + sha256Hex(content)));

  auto updated = send(command("update", R"(,"revision":")" + revision + R"(","title":"New Title","album":"New Album")"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  const Json after = parseJson(updated.body).value();
  EXPECT_EQ(after["title"], "New Title");
  EXPECT_EQ(after["album"], "New Album");
  EXPECT_EQ(after["artist"], "File Artist");
  EXPECT_FALSE(after.contains("scanPending")) << "the index caught up";
  // The update's answer already carries the new revision, so a phone can go on editing without
  // inspecting again.
  EXPECT_EQ(after["revision"], inspect()["revision"]);
  const auto tags = readTags(music_ + "/Artist/Album/01.flac").value();
  EXPECT_EQ(tags.at("TITLE"), std::vector<std::string>{"New Title"});
  // Genre was not in the command, so both values must survive, in order.
  EXPECT_EQ(tags.at("GENRE"), (std::vector<std::string>{"Jazz", "Blues"}));

  // The revision from before the change is no longer current.
  auto stale = send(command("update", R"(,"revision":")" + revision + R"(","title":"Other")"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorOf(stale), "stale");
}

TEST_F(EditHandler, AServerServingOtherBytesIsStaleAndNothingChanges) {
  enable();
  const std::string revision = inspect()["revision"];
  // Set after the inspection, so the revision still fits the file on disk and the 409 can come
  // only from the server's bytes being different.
  navidrome_.servedBytes = "not the file on disk";
  const std::string content = readFile(music_ + "/Artist/Album/01.flac", 1 << 24).value();
  // The empty string stands for the trash command, which takes no field; the other entry makes an
  // update.
  for (const std::string& extra : {std::string(R"(,"title":"X")"), std::string()}) {
    auto r = send(command(extra.empty() ? "trash" : "update", R"(,"revision":")" + revision + "\"" + extra));
    EXPECT_EQ(r.status, 409) << r.body;
  }
  EXPECT_EQ(readFile(music_ + "/Artist/Album/01.flac", 1 << 24).value(), content);
}

// Two phones change the same song from the same inspection: one wins, the other is told that
// its view is stale, and the file is the winner's edit.
TEST_F(EditHandler, TwoPhonesEditingTheSameSong) {
  // Both phones get this one revision. Whichever takes the lock first changes the file, and with
  // it the revision the second is checked against.
  enable();
  const std::string revision = inspect()["revision"];
  net::HttpResponse answers[2];
  std::thread phones[2];
  for (int i = 0; i < 2; ++i) {
    phones[i] = std::thread([&, i] {
      // Each thread writes its own element, and the answers are read only after both joins, so
      // they need no lock.
      answers[i] = send(command("update", R"(,"revision":")" + revision + R"(","title":"Phone )" + std::to_string(i) + "\""));
    });
  }
  for (auto& t : phones) t.join();
  // If both edits succeeded, the winner would be 0 and the 409 check on answer 1 would fail. If
  // neither did, the winner would be 1 and its check for 200 would fail.
  const int winner = answers[0].status == 200 ? 0 : 1;
  EXPECT_EQ(answers[winner].status, 200) << answers[winner].body;
  EXPECT_EQ(answers[1 - winner].status, 409) << answers[1 - winner].body;
  EXPECT_EQ(readTags(music_ + "/Artist/Album/01.flac").value().at("TITLE"),
            std::vector<std::string>{"Phone " + std::to_string(winner)});
}

TEST_F(EditHandler, TrashMovesTheFileAndAnswersADeletedSnapshot) {
  enable();
  const std::string revision = inspect()["revision"];
  auto r = send(command("trash", R"(,"revision":")" + revision + "\""));
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, so the order of the members counts too. The empty revision leaves the phone
  // nothing to send in a further command.
  EXPECT_EQ(r.body, R"({"id":"s1","title":"","artist":"","album":"","canEdit":false,"canDelete":false,"revision":"","deleted":true})");
  EXPECT_FALSE(fs::exists(music_ + "/Artist/Album/01.flac"));
  // The trash lies inside the music folder, so the server could still report a song from it;
  // WhoAndWhatMayBeEdited checks that such a song is refused.
  EXPECT_TRUE(fs::exists(music_ + "/.tavlin-trash"));
}

// DSF and DSDIFF are on the list of formats a phone may retag, but this machine's TagLib (1.13)
// reads neither. The files are made by the formats' published layouts and tagged by mutagen (no
// encoder on Debian writes them): the song shows as not editable, an update is refused with the
// file untouched, and it can still go to the trash.
TEST_F(EditHandler, DsdSongsAreNotRetaggedButCanBeTrashed) {
  enable();
  for (const std::string extension : {"dsf", "dff"}) {
    const std::string relative = "Artist/Album/02." + extension;
    const std::string path = music_ + "/" + relative;
    ASSERT_FALSE(runCommand(Context::background(),
                            {.program = "/usr/bin/python3",
                             .args = {TAVLIN_FIXTURES "/dsd_file.py", path, "File Title", "File Artist", "File Album"}}));
    // Reuses the id s1 because command() names no other song.
    navidrome_.songs["s1"] = {"/music/" + relative, path};
    const Json before = inspect();
    EXPECT_EQ(before["canEdit"], false) << extension;
    EXPECT_EQ(before["canDelete"], true) << extension;
    const std::string revision = before["revision"];
    const std::string original = readFile(path, 1 << 24).value();

    // The revision is current, so the refusal is about the format: 422, not the 409 of a stale
    // view.
    auto refused = send(command("update", R"(,"revision":")" + revision + R"(","title":"New Title")"));
    EXPECT_EQ(refused.status, 422) << extension << ": " << refused.body;
    EXPECT_EQ(errorOf(refused), "unsupported") << extension;
    EXPECT_EQ(readFile(path, 1 << 24).value(), original) << extension;

    // The same revision is still good because the refused update left the bytes as they were.
    auto trashed = send(command("trash", R"(,"revision":")" + revision + "\""));
    EXPECT_EQ(trashed.status, 200) << extension << ": " << trashed.body;
    EXPECT_FALSE(fs::exists(path)) << extension;
  }
}

TEST_F(EditHandler, APendingScanReportsWhatTheIndexStillShows) {
  enable();
  // The file is changed all the same, so the answer is 200; it only adds that the index is behind.
  navidrome_.scanCatchesUp = false;
  const std::string revision = inspect()["revision"];
  auto r = send(command("update", R"(,"revision":")" + revision + R"(","artist":"")"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = parseJson(r.body).value();
  EXPECT_EQ(j["scanPending"], true);
  // Lists just the field that was sent, with the index's value and not the file's "File Artist".
  EXPECT_EQ(j["indexBefore"], Json({{"artist", "Indexed Artist"}}));
}

TEST_F(EditHandler, WhoAndWhatMayBeEdited) {
  enable();
  // The linked path leads to the very same file, so the link itself is the one reason to refuse
  // it.
  fs::create_directory_symlink(music_ + "/Artist", music_ + "/Linked");
  struct Case {
    const char* name;
    std::function<void(FakeNavidrome&)> arrange;
    std::string user;
    int status;
    const char* error;
  };
  // The first four cases concern the user or what the server says of the song and give 403; the
  // last three concern where the file lies and give 422. All send inspect, so even reading is
  // refused.
  const std::vector<Case> cases = {
      {"not_an_administrator", [](FakeNavidrome&) {}, "guest", 403, "forbidden"},
      {"unknown_credentials", [](FakeNavidrome&) {}, "nobody", 403, "forbidden"},
      {"another_id", [](FakeNavidrome& n) { n.otherId = "s2"; }, "admin", 403, "forbidden"},
      {"a_video", [](FakeNavidrome& n) { n.songs["s1"].video = true; }, "admin", 403, "forbidden"},
      {"outside_the_folder", [](FakeNavidrome& n) { n.songs["s1"].serverPath = "/elsewhere/01.flac"; }, "admin", 422, "unsupported"},
      {"through_a_link", [](FakeNavidrome& n) { n.songs["s1"].serverPath = "/music/Linked/Album/01.flac"; }, "admin", 422,
       "unsupported"},
      {"in_the_trash", [](FakeNavidrome& n) { n.songs["s1"].serverPath = "/music/.tavlin-trash/x/01.flac"; }, "admin", 422,
       "unsupported"},
  };
  for (const Case& c : cases) {
    // The cases share one fake server. A new case that changes anything besides songs and otherId
    // must have it reset at the end of this loop.
    const auto saved = navidrome_.songs;
    c.arrange(navidrome_);
    auto r = send(command("inspect", "", c.user));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.name;
    navidrome_.songs = saved;
    navidrome_.otherId.clear();
  }
}

// Anyone who can write to the folder (a synced or shared one) can swap a FIFO in after the path
// was checked; opening it for reading would wait for a writer for ever, holding the edit and the
// editor's lock. Here a FIFO and the song trade places as fast as the kernel allows while phones
// inspect the song: every inspection must answer, with the song or as not editable.
TEST_F(EditHandler, AFifoSwappedInForTheSongNeverHoldsAnInspection) {
  enable();
  const std::string song = music_ + "/Artist/Album/01.flac";
  const std::string fifo = music_ + "/Artist/Album/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop = false;
  // RENAME_EXCHANGE swaps the two names in one step, so the song's name always exists, and an
  // inspection finds either the song or the FIFO there, never a gap.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, song.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  // A reader stuck on the FIFO is let go by a writer opening it, wherever it lies by then.
  const auto release = [&] {
    // The swapping has to end before the names are opened, or the FIFO could move from one to the
    // other and be missed. The join is also needed because destroying a running std::thread ends
    // the program.
    stop = true;
    swapper.join();
    for (const std::string& path : {song, fifo}) {
      // Without a reader, O_NONBLOCK makes opening a FIFO for writing fail at once instead of
      // waiting. On the song the open succeeds and, with no O_TRUNC, changes nothing.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  };
  std::map<int, int> answers;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Runs on its own thread so that this one can give up after ten seconds.
    auto inspected = std::async(std::launch::async, [this] { return send(command("inspect")); });
    if (inspected.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Must come before the wait: a future from std::async also waits in its destructor, so
      // leaving with the reader still stuck would hang the test instead of failing it.
      release();
      inspected.wait();
      FAIL() << "inspection " << attempt << " was held by the FIFO";
    }
    const auto r = inspected.get();
    ++answers[r.status];
    if (r.status != 200) {
      EXPECT_EQ(errorOf(r), "unsupported") << r.status << " " << r.body;
    }
  }
  release();
  // The 200 on the right is the number of attempts, not a status: 150 songs and 50 refusals would
  // do, but one answer of another kind leaves the sum at 199.
  EXPECT_EQ(answers[200] + answers[422], 200) << "other answers";
  // Without at least one refusal the FIFO was never met, and the test would have shown nothing.
  EXPECT_GT(answers[422], 0) << "the FIFO never stood in the song's place";
}

}  // namespace
}  // namespace tavlin::editor
