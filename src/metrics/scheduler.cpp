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

// Never destroyed: the thread may still run when the process ends with _Exit.
struct Scheduler {
  std::thread thread;  // joined only by tests
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
};

Scheduler& scheduler() {
  static Scheduler* const s = new Scheduler();  // NOLINT(cppcoreguidelines-owning-memory)
  return *s;
}

// Waits `d` unless told to stop; false when stopping.
bool waitOrStop(Scheduler& s, Clock::duration d) {
  if (const auto& wait = cacheSeams().wait) return wait(d);
  std::unique_lock lock(s.stopMu);
  return !s.stopCv.wait_for(lock, d, [&] { return s.stopping; });
}

bool stopRequested(Scheduler& s) {
  std::lock_guard lock(s.stopMu);
  return s.stopping;
}

std::uint64_t jitterSeed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
}

// The scheduler thread: a cycle at once, then one per slot. Nothing may leave this
// function: an exception here would end the process.
void schedule(Scheduler& s, std::chrono::nanoseconds interval) noexcept {
  std::mt19937_64 random(jitterSeed());
  const auto& now = cacheSeams().now;
  const Clock::time_point start = now();
  for (;;) {
    const Clock::time_point began = now();
    try {
      (void)measureNow();
    } catch (const std::exception& e) {
      try {
        logger::Errorf("Background measurement failed: {}", e.what());
      } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to report it
      }
    } catch (...) {
      try {
        logger::Errorf("Background measurement failed: unknown error");
      } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to report it
      }
    }
    if (stopRequested(s)) return;
    const auto limit = maxJitter(interval).count();
    const std::chrono::nanoseconds jitter{
        limit > 0 ? std::uniform_int_distribution<std::int64_t>(0, limit)(random) : 0};
    const Clock::time_point ended = now();
    const Clock::time_point next = nextCycleStart(start, interval, ended, jitter, began);
    if (!waitOrStop(s, next - ended)) return;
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
  {
    std::lock_guard lock(s.stopMu);
    s.stopping = false;
  }
  setBackgroundMode(true);
  try {
    s.thread = std::thread([&s, interval] { schedule(s, interval); });
  } catch (const std::system_error& e) {
    setBackgroundMode(false);
    return Errorf("cannot start the measurement scheduler: {}", e.what());
  }
  return {};
}

void stopBackgroundMeasurement() {
  Scheduler& s = scheduler();
  if (!s.thread.joinable()) return;
  {
    std::lock_guard lock(s.stopMu);
    s.stopping = true;
  }
  s.stopCv.notify_all();
  s.thread.join();
}

}  // namespace vemora::metrics
