// A fresh directory under the system's temporary folder, removed with the object.
#pragma once

#include <string>

namespace tavlin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string readFileText(const std::string& path);

// A loopback TCP listener on a free port: its descriptor, and the port in `port`.
int listenOnFreePort(int& port);

// The kernel's view (`ss -tno`) of the established TCP connection whose local port is
// `localPort`: its line with the socket's timers ("timer:(keepalive,29sec,0)"), "" if none.
std::string socketTimers(int localPort);
// Whether those timers show TCP keep-alive with its first probe due within 30 s ("29sec" or
// "30sec" by the time `ss` looks).
bool keepAliveDueWithin30s(const std::string& timers);

}  // namespace tavlin::testing
