// Threads that run synchronous request handlers, so that a handler that blocks (on the network,
// a lock, a child process or a user's dialog) never stalls the event loop. Every task gets a
// thread at once: an idle one when there is one, else a new one, so no number of long requests
// can keep a short one waiting. What bounds the threads is what bounds the tasks (one request
// per connection at a time); threads beyond a few idle ones end after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavlin::net {

struct WorkerPoolOptions {
  size_t keepIdle = 4;                        // idle threads kept for the next burst
  std::chrono::milliseconds idleLinger{10000};  // how long a thread beyond those waits for work
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();  // runs what is queued, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

  // Threads alive now, busy or idle (for tests and benchmarks).
  size_t threads();

 private:
  void work();
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const WorkerPoolOptions options_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that ended on their own, joined by the next caller
};

}  // namespace tavlin::net
