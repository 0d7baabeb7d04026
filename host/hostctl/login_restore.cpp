// Restoring the last ready connection after login: the record "last-active-connection.json"
// names its host and music source; it is written when a connection becomes ready while
// recovery is armed, removed whenever the user stops, quits, reports or changes the connection,
// and kept when the process is merely ended (logout, shutdown).
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "hostctl/controller.h"
#include "hostctl/host_check.h"

namespace tavlin::hostctl {
namespace {

// One deadline covers a whole attempt: the check and the route lookup share the same limited
// context.
constexpr auto kLoginCheckLimit = std::chrono::seconds(30);
constexpr auto kLoginFirstPause = std::chrono::seconds(1);
constexpr auto kLoginLongestPause = std::chrono::seconds(30);

struct LoginRecord {
  std::string host;
  std::string source;
};

// Only the host is required. A missing or non-string source becomes "", which ConfigureLogin then
// compares with the library's current source.
std::optional<LoginRecord> parseLoginRecord(const std::string& text) {
  auto json = parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  const Json* host = findMember(*json, "host");
  if (host == nullptr || !host->is_string()) return std::nullopt;
  const Json* source = findMember(*json, "source");
  return LoginRecord{host->get<std::string>(), source != nullptr && source->is_string() ? source->get<std::string>() : ""};
}

}  // namespace

Error Controller::forgetLoginHost() {
  if (loginFile_.empty()) return Error();
  if (removeIfExists(loginFile_)) {
    return newError("로그인 복구 기록을 지우지 못했습니다. Mac 로그인 항목에서 Tavlin Connect를 끄세요.");
  }
  return Error();
}

// Stores the host as requested, so an empty one brings back automatic detection at the next login.
Error Controller::rememberLoginHost() {
  if (!loginArmed_ || loginFile_.empty()) return Error();
  auto source = library_->LoginSource();
  if (!source) return source.error();
  const std::filesystem::path file(loginFile_);
  const std::string record = Json({{"host", requestedHost_}, {"source", *source}}).dump() + "\n";
  return writeFileAtomic(file.parent_path().string(), file.filename().string(), record, {.tempPattern = "active-*.tmp"});
}

// The armed flag is set before the phase is looked at, so a connection that becomes ready later
// can still write its record. Switching off cancels a running restore only; a connection that is
// not a restore keeps running and just loses its record.
Error Controller::ConfigureLogin(bool enabled, bool restore) {
  std::lock_guard lock(mu_);
  if (loginFile_.empty()) return newError("Mac 앱에서 로그인 복구를 설정하세요.");
  if (closing_ || parent_.done()) return Error();
  loginArmed_ = enabled;
  if (!enabled) {
    if (done_ && restoring_) {
      status_ = {.Phase = control::ConnectionPhase::stopping, .Message = "로그인 복구를 중지하고 있습니다."};
      cancel_();
    }
    return forgetLoginHost();
  }
  if (status_.Phase == control::ConnectionPhase::ready) return rememberLoginHost();
  if (!restore || status_.Phase != control::ConnectionPhase::idle || done_ || libraryEditing_) return Error();

  struct stat st;
  // Only ENOENT counts as having no record. Other stat failures go on to the read, so they can
  // surface as an unreadable record.
  if (::stat(loginFile_.c_str(), &st) != 0 && errno == ENOENT) return Error();
  const char* const unreadable = "로그인 복구 기록을 읽을 수 없습니다. 직접 연결을 다시 시작하세요.";
  auto text = readFile(loginFile_);
  const auto record = text ? parseLoginRecord(*text) : std::nullopt;
  if (!record) {
    status_ = {.Phase = control::ConnectionPhase::error, .Message = unreadable};
    return newError(unreadable);
  }
  auto source = library_->LoginSource();
  if (!source) {
    const char* const unknown = "저장된 음악 소스를 확인할 수 없습니다. 음악 폴더 설정을 확인하세요.";
    status_ = {.Phase = control::ConnectionPhase::error, .Message = unknown};
    return newError(unknown);
  }
  // A record made for another source is dropped rather than restored, because the same address
  // would then serve different music.
  if (record->source != *source) {
    status_ = {.Phase = control::ConnectionPhase::idle, .Message = "음악 소스가 변경되었습니다. 현재 소스로 직접 연결을 시작하세요."};
    return forgetLoginHost();
  }
  // The host comes from a file, so it passes the same check as typed input. On failure the record
  // stays.
  auto host = checkedHost(record->host);
  if (!host) {
    status_ = {.Phase = control::ConnectionPhase::error, .Message = host.error().message()};
    return host.error();
  }
  begin(*host, true);
  return Error();
}

// Returns success once the check and the route lookup both succeed within one attempt. Between
// attempts the pause doubles from 1 s: 1, 2, 4, 8, 16, then 30 because 32 is capped.
Error Controller::waitForLoginOrigin(const Context& context) {
  auto selection = library_->selected();
  if (!selection) return selection.error();
  auto pause = std::chrono::duration_cast<Clock::duration>(kLoginFirstPause);
  for (;;) {
    auto [limited, cancel] = withTimeout(context, kLoginCheckLimit, *ops_.clock);
    const Error checked = ops_.check(limited);
    // A failed check is final only if a folder is selected and stat does not report it missing. A
    // missing folder may sit on an unplugged drive, so waiting goes on. Testing context.done()
    // keeps a cancellation from being reported as a bad folder setting.
    if (checked && !selection->folder.empty() && !context.done()) {
      struct stat st;
      if (::stat(selection->folder.c_str(), &st) == 0 || errno != ENOENT) {
        cancel();
        return wrapf("저장한 음악 폴더 설정을 확인하고 다시 시작하세요. (%w)", checked);
      }
      set(control::ConnectionPhase::starting, "음악 폴더가 있는 드라이브를 연결하면 직접 연결을 복구합니다.");
    }
    const bool routed = !checked && ops_.route(limited).has_value();
    cancel();
    if (routed) return Error();
    if (context.sleepFor(pause, *ops_.clock)) return context.err();
    pause = std::min<Clock::duration>(pause * 2, kLoginLongestPause);
  }
}

}  // namespace tavlin::hostctl
