/*
 * Occupies each thread of the shared blocking pool with a task that waits on a condition variable,
 * so that later tasks must queue. It then checks which tasks Cancel can take back and that the
 * others run once the threads are released.
 */
#include "platform/http/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"

namespace vemora::http {
namespace {

TEST(BlockingPoolTest, QueuedTasksCanBeTakenBackButRunningOnesCannot) {
  BlockingPool& pool = BlockingPool::Get();
  // The pool is shared, so queue lengths are compared with this starting value instead of zero.
  const std::size_t before = pool.Queued();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  auto wait = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  };
  // Every thread busy: what follows queues.
  std::vector<BlockingPool::Ticket> running;
  for (std::size_t i = 0; i < Server::kBlockingThreads; ++i) running.push_back(pool.Post(wait));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return started == static_cast<int>(Server::kBlockingThreads); }));
  }
  std::atomic<int> ranQueued{0};
  std::vector<BlockingPool::Ticket> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.Post([&] { ++ranQueued; }));
  EXPECT_EQ(pool.Queued(), before + 3);

  EXPECT_FALSE(pool.Cancel(running.front()));
  EXPECT_TRUE(pool.Cancel(queued[1]));
  // A ticket can be taken back only once.
  EXPECT_FALSE(pool.Cancel(queued[1]));
  EXPECT_EQ(pool.Queued(), before + 2);

  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Polls for up to 3000 times 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && (ranQueued.load() < 2 || pool.Queued() > before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives a wrongly kept third task time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ranQueued.load(), 2);
  EXPECT_EQ(pool.Queued(), before);
}

}  // namespace
}  // namespace vemora::http
