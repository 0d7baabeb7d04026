// The progress record of the direct connection, as the backend keeps it and the page shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tavlin::control {

// The port-forwarding rule the user adds by hand when the router cannot be set up automatically.
struct ManualForward {
  std::string LANIP;
  uint16_t ExternalPort = 0;
  uint16_t InternalPort = 0;
  std::string Protocol;
  bool operator==(const ManualForward&) const = default;
};

enum class ConnectionPhase { idle, starting, ready, stopping, error };

// The phase as the control API and the page name it.
constexpr std::string_view phaseText(ConnectionPhase phase) {
  switch (phase) {
    case ConnectionPhase::idle: return "idle";
    case ConnectionPhase::starting: return "starting";
    case ConnectionPhase::ready: return "ready";
    case ConnectionPhase::stopping: return "stopping";
    case ConnectionPhase::error: return "error";
  }
  return "error";
}

inline std::ostream& operator<<(std::ostream& out, ConnectionPhase phase) { return out << phaseText(phase); }

// Quitting is refused while a connection runs or is being set up.
inline constexpr const char* kStopBeforeQuit = "직접 연결을 중지한 뒤 종료하세요.";
// An unreachable report outside a ready connection behind a router.
inline constexpr const char* kCheckConnectionStatus = "현재 연결 상태를 다시 확인하세요.";

struct Status {
  ConnectionPhase Phase = ConnectionPhase::idle;
  std::string Message;  // Korean; localised on output
  std::string Address;  // "https://" + host when ready
  std::string RouterURL;
  std::optional<control::ManualForward> ManualForward;
  bool CanReportUnreachable = false;
  bool operator==(const Status&) const = default;
};

}  // namespace tavlin::control
