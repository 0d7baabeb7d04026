#include "base/clock.h"

#include <pthread.h>

#include <new>
#include <thread>

namespace tavlin {

uint64_t TimerQueue::add(Clock::time_point when, std::function<void()> fire) {
  const uint64_t id = ++lastId_;
  byId_.emplace(id, byTime_.emplace(when, Timer{id, std::move(fire)}));
  return id;
}

void TimerQueue::remove(uint64_t id) {
  if (auto found = byId_.find(id); found != byId_.end()) {
    byTime_.erase(found->second);
    byId_.erase(found);
  }
}

size_t TimerQueue::size() const { return byTime_.size(); }

std::optional<Clock::time_point> TimerQueue::next() const {
  if (byTime_.empty()) return std::nullopt;
  return byTime_.begin()->first;
}

std::function<void()> TimerQueue::takeDue(Clock::time_point now) {
  auto first = byTime_.begin();
  if (first == byTime_.end() || first->first > now) return nullptr;
  std::function<void()> fire = std::move(first->second.fire);
  byId_.erase(first->second.id);
  byTime_.erase(first);
  return fire;
}

namespace {

class SteadyClock;
SteadyClock& steadyClock();

// One thread for the process, sleeping until the earliest timer. It starts with the first timer
// and, like the clock, lives until the process ends.
class SteadyClock final : public Clock {
 public:
  // A child forked without exec (the tests' namespace helper) has no timer thread, only the
  // memory that says one runs: the child starts its own with its first timer. The lock is held
  // across the fork so that the child never inherits it taken.
  SteadyClock() {
    ::pthread_atfork([] { steadyClock().mu_.lock(); }, [] { steadyClock().mu_.unlock(); },
                     [] {
                       SteadyClock& c = steadyClock();
                       c.started_ = false;
                       // The parent's timer thread may have been waiting on it, and neither
                       // destroying nor signalling a condition variable with a waiter that no
                       // longer exists returns: a fresh one is made over it.
                       new (&c.changed_) std::condition_variable();
                       c.mu_.unlock();
                     });
  }

  time_point now() const override { return std::chrono::steady_clock::now(); }

  uint64_t schedule(time_point when, std::function<void()> fire) override {
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = timers_.add(when, std::move(fire));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    changed_.notify_all();
    return id;
  }

  void cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    timers_.remove(id);
  }

  size_t scheduled() const override {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto next = timers_.next();
      if (!next) {
        changed_.wait(lock);
        continue;
      }
      if (now() < *next) {
        changed_.wait_until(lock, *next);
        continue;
      }
      std::function<void()> fire = timers_.takeDue(now());
      lock.unlock();
      if (fire) fire();
      lock.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimerQueue timers_;
  bool started_ = false;
};

SteadyClock& steadyClock() {
  static SteadyClock* clock = new SteadyClock();  // never destroyed: timers may fire during exit
  return *clock;
}

}  // namespace

Clock& Clock::steady() { return steadyClock(); }

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

uint64_t ManualClock::schedule(time_point when, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  return timers_.add(when, std::move(fire));
}

void ManualClock::cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  timers_.remove(id);
}

size_t ManualClock::scheduled() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void ManualClock::advance(duration d) {
  std::unique_lock lock(mu_);
  const time_point target = now_ + d;
  for (;;) {
    const auto next = timers_.next();
    if (!next || *next > target) break;
    now_ = std::max(now_, *next);
    std::function<void()> fire = timers_.takeDue(now_);
    lock.unlock();
    fire();
    lock.lock();
  }
  now_ = target;
}

}  // namespace tavlin
