/*
 * Starts child processes without waiting for them, and turns SIGINT and SIGTERM into the
 * cancelling of a Context. SignalContext blocks both signals, reads them from a signalfd on a
 * watcher thread, and uses an eventfd to end that thread before it unblocks them.
 */
#include "base/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>

#include "base/child_process.h"

namespace tavlin {


Result<UniqueFd> startDetached(const std::string& program, const std::vector<std::string>& args,
                               const DetachedOptions& options) {
  auto child = ChildProcess::spawn({.program = program,
                                    .args = args,
                                    .searchPath = program.find('/') == std::string::npos,
                                    .out = options.captureStdout ? Stream::pipe : Stream::inherit,
                                    .err = options.silenceStderr ? Stream::null : Stream::inherit});
  if (!child) return fail(child.error());
  return child->takeStdout();  // the child itself goes to the reaper
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalContext::SignalContext() : context_(withCancel(Context::background())) {
  const sigset_t set = stopSignals();
  // A blocked signal stays pending for the signalfd instead of ending the process. The mask covers
  // this thread and those it starts later, not threads that already run.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    startError_ = systemError("block signals", rc);
    return;
  }
  // Set before the descriptors are made, so that the destructor undoes the block even if the start
  // fails below.
  listening_ = true;
  signalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signalFd_ || !stopFd_) {
    startError_ = systemError("signalfd", errno);
    return;
  }
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop request is looked at before the signal, so a signal that arrives together with it
      // no longer cancels the context.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) context_.cancel();
    }
  });
}

void SignalContext::stopListening() {
  // There is no thread to join after a failed start or an earlier stop, so a repeated call does
  // nothing.
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
    watcher_.join();
  }
  if (listening_) {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    listening_ = false;
  }
}

SignalContext::~SignalContext() { stopListening(); }

}  // namespace tavlin
