// Child processes and process signals.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/unique_fd.h"

namespace tavlin {

struct DetachedOptions {
  // Standard output goes to a pipe whose read end is returned; otherwise it is inherited.
  bool captureStdout = false;
  // Standard error goes to /dev/null; otherwise it is inherited.
  bool silenceStderr = false;
};

// Starts `program` (looked up in PATH when it has no "/") with `args`, without waiting for it.
// The process's reaper collects the child when it ends. Returns the read end of the output pipe
// when one was asked for.
Result<UniqueFd> startDetached(const std::string& program, const std::vector<std::string>& args,
                               const DetachedOptions& options = {});

// A context that ends on SIGINT or SIGTERM, or when cancel() is called. The two signals are
// taken from normal delivery while it lives and given back when it is destroyed.
// Construct it before any other thread starts: threads inherit the blocked-signal mask.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  Error startError() const { return startError_; }
  const Context& context() const { return context_.context; }
  const CancelFunc& cancel() const { return context_.cancel; }
  // Stops listening for the signals; later ones take their default action.
  void stopListening();

 private:
  CancelableContext context_;
  UniqueFd signalFd_;
  UniqueFd stopFd_;
  std::thread watcher_;
  Error startError_;
  bool listening_ = false;
};

}  // namespace tavlin
