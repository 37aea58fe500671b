#pragma once

// Threads for handlers that may block for minutes, shared by every server.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

namespace vemora::http {

// At most `threads` threads, made when needed and ended after a minute idle, and a
// queue of at most `queue` tasks. A task that waits (a scrape waiting for a
// measurement) holds one thread; the ones behind it wait in the queue, holding
// none, and a queued task can be taken back at once. Never destroyed: its threads
// may outlive any server. Thread-safe.
class BlockingPool {
 public:
  using Ticket = std::uint64_t;  // 0: not queued

  static BlockingPool& Get();

  // Queues `task`; 0 when the queue is full or there is no thread to run it and
  // none can be made.
  Ticket Post(std::function<void()> task);
  // Takes a task back from the queue; false when it has started (or ended).
  bool Cancel(Ticket ticket);
  // Tasks waiting for a thread.
  std::size_t Queued();

 private:
  BlockingPool(std::size_t threads, std::size_t queue) : maxThreads_(threads), maxQueue_(queue) {}
  void loop();

  struct Task {
    Ticket ticket;
    std::function<void()> run;
  };

  const std::size_t maxThreads_;
  const std::size_t maxQueue_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::list<Task> tasks_;
  std::unordered_map<Ticket, std::list<Task>::iterator> queued_;
  Ticket next_ = 0;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace vemora::http
