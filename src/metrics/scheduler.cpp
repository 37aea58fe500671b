#include "metrics/scheduler.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "logger/logger.hpp"
#include "metrics/cache.hpp"
#include "utils/clock.hpp"

namespace vemora::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: a thread may still run when the process ends with _Exit.
//
// A running thread belongs to one generation; every start or stop begins a new one,
// and a thread that finds itself outdated ends after its cycle. So a stop never
// waits for a cycle that runs for minutes, and a restart never runs two threads'
// cycles at once (the cache's single flight would join them anyway).
struct Scheduler {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  std::chrono::nanoseconds interval{0};  // of the current generation
  bool running = false;
  std::thread thread;  // the current generation's; joined only by tests
};

Scheduler& scheduler() {
  static auto* const s = new Scheduler();  // NOLINT(cppcoreguidelines-owning-memory)
  return *s;
}

std::uint64_t jitterSeed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
}

// Logging must not throw out of the thread: nothing above it would catch it.
void logCycleFailure(const char* what) noexcept {
  try {
    logger::Errorf("Background measurement failed: {}", what);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to report it
  }
}

void runCycle() noexcept {
  try {
    (void)measureNow();
  } catch (const std::exception& e) {
    logCycleFailure(e.what());
  } catch (...) {
    logCycleFailure("unknown error");
  }
}

// Waits until the next slot after the cycle that began at `began`; a new period
// recomputes the slot on a grid anchored at that cycle. False when this thread's
// generation has ended.
bool waitForSlot(Scheduler& s, std::uint64_t generation, Clock::time_point& start,
                 std::chrono::nanoseconds& interval, Clock::time_point began,
                 std::mt19937_64& random) {
  const CacheSeams& seams = cacheSeams();
  const std::int64_t draw = std::uniform_int_distribution<std::int64_t>(0, 1'000'000)(random);
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.generation != generation) return false;
    if (s.interval != interval) {
      interval = s.interval;
      start = began;
    }
    const std::chrono::nanoseconds jitter = maxJitter(interval) * draw / 1'000'000;
    const Clock::time_point now = seams.now();
    const Clock::duration wait = nextCycleStart(start, interval, now, jitter, began) - now;
    if (seams.wait) {
      lock.unlock();
      return seams.wait(wait);
    }
    const std::chrono::nanoseconds seen = interval;
    if (!s.changed.wait_for(lock, wait,
                            [&] { return s.generation != generation || s.interval != seen; })) {
      return true;  // the slot has come
    }
  }
}

// The scheduler thread: a cycle at once, then one per slot.
void schedule(Scheduler& s, std::uint64_t generation, std::chrono::nanoseconds interval) noexcept {
  std::mt19937_64 random(jitterSeed());
  Clock::time_point start = cacheSeams().now();
  for (;;) {
    const Clock::time_point began = cacheSeams().now();
    runCycle();
    if (!waitForSlot(s, generation, start, interval, began, random)) return;
  }
}

}  // namespace

std::chrono::nanoseconds maxJitter(std::chrono::nanoseconds interval) {
  return std::min<std::chrono::nanoseconds>(interval / 10, std::chrono::seconds(30));
}

Clock::time_point nextCycleStart(Clock::time_point start, std::chrono::nanoseconds interval,
                                 Clock::time_point now, std::chrono::nanoseconds jitter,
                                 Clock::time_point previous) {
  // Slots stay on the start's grid, so the period does not drift by the cycles'
  // durations; a cycle longer than the interval skips the slots it ran over.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  const auto slots = elapsed < std::chrono::nanoseconds::zero() ? 0 : elapsed / interval;
  const auto offset =
      utils::SaturatingMul<std::chrono::nanoseconds::rep, std::nano>(interval, slots + 1);
  const Clock::time_point slot = utils::SaturatingAdd(utils::SaturatingAdd(start, offset), jitter);
  return std::max(slot, utils::SaturatingAdd(previous, interval));
}

Error startBackgroundMeasurement(std::chrono::nanoseconds interval) {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.mu);
  if (s.running) {
    // A new period for the running thread; it takes it at its next wait.
    s.interval = interval;
    setBackgroundMode(interval);
    s.changed.notify_all();
    return {};
  }
  const std::uint64_t generation = ++s.generation;
  s.interval = interval;
  setBackgroundMode(interval);
  try {
    std::thread thread([&s, generation, interval] { schedule(s, generation, interval); });
    if (s.thread.joinable()) s.thread.detach();  // an ended generation, finishing its cycle
    s.thread = std::move(thread);
  } catch (const std::system_error& e) {
    setBackgroundMode(std::nullopt);
    return Errorf("cannot start the measurement scheduler: {}", e.what());
  }
  s.running = true;
  return {};
}

void endBackgroundMeasurement() {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.mu);
  if (!s.running) return;
  ++s.generation;
  s.running = false;
  setBackgroundMode(std::nullopt);
  s.changed.notify_all();
}

void stopBackgroundMeasurement() {
  endBackgroundMeasurement();
  Scheduler& s = scheduler();
  std::thread thread;
  {
    std::lock_guard lock(s.mu);
    thread = std::move(s.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace vemora::metrics
