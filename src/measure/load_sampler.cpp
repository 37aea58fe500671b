#include "measure/load_sampler.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "logger/logger.hpp"

namespace vemora::measure {

namespace {

using namespace std::chrono_literals;

// How often the bytes delivered are recorded (the goodput windows are made of
// them), and how often the round trip is read. A bloated queue can drain within
// one 50 ms tick (a sender leaving its start-up); readings that far apart leave
// it to the straight line between them where the fall happened, and the
// median over time moves with it.
constexpr Clock::duration kTick = 50ms;
constexpr Clock::duration kReadingTick = 10ms;
// Requests on the latency connection (the loaded jitter, and the loaded latency
// where the socket gives none): at most this many per transfer, each sent this
// long after the one before, each given up after the limit. The jitter grows
// with the gap between consecutive requests (a queue that fills or drains moves
// further in a longer one), so the gap is the same on every link: where a round
// trip is longer, as behind a bloated buffer, the next goes out before the last
// is answered, and curl opens a second connection to the endpoint for it
// (HTTP/1.1 answers one request at a time). They run as one series that ends
// with the transfer: it starts once the time the body still needs, at its pace
// so far, is no longer than the series takes, but not before 30 % of the body
// has moved. The loaded figures count the second half of the transfer's time
// only; slow start moves less than half the body in it, so waiting for half the
// body would leave a short transfer with no sample.
constexpr int kMaxRequests = 20;
constexpr std::size_t kMaxInFlight = 2;
constexpr Clock::duration kSpacing = 100ms;
constexpr double kRequestsFrom = 0.3;
constexpr std::chrono::milliseconds kRequestLimit{5000};
// How long a request still under way when the transfer ends may take to end.
constexpr Clock::duration kSettleLimit = 1s;
constexpr Clock::duration kSettlePoll = 100ms;

constexpr double kMicrosPerSecond = 1e6;
// The mean lag, in samples, of an estimate that moves 1/8 of the way to each.
constexpr double kSmoothingLag = 7;

// What the kernel tells of a connection, and how much of it (older kernels
// fill a shorter structure).
struct SocketInfo {
  tcp_info info{};
  socklen_t length = 0;

  template <class Field>
  [[nodiscard]] bool has(const Field& field) const {
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&field) -
                                                 reinterpret_cast<const char*>(&info));
    return length >= offset + sizeof field;
  }
};

std::optional<SocketInfo> readInfo(int fd) {
  SocketInfo s;
  s.length = sizeof s.info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &s.info, &s.length) != 0) {
    return std::nullopt;
  }
  return s;
}

// The two ends of a connected socket: what makes sure that a descriptor still
// names the transfer's connection and not one that took its number since.
struct Ends {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;

  [[nodiscard]] bool operator==(const Ends& o) const {
    return localLength == o.localLength && remoteLength == o.remoteLength &&
           std::memcmp(&local, &o.local, localLength) == 0 &&
           std::memcmp(&remote, &o.remote, remoteLength) == 0;
  }
};

std::optional<Ends> endsOf(int fd) {
  Ends e;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &e.localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&e.remote), &e.remoteLength) != 0) {
    return std::nullopt;
  }
  return e;
}

// Only while the descriptor still names the transfer's connection: once curl
// has closed it, the number may belong to another socket.
std::optional<SocketInfo> liveInfo(int fd, const Ends& ends) {
  const auto now = endsOf(fd);
  if (!now || !(*now == ends)) return std::nullopt;
  return readInfo(fd);
}

// What a counter gained since `base`; 0 should it read lower (a reused socket).
std::uint64_t gainedSince(std::uint64_t value, std::uint64_t base) {
  return value - std::min(value, base);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// What crossed the link so far, as the kernel counts it. The upload counts the
// bytes the peer acknowledged, cumulatively or selectively: after a loss the
// bytes behind the hole are selectively acknowledged as they arrive, so the
// count does not stand still for a round trip and then jump. The download
// counts the bytes received in order; it has no such remedy (the kernel tells
// how many segments arrived, but a packet that GRO or a virtual device joined
// counts as one), so a loss makes it stand still and jump (Sustained() copes).
// Unset where the kernel tells neither.
std::optional<std::uint64_t> kernelCount(const SocketInfo& s, LoadDirection direction) {
  const tcp_info& i = s.info;
  if (direction == LoadDirection::Download) {
    if (!s.has(i.tcpi_bytes_received)) return std::nullopt;
    return i.tcpi_bytes_received;
  }
  if (!s.has(i.tcpi_bytes_acked) || !s.has(i.tcpi_sacked) || !s.has(i.tcpi_snd_mss)) {
    return std::nullopt;
  }
  return i.tcpi_bytes_acked + std::uint64_t{i.tcpi_sacked} * i.tcpi_snd_mss;
}

// Signs of loss so far: on the download the packets that arrived out of order
// (behind a hole), on the upload the segments sent again. Unset where the
// kernel tells neither.
std::optional<std::uint64_t> kernelLossSigns(const SocketInfo& s, LoadDirection direction) {
  const tcp_info& i = s.info;
  if (direction == LoadDirection::Download) {
    if (!s.has(i.tcpi_rcv_ooopack)) return std::nullopt;
    return i.tcpi_rcv_ooopack;
  }
  if (!s.has(i.tcpi_total_retrans)) return std::nullopt;
  return i.tcpi_total_retrans;
}

// The round trip as the kernel estimates it, in microseconds; 0 for none yet.
// The receiver's estimate rests on TCP timestamps; the sender's on its acks.
std::uint32_t roundTripMicros(const SocketInfo& s, LoadDirection direction) {
  return direction == LoadDirection::Download ? s.info.tcpi_rcv_rtt : s.info.tcpi_rtt;
}

// The segments the connection received: on an upload, the acknowledgements.
std::optional<std::uint32_t> segmentsIn(const SocketInfo& s) {
  if (!s.has(s.info.tcpi_segs_in)) return std::nullopt;
  return s.info.tcpi_segs_in;
}

}  // namespace

struct LoadSampler::Probe {
  CurlEasy easy;
  std::unique_ptr<Transfer> transfer;
  Clock::time_point sentAt{};
};

// The connection's identity and its count at the latest tick.
struct LoadSampler::Connection {
  Ends ends;
  std::optional<std::uint64_t> base;      // the kernel's count when the body began
  std::uint64_t delivered = 0;            // since then
  std::uint64_t moved = 0;                // the transfer's own count at the latest tick
  std::optional<std::uint64_t> lossBase;  // the kernel's signs of loss when the body began
  std::uint64_t lossSigns = 0;            // since then
};

LoadSampler::LoadSampler(const Transfer& transfer, LoadSampling& sampling, ProbeSession& session)
    : transfer_(transfer), sampling_(sampling), session_(session) {}

LoadSampler::~LoadSampler() {
  for (const auto& probe : probes_) curl_multi_remove_handle(session_.Multi(), probe->easy.get());
}

Clock::time_point LoadSampler::Due() const {
  if (!started_) return Clock::time_point::max();
  Clock::time_point due = std::min(nextTick_, nextReading_);
  if (probes_.size() < kMaxInFlight) due = std::min(due, nextProbe_);
  return due;
}

std::string LoadSampler::Run(Clock::time_point now) {
  if (!started_) {
    // The figures start with the body, not with the connection's set-up.
    if (transfer_.Socket() < 0 || transfer_.BodyBytesMoved() == 0) return {};
    start(now);
  }
  if (now >= nextTick_) {
    tick(now);
    nextTick_ += kTick;
    if (nextTick_ <= now) nextTick_ = now + kTick;
  } else if (now >= nextReading_ && connection_) {
    if (const auto info = liveInfo(transfer_.Socket(), connection_->ends)) {
      recordRoundTrip(now, roundTripMicros(*info, sampling_.direction), segmentsIn(*info));
    }
  }
  if (now >= nextReading_) {
    nextReading_ += kReadingTick;
    if (nextReading_ <= now) nextReading_ = now + kReadingTick;
  }
  if (probes_.size() < kMaxInFlight && now >= nextProbe_) planProbe(now);
  return {};
}

void LoadSampler::start(Clock::time_point now) {
  started_ = true;
  start_ = now;
  nextTick_ = now + kTick;
  nextReading_ = now + kReadingTick;
  const bool download = sampling_.direction == LoadDirection::Download;
  const int fd = transfer_.Socket();
  const auto info = readInfo(fd);
  const auto ends = endsOf(fd);
  if (info && ends) {
    connection_ = std::make_unique<Connection>();
    connection_->ends = *ends;
    connection_->base = kernelCount(*info, sampling_.direction);
    connection_->lossBase = kernelLossSigns(*info, sampling_.direction);
    connection_->moved = transfer_.BodyBytesMoved();
  }
  baseMoved_ = transfer_.BodyBytesMoved();
  if (info) {
    lastSegmentsIn_ = segmentsIn(*info);
    lastReading_ = now;
  }
  // The receiver's estimate needs TCP timestamps; the sender's is always kept.
  const bool roundTrips =
      info && (download ? (info->info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0 &&
                              info->has(info->info.tcpi_rcv_rtt)
                        : info->has(info->info.tcpi_rtt));
  if (roundTrips) {
    record_.method = LatencyMethod::TcpInfo;
  } else if (!sampling_.probeUrl.empty()) {
    record_.method = LatencyMethod::Requests;
  }
  if (!sampling_.probeUrl.empty()) nextProbe_ = now;
  record_.progress.push_back({0, 0});
}

void LoadSampler::recordRoundTrip(Clock::time_point now, const std::uint32_t micros,
                                  const std::optional<std::uint32_t> segmentsIn) {
  if (record_.method != LatencyMethod::TcpInfo || micros == 0) return;
  double at = since(now);
  // The sender's estimate moves an eighth of the way to each new sample, one
  // per acknowledgement: it trails the path by seven of them on average, 10 to
  // 20 ms while an upload's queue drains on 20 Mbit/s. The reading is timed
  // that much earlier; one with no acknowledgement since the last tells
  // nothing new.
  if (sampling_.direction == LoadDirection::Upload && segmentsIn && lastSegmentsIn_) {
    const std::uint32_t acks = *segmentsIn - *lastSegmentsIn_;
    if (acks == 0) return;
    at -= kSmoothingLag * seconds(now - lastReading_) / acks;
    lastSegmentsIn_ = segmentsIn;
    lastReading_ = now;
  }
  record_.roundTrips.push_back({at, micros / kMicrosPerSecond});
}

void LoadSampler::tick(Clock::time_point now) {
  const std::uint64_t moved = transfer_.BodyBytesMoved();
  const std::optional<SocketInfo> info =
      connection_ ? liveInfo(transfer_.Socket(), connection_->ends) : std::nullopt;
  std::uint64_t delivered = gainedSince(moved, baseMoved_);
  if (connection_ && connection_->base) {
    const auto count = info ? kernelCount(*info, sampling_.direction) : std::nullopt;
    if (count) {
      connection_->delivered = gainedSince(*count, *connection_->base);
    } else {
      // The connection is gone: what the transfer moved since the last reading.
      connection_->delivered += gainedSince(moved, connection_->moved);
    }
    connection_->moved = moved;
    delivered = connection_->delivered;
  }
  double lossSigns = 0;
  if (connection_ && connection_->lossBase) {
    // Once the connection is gone, no more are seen.
    if (const auto signs = info ? kernelLossSigns(*info, sampling_.direction) : std::nullopt) {
      connection_->lossSigns = gainedSince(*signs, *connection_->lossBase);
    }
    lossSigns = static_cast<double>(connection_->lossSigns);
  }
  const double at = since(now);
  record_.progress.push_back({at, static_cast<double>(delivered), lossSigns});
  if (info) recordRoundTrip(now, roundTripMicros(*info, sampling_.direction), segmentsIn(*info));
}

double LoadSampler::since(Clock::time_point t) const {
  return seconds(t - start_);
}

std::optional<double> LoadSampler::progressShare() const {
  std::uint64_t expected = sampling_.expectedBytes;
  if (expected == 0) expected = transfer_.AnnouncedBodyBytes().value_or(0);
  if (expected == 0) return std::nullopt;
  return std::min(1.0,
                  static_cast<double>(transfer_.BodyBytesMoved()) / static_cast<double>(expected));
}

void LoadSampler::planProbe(Clock::time_point now) {
  if (record_.requests >= kMaxRequests) {
    nextProbe_ = Clock::time_point::max();
    return;
  }
  if (tooEarlyForProbes(now)) {
    nextProbe_ = nextTick_;
    return;
  }
  launchProbe(now);
}

bool LoadSampler::tooEarlyForProbes(Clock::time_point now) const {
  // A body of unknown size is probed from its start.
  const auto share = progressShare();
  if (!share) return false;
  if (*share < kRequestsFrom) return true;
  // The time the body still needs, at its pace so far, against the series left.
  const auto remaining = (now - start_) * ((1 - *share) / *share);
  return remaining > kSpacing * (kMaxRequests - record_.requests);
}

void LoadSampler::launchProbe(Clock::time_point now) {
  auto probe = std::make_unique<Probe>();
  probe->easy.reset(curl_easy_init());
  if (!probe->easy) {
    nextProbe_ = Clock::time_point::max();
    return;
  }
  probe->transfer = session_.PrepareProbe(probe->easy.get(), sampling_.probeUrl, kRequestLimit);
  if (curl_multi_add_handle(session_.Multi(), probe->easy.get()) != CURLM_OK) {
    nextProbe_ = Clock::time_point::max();
    return;
  }
  probe->sentAt = now;
  ++record_.requests;
  probes_.push_back(std::move(probe));
  nextProbe_ = record_.requests < kMaxRequests ? now + kSpacing : Clock::time_point::max();
}

bool LoadSampler::Completed(CURL* easy, CURLcode code) {
  const auto it = std::find_if(probes_.begin(), probes_.end(),
                               [&](const auto& probe) { return probe->easy.get() == easy; });
  if (it == probes_.end()) return false;
  const Clock::time_point sentAt = (*it)->sentAt;
  const HttpResult& r = (*it)->transfer->Result();
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  // A request that had to connect again carries the set-up, not the queue.
  if (code == CURLE_OK && r.headersDone && connects == 0) {
    record_.requestTrips.push_back({since(sentAt), seconds(r.headersAt - sentAt)});
  }
  long sent = 0;
  long received = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &received);
  record_.requestBytes += static_cast<std::uint64_t>(std::max(0L, sent) + std::max(0L, received));
  curl_multi_remove_handle(session_.Multi(), easy);
  probes_.erase(it);
  return true;
}

// The peer answers an upload once it has read the body, so the socket's count
// then is the whole of it. The answer's body is not read, which closes the
// connection before the transfer's end is seen: without this reading, what
// the peer acknowledged after the last tick would never be counted.
void LoadSampler::Answered(Clock::time_point at) {
  if (started_) tick(at);
}

void LoadSampler::Finish(Clock::time_point now) {
  // A hop whose body never moved (a redirect, the GET after a redirected
  // upload) leaves the record of the one that carried the body.
  if (!started_) return;
  tick(now);
  settleProbes();
  // The span the loaded figures come from, timed from the moment of this line,
  // so that a reference taken beside them can take the same span.
  const double lastByte = DeliveryEnd(record_.progress);
  logger::Debugf("Sampled the {} from its first body byte for {:.3f} s, until {:.3f} s ago",
                 sampling_.direction == LoadDirection::Download ? "download" : "upload", lastByte,
                 since(Clock::now()) - lastByte);
  // In the order they were sent: two under way may end the other way round.
  std::sort(record_.requestTrips.begin(), record_.requestTrips.end(),
            [](const TimedValue& a, const TimedValue& b) { return a.at < b.at; });
  sampling_.record = std::move(record_);
  record_ = {};
}

// Taking a request off mid-way would close its connection, and the next latency
// sample would pay a new set-up: the requests under way are given a little time
// to end first, the link being idle again.
void LoadSampler::settleProbes() {
  if (probes_.empty()) return;
  CURLM* multi = session_.Multi();
  const auto deadline = Clock::now() + kSettleLimit;
  while (!probes_.empty()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return;
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) Completed(msg->easy_handle, msg->data.result);
    }
    const auto now = Clock::now();
    if (probes_.empty() || now >= deadline) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(deadline - now, kSettlePoll));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace vemora::measure
