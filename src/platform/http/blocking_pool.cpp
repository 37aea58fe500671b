/*
 * Runs queued tasks on detached threads started on demand. Post, Cancel and the worker loop share
 * one mutex over the task list and an index from ticket to list position, so a task can be
 * withdrawn without a scan. A worker lets go of the mutex while it runs a task.
 */
#include "platform/http/blocking_pool.hpp"

#include <system_error>
#include <thread>

#include "platform/http/http.hpp"

namespace vemora::http {

BlockingPool& BlockingPool::Get() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed, see above
  static auto* pool = new BlockingPool(Server::kBlockingThreads, Server::kBlockingQueue);
  return *pool;
}

BlockingPool::Ticket BlockingPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (tasks_.size() >= maxQueue_) return 0;
  Ticket ticket = ++next_;
  tasks_.push_back(Task{ticket, std::move(task)});
  queued_.emplace(ticket, std::prev(tasks_.end()));
  // idle_ still counts workers notified but not yet awake: with one idle, a first task wakes it,
  // and a second, making two queued, goes on to start a thread.
  if (idle_ >= tasks_.size()) {
    ready_.notify_one();
    return ticket;
  }
  if (threads_ < maxThreads_) {
    try {
      std::thread([this] { loop(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // With other workers alive the task may stay queued, as they check the list before waiting.
      if (threads_ == 0) {
        queued_.erase(ticket);
        tasks_.pop_back();
        return 0;
      }
    }
  }
  return ticket;
}

bool BlockingPool::Cancel(Ticket ticket) {
  std::function<void()> dropped;  // its captures go outside the lock
  std::lock_guard lock(mu_);
  auto it = queued_.find(ticket);
  if (it == queued_.end()) return false;
  dropped = std::move(it->second->run);
  tasks_.erase(it->second);
  queued_.erase(it);
  return true;
}

std::size_t BlockingPool::Queued() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void BlockingPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool got = ready_.wait_for(lock, std::chrono::minutes(1), [this] { return !tasks_.empty(); });
    --idle_;
    // The timeout tests the list once more, so false means it is empty.
    if (!got) {
      --threads_;
      return;
    }
    std::function<void()> task = std::move(tasks_.front().run);
    queued_.erase(tasks_.front().ticket);
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks catch what their work throws; nothing may end this thread.
    }
    task = nullptr;  // its captures go before the thread waits again
    lock.lock();
  }
}

}  // namespace vemora::http
