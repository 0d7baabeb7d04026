// Time as the host's timed work sees it: deadlines, timers and every "every N seconds" loop take
// a Clock. The program runs on the steady clock; tests move a ManualClock by hand instead of
// sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <unordered_map>

namespace tavlin {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Calls `fire` once `when` has come, unless cancelled first. Returns the timer's id (never 0).
  virtual uint64_t schedule(time_point when, std::function<void()> fire) = 0;
  // Forgets a timer; one that has fired or is firing is already gone.
  virtual void cancel(uint64_t id) = 0;
  // Timers waiting to fire.
  virtual size_t scheduled() const = 0;

  // The process's steady clock, whose timers fire on one thread of its own.
  static Clock& steady();
};

// Timers in the order they are due, shared by both clocks.
class TimerQueue {
 public:
  uint64_t add(Clock::time_point when, std::function<void()> fire);
  void remove(uint64_t id);
  size_t size() const;
  // The earliest due time, if any.
  std::optional<Clock::time_point> next() const;
  // Takes the earliest timer if it is due at `now`.
  std::function<void()> takeDue(Clock::time_point now);

 private:
  struct Timer {
    uint64_t id;
    std::function<void()> fire;
  };
  std::multimap<Clock::time_point, Timer> byTime_;
  std::unordered_map<uint64_t, std::multimap<Clock::time_point, Timer>::iterator> byId_;
  uint64_t lastId_ = 0;
};

// A clock that stands still until the test moves it; timers fire on the moving thread.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  uint64_t schedule(time_point when, std::function<void()> fire) override;
  void cancel(uint64_t id) override;
  size_t scheduled() const override;
  // Moves time forward by `d`, firing every timer that comes due, in order.
  void advance(duration d);

 private:
  mutable std::mutex mu_;
  time_point now_;
  TimerQueue timers_;
};

}  // namespace tavlin
