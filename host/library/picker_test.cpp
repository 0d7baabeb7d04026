#include "library/picker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace tavlin::library {
namespace {

namespace fs = std::filesystem;

TEST(Picker, PromptFollowsTheFirstSetLocale) {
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
  const fs::path path = fs::path(dir.path()) / "zenity";
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

TEST(Picker, ReturnsThePathOrNothingOnCancel) {
  tavlin::testing::TempDir dir;
  auto picked = PickFolder(Context::background(), {chooser(dir, "[ \"$1\" = --file-selection ] && echo '/srv/music/'")});
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(*picked, "/srv/music/");
  auto cancelled = PickFolder(Context::background(), {chooser(dir, "exit 1")});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  auto broken = PickFolder(Context::background(), {chooser(dir, "exit 5")});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요.");
}

TEST(Picker, NoChooserOnThisSystem) {
  auto none = PickFolder(Context::background(), {"/nonexistent/zenity", "/nonexistent/kdialog"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "폴더 선택 창을 열 수 없습니다. 폴더의 전체 경로를 입력하세요.");
}

}  // namespace
}  // namespace tavlin::library
