/*
 * Measures latency, download and upload speed against lists of endpoints and keeps the latest
 * figures for other threads to read. A run checks out one session and takes it through the three
 * probes, collecting their results in a pass; with both families it makes an IPv6 pass, then an
 * IPv4 one, and picks the shown values from the two. A probe moves its list's cursor on after a
 * failed endpoint, so later runs start from where it stopped. One mutex guards the cursors,
 * another the quality figures and diagnostics; byte totals and switches are atomics.
 */
#include "measure/client.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "logger/logger.hpp"
#include "measure/endpoint_url.hpp"
#include "utils/format_value.hpp"
#include "utils/version.hpp"

namespace vemora::measure {

namespace {

// Hosts are ours to choose: long-lived public services of each kind. See
// docs/measurement.md for what each one is.
const std::vector<std::string>& defaultDownloadServers() {
  // Built on the first call, which the language makes safe across threads; DefaultSettings copies
  // the list, so this one stays as it is.
  static const std::vector<std::string> servers = {
      "https://speed.cloudflare.com/__down?bytes=10000000",
      "https://nbg1-speed.hetzner.com/10MB.bin",
      "https://speedtest.tele2.net/10MB.zip",
  };
  return servers;
}

const std::vector<std::string>& defaultUploadServers() {
  static const std::vector<std::string> servers = {
      "https://httpbin.org/post",
      "https://postman-echo.com/post",
  };
  return servers;
}

const std::vector<std::string>& defaultPingServers() {
  static const std::vector<std::string> servers = {
      "https://www.google.com",
      "https://www.cloudflare.com",
      "https://www.wikipedia.org",
  };
  return servers;
}

// With five samples per endpoint, a latency probe that fails completely costs 15 requests.
constexpr int kPingEndpointAttempts = 3;
constexpr int kPingSamples = 5;
// With the quality series: samples in all, the first five counting for the mean.
constexpr int kIdleSamples = 10;
constexpr int kThroughputAttempts = 3;
// This sets both the length of the generated body and the size that the load sampling is told to
// expect.
constexpr std::uint64_t kUploadBytes = 1'048'576;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
const std::string kUploadContentType = "application/octet-stream";

// The upload body: the first 1 MiB of a xoshiro256** stream, produced as curl
// asks for it. One per attempt, never shared.
class UploadBody final : public BodySource {
 public:
  explicit UploadBody(std::uint64_t seed) {
    // splitmix64 spreads one seed over the four words of state.
    for (auto& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  // Copies eight bytes per generator step and cuts the last word to what fits. With `max` 10 it
  // copies 8 bytes, then 2 of the next word, and drops the other 6. The total is still exactly
  // kUploadBytes, after which it returns 0.
  std::size_t Read(char* buf, std::size_t max) override {
    std::size_t n = 0;
    while (n < max && left_ > 0) {
      const std::uint64_t value = next();
      const auto take =
          std::min<std::size_t>({sizeof(value), max - n, static_cast<std::size_t>(left_)});
      std::memcpy(buf + n, &value, take);
      n += take;
      left_ -= take;
    }
    return n;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    // Taken before state_[1] changes. The order of the updates below is part of the generator:
    // each line uses words that earlier lines have already changed.
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  std::array<std::uint64_t, 4> state_{};
  std::uint64_t left_ = kUploadBytes;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// True when a response arrived: its header block is complete, and it is not a
// redirect whose following failed.
bool answered(const HttpResult& r) {
  // A 200 whose body broke off still counts as answered, so callers that need the whole body must
  // check `error` as well.
  return r.headersDone && !(isRedirect(r.status) && !r.error.empty());
}

std::uint64_t wallClockNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The shared rotation rules: get wraps a cursor that is out of range; next
// advances modulo the length.
std::string getEntry(const std::vector<std::string>& list, std::int64_t& cursor) {
  // The list must not be empty, or the index below is out of range. The cursor is changed in
  // place, so the caller holds the lock that guards it.
  const auto size = static_cast<std::int64_t>(list.size());
  if (cursor >= size) cursor = 0;
  return list[static_cast<std::size_t>(cursor)];
}

std::string nextEntry(const std::vector<std::string>& list, std::int64_t& cursor) {
  const auto size = static_cast<std::int64_t>(list.size());
  // With three entries, cursor 2 moves to 0. An empty list would divide by zero here.
  cursor = (cursor + 1) % size;
  if (cursor >= size) cursor = 0;
  return list[static_cast<std::size_t>(cursor)];
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.downloadServers = defaultDownloadServers();
  s.uploadServers = defaultUploadServers();
  s.pingServers = defaultPingServers();
  s.http.userAgent = fmt::format("vemora_exporter/{}", Version);
  return s;
}

Client::Client(Settings settings)
    : httpClient(std::move(settings.http)),
      downloadServers(std::move(settings.downloadServers)),
      uploadServers(std::move(settings.uploadServers)),
      pingServers(std::move(settings.pingServers)),
      pingPause_(settings.pingPause),
      quality_(settings.qualityMetrics),
      family_(settings.ipFamily) {}

std::pair<std::shared_ptr<Client>, Error> NewClient() {
  return NewClient(DefaultSettings());
}

std::pair<std::shared_ptr<Client>, Error> NewClient(Settings settings) {
  logger::Debugf("Initializing simple vemora client");
  return {std::make_shared<Client>(std::move(settings)), {}};
}

Client::Traffic Client::TrafficTotals() const noexcept {
  // The two totals are loaded one after the other, so a probe running meanwhile may show in one
  // and not yet in the other.
  return {downloadBytesTotal_.load(std::memory_order_relaxed),
          uploadBytesTotal_.load(std::memory_order_relaxed)};
}

void Client::SetQualityMetrics(bool on) noexcept {
  quality_.store(on, std::memory_order_relaxed);
}

QualityResults Client::LatestQuality() const {
  std::lock_guard lock(qualityMu_);
  return latestQuality_;
}

void Client::SetIpFamily(IpFamily family) noexcept {
  family_.store(family, std::memory_order_relaxed);
}

std::array<std::optional<std::uint64_t>, 2> Client::RetransmittedBytes() const noexcept {
  std::array<std::optional<std::uint64_t>, 2> out{};
  for (std::size_t f = 0; f < out.size(); ++f) {
    // The flag keeps "no upload told" (unset) apart from "told, and nothing was sent again" (0).
    if (retransmittedTold_[f].load(std::memory_order_relaxed)) {
      out[f] = retransmitted_[f].load(std::memory_order_relaxed);
    }
  }
  return out;
}

Diagnostics Client::LatestDiagnostics() const {
  std::lock_guard lock(qualityMu_);
  return diagnostics_;
}

std::string Client::getPingServer() {
  // The lock covers only the cursor step and the copy of the entry. The string is returned by
  // value, so the request that follows runs without the lock. The five methods below work the same
  // way.
  std::lock_guard lock(cursorMu);
  return getEntry(pingServers, currentPingServer);
}
std::string Client::nextPingServer() {
  std::lock_guard lock(cursorMu);
  return nextEntry(pingServers, currentPingServer);
}
std::string Client::getDownloadServer() {
  std::lock_guard lock(cursorMu);
  return getEntry(downloadServers, currentDownloadServer);
}
std::string Client::nextDownloadServer() {
  std::lock_guard lock(cursorMu);
  return nextEntry(downloadServers, currentDownloadServer);
}
std::string Client::getUploadServer() {
  std::lock_guard lock(cursorMu);
  return getEntry(uploadServers, currentUploadServer);
}
std::string Client::nextUploadServer() {
  std::lock_guard lock(cursorMu);
  return nextEntry(uploadServers, currentUploadServer);
}

// Runs the probes one after another on the same session. Latency goes first because the endpoint
// that answered is handed to both transfers as their probeUrl; with `quality` false no idle series
// is filled and that URL stays empty. A failed probe is logged, its flag stays false and its
// result keeps the initial value, and the next probe still runs.
Client::Pass Client::runPass(HttpSession& session, bool transfers, bool quality) {
  Pass p;
  p.upload.expectedBytes = kUploadBytes;
  if (auto [mean, err] = measurePing(session, quality ? &p.idle : nullptr, &p.records.front());
      err) {
    logger::Errorf("Ping test failed: {}", err);
  } else {
    p.results["ping"] = PingMilliseconds(mean);
    p.pinged = true;
    logger::Infof("Ping: {:.2f} ms", p.results["ping"]);
  }
  // Where the transfers' own sockets tell no round trip, the endpoint that just
  // answered is asked on its kept-alive connection.
  p.download.probeUrl = p.upload.probeUrl = p.idle.url;
  if (!transfers) return p;

  // The sampling pointer is null with quality off, while the record is always passed, because the
  // family of a success is kept in either case.
  if (auto [rate, err] =
          measureDownloadSpeed(session, quality ? &p.download : nullptr, &p.records[1]);
      err) {
    logger::Errorf("Download test failed: {}", err);
  } else {
    p.results["download"] = rate;
    logger::Infof("Download: {:.2f} Mbps", rate);
    p.downloaded = true;
  }

  if (auto [rate, err] = measureUploadSpeed(session, quality ? &p.upload : nullptr, &p.records[2]);
      err) {
    logger::Errorf("Upload test failed: {}", err);
  } else {
    p.results["upload"] = rate;
    logger::Infof("Upload: {:.2f} Mbps", rate);
    p.uploaded = true;
  }
  return p;
}

QualityResults Client::summarise(const Pass& ping, const Pass& download, const Pass& upload) {
  if (download.downloaded) {
    logger::Debugf("Loaded latency of the download: {}",
                   DescribeLoadMethod(download.download.record, download.download.direction,
                                      download.download.probeUrl));
  }
  if (upload.uploaded) {
    logger::Debugf(
        "Loaded latency of the upload: {}",
        DescribeLoadMethod(upload.upload.record, upload.upload.direction, upload.upload.probeUrl));
  }
  // A transfer that failed is passed as null, so a half-filled load record never reaches the
  // figures. The three passes may be one and the same, or come from different families.
  QualityResults figures =
      SummariseQuality(ping.idle, download.downloaded ? &download.download.record : nullptr,
                       upload.uploaded ? &upload.upload.record : nullptr);
  logger::Debugf("Quality: {}", FormatQuality(figures));
  return figures;
}

void Client::record(Diagnostics& d, const Pass& pass, int family, std::array<bool, 3> shown) {
  // Read again here rather than taken from the start of the run, so switching off while a run is
  // under way already clears the old phases and ratios.
  const bool quality = quality_.load(std::memory_order_relaxed);
  if (!quality) {
    // Switched off: what was gathered would only grow old until switched on again.
    for (auto& byFamily : d.phases) byFamily = {};
    for (auto& r : d.uploadRetransmission) r.ratio.reset();
  }
  // The index stands for the probe, in the order ping, download, upload, in `records`, `phases`,
  // `shown` and `probeFamily` alike.
  for (std::size_t i = 0; i < pass.records.size(); ++i) {
    const ProbeRecord& r = pass.records[i];
    if (r.family == 0) continue;  // no success
    if (quality && r.phases) {
      auto& byFamily = d.phases[i];
      MergePhases(byFamily[FamilyIndex(r.family)], *r.phases);
      // Over one family at a time, the other's phases would only grow old.
      if (family == 0) byFamily[1 - FamilyIndex(r.family)].reset();
    }
    if (shown[i]) d.probeFamily[i] = r.family;
  }
  if (!quality) return;
  const ProbeRecord& up = pass.records[2];
  // This runs even when the upload failed in the end, since bytes sent again by failed attempts
  // belong in the total.
  for (std::size_t f = 0; f < up.retransmitted.size(); ++f) {
    if (!up.retransmitted[f]) continue;
    retransmitted_[f].fetch_add(*up.retransmitted[f], std::memory_order_relaxed);
    retransmittedTold_[f].store(true, std::memory_order_relaxed);
  }
  // These are the client's totals since it was made, not this run's share, so they are read back
  // after the additions above.
  const auto totals = RetransmittedBytes();
  for (std::size_t f = 0; f < totals.size(); ++f) {
    d.uploadRetransmission[f].retransmittedBytes = totals[f];
  }
  // The ratio comes from the successful attempt alone. Without one, or without its counters, the
  // ratio of an earlier run stays.
  if (pass.uploaded && up.family != 0 && up.sent) {
    d.uploadRetransmission[FamilyIndex(up.family)].ratio =
        RetransmitRatio(up.sent->bytesSent, up.sent->bytesRetransmitted);
  }
}

Client::Cursors Client::cursors() {
  // All three cursors are read under one lock, so the snapshot is not mixed with another thread's
  // step.
  std::lock_guard lock(cursorMu);
  return {currentPingServer, currentDownloadServer, currentUploadServer};
}

void Client::setCursors(const Cursors& c) {
  std::lock_guard lock(cursorMu);
  currentPingServer = c.ping;
  currentDownloadServer = c.download;
  currentUploadServer = c.upload;
}

void Client::recordFamilies(Diagnostics& d, const Pass& four, const Pass& six, bool transfers,
                            const std::array<int, 3>& shownFamily, const std::array<bool, 3>& ran) {
  d.byFamily = true;
  for (const int family : kFamilies) {
    std::array<bool, 3> shown{};
    // A probe counts as shown for this family only if it ran and its gauge took this family's
    // value, so at most one of the two passes sets probeFamily for it.
    for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = ran[i] && shownFamily[i] == family;
    const Pass& pass = family == 6 ? six : four;
    record(d, pass, family, shown);
    auto& own = d.families[FamilyIndex(family)];
    // Holds the family's earlier results, or the defaults on its first run, so that skipped
    // transfers can keep their old rates below.
    const FamilyResults before = own.value_or(FamilyResults{});
    // Rates turn from megabits into bytes per second: 80 Mbps times 1e6 / 8 is 10,000,000. A ping
    // without samples is stored as 0, not left unset.
    own = FamilyResults{.pingSeconds = pass.records[0].medianRoundTrip.value_or(0),
                        .downloadBytesPerSecond = transfers ? pass.results.at("download") * 1e6 / 8
                                                            : before.downloadBytesPerSecond,
                        .uploadBytesPerSecond = transfers ? pass.results.at("upload") * 1e6 / 8
                                                          : before.uploadBytesPerSecond};
  }
}

ResultMap Client::NetworkMetrics(const RunPlan& plan) {
  // One session for the whole run: its open connections serve every sample.
  auto session = httpClient.Checkout();
  // The switches are read once, so a change during the run does not alter which passes are made or
  // whether they are sampled.
  const bool quality = quality_.load(std::memory_order_relaxed);
  const IpFamily mode = family_.load(std::memory_order_relaxed);
  if (!plan.transfers) {
    logger::Infof("Download and upload skipped: the daily data budget is spent");
  }
  // A skipped probe keeps its diagnostics as they were, like its gauge.
  const std::array<bool, 3> ran = {true, plan.transfers, plan.transfers};

  ResultMap results;
  QualityResults figures;
  // Starting from a copy of the stored diagnostics lets the values that this run does not touch
  // carry over.
  Diagnostics diagnostics = LatestDiagnostics();
  if (mode != IpFamily::Both) {
    session->UseFamily(mode);
    const Pass pass = runPass(*session, plan.transfers, quality);
    // Lifts the family restriction again, so that it does not outlast the pass on this session.
    session->UseFamily(IpFamily::Any);
    results = pass.results;
    if (quality) figures = summarise(pass, pass, pass);
    record(diagnostics, pass, 0, ran);
    // The results per family exist only with both families measured; those of an earlier mode are
    // dropped here.
    diagnostics.families = {};
    diagnostics.byFamily = false;
  } else {
    // Both passes measure against the same endpoints; afterwards each list's
    // cursor is where the pass left it whose result the gauge shows.
    const Cursors start = cursors();
    logger::Infof("Measuring over IPv6");
    session->UseFamily(IpFamily::V6);
    const Pass six = runPass(*session, plan.transfers, quality);
    // Saved before the rewind, because the IPv4 pass moves the same cursors again.
    const Cursors afterSix = cursors();
    setCursors(start);
    logger::Infof("IPv6 results: {}", FormatResults(six.results));
    logger::Infof("Measuring over IPv4");
    session->UseFamily(IpFamily::V4);
    const Pass four = runPass(*session, plan.transfers, quality);
    session->UseFamily(IpFamily::Any);
    logger::Infof("IPv4 results: {}", FormatResults(four.results));

    std::array<int, 3> shownFamily{};
    // Chooses the value to show for each probe and notes its family in `shownFamily`, which the
    // steps below rely on.
    results = ShownResults(four.results, six.results, shownFamily);
    const auto from = [&](std::size_t i) -> const Pass& {
      return shownFamily[i] == 6 ? six : four;
    };
    // The cursors now stand where the IPv4 pass left them, so only lists whose shown value came
    // from IPv6 need changing. If IPv6 supplied the download alone, only the download cursor is
    // taken from afterSix.
    Cursors c = cursors();
    if (shownFamily[0] == 6) c.ping = afterSix.ping;
    if (shownFamily[1] == 6) c.download = afterSix.download;
    if (shownFamily[2] == 6) c.upload = afterSix.upload;
    setCursors(c);
    if (quality) figures = summarise(from(0), from(1), from(2));
    recordFamilies(diagnostics, four, six, plan.transfers, shownFamily, ran);
  }
  // The held values also enter the all-zero test below, so a failed ping beside a held download of
  // 50 gives no warning.
  if (!plan.transfers) {
    results["download"] = plan.heldDownload;
    results["upload"] = plan.heldUpload;
  }
  {
    std::lock_guard lock(qualityMu_);
    // With quality off `figures` is still empty, and storing it clears the figures of an earlier
    // run.
    latestQuality_ = figures;
    diagnostics_ = diagnostics;
  }

  if (results["ping"] == 0 && results["download"] == 0 && results["upload"] == 0) {
    logger::Warnf("All vemora measurements failed, returning zeros");
  }
  logger::Infof("Vemora results: {}", FormatResults(results));
  return results;
}

std::optional<IdleSample> Client::pingSample(HttpSession& session, const std::string& url,
                                             int sample, bool counted, ProbeRecord* record) {
  // The clock starts before the request, so a sample that has to open a connection includes that
  // set-up; `newConnection` lets MedianRoundTrip leave it out.
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = session.Head(url);
  if (!r.error.empty()) {
    if (counted) {
      logger::Warnf("Ping attempt {} to {} failed: {}", sample, url, r.error);
    } else {
      logger::Debugf("Idle latency sample {} to {} failed: {}", sample, url, r.error);
    }
    return std::nullopt;
  }
  // Phases are merged over the successful samples, while the family is simply that of the latest
  // one.
  if (record != nullptr) {
    MergePhases(record->phases, r.phases);
    record->family = r.ipFamily;
  }
  // The arrival of the headers ends the round trip when it is known. The end is fixed before the
  // pause, which therefore never counts.
  const auto end = r.headersDone ? r.headersAt : std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  std::this_thread::sleep_for(pingPause_);
  return IdleSample{.roundTrip = elapsed, .newConnection = r.newConnection};
}

void Client::addIdleSamples(HttpSession& session, const std::string& url, ProbeRecord* record,
                            std::vector<IdleSample>& samples) {
  // More samples of the same endpoint for the idle figures only.
  for (int sample = kPingSamples + 1; sample <= kIdleSamples; ++sample) {
    // These are samples 6 to 10. A failed one is skipped, so the series may hold fewer than ten.
    if (const auto s = pingSample(session, url, sample, /*counted=*/false, record)) {
      samples.push_back(*s);
    }
  }
}

std::pair<std::int64_t, Error> Client::measurePing(HttpSession& session, IdleSeries* idle,
                                                   ProbeRecord* record) {
  for (int attempt = 1; attempt <= kPingEndpointAttempts; ++attempt) {
    const std::string url = getPingServer();
    logger::Debugf("Trying ping server: {} (attempt {})", url, attempt);
    std::int64_t sum = 0;
    std::int64_t successes = 0;
    std::vector<IdleSample> samples;
    for (int sample = 1; sample <= kPingSamples; ++sample) {
      const auto s = pingSample(session, url, sample, /*counted=*/true, record);
      // A failed sample adds neither time nor count: successes of 20, 22 and 24 ms give a mean of
      // 22 ms, whatever the other two did.
      if (!s) continue;
      sum += s->roundTrip.count();
      ++successes;
      samples.push_back(*s);
    }
    // One success is enough to accept the endpoint, and the cursor then stays on it for the next
    // run.
    if (successes > 0) {
      // The further samples go into `samples` but not into `sum`, so the mean is the same with
      // quality on or off.
      if (idle != nullptr) addIdleSamples(session, url, record, samples);
      // This must come after the further samples, which it includes, and before the move below,
      // which empties the vector.
      if (record != nullptr) record->medianRoundTrip = MedianRoundTrip(samples);
      if (idle != nullptr) {
        idle->url = url;
        idle->samples = std::move(samples);
      }
      return {sum / successes, {}};
    }
    // The cursor also moves after the last attempt, so the next run begins with a different
    // endpoint; in a list of three it is back where this run began.
    const std::string next = nextPingServer();
    logger::Warnf("All ping attempts to current server failed, trying next server: {}", next);
  }
  return {0, Errorf("all ping attempts failed after trying {} servers", kPingEndpointAttempts)};
}

std::pair<double, Error> Client::measureDownloadSpeed(HttpSession& session, LoadSampling* sampling,
                                                      ProbeRecord* record) {
  Error latest;
  for (int attempt = 1; attempt <= kThroughputAttempts; ++attempt) {
    const std::string url = getDownloadServer();
    logger::Debugf("Trying download server: {} (attempt {})", url, attempt);
    // The clock restarts with each attempt, so time lost on failed servers does not lower the
    // rate. It covers the whole request, connection set-up included.
    const auto start = std::chrono::steady_clock::now();
    const HttpResult r = session.Get(url, BodyMode::CountIf200, sampling);
    const auto end = std::chrono::steady_clock::now();
    // Added before any check, because each failure below leaves by `continue` and its bytes would
    // otherwise be missing from the total.
    downloadBytesTotal_.fetch_add(r.bodyBytes, std::memory_order_relaxed);
    if (!answered(r)) {
      latest = Error(r.error);
      logger::Warnf("Download test failed with server {}: {}", url, latest);
      nextDownloadServer();
      continue;
    }
    // The status is tested before the transfer error, so a 404 whose body also broke off is
    // reported by its status.
    if (r.status != 200) {
      latest = Errorf("download test failed with status code: {}", r.status);
      logger::Warnf("Download test failed with server {}: {}", url, latest);
      nextDownloadServer();
      continue;
    }
    // The headers arrived with 200 but the body did not complete; a partial transfer is not turned
    // into a rate.
    if (!r.error.empty()) {
      latest = Error(r.error);
      logger::Warnf("Failed to read response from {}: {}", url, latest);
      nextDownloadServer();
      continue;
    }
    if (r.bodyBytes == 0) {
      latest = Errorf("no data received from download server {}", url);
      logger::Warnf("{}", latest);
      nextDownloadServer();
      continue;
    }
    const double seconds = SecondsFromDuration(end - start);
    // The rate divides by this value, so zero must not get through.
    if (seconds <= 0) {
      latest = Errorf("invalid test duration with server {}", url);
      logger::Warnf("{}", latest);
      nextDownloadServer();
      continue;
    }
    if (record != nullptr) {
      MergePhases(record->phases, r.phases);
      record->family = r.ipFamily;
    }
    return {DownloadRate(r.bodyBytes, seconds), {}};
  }
  // Only the error of the last attempt is returned; the earlier ones are in the log.
  return {0, latest};
}

std::pair<double, Error> Client::measureUploadSpeed(HttpSession& session, LoadSampling* sampling,
                                                    ProbeRecord* record) {
  Error latest;
  for (int attempt = 1; attempt <= kThroughputAttempts; ++attempt) {
    const std::string url = getUploadServer();
    logger::Debugf("Trying upload server: {} (attempt {})", url, attempt);
    // Each attempt needs its own body, since reading uses one up. The clock as seed varies the
    // content from one attempt to the next.
    UploadBody body(wallClockNanos());
    const auto start = std::chrono::steady_clock::now();
    // An invalid URL uses up an attempt and moves the cursor on, but no request is made and no
    // bytes are counted.
    if (Error invalid = CheckEndpointURL(url)) {
      latest = std::move(invalid);
      logger::Warnf("Failed to create request for {}: {}", url, latest);
      nextUploadServer();
      continue;
    }
    const HttpResult r = session.Post(url, body, kUploadContentType, sampling);
    uploadBytesTotal_.fetch_add(r.bodyBytesSent, std::memory_order_relaxed);
    // Summed before the checks, so attempts that fail below count too. value_or(0) turns an unset
    // entry into a count at the first attempt that tells.
    if (record != nullptr && r.sent && r.ipFamily != 0) {
      auto& retransmitted = record->retransmitted[FamilyIndex(r.ipFamily)];
      retransmitted = retransmitted.value_or(0) + r.sent->bytesRetransmitted;
    }
    if (!answered(r)) {
      latest = Error(r.error);
      logger::Warnf("Upload test failed with server {}: {}", url, latest);
      nextUploadServer();
      continue;
    }
    if (r.status != 200) {
      latest = Errorf("upload test failed with status code: {}", r.status);
      logger::Warnf("Upload test failed with server {}: {}", url, latest);
      nextUploadServer();
      continue;
    }
    if (r.bodyBytesSent == 0) {
      latest = Errorf("no data sent to upload server {}", url);
      logger::Warnf("{}", latest);
      nextUploadServer();
      continue;
    }
    // The upload ends when the answer's headers arrive, not when the call returns, so reading the
    // answer's body does not count. answered() has already made sure that the headers came.
    const double seconds = SecondsFromDuration(r.headersAt - start);
    if (seconds <= 0) {
      latest = Errorf("invalid test duration with server {}", url);
      logger::Warnf("{}", latest);
      nextUploadServer();
      continue;
    }
    if (record != nullptr) {
      MergePhases(record->phases, r.phases);
      record->family = r.ipFamily;
      // Set only on success, which is what ties the retransmission ratio to the attempt that gave
      // the rate.
      record->sent = r.sent;
    }
    // The bytes that reached the peer before its answer, not the nominal
    // 1 MiB: a peer may answer without reading the body.
    return {UploadRate(r.bodyBytesSent, seconds), {}};
  }
  return {0, latest};
}

double SecondsFromDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Whole seconds in integer arithmetic, so that long spans lose no precision.
  const std::int64_t whole = ns / kNanosPerSecond;
  // 1,500,000,000 ns splits into 1 whole second and a rest of 500,000,000, giving 1.5. For a
  // negative span both parts are negative, so the sum still holds.
  const std::int64_t rest = ns % kNanosPerSecond;
  return static_cast<double>(whole) +
         static_cast<double>(rest) / static_cast<double>(kNanosPerSecond);
}

double DownloadRate(std::uint64_t bytes, double seconds) {
  // Bytes times 8 are bits, and the divisor scales to megabits: 10,000,000 bytes in 2 s give 40.
  // `seconds` must not be zero.
  return (8.0 * static_cast<double>(bytes)) / (1'000'000.0 * seconds);
}

double UploadRate(std::uint64_t bytes, double seconds) {
  return DownloadRate(bytes, seconds);
}

std::optional<double> MedianRoundTrip(const std::vector<IdleSample>& samples) {
  std::vector<double> kept;
  std::vector<double> all;
  for (const IdleSample& sample : samples) {
    const double seconds = std::chrono::duration<double>(sample.roundTrip).count();
    all.push_back(seconds);
    // With samples of 80 ms on a new connection and 20, 24 and 22 ms on a kept one, the median is
    // taken of the last three: 0.022 s.
    if (!sample.newConnection) kept.push_back(seconds);
  }
  return Median(kept.empty() ? std::move(all) : std::move(kept));
}

double PingMilliseconds(std::int64_t meanNanoseconds) {
  // The fraction is cut, not rounded: 42,900,000 ns become 42, and a mean below one millisecond
  // becomes 0.
  const std::int64_t truncated = meanNanoseconds / kNanosPerMilli;  // toward zero
  return static_cast<double>(truncated);
}

std::string FormatResults(const ResultMap& results) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : results) {
    // The space goes before every entry but the first, so none trails, and an empty map gives
    // "map[]".
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += utils::FormatValue(value);
  }
  out += ']';
  return out;
}

}  // namespace vemora::measure
