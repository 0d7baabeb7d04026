// The library child: a second copy of the host that runs Navidrome and stops it when the host's
// end of its standard input closes, so Navidrome never outlives the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tavlin::library {

struct childConfig {
  std::string Binary;      // absolute path of the Navidrome program
  std::string Folder;      // absolute, symlink-resolved music folder
  std::string Data;        // the folder's data directory
  std::string Port;        // loopback port, decimal
  std::string Prefix;      // base path: "/" and 48 hex digits
  std::string SessionDir;  // this launch's session directory
};

// One compact JSON object, keys in field order, and a newline.
std::string encodeChildConfig(const childConfig& config);
// Keys matched regardless of letter case, unknown keys ignored.
Result<childConfig> parseChildConfig(std::string_view line);

struct NavidromeCommand {
  std::string program;
  std::vector<std::string> args;
  std::string workingDir;
  std::vector<std::string> env;  // NAME=value
};

// The Navidrome command for `config`: the inherited environment without any ND_ variable (in any
// letter case), then the fifteen fixed entries. Fails when the data directory's key is unreadable.
Result<NavidromeCommand> command(const childConfig& config, const std::vector<std::string>& inheritedEnv);

// A program that ended with a non-zero exit status.
class ExitStatusError final : public ErrorValue {
 public:
  explicit ExitStatusError(int status) : status_(status) {}
  std::string message() const override { return "exit status " + std::to_string(status_); }
  int status() const { return status_; }

 private:
  int status_;
};

struct RunOptions {
  std::string* capturedStdout = nullptr;  // when set, standard output is collected here
  std::string* capturedStderr = nullptr;  // when set, standard error is collected here
  std::chrono::milliseconds killAfter{4000};
};

// Runs the command to its end. When `context` ends first, Navidrome gets an interrupt, and the
// kill signal if it has not exited `killAfter` later. A non-zero exit or a signal is an error.
Error run(const Context& context, const NavidromeCommand& cmd, const RunOptions& options = {});

// The library child mode: one configuration line on `inputFd`, then Navidrome until the input
// ends or Navidrome exits.
Error RunChild(int inputFd);

}  // namespace tavlin::library
