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

// A loopback TCP listener on a free port: its descriptor, and the port in `port`.
int listenOnFreePort(int& port);

}  // namespace tavlin::testing
