#pragma once

// The result cache between the gauges and the measurement client.
//
// A scrape asks for the result map once per gauge, and a measurement run takes
// seconds and moves real traffic, so the last cycle's map is reused: for 300 s
// when it holds a usable value, for 60 s when it does not. A cycle is up to three
// runs, 2 s apart, until one yields a usable map; its last map is stored either way.
// Only one cycle runs at a time; calls that find the cache stale meanwhile wait
// for it and share its map.
//
// Thread safety: both functions may be called from any number of threads. The
// cache state lives behind `cacheMu`, the shared client behind `clientMu` (both
// reader/writer locks); neither is held during a run or a pause, and no thread
// holds both. The state is created at start-up and lives until the process ends.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "utils/error.hpp"
#include "vemora/client.hpp"
#include "vemora/result_map.hpp"

namespace vemora::metrics {

// The result map for a gauge: a copy of the cached one while fresh, else the map
// of a new (or the already running) measurement cycle. Never fails: at worst all
// values are 0. The caller owns the returned map.
measure::ResultMap getNetworkMetrics();

// Creates the shared measurement client unless it exists already. Only
// getNetworkMetrics calls it.
Error initClient();

// True when at least one value is greater than 0 (NaN, negatives and 0 do not
// count; an empty map is not usable).
bool isUsable(const measure::ResultMap& results);

// Where the cache reads the time, how it pauses between attempts, and how it
// creates the client and runs a measurement. The defaults are the monotonic
// clock, a real sleep and the real client; tests put fakes here so that lifetimes
// and retries are checked without waiting.
struct CacheSeams {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::steady_clock::duration)> pause =
      [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
  std::function<std::pair<std::shared_ptr<measure::Client>, Error>()> newClient = [] {
    return measure::NewClient();
  };
  std::function<measure::ResultMap(measure::Client&)> networkMetrics = [](measure::Client& client) {
    return client.NetworkMetrics();
  };
  // Called when a call starts waiting for a cycle that another call runs; lets a
  // test know that every caller has joined before the cycle may end.
  std::function<void()> joined;
};

// Installs `seams` and puts the cache back to its start-up state: the three
// zeros, no time of last update, no client, no cycle running. For tests only,
// while no call is in progress.
void resetCacheForTesting(CacheSeams seams = {});

}  // namespace vemora::metrics
