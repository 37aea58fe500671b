#include "measure/quality.hpp"

#include <fmt/format.h>

namespace vemora::measure {

namespace {

std::vector<double> loadedRequestTrips(const LoadRecord& record) {
  return UnderLoad(record.requestTrips, DeliveryEnd(record.progress));
}

// The round trips of a transfer that count as loaded.
std::vector<double> loadedRoundTrips(const LoadRecord& record) {
  if (record.method == LatencyMethod::TcpInfo) {
    return BeganInSecondHalf(record.roundTrips, DeliveryEnd(record.progress));
  }
  return loadedRequestTrips(record);
}

// A transfer over in a few round trips (1 MiB up a 100 Mbit/s link at 20 ms)
// leaves a few readings in its second half, taken in its start-up bursts: they
// tell the queue the transfer's own burst built, not what other traffic meets.
// The readings must span 50 ms past half-way (five of them); the requests,
// sent every 100 ms, must be three.
constexpr double kMinLoadedSpan = 0.05;
constexpr std::size_t kMinLoadedRoundTrips = 3;

std::optional<double> loadedLatency(const LoadRecord& record) {
  if (record.method == LatencyMethod::TcpInfo) {
    return MedianOverTime(record.roundTrips, DeliveryEnd(record.progress), kMinLoadedSpan);
  }
  const std::vector<double> trips = loadedRequestTrips(record);
  if (trips.size() < kMinLoadedRoundTrips) return std::nullopt;
  return Median(trips);
}

std::string millis(const std::optional<double>& seconds) {
  return seconds ? fmt::format("{:.1f} ms", *seconds * 1e3) : "-";
}

std::string rate(const std::optional<SustainedThroughput>& t) {
  if (!t) return "-";
  return fmt::format("{:.2f} Mbps (confidence {})", t->bytesPerSecond * 8 / 1e6,
                     static_cast<int>(t->confidence));
}

}  // namespace

QualityResults SummariseQuality(const IdleSeries& idle, const LoadRecord* download,
                                const LoadRecord* upload) {
  QualityResults q;

  // The first sample carries the set-up of the connection on a process's first
  // run; any later one that had to connect again carries it too.
  std::vector<double> idleTrips;
  for (std::size_t i = 1; i < idle.samples.size(); ++i) {
    if (!idle.samples[i].newConnection) {
      idleTrips.push_back(std::chrono::duration<double>(idle.samples[i].roundTrip).count());
    }
  }
  q.idleLatency = Median(idleTrips);
  q.idleJitter = Jitter(idleTrips);

  std::vector<std::vector<double>> requested;
  if (download != nullptr) {
    q.downloadLatency = loadedLatency(*download);
    q.downloadThroughput = Sustained(download->progress, kGoodputWindowSeconds);
    requested.push_back(loadedRequestTrips(*download));
  }
  if (upload != nullptr) {
    q.uploadLatency = loadedLatency(*upload);
    q.uploadThroughput = Sustained(upload->progress, kGoodputWindowSeconds);
    requested.push_back(loadedRequestTrips(*upload));
  }
  q.loadedJitter = PooledJitter(requested);
  return q;
}

std::string FormatQuality(const QualityResults& q) {
  return fmt::format(
      "idle {} (jitter {}); loaded download {}, upload {} (jitter {}); sustained download {}, "
      "upload {}",
      millis(q.idleLatency), millis(q.idleJitter), millis(q.downloadLatency),
      millis(q.uploadLatency), millis(q.loadedJitter), rate(q.downloadThroughput),
      rate(q.uploadThroughput));
}

std::string DescribeLoadMethod(const LoadRecord& record, LoadDirection direction,
                               const std::string& probeUrl) {
  const bool download = direction == LoadDirection::Download;
  const char* missing = download ? "no TCP timestamps" : "no TCP_INFO";
  const auto requests = [&] {
    return fmt::format(
        "{} requests to {} on the latency connection{}, {} bytes of request and answer heads, {} "
        "round trips, {} under load",
        record.requests, probeUrl,
        record.method == LatencyMethod::Requests ? fmt::format(" ({})", missing) : "",
        record.requestBytes, record.requestTrips.size(), loadedRequestTrips(record).size());
  };
  switch (record.method) {
    case LatencyMethod::TcpInfo: {
      std::string text =
          fmt::format("TCP_INFO of the transfer's socket ({}), {} samples, {} under load",
                      download ? "tcpi_rcv_rtt, TCP timestamps" : "tcpi_rtt",
                      record.roundTrips.size(), loadedRoundTrips(record).size());
      if (record.requests > 0) text += "; jitter from " + requests();
      return text;
    }
    case LatencyMethod::Requests:
      return requests();
    case LatencyMethod::None:
      break;
  }
  if (record.progress.empty()) return "none: the body did not move";
  return fmt::format("none ({} and no latency connection)", missing);
}

}  // namespace vemora::measure
