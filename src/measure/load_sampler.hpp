#pragma once

// The quality series' sampler: a watch beside one transfer (one hop) that reads,
// from the moment the body begins to move, the bytes delivered (every 50 ms)
// and the round trip (every 10 ms) from the transfer's own socket (TCP_INFO),
// at no extra traffic. Beside it, a few small requests on the kept-alive
// latency connection, sent on the same multi handle as the transfer, give
// round trips as single packets see them: the loaded jitter, and the loaded
// latency where the socket gives none. Runs on the session's thread, like the
// transfer.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measure/curl_handles.hpp"
#include "measure/http_client.hpp"
#include "measure/quality.hpp"
#include "measure/transfer.hpp"

namespace vemora::measure {

// What the sampler's requests ask of the session: its multi handle, whose connection
// cache holds the latency connection, and a request made like its own.
class ProbeSession {
 public:
  ProbeSession() = default;
  virtual ~ProbeSession() = default;
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;
  ProbeSession(ProbeSession&&) = delete;
  ProbeSession& operator=(ProbeSession&&) = delete;

  [[nodiscard]] virtual CURLM* Multi() const = 0;
  // Gives the new handle `easy` the session's options for a HEAD to `url`
  // within `limit`, and returns that hop, configured on it.
  virtual std::unique_ptr<Transfer> PrepareProbe(CURL* easy, const std::string& url,
                                                 std::chrono::milliseconds limit) = 0;
};

class LoadSampler final : public TransferWatch {
 public:
  // `transfer`, `sampling` and `session` must outlive the sampler.
  LoadSampler(const Transfer& transfer, LoadSampling& sampling, ProbeSession& session);
  // Takes the requests still under way off the multi handle.
  ~LoadSampler() override;
  LoadSampler(const LoadSampler&) = delete;
  LoadSampler& operator=(const LoadSampler&) = delete;
  LoadSampler(LoadSampler&&) = delete;
  LoadSampler& operator=(LoadSampler&&) = delete;

  [[nodiscard]] Clock::time_point Due() const override;
  std::string Run(Clock::time_point now) override;
  bool Completed(CURL* easy, CURLcode code) override;
  // A reading at the answer: the last that an upload's connection surely gives.
  void Answered(Clock::time_point at) override;

  // The transfer has ended: one last sample, the requests under way given up
  // to a second to end, then the record goes to the sampling request; nothing when
  // the body never moved.
  void Finish(Clock::time_point now);

 private:
  struct Probe;
  struct Connection;

  void start(Clock::time_point now);
  // Records the bytes delivered, the signs of loss and the round trip.
  void tick(Clock::time_point now);
  // `segmentsIn`: the kernel's count of segments received, where it tells.
  void recordRoundTrip(Clock::time_point now, std::uint32_t micros,
                       std::optional<std::uint32_t> segmentsIn);
  [[nodiscard]] double since(Clock::time_point t) const;
  [[nodiscard]] std::optional<double> progressShare() const;
  void planProbe(Clock::time_point now);
  // Before 30 % of the body, or while it still needs longer than the requests
  // left take.
  [[nodiscard]] bool tooEarlyForProbes(Clock::time_point now) const;
  void launchProbe(Clock::time_point now);
  void settleProbes();

  const Transfer& transfer_;
  LoadSampling& sampling_;
  ProbeSession& session_;
  LoadRecord record_;

  bool started_ = false;
  Clock::time_point start_{};
  Clock::time_point nextTick_ = Clock::time_point::max();
  Clock::time_point nextReading_ = Clock::time_point::max();  // the round trip alone
  // The latest round-trip reading the upload's acknowledgements are counted from.
  std::optional<std::uint32_t> lastSegmentsIn_;
  Clock::time_point lastReading_{};
  // Delivered bytes come from the kernel's count (Connection), else from the
  // transfer's own since this one.
  std::uint64_t baseMoved_ = 0;
  std::unique_ptr<Connection> connection_;  // unset where the kernel tells nothing

  std::vector<std::unique_ptr<Probe>> probes_;  // the requests under way, oldest first
  Clock::time_point nextProbe_ = Clock::time_point::max();
};

}  // namespace vemora::measure
