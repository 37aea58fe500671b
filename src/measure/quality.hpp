#pragma once

// The opt-in quality figures of a run (`measurement.quality_metrics`): idle and
// loaded latency, jitter, and the rate each transfer sustained once ramped up.
// They come from the bytes the probes move anyway; docs/measurement.md says how
// each is taken and where it falls short.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/quality_stats.hpp"

namespace vemora::measure {

enum class LoadDirection { Download, Upload };

// Where the round trips under load came from.
enum class LatencyMethod {
  None,      // nowhere: no TCP_INFO figure and no latency connection to ask on
  TcpInfo,   // the transfer's own socket: tcpi_rcv_rtt (download), tcpi_rtt (upload)
  Requests,  // small requests on the kept-alive latency connection
};

// What a sampler recorded over one transfer, times in seconds from the moment
// its body began to move.
struct LoadRecord {
  LatencyMethod method = LatencyMethod::None;
  // Bytes delivered: received by our TCP (download), acknowledged by the peer's
  // (upload); where the kernel does not tell, those the transfer itself moved.
  std::vector<Progress> progress;
  // Round trips in seconds, as the transfer's socket estimates them (TcpInfo).
  // The upload's are timed seven acknowledgements before they were read: the
  // sender's smoothed estimate trails the path by that much.
  std::vector<TimedValue> roundTrips;
  // Round trips of the requests on the latency connection: the loaded latency
  // where the socket gives none, and the loaded jitter always, since the
  // socket's figure is smoothed and hides how much the queue varies.
  std::vector<TimedValue> requestTrips;
  // Those requests: sent, and the bytes of their heads both ways.
  int requests = 0;
  std::uint64_t requestBytes = 0;
};

// Asks the session to sample one request while it runs (HttpSession::Get, Post).
struct LoadSampling {
  LoadDirection direction = LoadDirection::Download;
  // The latency endpoint whose connection is kept alive, for the requests;
  // empty for none.
  std::string probeUrl{};
  // The body's size when known before it is sent (the upload's); 0 takes the
  // answer's Content-Length.
  std::uint64_t expectedBytes = 0;
  // The record of the request of the chain whose body moved (a download's
  // last, an upload's POST), written when it ends.
  LoadRecord record{};
};

// One successful latency sample of a run, in order.
struct IdleSample {
  std::chrono::nanoseconds roundTrip{0};
  bool newConnection = false;  // it set up a connection (DNS, TCP, TLS)
};

// The idle samples of the endpoint that ended the latency probe.
struct IdleSeries {
  std::string url;
  std::vector<IdleSample> samples;
};

// A run's figures; each is unset when the run could not give it.
struct QualityResults {
  std::optional<double> idleLatency;  // seconds
  std::optional<double> idleJitter;
  std::optional<double> downloadLatency;  // seconds, under load
  std::optional<double> uploadLatency;
  std::optional<double> loadedJitter;
  std::optional<SustainedThroughput> downloadThroughput;
  std::optional<SustainedThroughput> uploadThroughput;

  friend bool operator==(const QualityResults&, const QualityResults&) = default;
};

// Goodput windows of 100 ms.
inline constexpr double kGoodputWindowSeconds = 0.1;

// The figures from a run's samples: idle latency and jitter from the idle
// samples without the first and without any that set up a connection; loaded
// latency from the round trips of the second half of each transfer (until its
// last byte; none from fewer than three), loaded jitter from both transfers'
// request round trips together; sustained rates from the progress. A transfer
// that failed passes no record.
QualityResults SummariseQuality(const IdleSeries& idle, const LoadRecord* download,
                                const LoadRecord* upload);

// The figures on one line for the log, in milliseconds and megabits per
// second: "idle 20.4 ms, jitter 0.6 ms; loaded download 152.3 ms, ...".
std::string FormatQuality(const QualityResults& q);

// How a record's round trips were taken and how many count as under load, for
// the log.
std::string DescribeLoadMethod(const LoadRecord& record, LoadDirection direction,
                               const std::string& probeUrl);

}  // namespace vemora::measure
