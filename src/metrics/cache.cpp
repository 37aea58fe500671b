#include "metrics/cache.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <system_error>

#include "logger/logger.hpp"

namespace vemora::metrics {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr Clock::duration kLifetime = 300s;
constexpr Clock::duration kUnusableLifetime = 60s;
constexpr int kAttempts = 3;
constexpr Clock::duration kRetryPause = 2s;

// Process-wide cache state. Never destroyed: a measurement thread may still be
// running when the process ends, and it must not meet a destroyed lock.
struct State {
  CacheSeams seams;  // set before any call; read-only afterwards

  std::shared_mutex cacheMu;
  measure::ResultMap cachedMetrics = measure::ZeroResults();
  std::optional<Clock::time_point> lastUpdate;
  // The cycle now running, if any; its map is delivered to every call that
  // found the cache stale while it ran.
  std::shared_future<measure::ResultMap> inflight;

  // For the status series, stored with each cycle's map.
  std::array<std::optional<std::chrono::system_clock::time_point>, 3> lastSuccess;
  std::array<std::uint32_t, 3> consecutiveFailures{};
  Clock::duration lastDuration{};
  // The background interval; unset while scrapes measure.
  std::optional<std::chrono::nanoseconds> interval;
  // While scrapes measure: when the latest cycle started and whether its map was
  // usable, and the time from a usable cycle's start to the next one's, which the
  // scrape interval sets (a usable map is renewed at the first scrape after it expired).
  std::optional<Clock::time_point> lastStart;
  bool lastUsable = false;
  std::optional<Clock::duration> renewal;

  std::shared_mutex clientMu;
  std::shared_ptr<measure::Client> measureClient;

  // Background measurement: set once during set-up, before any scrape.
  std::atomic<bool> background{false};
  std::thread scheduler;  // never joined outside tests: the process ends with _Exit
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
};

State& state() {
  static State* const s = new State();  // NOLINT(cppcoreguidelines-owning-memory)
  return *s;
}

// Created during start-up, before any scrape, so the initial zeros exist from then on.
[[maybe_unused]] const State& initialState = state();

std::shared_ptr<measure::Client> currentClient(State& s) {
  std::shared_lock lock(s.clientMu);
  return s.measureClient;
}

measure::ResultMap waitFor(const State& s, const std::shared_future<measure::ResultMap>& cycle) {
  if (s.seams.joined) s.seams.joined();
  measure::ResultMap results = cycle.get();
  logger::Infof("Using cached vemora results");
  return results;
}

// The map of the latest completed cycle, or of the start-up zeros.
measure::ResultMap latest(State& s) {
  std::shared_lock lock(s.cacheMu);
  return s.cachedMetrics;
}

// Up to three runs, 2 s apart, until one is usable; returns the last run's map.
measure::ResultMap runCycle(const State& s, measure::Client& client) {
  measure::ResultMap results;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    logger::Infof("Running vemora measurement (attempt {})", attempt);
    results = s.seams.networkMetrics(client);
    if (isUsable(results)) {
      logger::Infof("Vemora measurement successful");
      break;
    }
    if (attempt < kAttempts) {
      // The second number is the count of retries, not of attempts.
      logger::Warnf("All metrics are zero, retrying in 2 seconds (attempt {}/{})", attempt,
                    kAttempts - 1);
      s.seams.pause(kRetryPause);
    }
  }
  return results;
}

}  // namespace

bool isUsable(const measure::ResultMap& results) {
  for (const auto& [key, value] : results) {
    if (value > 0) return true;  // false for NaN
  }
  return false;
}

Error initClient() {
  State& s = state();
  std::unique_lock lock(s.clientMu);
  if (s.measureClient) return {};  // another call created it meanwhile
  auto [client, err] = s.seams.newClient();
  if (err) {
    logger::Errorf("Failed to create vemora client: {}", err);
    return err;
  }
  s.measureClient = std::move(client);
  logger::Infof("Vemora client initialized successfully");
  return {};
}

namespace {

// Runs a cycle unless one is running already (then shares its map) and stores
// its map. With `reuseFresh`, a map stored since the caller looked is reused instead.
measure::ResultMap runSharedCycle(State& s, bool reuseFresh) {
  std::shared_ptr<measure::Client> client = currentClient(s);
  if (!client) {
    if (Error err = initClient()) {
      logger::Errorf("Failed to initialize vemora client: {}", err);
      return measure::ZeroResults();  // nothing cached: the next call tries again
    }
    client = currentClient(s);
  }

  // Single flight: two speed tests on one link at the same time each see only
  // part of its capacity, so both results would be wrong. The first call to find
  // the cache stale runs the cycle; calls that arrive while it runs share its map.
  std::promise<measure::ResultMap> done;
  {
    std::unique_lock lock(s.cacheMu);
    if (s.inflight.valid()) {
      auto cycle = s.inflight;
      lock.unlock();
      return waitFor(s, cycle);
    }
    // A cycle may have ended between the check above and this lock.
    if (reuseFresh && s.lastUpdate) {
      Clock::duration age = s.seams.now() - *s.lastUpdate;
      if (age < kLifetime && (age < kUnusableLifetime || isUsable(s.cachedMetrics))) {
        measure::ResultMap copy = s.cachedMetrics;
        lock.unlock();
        logger::Infof("Using cached vemora results");
        return copy;
      }
    }
    s.inflight = done.get_future().share();
  }

  measure::ResultMap results;
  const Clock::time_point started = s.seams.now();
  try {
    results = runCycle(s, *client);
  } catch (...) {
    // Waiters must not wait forever for a cycle that will never end.
    {
      std::unique_lock lock(s.cacheMu);
      s.inflight = {};
    }
    done.set_exception(std::current_exception());
    throw;
  }

  {
    const auto wall = s.seams.wallNow();
    std::unique_lock lock(s.cacheMu);
    s.cachedMetrics = results;
    s.lastUpdate = s.seams.now();
    s.lastDuration = *s.lastUpdate - started;
    if (s.lastStart && s.lastUsable) s.renewal = started - *s.lastStart;
    s.lastStart = started;
    s.lastUsable = isUsable(results);
    for (std::size_t i = 0; i < CacheStatus::kProbes.size(); ++i) {
      auto it = results.find(CacheStatus::kProbes[i]);
      if (it != results.end() && it->second > 0) {
        s.lastSuccess[i] = wall;
        s.consecutiveFailures[i] = 0;
      } else {
        ++s.consecutiveFailures[i];
      }
    }
    s.inflight = {};
  }
  done.set_value(results);

  if (!isUsable(results)) {
    logger::Warnf("All vemora measurements failed after multiple attempts");
  }
  return results;
}

// Waits `d` unless told to stop; false when stopping.
bool waitOrStop(State& s, Clock::duration d) {
  if (s.seams.wait) return s.seams.wait(d);
  std::unique_lock lock(s.stopMu);
  return !s.stopCv.wait_for(lock, d, [&] { return s.stopping; });
}

bool stopRequested(State& s) {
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
void schedule(State& s, std::chrono::nanoseconds interval) noexcept {
  std::mt19937_64 random(jitterSeed());
  const Clock::time_point start = s.seams.now();
  for (;;) {
    try {
      (void)runSharedCycle(s, /*reuseFresh=*/false);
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
    const Clock::time_point now = s.seams.now();
    const Clock::time_point next = nextCycleStart(start, interval, now, jitter);
    if (!waitOrStop(s, next - now)) return;
  }
}

}  // namespace

measure::ResultMap getNetworkMetrics() {
  State& s = state();
  if (s.background.load(std::memory_order_acquire)) {
    // The scheduler measures; a scrape never waits for it.
    measure::ResultMap copy = latest(s);
    logger::Infof("Using cached vemora results");
    return copy;
  }

  // Fresh enough to reuse, or a cycle to join?
  {
    std::shared_lock lock(s.cacheMu);
    if (s.lastUpdate) {
      Clock::duration age = s.seams.now() - *s.lastUpdate;
      if (age < kLifetime) {
        measure::ResultMap copy = s.cachedMetrics;
        if (isUsable(copy) || age < kUnusableLifetime) {
          lock.unlock();
          logger::Infof("Using cached vemora results");
          return copy;
        }
        if (!s.inflight.valid()) {
          logger::Warnf("All cached metrics are zero, forcing new measurement");
        }
      }
    }
    if (s.inflight.valid()) {
      auto cycle = s.inflight;
      lock.unlock();
      return waitFor(s, cycle);
    }
  }

  return runSharedCycle(s, /*reuseFresh=*/true);
}

void useEndpoints(const std::optional<std::vector<std::string>>& ping,
                  const std::optional<std::vector<std::string>>& download,
                  const std::optional<std::vector<std::string>>& upload) {
  if (!ping && !download && !upload) return;
  measure::Settings settings = measure::DefaultSettings();
  if (ping) settings.pingServers = *ping;
  if (download) settings.downloadServers = *download;
  if (upload) settings.uploadServers = *upload;
  State& s = state();
  std::unique_lock lock(s.clientMu);
  s.seams.newClient = [settings] { return measure::NewClient(settings); };
}

std::chrono::nanoseconds maxJitter(std::chrono::nanoseconds interval) {
  return std::min<std::chrono::nanoseconds>(interval / 10, std::chrono::seconds(30));
}

Clock::time_point nextCycleStart(Clock::time_point start, std::chrono::nanoseconds interval,
                                 Clock::time_point now, std::chrono::nanoseconds jitter) {
  // Slots stay on the start's grid, so the period does not drift by the cycles'
  // durations; a cycle longer than the interval skips the slots it ran over.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  const auto slots = elapsed < std::chrono::nanoseconds::zero() ? 0 : elapsed / interval;
  return start + (slots + 1) * interval + jitter;
}

Error startBackgroundMeasurement(std::chrono::nanoseconds interval) {
  State& s = state();
  {
    std::lock_guard lock(s.stopMu);
    s.stopping = false;
  }
  {
    std::unique_lock lock(s.cacheMu);
    s.interval = interval;
  }
  s.background.store(true, std::memory_order_release);
  try {
    s.scheduler = std::thread([&s, interval] { schedule(s, interval); });
  } catch (const std::system_error& e) {
    s.background.store(false, std::memory_order_release);
    {
      std::unique_lock lock(s.cacheMu);
      s.interval.reset();
    }
    return Errorf("cannot start the measurement scheduler: {}", e.what());
  }
  return {};
}

CacheStatus cacheStatus() {
  State& s = state();
  CacheStatus status;
  {
    std::shared_lock lock(s.cacheMu);
    if (s.lastUpdate) {
      for (std::size_t i = 0; i < CacheStatus::kProbes.size(); ++i) {
        auto it = s.cachedMetrics.find(CacheStatus::kProbes[i]);
        status.success[i] = it != s.cachedMetrics.end() && it->second > 0;
      }
      status.lastDuration = s.lastDuration;
    }
    status.lastSuccess = s.lastSuccess;
    status.consecutiveFailures = s.consecutiveFailures;
    status.period = s.interval ? *s.interval : s.renewal.value_or(kLifetime);
  }
  if (auto client = currentClient(s)) {
    const auto traffic = client->TrafficTotals();
    status.downloadBytes = traffic.downloadBytes;
    status.uploadBytes = traffic.uploadBytes;
  }
  return status;
}

void resetCacheForTesting(CacheSeams seams) {
  State& s = state();
  if (s.scheduler.joinable()) {
    {
      std::lock_guard lock(s.stopMu);
      s.stopping = true;
    }
    s.stopCv.notify_all();
    s.scheduler.join();
  }
  s.background.store(false, std::memory_order_release);
  {
    std::unique_lock lock(s.cacheMu);
    s.seams = std::move(seams);
    s.cachedMetrics = measure::ZeroResults();
    s.lastUpdate.reset();
    s.inflight = {};
    s.lastSuccess = {};
    s.consecutiveFailures = {};
    s.lastDuration = {};
    s.interval.reset();
    s.lastStart.reset();
    s.lastUsable = false;
    s.renewal.reset();
  }
  std::unique_lock lock(s.clientMu);
  s.measureClient.reset();
}

}  // namespace vemora::metrics
