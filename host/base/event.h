// A one-shot completion signal that can be awaited with a Context's deadline.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tavlin {

class Event {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    changed_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  // Waits until the event fires (true) or `context` ends first (false).
  bool wait(const Context& context) const {
    Subscription wake = context.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return fired_ || context.done(); });
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool fired_ = false;
};

}  // namespace tavlin
