#include "net/worker_pool.h"

#include <system_error>

namespace tavlin::net {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ready_.notify_all();
  std::unordered_map<std::thread::id, std::thread> running = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (auto& [id, t] : running) t.join();
  lock.lock();
  joinFinished(lock);
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  joinFinished(lock);
  queue_.push_back(std::move(task));
  if (queue_.size() <= idle_) {
    // Woken while we still held the lock, the thread would only wait for it again.
    lock.unlock();
    ready_.notify_one();
    return;
  }
  try {
    std::thread t([this] { work(); });
    threads_.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error&) {
    // Out of threads: the task waits for the first one that comes free.
  }
}

size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = ready_.wait_for(lock, options_.idleLinger, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_) return;
      if (!woken && idle_ >= options_.keepIdle) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task captured goes before the lock is taken again
    lock.lock();
  }
  // Ending on our own: hand our handle to whoever posts next (or to the destructor) to join.
  if (auto self = threads_.find(std::this_thread::get_id()); self != threads_.end()) {
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
  }
}

}  // namespace tavlin::net
