#pragma once

// The result cache between the gauges and the measurement client.
//
// A scrape asks for the result map once per gauge, and a measurement run takes
// seconds and moves real traffic, so the last cycle's map is reused: for 300 s
// when it holds a usable value, for 60 s when it does not. A cycle is up to three
// runs, 2 s apart, until one yields a usable map; its last map is stored either way.
// Only one cycle runs at a time; calls that find the cache stale meanwhile wait
// for it and share its map. With background measurement (opt-in) a scheduler
// thread runs the cycles instead and a call only copies the latest map.
//
// The scheduler itself is in scheduler.hpp.
//
// Thread safety: every function may be called from any number of threads. The
// cache state lives behind `cacheMu`, the shared client behind `clientMu` (both
// reader/writer locks); neither is held during a run or a pause, and no thread
// holds both. The state is created at start-up and lives until the process ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measure/client.hpp"
#include "measure/quality.hpp"
#include "measure/result_map.hpp"
#include "utils/error.hpp"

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
  std::function<measure::ResultMap(measure::Client&, const measure::RunPlan&)> networkMetrics =
      [](measure::Client& client, const measure::RunPlan& plan) {
        return client.NetworkMetrics(plan);
      };
  // The client's traffic counters, which the daily data budget counts.
  std::function<measure::Client::Traffic(measure::Client&)> traffic = [](measure::Client& client) {
    return client.TrafficTotals();
  };
  // Called when a call starts waiting for a cycle that another call runs; lets a
  // test know that every caller has joined before the cycle may end.
  std::function<void()> joined;
  // The quality figures of the run that a cycle ended with (the quality series).
  std::function<measure::QualityResults(measure::Client&)> quality = [](measure::Client& client) {
    return client.LatestQuality();
  };
  // What the client gathered of phases, retransmissions and families (measure/diagnostics.hpp).
  std::function<measure::Diagnostics(measure::Client&)> diagnostics = [](measure::Client& client) {
    return client.LatestDiagnostics();
  };
  // The wall clock, for the time of a probe's last success.
  std::function<std::chrono::system_clock::time_point()> wallNow = [] {
    return std::chrono::system_clock::now();
  };
  // How the background scheduler waits `d` between cycles; returns false when the
  // scheduler is to stop. Unset: a real wait that stopBackgroundForTesting cuts short.
  std::function<bool(std::chrono::steady_clock::duration d)> wait;
};

// Replaces the built-in endpoint lists of the client the cache will create (an
// unset list keeps the built-in one). Called once during set-up, before any scrape.
void useEndpoints(const std::optional<std::vector<std::string>>& ping,
                  const std::optional<std::vector<std::string>>& download,
                  const std::optional<std::vector<std::string>>& upload);

// Runs a cycle now, or joins the one running, and stores its map; a map stored
// meanwhile is not reused. For the background scheduler.
measure::ResultMap measureNow();

// Background mode with the scheduler's period (the status series show it): from now
// on getNetworkMetrics never measures and never waits; it returns the latest cycle's
// map (zeros before the first has ended). Unset: scrapes measure again.
void setBackgroundMode(std::optional<std::chrono::nanoseconds> interval);

// The seams in force; set by resetCacheForTesting, read-only otherwise.
const CacheSeams& cacheSeams();

// The cached map when a scrape may be answered from it without measuring or
// waiting: fresh, or in background mode. Logs nothing.
std::optional<measure::ResultMap> freshNetworkMetrics();

// While one lives, getNetworkMetrics on this thread returns `results` (with its
// usual log line) and never measures. Lets an I/O thread answer a scrape from a map
// that freshNetworkMetrics found fresh, even if it ages out during the scrape.
class PinnedResults {
 public:
  explicit PinnedResults(const measure::ResultMap& results) noexcept;
  ~PinnedResults();
  PinnedResults(const PinnedResults&) = delete;
  PinnedResults& operator=(const PinnedResults&) = delete;

 private:
  const measure::ResultMap* previous_;
};

// Where the exporter listens ("host" as configured: empty for every interface, an
// IPv6 address with or without brackets), so that no configuration or redirect
// makes the client measure against the exporter itself. Called during set-up.
void useOwnAddress(std::string host, int port);

// Replaces the endpoint lists (an unset list: the built-in one) at run time: the
// current client is dropped and the next cycle creates one with the new lists.
void replaceEndpoints(const std::optional<std::vector<std::string>>& ping,
                      const std::optional<std::vector<std::string>>& download,
                      const std::optional<std::vector<std::string>>& upload);

// What the status series show. Probes in the order ping, download, upload.
struct CacheStatus {
  static constexpr std::array<const char*, 3> kProbes = {"ping", "download", "upload"};
  // Whether each probe gave a value (> 0) in the latest completed cycle; all false
  // before the first.
  std::array<bool, 3> success{};
  // Wall-clock time of each probe's latest success; unset until the first.
  std::array<std::optional<std::chrono::system_clock::time_point>, 3> lastSuccess{};
  // Completed cycles in a row, up to the latest, in which each probe gave no value.
  std::array<std::uint32_t, 3> consecutiveFailures{};
  // Duration of the latest completed cycle, retries and pauses included; 0 before.
  std::chrono::steady_clock::duration lastDuration{};
  // How often a result is renewed: the background interval; while scrapes measure,
  // the time from the start of the latest cycle that gave a usable map to the start
  // of the cycle after it (the lifetime of 300 s rounded up to the scrapes that
  // come), or 300 s until two cycles have run.
  std::chrono::nanoseconds period{};
  // Payload bytes moved since start; 0 until the client exists.
  std::uint64_t downloadBytes = 0;
  std::uint64_t uploadBytes = 0;
};

// A consistent snapshot of the status. Never measures, never waits for a cycle.
CacheStatus cacheStatus();

// Switches the quality series' measurement on or off: the client (the current
// one and those made later) takes more idle samples and samples its transfers.
// Off also forgets the figures stored so far.
void useQualityMetrics(bool on);

// The quality figures of the latest completed cycle; all unset before the first,
// while the series are off, and where the cycle could not give them. Never
// measures, never waits.
measure::QualityResults cacheQuality();

// The address family of the probes (`measurement.ip_family`), for the current
// client and those made later, from the next run on.
void useIpFamily(measure::IpFamily family);

// The diagnostics of the latest completed cycle (measure/diagnostics.hpp), the
// retransmission counters since start. Never measures, never waits.
measure::Diagnostics cacheDiagnostics();

// The daily data budget (`measurement.max_bytes_per_day`): with one, each cycle
// first asks it whether its download and upload still fit today; a cycle that
// would pass it runs the latency probe only, and the throughput values of the
// cycle before stay in the map. Unset: no budget (the count is forgotten). A new
// amount keeps today's count. The budget reads the day from `seams.wallNow`.
void useDataBudget(std::optional<std::uint64_t> bytesPerDay);

// What the budget series show; unset without a budget.
struct BudgetStatus {
  std::uint64_t bytesPerDay = 0;
  std::uint64_t remaining = 0;
  // Cycles whose download and upload were skipped, and when the latest was.
  std::uint64_t skips = 0;
  std::optional<std::chrono::system_clock::time_point> lastSkip;
};
std::optional<BudgetStatus> budgetStatus();

// Installs `seams` and puts the cache back to its start-up state: the three
// zeros, no time of last update, no client, no cycle running, no status, scrape
// mode. For tests only, while no call is in progress; a scheduler still running is
// stopped and joined first.
void resetCacheForTesting(CacheSeams seams = {});

}  // namespace vemora::metrics
