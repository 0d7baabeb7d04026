// Child processes: spawned with chosen standard streams, a clean signal state and a pidfd, waited
// for under a Context, stopped by the interrupt-then-kill rule, or handed to the one reaper
// thread of the process when nobody waits for them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tavlin {

enum class Stream {
  inherit,  // this process's own
  null,     // /dev/null
  pipe,     // a pipe whose other end the ChildProcess holds (take it with takeStdin and so on)
};

struct SpawnOptions {
  std::string program;            // a path, or with searchPath a name looked up in PATH
  std::vector<std::string> args;  // after the program's own name
  bool searchPath = false;
  std::optional<std::vector<std::string>> env;  // NAME=value entries; none: this process's
  std::string workingDir;                       // empty: this process's
  Stream in = Stream::inherit;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
};

// The wait status of an ended child, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool exited() const;      // ended by exit (else by a signal)
  int code() const;         // with exited()
  int signal() const;       // without exited()
  bool success() const { return exited() && code() == 0; }
};

class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child nobody collected is handed to the reaper, so it never lingers as a zombie.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  UniqueFd takeStdin() { return std::move(in_); }
  UniqueFd takeStdout() { return std::move(out_); }
  UniqueFd takeStderr() { return std::move(err_); }

  // Whether the child has ended (it may not be collected yet). Safe from any thread.
  bool exited() const;
  // Waits for the end and collects it; none when `context` ended first.
  std::optional<ExitStatus> wait(const Context& context);
  // The stop rule: an interrupt (the kill signal where that cannot be sent), the kill signal if
  // the child is still there `grace` later; then collects it.
  ExitStatus stop(std::chrono::milliseconds grace);
  // Waits for the end; when `context` ends first, stops the child by the rule above.
  ExitStatus runToEnd(const Context& context, std::chrono::milliseconds grace);

 private:
  ChildProcess() = default;
  ExitStatus collect();
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  std::atomic<bool> collected_ = false;  // status_ is set (read by exited() from other threads)
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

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

// Runs a command to its end, its standard input /dev/null and whatever output is not captured
// going to /dev/null. When `context` ends first, the command is stopped by the interrupt-then-
// kill rule with `killAfter` as the grace. A non-zero exit (ExitStatusError) or a signal is an
// error.
Error runCommand(const Context& context, SpawnOptions command, const RunOptions& options = {});

// Children that the process's reaper still waits for (for tests).
size_t reaperPending();

}  // namespace tavlin
