// The Editor owns the grant file ("library-edit.json" in the state directory): turning editing
// on for one folder, off, issuing further pairing keys and checking a presented key. Its lock
// also serialises every edit request, which takes it through lock(); the settings are kept in
// memory and read without it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "control/backend.h"
#include "editor/grant.h"

namespace tavlin::editor {

inline constexpr const char* kEnterAbsolutePath = "음악 폴더의 절대 경로를 입력하세요.";
inline constexpr const char* kCannotOpenFolder = "음악 폴더를 열 수 없습니다.";
inline constexpr const char* kChooseLibraryFolder = "음악 라이브러리 폴더를 선택하세요.";
inline constexpr const char* kCheckServerPath = "Navidrome의 음악 폴더 절대 경로를 확인하세요.";
inline constexpr const char* kAllowFolderFirst = "먼저 편집할 음악 폴더를 승인하세요.";
inline constexpr const char* kFolderChanged = "승인한 음악 폴더를 확인할 수 없습니다. 폴더를 다시 선택하세요.";
inline constexpr const char* kAllKeysIssued =
    "추가 키 32개를 모두 발급했습니다. 새 키가 필요하면 전체 키를 재발급한 뒤 기존 휴대폰도 다시 연결하세요.";

// A handle on the granted folder through which every open stays inside it: no "..", no
// symbolic link and no magic link can lead out (openat2 with RESOLVE_BENEATH).
class ConfinedDir {
 public:
  explicit ConfinedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  // Opens `relative` inside the folder; a path that would leave it fails.
  Result<UniqueFd> open(const std::string& relative, int flags, mode_t mode = 0) const;

 private:
  UniqueFd fd_;
};

class Editor final : public control::LibraryEditor {
 public:
  explicit Editor(std::string grantFile) : file_(std::move(grantFile)) {}

  // Never waits for an edit in progress, nor for the disk once read: this editor is the grant
  // file's one writer and remembers what it last wrote.
  std::pair<std::string, std::string> Settings() override;
  Result<std::string> Enable(const std::string& root, const std::string& originRoot) override;
  Error Disable() override;
  Result<std::string> AddKey() override;
  bool AcceptsKey(const std::string& key) override;

  // For the edit requests, which hold the lock for their whole duration.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // With the lock held: the valid grant, if any.
  std::optional<Grant> load() const;
  // The granted folder, after checking that it is still the one that was granted.
  static Result<ConfinedDir> openRoot(const Grant& grant);

 private:
  Result<std::string> issueKey(Grant& grant);
  void remember(std::pair<std::string, std::string> settings);

  std::mutex mu_;
  const std::string file_;
  std::mutex settingsMu_;  // held only to read or replace settings_
  // The grant's folders as last written here, or as read from the file when first asked.
  std::optional<std::pair<std::string, std::string>> settings_;
};

}  // namespace tavlin::editor
