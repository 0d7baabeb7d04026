#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavlin {

const Error ErrCanceled = newError("context canceled");
const Error ErrDeadlineExceeded = newError("context deadline exceeded");

bool isCancellation(const Error& err) { return is(err, ErrCanceled) || is(err, ErrDeadlineExceeded); }

namespace detail {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  ~ContextState();

  void cancel(const Error& cause);
  void releaseTimer();

  // Only the first call gets past the err_ check, so the first cause stays and the callbacks run
  // once, in the order they were registered. They run without the mutex because they may call back
  // into this state, as the parent link does with err().
  void runCancel(const Error& cause) {
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = cause;
      callbacks.assign(callbacks_.begin(), callbacks_.end());
      callbacks_.clear();
      // If no descriptor exists yet, wakeFd() signals it on creation instead; both happen under
      // mu_, so the end can't slip between them.
      if (wakeFd_ >= 0) signalFd();
      running_thread_ = std::this_thread::get_id();
    }
    changed_.notify_all();
    for (auto& [id, fn] : callbacks) {
      {
        std::lock_guard lock(mu_);
        // Names the callback in progress, so that unsubscribe() on another thread can wait for it
        // to return.
        running_id_ = id;
      }
      fn();
      {
        std::lock_guard lock(mu_);
        running_id_ = 0;
      }
      changed_.notify_all();
    }
  }

  Error err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  void wait() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return static_cast<bool>(err_); });
  }

  int wakeFd() {
    std::lock_guard lock(mu_);
    if (wakeFd_ < 0) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (err_) signalFd();
    }
    return wakeFd_;
  }

  // Returns 0 when the context has already ended: `fn` is left to the caller, who runs it.
  uint64_t subscribe(std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (err_) return 0;
    const uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  // A callback still in the map is simply removed. One that is running on another thread is waited
  // for, so what it captured stays valid until it returns.
  void unsubscribe(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    // The cancelling thread must not wait for itself: a link callback that drops the last
    // reference to a child destroys the child's subscription and arrives here.
    if (running_thread_ == std::this_thread::get_id()) return;
    changed_.wait(lock, [&] { return running_id_ != id; });
  }

  // Fixed at construction, so Context::deadline() reads it without the mutex.
  std::optional<Clock::time_point> deadline_;
  // Set once at creation, released with the state.
  Subscription parentSubscription_;
  // Not owned: the clock must outlive any state that still holds a timer on it, since the
  // destructor may call cancel() on it.
  Clock* clock_ = nullptr;             // the clock of this context's own deadline, if it has one
  std::atomic<uint64_t> timerId_ = 0;  // that deadline's timer

 private:
  // Nothing here reads the counter back, so the descriptor stays readable for every later poll.
  void signalFd() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // Incremented before use, so the first id is 1 and 0 is free to mean "not registered".
  uint64_t next_id_ = 0;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  int wakeFd_ = -1;
};

void ContextState::cancel(const Error& cause) {
  runCancel(cause);
  releaseTimer();
}

// The exchange hands the id to one caller only, even when a cancel by the parent and one by the
// user meet. If the timer itself led here, its id has already left the clock and the cancel does
// nothing.
void ContextState::releaseTimer() {
  if (const uint64_t id = timerId_.exchange(0); id != 0) clock_->cancel(id);
}

ContextState::~ContextState() {
  releaseTimer();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

}  // namespace detail

Subscription::Subscription(std::weak_ptr<detail::ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

// The source is left with id 0, so its destructor unregisters nothing.
Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  if (id_ != 0) {
    if (auto state = state_.lock()) state->unsubscribe(id_);
  }
  id_ = 0;
  state_.reset();
}

// The friend through which the free functions below reach Context's private constructor and state.
struct ContextFactory {
  static Context make(std::shared_ptr<detail::ContextState> s) { return Context(std::move(s)); }
  static std::shared_ptr<detail::ContextState> state(const Context& c) { return c.state_; }
};

Context Context::background() {
  static const Context root = ContextFactory::make(std::make_shared<detail::ContextState>(std::nullopt));
  return root;
}

bool Context::done() const { return static_cast<bool>(state_->err()); }
Error Context::err() const { return state_->err(); }
std::optional<Clock::time_point> Context::deadline() const { return state_->deadline_; }
void Context::wait() const { state_->wait(); }
bool Context::sleepFor(Clock::duration d, Clock& clock) const {
  // The timer context ends by its timeout or with this context, so one wait covers both. Releasing
  // it takes the timer off the clock, and done() on this context, not on the timer, tells which
  // came first.
  auto [timer, release] = withTimeout(*this, d, clock);
  timer.wait();
  release();
  return done();
}
int Context::wakeFd() const { return state_->wakeFd(); }

Subscription Context::onDone(std::function<void()> fn) const {
  const uint64_t id = state_->subscribe(fn);
  if (id == 0) {
    fn();
    return Subscription();
  }
  return Subscription(state_, id);
}

namespace {

// The child ends with its parent, carrying the parent's reason. Only weak references cross, so
// neither keeps the other alive.
void linkToParent(const Context& parent, const std::shared_ptr<detail::ContextState>& child) {
  std::weak_ptr<detail::ContextState> weakChild = child;
  std::weak_ptr<detail::ContextState> weakParent = ContextFactory::state(parent);
  // If the parent has already ended, this runs at once and the child is cancelled before it is
  // handed out.
  Subscription link = parent.onDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (c && p) c->cancel(p->err());
  });
  // Held by the child, so destroying the child also removes its entry from the parent.
  child->parentSubscription_ = std::move(link);
}

}  // namespace

CancelableContext withDeadline(const Context& parent, Clock::time_point deadline, Clock& clock) {
  std::optional<Clock::time_point> effective = deadline;
  // The earlier deadline wins: with 50 ms left on the parent and 1 hour asked for, the child gets
  // the parent's 50 ms.
  if (auto inherited = parent.deadline(); inherited && *inherited < deadline) effective = inherited;
  auto state = std::make_shared<detail::ContextState>(effective);
  std::weak_ptr<detail::ContextState> weak = state;
  // Ends with the parent, carrying the parent's reason.
  linkToParent(parent, state);
  // An inherited deadline needs no timer here, because the parent's end arrives through the link.
  if (effective != parent.deadline()) {
    if (clock.now() >= *effective) {
      state->cancel(ErrDeadlineExceeded);
    } else {
      // Set before the id is stored: a parent cancelling on another thread calls releaseTimer(),
      // which uses clock_ as soon as it sees a non-zero id.
      state->clock_ = &clock;
      state->timerId_ = clock.schedule(*effective, [weak] {
        if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
      });
    }
  }
  return {ContextFactory::make(state), [state] { state->cancel(ErrCanceled); }};
}

CancelableContext withCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>(parent.deadline());
  std::weak_ptr<detail::ContextState> weak = state;
  linkToParent(parent, state);
  return {ContextFactory::make(state), [state] { state->cancel(ErrCanceled); }};
}

CancelableContext withTimeout(const Context& parent, Clock::duration timeout, Clock& clock) {
  return withDeadline(parent, clock.now() + timeout, clock);
}

Context withoutCancel(const Context&) { return Context::background(); }

}  // namespace tavlin
