#include "metrics/cache.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "logger/logger.hpp"
#include "metrics/budget.hpp"
#include "metrics/scheduler.hpp"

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
  // The quality figures and the diagnostics stored with the map.
  measure::QualityResults quality;
  measure::Diagnostics diagnostics;

  std::shared_mutex clientMu;
  std::shared_ptr<measure::Client> measureClient;
  // What the client is made with (useEndpoints, useOwnAddress); under clientMu.
  std::optional<std::vector<std::string>> ping, download, upload;
  std::vector<measure::ListenAddress> ownAddresses;
  bool qualityMetrics = false;
  measure::IpFamily ipFamily = measure::IpFamily::Any;
  // Traffic of clients replaced by replaceEndpoints.
  std::uint64_t retiredDownloadBytes = 0;
  std::uint64_t retiredUploadBytes = 0;
  // Retransmitted upload bytes of replaced clients, per family.
  std::array<std::uint64_t, 2> retiredRetransmitted{};
  // The daily data budget; null without one. Under clientMu.
  std::shared_ptr<DataBudget> budget;

  // Background measurement: set once during set-up, before any scrape.
  std::atomic<bool> background{false};
};

// The map an I/O thread pinned for the scrape it serves (PinnedResults).
thread_local const measure::ResultMap* pinned = nullptr;

State& state() {
  static auto* const s = new State();  // NOLINT(cppcoreguidelines-owning-memory)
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

// The one age rule: a stored map is reused for its lifetime, 300 s when it holds a
// usable value and 60 s when it does not. Called under `cacheMu`.
bool isFresh(const State& s) {
  if (!s.lastUpdate) return false;
  const Clock::duration age = s.seams.now() - *s.lastUpdate;
  return age < kLifetime && (age < kUnusableLifetime || isUsable(s.cachedMetrics));
}

// The map of the latest completed cycle, or of the start-up zeros.
measure::ResultMap latest(State& s) {
  std::shared_lock lock(s.cacheMu);
  return s.cachedMetrics;
}

// Up to three runs, 2 s apart, until one is usable; returns the last run's map.
measure::ResultMap runCycle(const State& s, measure::Client& client, const measure::RunPlan& plan) {
  measure::ResultMap results;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    logger::Infof("Running vemora measurement (attempt {})", attempt);
    results = s.seams.networkMetrics(client, plan);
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
  return std::ranges::any_of(results, [](const auto& entry) {
    return entry.second > 0;  // false for NaN
  });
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

std::shared_ptr<DataBudget> currentBudget(State& s) {
  std::shared_lock lock(s.clientMu);
  return s.budget;
}

double valueOf(const measure::ResultMap& results, const char* key) {
  const auto it = results.find(key);
  return it == results.end() ? 0 : it->second;
}

// Asks the budget (if any) whether this cycle's transfers fit; a skip keeps the
// throughput values of `stored`, the map the gauges show now.
measure::RunPlan planCycle(DataBudget* budget, const measure::ResultMap& stored) {
  measure::RunPlan plan;
  if (budget == nullptr) return plan;
  const DataBudget::Plan decision = budget->BeforeCycle();
  if (decision.transfers) return plan;
  plan.transfers = false;
  plan.heldDownload = valueOf(stored, "download");
  plan.heldUpload = valueOf(stored, "upload");
  if (decision.firstSkipToday) {
    logger::Warnf(
        "Daily data budget of {} bytes reached ({} bytes used today): download and upload are "
        "skipped until 00:00 UTC",
        budget->BytesPerDay(), decision.usedToday);
  }
  return plan;
}

std::uint64_t trafficOf(const State& s, measure::Client& client) {
  const measure::Client::Traffic t = s.seams.traffic(client);
  return t.downloadBytes + t.uploadBytes;
}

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
  measure::ResultMap stored;
  {
    std::unique_lock lock(s.cacheMu);
    if (s.inflight.valid()) {
      auto cycle = s.inflight;
      lock.unlock();
      return waitFor(s, cycle);
    }
    // A cycle may have ended between the check above and this lock.
    if (reuseFresh && isFresh(s)) {
      measure::ResultMap copy = s.cachedMetrics;
      lock.unlock();
      logger::Infof("Using cached vemora results");
      return copy;
    }
    s.inflight = done.get_future().share();
    stored = s.cachedMetrics;
  }

  measure::ResultMap results;
  measure::QualityResults quality;
  measure::Diagnostics diagnostics;
  const Clock::time_point started = s.seams.now();
  const std::shared_ptr<DataBudget> budget = currentBudget(s);
  measure::RunPlan plan;
  try {
    plan = planCycle(budget.get(), stored);
    const std::uint64_t trafficBefore = budget ? trafficOf(s, *client) : 0;
    results = runCycle(s, *client, plan);
    quality = s.seams.quality(*client);
    diagnostics = s.seams.diagnostics(*client);
    // What this cycle moved: cycles never overlap, so the counters' growth is its own.
    if (budget) budget->AfterCycle(trafficOf(s, *client) - trafficBefore, plan.transfers);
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
    s.quality = quality;
    s.diagnostics = diagnostics;
    s.lastUpdate = s.seams.now();
    s.lastDuration = *s.lastUpdate - started;
    if (s.lastStart && s.lastUsable) s.renewal = started - *s.lastStart;
    s.lastStart = started;
    s.lastUsable = isUsable(results);
    for (std::size_t i = 0; i < CacheStatus::kProbes.size(); ++i) {
      // A probe skipped for the budget neither failed nor succeeded.
      if (i > 0 && !plan.transfers) continue;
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

}  // namespace

measure::ResultMap getNetworkMetrics() {
  State& s = state();
  if (pinned != nullptr) {
    logger::Infof("Using cached vemora results");
    return *pinned;
  }
  if (s.background.load(std::memory_order_acquire)) {
    // The scheduler measures; a scrape never waits for it.
    measure::ResultMap copy = latest(s);
    logger::Infof("Using cached vemora results");
    return copy;
  }

  // Fresh enough to reuse, or a cycle to join?
  {
    std::shared_lock lock(s.cacheMu);
    if (isFresh(s)) {
      measure::ResultMap copy = s.cachedMetrics;
      lock.unlock();
      logger::Infof("Using cached vemora results");
      return copy;
    }
    // Unusable zeros still within their 300 s, but past their 60 s.
    if (s.lastUpdate && s.seams.now() - *s.lastUpdate < kLifetime && !s.inflight.valid()) {
      logger::Warnf("All cached metrics are zero, forcing new measurement");
    }
    if (s.inflight.valid()) {
      auto cycle = s.inflight;
      lock.unlock();
      return waitFor(s, cycle);
    }
  }

  return runSharedCycle(s, /*reuseFresh=*/true);
}

std::optional<measure::ResultMap> freshNetworkMetrics() {
  State& s = state();
  if (s.background.load(std::memory_order_acquire)) return latest(s);
  std::shared_lock lock(s.cacheMu);
  if (!isFresh(s)) return std::nullopt;
  return s.cachedMetrics;
}

PinnedResults::PinnedResults(const measure::ResultMap& results) noexcept : previous_(pinned) {
  pinned = &results;
}

PinnedResults::~PinnedResults() {
  pinned = previous_;
}

measure::ResultMap measureNow() {
  return runSharedCycle(state(), /*reuseFresh=*/false);
}

void setBackgroundMode(std::optional<std::chrono::nanoseconds> interval) {
  State& s = state();
  {
    std::unique_lock lock(s.cacheMu);
    s.interval = interval;
  }
  s.background.store(interval.has_value(), std::memory_order_release);
}

const CacheSeams& cacheSeams() {
  return state().seams;
}

namespace {

std::function<std::pair<std::shared_ptr<measure::Client>, Error>()> clientFactory(const State& s) {
  measure::Settings settings = measure::DefaultSettings();
  if (s.ping) settings.pingServers = *s.ping;
  if (s.download) settings.downloadServers = *s.download;
  if (s.upload) settings.uploadServers = *s.upload;
  settings.http.ownAddresses = s.ownAddresses;
  settings.qualityMetrics = s.qualityMetrics;
  settings.ipFamily = s.ipFamily;
  return [settings] { return measure::NewClient(settings); };
}

}  // namespace

void useOwnAddress(std::string host, int port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  State& s = state();
  std::unique_lock lock(s.clientMu);
  s.ownAddresses = {measure::ListenAddress{std::move(host), port}};
  s.seams.newClient = clientFactory(s);
}

void useEndpoints(const std::optional<std::vector<std::string>>& ping,
                  const std::optional<std::vector<std::string>>& download,
                  const std::optional<std::vector<std::string>>& upload) {
  if (!ping && !download && !upload) return;
  State& s = state();
  std::unique_lock lock(s.clientMu);
  s.ping = ping;
  s.download = download;
  s.upload = upload;
  s.seams.newClient = clientFactory(s);
}

void replaceEndpoints(const std::optional<std::vector<std::string>>& ping,
                      const std::optional<std::vector<std::string>>& download,
                      const std::optional<std::vector<std::string>>& upload) {
  State& s = state();
  std::unique_lock lock(s.clientMu);
  s.ping = ping;
  s.download = download;
  s.upload = upload;
  s.seams.newClient = clientFactory(s);
  if (!s.measureClient) return;
  // The traffic counters go on across clients: they count the process's traffic.
  const auto traffic = s.measureClient->TrafficTotals();
  s.retiredDownloadBytes += traffic.downloadBytes;
  s.retiredUploadBytes += traffic.uploadBytes;
  const auto retransmitted = s.measureClient->RetransmittedBytes();
  for (std::size_t f = 0; f < retransmitted.size(); ++f) {
    s.retiredRetransmitted[f] += retransmitted[f].value_or(0);
  }
  s.measureClient.reset();  // a cycle that holds it finishes with it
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
  {
    std::shared_lock lock(s.clientMu);
    status.downloadBytes = s.retiredDownloadBytes;
    status.uploadBytes = s.retiredUploadBytes;
    if (s.measureClient) {
      const auto traffic = s.measureClient->TrafficTotals();
      status.downloadBytes += traffic.downloadBytes;
      status.uploadBytes += traffic.uploadBytes;
    }
  }
  return status;
}

void useQualityMetrics(bool on) {
  State& s = state();
  {
    std::unique_lock lock(s.clientMu);
    s.qualityMetrics = on;
    s.seams.newClient = clientFactory(s);
    if (s.measureClient) s.measureClient->SetQualityMetrics(on);
  }
  if (!on) {
    std::unique_lock lock(s.cacheMu);
    s.quality = {};
  }
}

void useIpFamily(measure::IpFamily family) {
  State& s = state();
  std::unique_lock lock(s.clientMu);
  s.ipFamily = family;
  s.seams.newClient = clientFactory(s);
  if (s.measureClient) s.measureClient->SetIpFamily(family);
}

measure::Diagnostics cacheDiagnostics() {
  State& s = state();
  measure::Diagnostics d;
  {
    std::shared_lock lock(s.cacheMu);
    d = s.diagnostics;
  }
  // The counters are read live, like the traffic, and go on across clients.
  std::shared_lock lock(s.clientMu);
  std::array<std::optional<std::uint64_t>, 2> live{};
  if (s.measureClient) live = s.measureClient->RetransmittedBytes();
  for (std::size_t f = 0; f < live.size(); ++f) {
    auto& total = d.uploadRetransmission[f].retransmittedBytes;
    total.reset();
    if (live[f] || s.retiredRetransmitted[f] > 0) {
      total = live[f].value_or(0) + s.retiredRetransmitted[f];
    }
  }
  return d;
}

measure::QualityResults cacheQuality() {
  State& s = state();
  std::shared_lock lock(s.cacheMu);
  return s.quality;
}

void useDataBudget(std::optional<std::uint64_t> bytesPerDay) {
  State& s = state();
  std::unique_lock lock(s.clientMu);
  if (!bytesPerDay) {
    s.budget.reset();
    return;
  }
  if (s.budget) {
    s.budget->SetBytesPerDay(*bytesPerDay);
    return;
  }
  // The seams are read-only once set; the budget must not outlive them.
  s.budget = std::make_shared<DataBudget>(*bytesPerDay, [&s] { return s.seams.wallNow(); });
}

std::optional<BudgetStatus> budgetStatus() {
  const std::shared_ptr<DataBudget> budget = currentBudget(state());
  if (!budget) return std::nullopt;
  return BudgetStatus{.bytesPerDay = budget->BytesPerDay(),
                      .remaining = budget->Remaining(),
                      .skips = budget->Skips(),
                      .lastSkip = budget->LastSkip()};
}

void resetCacheForTesting(CacheSeams seams) {
  stopBackgroundMeasurement();
  State& s = state();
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
    s.quality = {};
    s.diagnostics = {};
  }
  std::unique_lock lock(s.clientMu);
  s.measureClient.reset();
  s.retiredRetransmitted = {};
  s.ipFamily = measure::IpFamily::Any;
  s.retiredDownloadBytes = 0;
  s.retiredUploadBytes = 0;
  s.ping.reset();
  s.download.reset();
  s.upload.reset();
  s.ownAddresses.clear();
  s.qualityMetrics = false;
  s.budget.reset();
}

}  // namespace vemora::metrics
