#include "metrics/cache.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>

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

  std::shared_mutex clientMu;
  std::shared_ptr<measure::Client> measureClient;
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

measure::ResultMap getNetworkMetrics() {
  State& s = state();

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
    if (s.lastUpdate) {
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
    std::unique_lock lock(s.cacheMu);
    s.cachedMetrics = results;
    s.lastUpdate = s.seams.now();
    s.inflight = {};
  }
  done.set_value(results);

  if (!isUsable(results)) {
    logger::Warnf("All vemora measurements failed after multiple attempts");
  }
  return results;
}

void resetCacheForTesting(CacheSeams seams) {
  State& s = state();
  {
    std::unique_lock lock(s.cacheMu);
    s.seams = std::move(seams);
    s.cachedMetrics = measure::ZeroResults();
    s.lastUpdate.reset();
    s.inflight = {};
  }
  std::unique_lock lock(s.clientMu);
  s.measureClient.reset();
}

}  // namespace vemora::metrics
