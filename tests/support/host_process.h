// The real tavlin-direct-host binary started as a child with a private configuration
// directory, its standard streams captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tavlin::testing {

struct HostOptions {
  std::vector<std::string> args = {"--no-browser"};
  std::map<std::string, std::string> env;  // added to (or replacing) the test's own environment
  bool closedStdout = false;               // standard output is a pipe whose reader is gone
  bool stdinPipe = false;                  // standard input is a pipe the test writes (else /dev/null)
};

class HostProcess {
 public:
  HostProcess(const std::string& binary, const HostOptions& options);
  ~HostProcess();  // kills the child if it still runs
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The first line of standard output (without the newline), if one arrives in time.
  std::optional<std::string> firstLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the exit; the exit status, or none on timeout (or death by signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int sig);
  // With stdinPipe: write to the child's standard input, or close it (as a dying parent would).
  bool writeStdin(const std::string& bytes);
  void closeStdin();
  // Everything written to standard output and standard error so far (complete after wait()).
  std::string stdoutText();
  std::string stderrText();
  pid_t pid() const { return pid_; }

 private:
  void drain(int fd, std::string& into, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  std::string outText_;
  std::string errText_;
  std::optional<int> status_;
};

// The port and token of a control URL line "http://127.0.0.1:<port>/#<token>".
struct ControlUrl {
  int port = 0;
  std::string address;
  std::string token;
};
std::optional<ControlUrl> parseControlUrl(const std::string& line);

}  // namespace tavlin::testing
