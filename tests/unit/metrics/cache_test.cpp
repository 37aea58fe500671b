/*
 * Checks the measurement cache behind getNetworkMetrics by swapping its clock, pauses, client
 * creation and measurement runs for functions that the fixtures supply through CacheSeams. A test
 * scripts what the runs return, calls the cache, moves the fake clock and compares the returned
 * maps, the log lines and the run counts. Derived fixtures override nextRun to hold a run at a
 * gate or to make it throw, which brings out cycles shared between threads and cycles run in the
 * background. State touched from several threads is atomic or guarded by mu_, and the seams refer
 * to the fixture, so they are reset before it goes away.
 */
#include "metrics/cache.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/scheduler.hpp"
#include "support/log_capture.hpp"

namespace vemora::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock::time_point;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// kZeros is also what the cache answers when no client can be created. kOther is the default
// fallback and differs from the other maps, so getting it shows that a new run took place.
const measure::ResultMap kZeros = {{"download", 0.0}, {"ping", 0.0}, {"upload", 0.0}};
const measure::ResultMap kPingOnly = {{"download", 0.0}, {"ping", 42.0}, {"upload", 0.0}};
const measure::ResultMap kGood = {{"download", 93.5}, {"ping", 12.0}, {"upload", 11.9}};
const measure::ResultMap kOther = {{"download", 50.0}, {"ping", 7.0}, {"upload", 5.0}};

long count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// Keys and printed values: comparable also when a value is NaN.
std::string show(const measure::ResultMap& results) {
  std::string out;
  for (const auto& [key, value] : results) out += fmt::format("{}:{} ", key, value);
  return out;
}

// Drives the cache with a fake clock, pauses that only advance that clock, and
// scripted measurement runs. Every run takes the next scripted map (or `fallback`
// once the script is used up).
class CacheTest : public ::testing::Test {
 protected:
  // The seams capture this and stay installed after SetUp returns, possibly in use by another
  // thread, so TearDown has to replace them while the members still exist.
  void SetUp() override {
    CacheSeams seams;
    seams.now = [this] { return Clock::time_point(Clock::duration(nowNs_.load())); };
    // A pause takes no real time: it is recorded and then added to the fake clock, so a cycle with
    // two pauses of 2 s appears to last 4 s.
    seams.pause = [this](Clock::duration d) {
      {
        std::lock_guard lock(mu_);
        pauses_.push_back(d);
      }
      advance(d);
    };
    seams.newClient = [this]() -> std::pair<std::shared_ptr<measure::Client>, Error> {
      // Counted before the error check, so failed creations are included in the number.
      ++clientsCreated_;
      if (clientError_) return {nullptr, clientError_};
      return measure::NewClient();
    };
    // nextRun is virtual, so a derived fixture changes how runs behave without installing seams of
    // its own.
    seams.networkMetrics = [this](measure::Client&, const measure::RunPlan&) { return nextRun(); };
    // Signals that a caller has joined a cycle already running. The count changes under mu_ and is
    // announced, so a test waiting on changed_ cannot miss it.
    seams.joined = [this] {
      std::lock_guard lock(mu_);
      ++joined_;
      changed_.notify_all();
    };
    // The wall clock stands apart from the steady one: pauses and advance() do not move it, so a
    // test knows the exact timestamp to expect even after retries.
    seams.wallNow = [this] { return Wall(std::chrono::seconds(wallS_.load())); };
    seams.quality = [this](measure::Client&) {
      std::lock_guard lock(mu_);
      return quality_;
    };
    resetCacheForTesting(std::move(seams));
  }

  void TearDown() override { resetCacheForTesting(); }

  virtual measure::ResultMap nextRun() {
    std::lock_guard lock(mu_);
    ++runs_;
    // An exhausted script is no error; further runs keep giving the fallback, so a test that wants
    // every attempt to fail sets fallback_ instead of scripting three maps.
    if (script_.empty()) return fallback_;
    measure::ResultMap next = script_.front();
    script_.pop_front();
    return next;
  }

  void script(std::initializer_list<measure::ResultMap> maps) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), maps);
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<Clock::duration> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  Clock::time_point now() const { return Clock::time_point(Clock::duration(nowNs_.load())); }
  void advance(Clock::duration d) { nowNs_ += d.count(); }
  void setNow(Clock::time_point t) { nowNs_ = t.time_since_epoch().count(); }

  // Runs one cycle that stores `results`; returns the time of the store.
  Clock::time_point prime(const measure::ResultMap& results) {
    // Three copies, because an unusable map is tried three times before it is stored. A usable one
    // takes a single run, and the copies left over are cleared below so that they do not feed the
    // next cycle. The cache must be empty or expired here, otherwise nothing runs. For an unusable
    // map the returned time is 4 s after the call, past both pauses.
    script({results, results, results});
    getNetworkMetrics();
    std::lock_guard lock(mu_);
    script_.clear();
    return now();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<measure::ResultMap> script_;
  measure::ResultMap fallback_ = kOther;
  int runs_ = 0;
  int joined_ = 0;
  std::vector<Clock::duration> pauses_;
  std::atomic<int> clientsCreated_{0};
  Error clientError_;
  // Far from the epoch, so that "age" arithmetic never starts near zero.
  std::atomic<Clock::rep> nowNs_{Clock::duration(1000h).count()};
  // In seconds, unlike nowNs_, which holds ticks of Clock's own duration.
  std::atomic<std::int64_t> wallS_{1'700'000'000};
  // What the client's latest run gave for the quality series.
  measure::QualityResults quality_;
};

TEST_F(CacheTest, FirstScrapeCreatesClientMeasuresOnceAndServesTheOtherGauges) {
  testing::LogCapture log(logger::Level::Info);
  script({kGood});

  EXPECT_EQ(getNetworkMetrics(), kGood);
  EXPECT_EQ(getNetworkMetrics(), kGood);
  EXPECT_EQ(getNetworkMetrics(), kGood);

  // The list is exact and ordered: one cycle, then one cache line for each of the two later calls,
  // and no retry warning.
  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO Vemora client initialized successfully",
                          "INFO Running vemora measurement (attempt 1)",
                          "INFO Vemora measurement successful", "INFO Using cached vemora results",
                          "INFO Using cached vemora results"));
  EXPECT_EQ(clientsCreated_, 1);
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(pauses().empty());
}

// The quality figures are stored with the map of the cycle that gave them and
// live as long; switching the series off forgets them.
TEST_F(CacheTest, QualityFiguresGoWithTheirCyclesMap) {
  measure::QualityResults first;
  first.idleLatency = 0.021;
  measure::QualityResults second;
  second.idleLatency = 0.035;
  second.downloadLatency = 0.180;
  EXPECT_EQ(cacheQuality(), measure::QualityResults{});

  {
    std::lock_guard lock(mu_);
    quality_ = first;
  }
  prime(kGood);
  EXPECT_EQ(cacheQuality(), first);
  {
    std::lock_guard lock(mu_);
    quality_ = second;
  }
  // prime(kGood) needs no pause, so the map is 299 s old here. The further second below brings it
  // to 300 s, where a usable map expires and the next call runs a cycle that picks up the second
  // figures.
  advance(299s);
  getNetworkMetrics();
  EXPECT_EQ(cacheQuality(), first) << "a fresh map: no cycle, the figures stay";
  advance(1s);
  getNetworkMetrics();
  EXPECT_EQ(cacheQuality(), second);

  useQualityMetrics(false);
  EXPECT_EQ(cacheQuality(), measure::QualityResults{});
}

TEST_F(CacheTest, PingOnlyMapIsUsableAndServedForItsWholeLifetime) {
  testing::LogCapture log(logger::Level::Info);
  script({kPingOnly});
  EXPECT_EQ(getNetworkMetrics(), kPingOnly);
  Clock::time_point stored = now();
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(log.Contains("INFO Vemora measurement successful"));

  // The ages 60 s and 61 s matter most: the shorter 60 s lifetime of unusable maps must not apply
  // when ping alone has a value.
  for (auto age : {1s, 60s, 61s, 299s}) {
    setNow(stored + age);
    EXPECT_EQ(getNetworkMetrics(), kPingOnly) << "age " << age.count() << " s";
  }
  EXPECT_EQ(runs(), 1);

  setNow(stored + 300s);
  EXPECT_EQ(getNetworkMetrics(), kOther);
  EXPECT_EQ(runs(), 2);
}

// What a call does with a cached map of a given age.
struct StateCase {
  const char* name;
  measure::ResultMap cached;
  Clock::duration age;
  bool measures;
  // Whether the warning about zeros comes before the new measurement; read only when measures is
  // true.
  bool warns;
};

class CacheStateTest : public CacheTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CacheStateTest, ServesOrMeasures) {
  const StateCase& c = GetParam();
  Clock::time_point stored = prime(c.cached);
  // Depends on the cached map: priming takes one run for a usable map and three for an unusable
  // one, so the checks below compare against this count and not a fixed number.
  int runsBefore = runs();
  setNow(stored + c.age);

  // Captured only after priming, which leaves the client's creation and the first cycle out of the
  // expected lines.
  testing::LogCapture log(logger::Level::Info);
  measure::ResultMap got = getNetworkMetrics();

  std::vector<std::string> want;
  if (c.measures) {
    if (c.warns) want.emplace_back("WARNING All cached metrics are zero, forcing new measurement");
    want.emplace_back("INFO Running vemora measurement (attempt 1)");
    want.emplace_back("INFO Vemora measurement successful");
    EXPECT_EQ(got, kOther);
    EXPECT_EQ(runs(), runsBefore + 1);
  } else {
    want.emplace_back("INFO Using cached vemora results");
    EXPECT_EQ(runs(), runsBefore);
    // Compared as text because NaN is unequal to itself, so comparing the maps directly would fail
    // for kOddUnusable even when the right one came back.
    EXPECT_EQ(show(got), show(c.cached));
  }
  EXPECT_THAT(log.Lines(), ElementsAreArray(want));
}

// Not one value is above zero, so this map must be treated like kZeros although only one of its
// values is zero.
const measure::ResultMap kOddUnusable = {{"download", -3.0}, {"ping", kNaN}, {"upload", 0.0}};

// Pins both limits to the tick: a usable map is served below 300 s and an unusable one below 60 s,
// and at the limit itself a new cycle runs. The warning belongs to unusable maps from 60 s up to
// but not including 300 s; at 300 s the map has expired like any other and is replaced without it.
// An empty map follows the same rules as zeros.
INSTANTIATE_TEST_SUITE_P(
    Lifetimes, CacheStateTest,
    ::testing::Values(StateCase{"UsableNew", kPingOnly, 0s, false, false},
                      StateCase{"UsableAt299s", kGood, 299s, false, false},
                      StateCase{"UsableJustBelow300s", kGood, 300s - 1ns, false, false},
                      StateCase{"UsableAt300s", kGood, 300s, true, false},
                      StateCase{"UsableLongExpired", kGood, 3600s, true, false},
                      StateCase{"ZerosAt59s", kZeros, 59s, false, false},
                      StateCase{"ZerosJustBelow60s", kZeros, 60s - 1ns, false, false},
                      StateCase{"ZerosAt60s", kZeros, 60s, true, true},
                      StateCase{"ZerosAt299s", kZeros, 299s, true, true},
                      StateCase{"ZerosAt300s", kZeros, 300s, true, false},
                      StateCase{"NaNAndNegativeAt59s", kOddUnusable, 59s, false, false},
                      StateCase{"NaNAndNegativeAt60s", kOddUnusable, 60s, true, true},
                      StateCase{"EmptyAt59s", measure::ResultMap{}, 59s, false, false},
                      StateCase{"EmptyAt60s", measure::ResultMap{}, 60s, true, true}),
    [](const ::testing::TestParamInfo<StateCase>& p) { return std::string(p.param.name); });

TEST_F(CacheTest, ThreeUnusableAttemptsAreRetriedThenCachedForSixtySeconds) {
  testing::LogCapture log(logger::Level::Info);
  fallback_ = kZeros;

  EXPECT_EQ(getNetworkMetrics(), kZeros);
  // Read after the cycle, so it lies 4 s past its start. The call at stored + 59 s is thus 63 s
  // after the start and must still be served from the cache, which shows that the age counts from
  // the end of the cycle.
  Clock::time_point stored = now();

  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO Vemora client initialized successfully",
                          "INFO Running vemora measurement (attempt 1)",
                          "WARNING All metrics are zero, retrying in 2 seconds (attempt 1/2)",
                          "INFO Running vemora measurement (attempt 2)",
                          "WARNING All metrics are zero, retrying in 2 seconds (attempt 2/2)",
                          "INFO Running vemora measurement (attempt 3)",
                          "WARNING All vemora measurements failed after multiple attempts"));
  EXPECT_THAT(pauses(), ElementsAre(Clock::duration(2s), Clock::duration(2s)));
  EXPECT_EQ(runs(), 3);

  // A second capture, so that the lines of the failed cycle do not mix with those of the two calls
  // that follow.
  testing::LogCapture later(logger::Level::Info);
  setNow(stored + 59s);
  EXPECT_EQ(getNetworkMetrics(), kZeros);
  EXPECT_EQ(runs(), 3);

  fallback_ = kGood;
  setNow(stored + 60s);
  EXPECT_EQ(getNetworkMetrics(), kGood);
  EXPECT_EQ(runs(), 4);
  EXPECT_THAT(later.Lines(),
              ElementsAre("INFO Using cached vemora results",
                          "WARNING All cached metrics are zero, forcing new measurement",
                          "INFO Running vemora measurement (attempt 1)",
                          "INFO Vemora measurement successful"));
}

// The first attempt's map decides whether a second one runs; the second is usable.
struct UsabilityCase {
  const char* name;
  measure::ResultMap first;
  // True when at least one value is greater than zero; a single one is enough, whatever the others
  // are.
  bool usable;
};

class CacheUsabilityTest : public CacheTest, public ::testing::WithParamInterface<UsabilityCase> {};

TEST_P(CacheUsabilityTest, UnusableFirstAttemptIsRetriedOnceWhenTheSecondSucceeds) {
  const UsabilityCase& c = GetParam();
  script({c.first, kGood});
  measure::ResultMap got = getNetworkMetrics();  // creates the client
  int runsAfterCycle = runs();

  testing::LogCapture log(logger::Level::Info);
  // The clock has not moved since the cycle ended, so this call has to be answered from the cache.
  // It shows that the returned map is also the stored one.
  EXPECT_EQ(show(getNetworkMetrics()), show(got));  // served from the cache

  EXPECT_EQ(runs(), runsAfterCycle);
  EXPECT_THAT(log.Lines(), ElementsAre("INFO Using cached vemora results"));
  if (c.usable) {
    EXPECT_EQ(show(got), show(c.first));
    EXPECT_EQ(runsAfterCycle, 1);
    EXPECT_TRUE(pauses().empty());
  } else {
    EXPECT_EQ(runsAfterCycle, 2);
    EXPECT_EQ(got, kGood);  // the second attempt's map, and no third attempt
    EXPECT_THAT(pauses(), ElementsAre(Clock::duration(2s)));
  }
}

// The edges of "greater than zero": NaN, negative infinity and -0.0 do not count, while 1e-300 and
// positive infinity do. InfiniteDownload also has a NaN ping, so one odd value must not spoil a
// map that has a usable one.
INSTANTIATE_TEST_SUITE_P(
    Maps, CacheUsabilityTest,
    ::testing::Values(
        UsabilityCase{"Zeros", kZeros, false}, UsabilityCase{"Empty", {}, false},
        UsabilityCase{"NaN", {{"download", kNaN}, {"ping", kNaN}, {"upload", kNaN}}, false},
        UsabilityCase{"Negative", {{"download", -1.0}, {"ping", -kInf}, {"upload", -0.0}}, false},
        UsabilityCase{"PingOnly", kPingOnly, true},
        UsabilityCase{"TinyUpload", {{"download", 0.0}, {"ping", 0.0}, {"upload", 1e-300}}, true},
        UsabilityCase{
            "InfiniteDownload", {{"download", kInf}, {"ping", kNaN}, {"upload", 0.0}}, true}),
    [](const ::testing::TestParamInfo<UsabilityCase>& p) { return std::string(p.param.name); });

TEST_F(CacheTest, SecondAttemptUsableEndsTheCycleWithItsMap) {
  testing::LogCapture log(logger::Level::Info);
  // The third map must stay unused: if the cycle went on after a usable attempt, kOther would come
  // back and the run count would be 3.
  script({kZeros, kGood, kOther});
  EXPECT_EQ(getNetworkMetrics(), kGood);
  EXPECT_THAT(log.Lines(),
              ElementsAre("INFO Vemora client initialized successfully",
                          "INFO Running vemora measurement (attempt 1)",
                          "WARNING All metrics are zero, retrying in 2 seconds (attempt 1/2)",
                          "INFO Running vemora measurement (attempt 2)",
                          "INFO Vemora measurement successful"));
  EXPECT_EQ(runs(), 2);
  advance(299s);
  EXPECT_EQ(getNetworkMetrics(), kGood);
}

TEST_F(CacheTest, FailedClientCreationAnswersZerosCachesNothingAndIsRetried) {
  testing::LogCapture log(logger::Level::Info);
  clientError_ = Error("no resources");

  EXPECT_EQ(getNetworkMetrics(), kZeros);
  EXPECT_EQ(runs(), 0);
  // One failure gives two lines, one for the creation and one for the initialization around it. No
  // measurement line follows, as there is no client to measure with.
  EXPECT_THAT(log.Lines(), ElementsAre("ERROR Failed to create vemora client: no resources",
                                       "ERROR Failed to initialize vemora client: no resources"));

  // Still empty: the next call tries again at once, without any cache line.
  testing::LogCapture next(logger::Level::Info);
  // The clock stays where it was, so the second call succeeds only if the zeros of the first were
  // not cached. Had they been, they would be served for 60 s.
  clientError_ = Error();
  script({kGood});
  EXPECT_EQ(getNetworkMetrics(), kGood);
  EXPECT_EQ(clientsCreated_, 2);
  EXPECT_THAT(next.Lines(), ElementsAre("INFO Vemora client initialized successfully",
                                        "INFO Running vemora measurement (attempt 1)",
                                        "INFO Vemora measurement successful"));
}

TEST_F(CacheTest, InitClientKeepsTheFirstClient) {
  testing::LogCapture log(logger::Level::Info);
  // Both calls report no error, the second because a client already exists; the creation count
  // below tells the two apart.
  EXPECT_FALSE(initClient());
  EXPECT_FALSE(initClient());
  EXPECT_EQ(clientsCreated_, 1);
  EXPECT_EQ(count(log.Lines(), "INFO Vemora client initialized successfully"), 1);
}

TEST_F(CacheTest, FailedRunDoesNotStrandLaterCalls) {
  std::atomic<bool> fail{true};
  CacheSeams seams;
  seams.now = [this] { return now(); };
  seams.networkMetrics = [&](measure::Client&, const measure::RunPlan&) -> measure::ResultMap {
    // exchange lets exactly one run throw, so the call after it meets a working measurement.
    if (fail.exchange(false)) throw std::runtime_error("out of memory");
    return kGood;
  };
  resetCacheForTesting(std::move(seams));

  // The exception reaches the caller. The cycle must be closed on that path too, or the next call
  // could wait for a cycle that never ends.
  EXPECT_THROW(getNetworkMetrics(), std::runtime_error);
  EXPECT_EQ(getNetworkMetrics(), kGood);
}

// Several threads call at once; returns what each got.
std::vector<measure::ResultMap> callConcurrently(int n) {
  // Sized before the threads start: each writes only its own element, so no lock is needed,
  // whereas growing the vector could move elements under a writer.
  std::vector<measure::ResultMap> got(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Each thread announces itself and spins until all n are there, so that the calls begin as
      // close together as possible.
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      got[static_cast<std::size_t>(i)] = getNetworkMetrics();
    });
  }
  for (auto& t : threads) t.join();
  return got;
}

TEST_F(CacheTest, ConcurrentFirstCallsCreateOneClient) {
  CacheSeams seams;
  seams.now = [this] { return now(); };
  seams.newClient = [this] {
    ++clientsCreated_;
    // Slow, so that the other callers pile up on the client lock.
    std::this_thread::sleep_for(50ms);
    return measure::NewClient();
  };
  seams.networkMetrics = [](measure::Client&, const measure::RunPlan&) { return kGood; };
  resetCacheForTesting(std::move(seams));
  testing::LogCapture log(logger::Level::Info);

  for (const auto& got : callConcurrently(8)) EXPECT_EQ(got, kGood);

  EXPECT_EQ(clientsCreated_, 1);
  EXPECT_EQ(count(log.Lines(), "INFO Vemora client initialized successfully"), 1);
  // Eight callers still make one cycle: a caller that does not run it either joins it or finds its
  // map in the cache.
  EXPECT_EQ(count(log.Lines(), "INFO Running vemora measurement (attempt 1)"), 1);
}

// Holds every run until the test opens the gate.
class GatedCacheTest : public CacheTest {
 protected:
  measure::ResultMap nextRun() override {
    {
      // The lock is confined to this block because CacheTest::nextRun takes mu_ again and a
      // std::mutex cannot be locked twice by one thread. While waiting, the lock is released, so
      // the test can still inspect the counters and open the gate. inRun_ counts arrivals and is
      // not lowered when a run leaves.
      std::unique_lock lock(mu_);
      ++inRun_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    return CacheTest::nextRun();
  }
  // Waits (generously) until `pred` holds; false on time-out.
  template <typename Pred>
  bool waitUntil(Pred pred) {
    // The predicate is evaluated with mu_ held, so it reads the counters directly and must not
    // call helpers that lock, such as runs(). It is checked again when changed_ is notified, so
    // what it reads has to be changed along with a notification.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, pred);
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  int inRun_ = 0;
  bool open_ = false;
};

TEST_F(GatedCacheTest, StaleScrapesAtOnceShareOneCycle) {
  constexpr int kCallers = 8;
  // The gate has to be open while priming, since prime runs its cycle on this thread and nobody
  // else would open it. It is closed again below and inRun_ set back to zero, so that only the
  // shared cycle is counted.
  open();
  Clock::time_point stored = prime(kGood);
  {
    std::lock_guard lock(mu_);
    open_ = false;
    inRun_ = 0;
  }
  setNow(stored + 300s);
  fallback_ = kOther;
  testing::LogCapture log(logger::Level::Info);

  std::vector<measure::ResultMap> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = getNetworkMetrics(); });
  }
  // One caller runs the cycle and every other one joins it before it may end.
  bool allJoined = waitUntil([this] { return inRun_ == 1 && joined_ == kCallers - 1; });
  // Opened even if the wait timed out: the threads have to finish and be joined before the fatal
  // assertion below may leave the test, because destroying a joinable std::thread ends the
  // program.
  open();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(allJoined) << "runs started: " << inRun_ << ", callers joined: " << joined_;

  for (const auto& map : got) EXPECT_EQ(map, kOther);
  EXPECT_EQ(inRun_, 1);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(count(lines, "INFO Running vemora measurement (attempt 1)"), 1);
  EXPECT_EQ(count(lines, "INFO Vemora measurement successful"), 1);
  EXPECT_EQ(count(lines, "INFO Using cached vemora results"), kCallers - 1);
  // Two lines from the caller that runs the cycle and one from each of the seven that join, 9 in
  // all, so there is no room for a warning or a second cycle.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kCallers + 1));

  // The cycle is over and its map is cached.
  EXPECT_EQ(getNetworkMetrics(), kOther);
  EXPECT_EQ(inRun_, 1);
}

TEST_F(GatedCacheTest, CallersJoiningAFailingCycleGetItsZeros) {
  constexpr int kCallers = 4;
  fallback_ = kZeros;
  testing::LogCapture log(logger::Level::Info);

  std::vector<measure::ResultMap> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = getNetworkMetrics(); });
  }
  // The first attempt is held at the gate, so all the others join before any result exists. The
  // gate then stays open and the two retries pass straight through.
  bool allJoined = waitUntil([this] { return joined_ == kCallers - 1; });
  open();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(allJoined) << "callers joined: " << joined_;

  for (const auto& map : got) EXPECT_EQ(map, kZeros);
  // Three attempts of one cycle; the joined callers wait through the retries and start none of
  // their own.
  EXPECT_EQ(runs(), 3);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(count(lines, "WARNING All vemora measurements failed after multiple attempts"), 1);
  EXPECT_EQ(count(lines, "INFO Using cached vemora results"), kCallers - 1);
}

// The status series' view of the cache after successes and failures: success is
// the latest cycle's, the last-success time only moves forward per probe, the
// failures in a row count cycles (not attempts) and restart at a success, the
// duration covers the retries and their pauses, and the period (scrapes measure) is
// the lifetime until a usable cycle has a successor, then the time between the
// starts of the latest usable cycle and the one after it.
TEST_F(CacheTest, StatusFollowsSuccessesAndFailures) {
  CacheStatus before = cacheStatus();
  EXPECT_THAT(before.success, ElementsAre(false, false, false));
  for (const auto& t : before.lastSuccess) EXPECT_FALSE(t.has_value());
  EXPECT_THAT(before.consecutiveFailures, ElementsAre(0u, 0u, 0u));
  EXPECT_EQ(before.lastDuration, Clock::duration::zero());
  EXPECT_EQ(before.downloadBytes, 0u);
  EXPECT_EQ(before.period, 300s);

  struct Step {
    std::string name;
    std::vector<measure::ResultMap> runs;  // the cycle's attempts
    // The order is that of CacheStatus::kProbes, not the alphabetical order in which the maps
    // above are written.
    std::array<bool, 3> success;           // ping, download, upload
    // Offsets in seconds from the wall time at the start of the loop.
    std::array<std::int64_t, 3> lastWall;  // 0: never
    std::array<std::uint32_t, 3> failures;
    Clock::duration duration;
    Clock::duration period;
  };
  // Each cycle starts an hour (and the previous cycle's pauses) after the one before.
  const std::vector<Step> steps = {
      {"all good", {kGood}, {true, true, true}, {100, 100, 100}, {0, 0, 0}, 0s, 300s},
      {"ping only", {kPingOnly}, {true, false, false}, {200, 100, 100}, {0, 1, 1}, 0s, 1h},
      {"all failed, two pauses",
       {kZeros, kZeros, kZeros},
       {false, false, false},
       {200, 100, 100},
       {1, 2, 2},
       4s,
       1h},
      // After an unusable cycle the next one comes early: the period stays.
      {"second attempt good",
       {kZeros, {{"download", 1.0}, {"ping", 0.0}, {"upload", 2.0}}},
       {false, true, true},
       {200, 400, 400},
       {2, 0, 0},
       2s,
       1h},
      {"NaN and negatives fail",
       {{{"download", kNaN}, {"ping", -1.0}, {"upload", 3.0}}},
       {false, false, true},
       {200, 400, 500},
       {3, 1, 0},
       0s,
       1h + 2s},
  };
  const std::int64_t base = wallS_.load();
  std::int64_t step_wall = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step_wall += 100;
    // Each step has its own wall time, 100 s after the last, so a timestamp names the cycle it
    // came from: 200 for ping means its last success was in the second.
    wallS_ = base + step_wall;
    {
      std::lock_guard lock(mu_);
      // assign drops whatever an earlier step may have left, so each cycle sees only its own
      // attempts.
      script_.assign(step.runs.begin(), step.runs.end());
    }
    // Counted from the end of the previous cycle. The fourth cycle lasts 2 s, so the fifth starts
    // 1 h + 2 s after the fourth did, which is the last period expected. The fourth starts 1 h + 4
    // s after the third, but the third was unusable, so that gap is not taken.
    setNow(now() + 1h);  // every cached map has expired
    getNetworkMetrics();
    CacheStatus got = cacheStatus();
    EXPECT_EQ(got.success, step.success);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(got.lastSuccess[i].has_value()) << CacheStatus::kProbes[i];
      EXPECT_EQ(*got.lastSuccess[i], Wall(std::chrono::seconds(base + step.lastWall[i])))
          << CacheStatus::kProbes[i];
    }
    // Ping reads 0, 0, 1, 2, 3 over the steps: the three failed attempts of the third cycle add
    // one, and the fourth adds another although its cycle is usable through the other two probes.
    EXPECT_EQ(got.consecutiveFailures, step.failures);
    EXPECT_EQ(got.lastDuration, step.duration);
    EXPECT_EQ(got.period, step.period);
  }
}

// Background mode: a scrape never waits for the scheduler's cycle; it gets the
// latest map at once (zeros before the first cycle ends), then the cycle's map.
TEST_F(GatedCacheTest, BackgroundScrapeReturnsWhileACycleRuns) {
  fallback_ = kGood;
  testing::LogCapture log(logger::Level::Info);
  ASSERT_FALSE(startBackgroundMeasurement(5min));
  // Makes sure that the scheduler's cycle is under way and held at the gate; otherwise the scrapes
  // below could come before it and prove nothing about waiting.
  ASSERT_TRUE(waitUntil([this] { return inRun_ == 1; })) << "the scheduler ran no cycle";

  // The cycle is held: scrapes still answer, each on its own, with the zeros.
  for (int i = 0; i < 3; ++i) {
    auto scrape = std::async(std::launch::async, [] { return getNetworkMetrics(); });
    ASSERT_EQ(scrape.wait_for(10s), std::future_status::ready) << "a scrape waited for the cycle";
    EXPECT_EQ(scrape.get(), kZeros);
  }
  EXPECT_THAT(cacheStatus().success, ElementsAre(false, false, false));
  EXPECT_EQ(cacheStatus().period, 5min);
  EXPECT_EQ(inRun_, 1) << "a scrape started a cycle of its own";

  open();
  // Real time, not the fixture's fake clock, which nothing moves here. The end of a cycle is not
  // announced through changed_, so the loop polls the status instead.
  const auto deadline = Clock::now() + 30s;
  while (!cacheStatus().success[0] && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(getNetworkMetrics(), kGood);
  EXPECT_THAT(cacheStatus().success, ElementsAre(true, true, true));
  EXPECT_EQ(inRun_, 1);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(count(lines, "INFO Running vemora measurement (attempt 1)"), 1);
  // Three scrapes during the held cycle and one after it. The zeros given before the first map
  // exists are logged as cached results too.
  EXPECT_EQ(count(lines, "INFO Using cached vemora results"), 4);
}

// The scheduler measures at start and then once per slot plus a jitter within its
// bound; a cycle that throws is logged and the next slot runs all the same.
class SchedulerCacheTest : public CacheTest {
 protected:
  measure::ResultMap nextRun() override {
    {
      std::lock_guard lock(mu_);
      if (throwNext_) {
        throwNext_ = false;
        // Counted here because the throw skips CacheTest::nextRun, which otherwise does the
        // counting.
        ++runs_;
        throw std::runtime_error("boom");
      }
    }
    return CacheTest::nextRun();
  }
  bool throwNext_ = true;
};

TEST_F(SchedulerCacheTest, RunsAtStartThenOncePerIntervalWithJitter) {
  constexpr Clock::duration kInterval = 100s;
  constexpr int kWaits = 4;
  std::vector<Clock::time_point> wakes;
  int waits = 0;
  std::condition_variable done;
  CacheSeams seams;
  seams.now = [this] { return now(); };
  seams.pause = [this](Clock::duration d) { advance(d); };
  seams.newClient = [] { return measure::NewClient(); };
  seams.networkMetrics = [this](measure::Client&, const measure::RunPlan&) { return nextRun(); };
  // Stands in for the scheduler's sleep: it moves the fake clock by the requested time, notes when
  // the scheduler would wake and, on the fourth call, returns false to end the loop.
  seams.wait = [&](Clock::duration d) {
    std::lock_guard lock(mu_);
    advance(d);
    wakes.push_back(now());
    ++waits;
    done.notify_all();
    return waits < kWaits;
  };
  const Clock::time_point start = now();
  resetCacheForTesting(std::move(seams));
  testing::LogCapture log(logger::Level::Info);
  ASSERT_FALSE(startBackgroundMeasurement(kInterval));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(done.wait_for(lock, 30s, [&] { return waits == kWaits; }));
  }
  // Has to come before the checks: once the thread is joined, wakes can be read without the lock,
  // and the seams that refer to this test's local variables are replaced while those still exist.
  resetCacheForTesting();  // joins the scheduler, which has returned

  // The first cycle threw and was logged; every later slot measured.
  EXPECT_EQ(count(log.Lines(), "ERROR Background measurement failed: boom"), 1);
  // One cycle at the start and one after each of the first three wakes make 4. The run that threw
  // is among them.
  EXPECT_EQ(runs(), kWaits);  // the start's cycle and one per wake but the last
  ASSERT_EQ(wakes.size(), static_cast<std::size_t>(kWaits));
  for (std::size_t k = 0; k < wakes.size(); ++k) {
    // Wakes are measured from the start, not from one another: with 100 s slots the fourth must
    // fall between 400 s and 400 s plus one jitter. Jitter that added up from slot to slot could
    // break the upper bound.
    const Clock::duration slot = (static_cast<Clock::rep>(k) + 1) * kInterval;
    EXPECT_GE(wakes[k] - start, slot) << k;
    EXPECT_LE(wakes[k] - start, slot + maxJitter(kInterval)) << k;
  }
}

}  // namespace
}  // namespace vemora::metrics
