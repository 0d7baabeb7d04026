// Cancellation and deadlines for blocking work, in the manner of Go's context package: every
// call that touches the network or a child process takes a Context, and a stop is a cancel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace tavlin {


// The error of a context that was cancelled, and of one whose deadline passed.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// Whether an error means the work was cancelled (deadline included) rather than failed.
bool isCancellation(const Error& err);

namespace detail {
class ContextState;
}

// Unregisters a done-callback when destroyed; waits for it if it is running on another thread.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::ContextState> state, uint64_t id);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never ends.
  static Context background();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done (or the cause given to cancel), else success.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `d` has passed on `clock`; true when the context ended.
  bool sleepFor(Clock::duration d, Clock& clock = Clock::steady()) const;
  // A descriptor that turns readable when the context ends, so a poll() on a socket can
  // also wake for a stop. Owned by the context.
  int wakeFd() const;
  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context context;
  CancelFunc cancel;  // idempotent; safe from any thread
};

CancelableContext withCancel(const Context& parent);
// A deadline on `clock`; the context also ends with its parent, and at the parent's deadline
// when that comes first.
CancelableContext withTimeout(const Context& parent, Clock::duration timeout, Clock& clock = Clock::steady());
CancelableContext withDeadline(const Context& parent, Clock::time_point deadline, Clock& clock = Clock::steady());
// A context that keeps nothing of the parent's cancellation or deadline: for cleanup budgets
// that must survive the stop that triggered them.
Context withoutCancel(const Context& parent);

}  // namespace tavlin
