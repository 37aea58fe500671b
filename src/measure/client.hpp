#pragma once

// The measurement client: latency, download and upload probes over HTTPS against
// built-in lists of public endpoints, with one rotation cursor per list.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measure/diagnostics.hpp"
#include "measure/http_client.hpp"
#include "measure/ip_family.hpp"
#include "measure/quality.hpp"
#include "measure/result_map.hpp"
#include "utils/error.hpp"

namespace vemora::measure {

// What a `Client` is built from. The defaults are the built-in endpoint lists,
// the system trust store and the fixed limits; only tests and benchmarks build
// other values. Every list must hold at least one entry.
struct Settings {
  std::vector<std::string> downloadServers;
  std::vector<std::string> uploadServers;
  std::vector<std::string> pingServers;
  HttpSettings http;
  // Pause after each successful latency sample.
  std::chrono::milliseconds pingPause{100};
  // The quality series (quality.hpp): more idle samples, the transfers sampled.
  bool qualityMetrics = false;
  // The address family of the probes; `Both` runs every probe over each.
  IpFamily ipFamily = IpFamily::Any;
};

// The built-in settings.
Settings DefaultSettings();

// What the caller asks of one run.
struct RunPlan {
  // Run the download and upload probes. Without, they are skipped (the daily
  // data budget is spent): they move no byte and the map holds the values
  // below, the ones the gauges showed before.
  bool transfers = true;
  double heldDownload = 0;
  double heldUpload = 0;
};

// The measurement client. Created once by the result cache and kept until the
// process ends. Thread-safe: `NetworkMetrics` may run on several threads at once;
// each run checks out its own curl handle, and the three cursors are guarded by
// `cursorMu`, which is never held across a request or a pause.
class Client {
 public:
  explicit Client(Settings settings);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One measurement run: latency, download, upload. Never fails as a whole.
  ResultMap NetworkMetrics(const RunPlan& plan = {});

  // Payload bytes the probes have moved since the client was made: response body
  // bytes the download probe received and request body bytes the upload probe
  // handed out, failed attempts included. Safe to read from any thread.
  struct Traffic {
    std::uint64_t downloadBytes = 0;
    std::uint64_t uploadBytes = 0;
  };
  [[nodiscard]] Traffic TrafficTotals() const noexcept;

  // Switches the quality series on or off from the next run on. Thread-safe.
  void SetQualityMetrics(bool on) noexcept;
  // The quality figures of the latest run that ended; all unset while the
  // series are off and before the first run.
  [[nodiscard]] QualityResults LatestQuality() const;

  // The address family of the probes from the next run on. Thread-safe.
  void SetIpFamily(IpFamily family) noexcept;
  // Bytes the upload's connections sent again since the client was made, per
  // family ([FamilyIndex]); unset for a family none of whose uploads told
  // (gathered only while the quality series are on). Safe to read from any
  // thread, lock-free like TrafficTotals.
  [[nodiscard]] std::array<std::optional<std::uint64_t>, 2> RetransmittedBytes() const noexcept;
  // The phases, retransmissions and families gathered so far (diagnostics.hpp).
  // Phases and retransmissions are gathered only while the quality series are
  // on, the families' own results only with `Both`.
  [[nodiscard]] Diagnostics LatestDiagnostics() const;

  // What the successful requests of one probe in a run told.
  struct ProbeRecord {
    std::optional<Phases> phases;
    int family = 0;  // of the latest success
    // The upload: the sending counters of the latest success, and the bytes
    // sent again over each family by every attempt ([FamilyIndex]).
    std::optional<SendCounters> sent;
    std::array<std::optional<std::uint64_t>, 2> retransmitted{};
    // The latency probe: MedianRoundTrip of its samples (the further idle
    // samples of the quality series included).
    std::optional<double> medianRoundTrip;
  };

 private:
  friend struct ClientAccess;  // tests and benchmarks reach the probes through it

  // One pass of the three probes over one family (or any).
  struct Pass {
    ResultMap results = ZeroResults();
    bool pinged = false;
    bool downloaded = false;
    bool uploaded = false;
    IdleSeries idle;
    LoadSampling download{.direction = LoadDirection::Download};
    LoadSampling upload{.direction = LoadDirection::Upload};
    std::array<ProbeRecord, 3> records;
  };
  Pass runPass(HttpSession& session, bool transfers, bool quality);
  // The figures of `ping`'s idle samples and of the transfers of `download` and
  // `upload` (the passes whose results the gauges show).
  static QualityResults summarise(const Pass& ping, const Pass& download, const Pass& upload);
  // Adds a run's records to the diagnostics: `family` is 4 or 6 for a pass of
  // `Both`, 0 otherwise; `shown` the probes whose values the gauges show.
  void record(Diagnostics& d, const Pass& pass, int family, std::array<bool, 3> shown);
  // With `Both`: records the pass over each family, and its results as the family's
  // own (the transfers' kept as they were when `transfers` is false);
  // `shownFamily` is the family of each probe's gauge, `ran` the probes that ran.
  void recordFamilies(Diagnostics& d, const Pass& four, const Pass& six, bool transfers,
                      const std::array<int, 3>& shownFamily, const std::array<bool, 3>& ran);

  struct Cursors {
    std::int64_t ping = 0;
    std::int64_t download = 0;
    std::int64_t upload = 0;
  };
  Cursors cursors();
  void setCursors(const Cursors& c);

  // With `idle`, the latency probe takes further samples from the endpoint that
  // answered (they do not count for its mean) and hands them all over; with
  // `sampling`, a throughput probe's transfer is sampled while it runs.
  // `record`, when given, receives what the successful requests told.
  std::pair<std::int64_t, Error> measurePing(HttpSession& session, IdleSeries* idle = nullptr,
                                             ProbeRecord* record = nullptr);
  std::pair<double, Error> measureDownloadSpeed(HttpSession& session,
                                                LoadSampling* sampling = nullptr,
                                                ProbeRecord* record = nullptr);
  std::pair<double, Error> measureUploadSpeed(HttpSession& session,
                                              LoadSampling* sampling = nullptr,
                                              ProbeRecord* record = nullptr);
  // One latency sample, number `sample`, then the pause: the round trip, or
  // unset after a failure. A failure of a sample the mean counts (`counted`) is
  // a warning, one of the further samples only a debug line.
  std::optional<IdleSample> pingSample(HttpSession& session, const std::string& url, int sample,
                                       bool counted, ProbeRecord* record);
  // The further samples of `url` beyond those the mean counts, added to `samples`.
  void addIdleSamples(HttpSession& session, const std::string& url, ProbeRecord* record,
                      std::vector<IdleSample>& samples);

  std::string getPingServer();
  std::string nextPingServer();
  std::string getDownloadServer();
  std::string nextDownloadServer();
  std::string getUploadServer();
  std::string nextUploadServer();

  HttpClient httpClient;
  std::vector<std::string> downloadServers;
  std::vector<std::string> uploadServers;
  std::vector<std::string> pingServers;
  std::int64_t currentDownloadServer = 0;
  std::int64_t currentUploadServer = 0;
  std::int64_t currentPingServer = 0;
  std::mutex cursorMu;
  std::chrono::milliseconds pingPause_;
  std::atomic<std::uint64_t> downloadBytesTotal_{0};
  std::atomic<std::uint64_t> uploadBytesTotal_{0};
  // RetransmittedBytes: the count, and whether any upload over the family told.
  std::array<std::atomic<std::uint64_t>, 2> retransmitted_{};
  std::array<std::atomic<bool>, 2> retransmittedTold_{};
  std::atomic<bool> quality_;
  std::atomic<IpFamily> family_;
  mutable std::mutex qualityMu_;
  QualityResults latestQuality_;  // under qualityMu_
  Diagnostics diagnostics_;       // under qualityMu_
};

// A client with the built-in endpoints and settings. Never fails.
std::pair<std::shared_ptr<Client>, Error> NewClient();
// A client with the given settings, for tests and benchmarks.
std::pair<std::shared_ptr<Client>, Error> NewClient(Settings settings);

// The arithmetic of the probes, kept apart so that it is checked without a network.

// Seconds from a steady-clock duration: the whole seconds in integer arithmetic
// plus the remainder as a fraction.
double SecondsFromDuration(std::chrono::nanoseconds d);
// Megabits per second for `bytes` received in `seconds`.
double DownloadRate(std::uint64_t bytes, double seconds);
// Megabits per second for `bytes` of the upload body sent in `seconds`.
double UploadRate(std::uint64_t bytes, double seconds);
// The median round trip of a run's latency samples, without those that set up
// a connection (unless every one did); unset without samples.
std::optional<double> MedianRoundTrip(const std::vector<IdleSample>& samples);
// Whole milliseconds of a mean round-trip time, as the result map holds them.
double PingMilliseconds(std::int64_t meanNanoseconds);
// "map[download:93.51234 ping:42 upload:11.87]": keys ascending, numbers in the
// exposition's shortest form.
std::string FormatResults(const ResultMap& results);

}  // namespace vemora::measure
