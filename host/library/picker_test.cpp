/*
 * Tests the folder picker through its public calls, with substitutes on both sides: a fake portal
 * reached by its own bus address, and shell scripts acting as the chooser program. The picker
 * takes its language and the bus from the environment, so the tests set those variables before
 * they call it. The bus address stays set after a test, so a test that lets the portal be tried
 * sets its own address first. Results come in three forms that the tests keep apart: a path, an
 * empty path for a cancel, and an error.
 */
#include "library/picker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "fake_portal.h"
#include "temp_dir.h"

namespace tavlin::library {
namespace {

namespace fs = std::filesystem;

TEST(Picker, PromptFollowsTheFirstSetLocale) {
  // Columns are LC_ALL, LC_MESSAGES, LANG and the expected prompt. A blank LC_ALL (" ") is passed
  // over like an empty one, so de_DE decides; "C" counts as set and gives English although LANG is
  // Korean.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"", "", "ko_KR.UTF-8", "음악 폴더 선택"},        {" ", "de_DE", "ja_JP", "Musikordner wählen"},
      {"FR_fr", "", "", "Choisir un dossier de musique"}, {"", "", "", "Select music folder"},
      {"C", "", "ko_KR", "Select music folder"},           {"", "pt_BR", "", "Escolher pasta de música"},
  };
  for (const auto& [all, messages, lang, prompt] : cases) {
    ::setenv("LC_ALL", all, 1);
    ::setenv("LC_MESSAGES", messages, 1);
    ::setenv("LANG", lang, 1);
    EXPECT_EQ(pickerPrompt(), prompt) << all << "|" << messages << "|" << lang;
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
}

// A chooser program standing in for zenity, written by the test.
std::string chooser(const tavlin::testing::TempDir& dir, const std::string& body) {
  // Repeated calls with the same directory replace the same file, so a script is valid until the
  // next call.
  const fs::path path = fs::path(dir.path()) / "zenity";
  // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// The same text as kPickerUnavailable, spelled out here so that a changed message fails these
// tests.
const char* const kCannotOpen = "폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요.";

TEST(Picker, ChooserProgramGivesThePathOrNothingOnCancel) {
  tavlin::testing::TempDir dir;
  // With the portal switched off, the result comes from the script alone.
  const auto pick = [&](const std::string& body) {
    return PickFolder(Context::background(), {.portal = false, .choosers = {chooser(dir, body)}});
  };
  // Without --file-selection as its first argument the script ends with status 1, which reads as a
  // cancel, and the path check below fails.
  auto picked = pick("[ \"$1\" = --file-selection ] && echo '/srv/music/'");
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(*picked, "/srv/music/");
  // Status 1 is the user's cancel: a success holding an empty path, unlike status 5 below, which
  // is an error.
  auto cancelled = pick("exit 1");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  auto broken = pick("exit 5");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), kCannotOpen);
}

TEST(Picker, NoChooserOnThisSystem) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // The bus address names a socket that does not exist, so the portal step gives no value and the
  // picker goes on to two programs that do not exist either.
  auto none = PickFolder(Context::background(), {.choosers = {"/nonexistent/zenity", "/nonexistent/kdialog"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kCannotOpen);
}

using tavlin::testing::PortalKind;

// One row of the portal test: how the fake portal behaves and what the picker must give back.
struct PortalCase {
  const char* name;
  tavlin::testing::PortalBehaviour portal;
  const char* expected;  // the path, or the error message after "error: "
};

// The portal answers first; the chooser program is asked only when no usable portal answered.
TEST(Picker, PortalAnswersOrHandsOverToTheChooserProgram) {
  // "/from/zenity" marks the rows where the portal gave no usable answer, such as version 2, below
  // the required 3. A folder that was chosen but is not local is an error instead: the chooser
  // program is not asked after the user has already answered.
  const PortalCase cases[] = {
      {"picked", {.uri = "file:///srv/My%20Music/"}, "/srv/My Music/"},
      {"picked on localhost", {.uri = "file://localhost/srv/m%C3%BAsica"}, "/srv/música"},
      {"cancelled", {.mode = "cancel"}, ""},
      {"dialog failed", {.mode = "fail"}, "/from/zenity"},
      {"no file chooser for this desktop", {.kind = PortalKind::xdgWithoutChooser}, "/from/zenity"},
      {"no portal on the bus", {.kind = PortalKind::none}, "/from/zenity"},
      {"answer from another program first", {.mode = "spoof", .uri = "file:///srv/right"}, "/srv/right"},
      {"portal without folders", {.uri = "file:///srv/music", .kind = PortalKind::standIn, .version = 2}, "/from/zenity"},
      {"request at the portal's own path", {.mode = "moved", .uri = "file:///srv/moved", .kind = PortalKind::standIn},
       "/srv/moved"},
      {"remote folder", {.uri = "sftp://nas/music"}, "error: 폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요."},
      {"folder on another host", {.uri = "file://nas/music"}, "error: 폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요."},
      {"NUL in the path", {.uri = "file:///srv/a%00b"}, "error: 폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요."},
  };
  tavlin::testing::TempDir dir;
  const std::string zenity = chooser(dir, "echo /from/zenity");
  for (const auto& c : cases) {
    tavlin::testing::FakePortal portal(c.portal);
    ASSERT_TRUE(portal.ready()) << c.name;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
    // The script is on offer in every row, so a wrong handover shows up as "/from/zenity".
    auto picked = PickFolder(Context::background(), {.choosers = {zenity}});
    // Folds value and error into one string, so that one comparison covers both.
    const std::string got = picked ? *picked : "error: " + picked.error().message();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Picker, PortalIsAskedForAFolderWithThePrompt) {
  tavlin::testing::FakePortal portal({.uri = "file:///srv/music"});
  ASSERT_TRUE(portal.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
  ::setenv("LC_ALL", "ko_KR.UTF-8", 1);
  // With no chooser programs listed, success can come from the portal alone.
  ASSERT_TRUE(PickFolder(Context::background(), {.choosers = {}}));
  ::unsetenv("LC_ALL");
  const auto calls = portal.calls();
  // A single record also shows that a dialog which was answered gets no Close call.
  ASSERT_EQ(calls.size(), 1u);
  const Json call = Json::parse(calls[0]);
  EXPECT_EQ(call["title"], "음악 폴더 선택");
  EXPECT_EQ(call["parent"], "");
  EXPECT_EQ(call["options"]["directory"], true);
  EXPECT_EQ(call["options"]["modal"], true);
  // The request carries our own token, so that its answer could be watched before the call.
  const std::string handle = call["handle"];
  // The token is the last element of the request path, after the final slash.
  EXPECT_TRUE(handle.substr(handle.rfind('/') + 1).starts_with("tavlin")) << handle;
}

TEST(Picker, GivingUpClosesThePortalDialog) {
  tavlin::testing::FakePortal portal({.mode = "silent"});
  ASSERT_TRUE(portal.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str(), 1);
  auto [context, cancel] = withCancel(Context::background());
  // The user gives up once the dialog is open.
  std::thread user([&portal, cancel = cancel] {
    // Waits at most 500 × 10 ms = 5 s for OpenFile to be recorded, so a missing call fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && portal.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto picked = PickFolder(context, {.choosers = {}});
  user.join();
  ASSERT_FALSE(picked);
  EXPECT_TRUE(is(picked.error(), ErrCanceled));
  // The limit covers opening the dialog as well as giving up, since the clock starts before
  // PickFolder.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The Close call is on its way when PickFolder returns; the portal records it shortly after.
  for (int i = 0; i < 100 && portal.calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto calls = portal.calls();
  // OpenFile comes first, then Close.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Json::parse(calls[1])["call"], "Close");
}

}  // namespace
}  // namespace tavlin::library
