#pragma once

// The opt-in figures that tell where a measurement's time went and over which
// address family it ran: each probe's request phases (with the quality
// series), the upload's TCP retransmissions (with the quality series), the
// family each probe used (`measurement.ip_family`) and, with `both`, each
// family's own results. All from what libcurl and the kernel report on the
// probes' own requests: no traffic of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "measure/phases.hpp"
#include "measure/result_map.hpp"

namespace vemora::measure {

// Probes in the order ping, download, upload; families in the order 4, 6.
inline constexpr std::array<const char*, 3> kProbeNames = {"ping", "download", "upload"};
inline constexpr std::array<int, 2> kFamilies = {4, 6};
inline constexpr std::size_t FamilyIndex(int family) {
  return family == 6 ? 1 : 0;
}

// What the upload's connections sent and sent again, over each family.
struct Retransmission {
  // Bytes sent again since the client was made; unset before the first upload
  // over the family whose connection told.
  std::optional<std::uint64_t> retransmittedBytes;
  // Of the latest upload that succeeded: bytes sent again over bytes sent.
  std::optional<double> ratio;

  friend bool operator==(const Retransmission&, const Retransmission&) = default;
};

// One family's results of the latest run with `both`; a failed probe reads 0.
struct FamilyResults {
  // The median round trip of the latency samples on a kept connection (five,
  // ten with the quality series): the path's round trip, where the gauge's
  // mean also holds the set-up of a new connection.
  double pingSeconds = 0;
  double downloadBytesPerSecond = 0;
  double uploadBytesPerSecond = 0;

  friend bool operator==(const FamilyResults&, const FamilyResults&) = default;
};

struct Diagnostics {
  // [probe][family]: the phases of the probe's requests that succeeded, set-up
  // from the latest that set up a connection (phases.hpp).
  std::array<std::array<std::optional<Phases>, 2>, 3> phases{};
  // [family]
  std::array<Retransmission, 2> uploadRetransmission{};
  // [probe]: 4 or 6, the family of the result the probe's gauge shows; 0
  // before the probe's first success.
  std::array<int, 3> probeFamily{};
  // [family], `both` only: each family's results of the latest run.
  std::array<std::optional<FamilyResults>, 2> families{};
  // The latest run measured over each family (`both`): the series then tell
  // the families apart.
  bool byFamily = false;

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// With `both`, the map the gauges show: for each probe the result `any` would
// have given on a host that routes both families, where the resolver puts
// IPv6 first and libcurl falls back to IPv4 when IPv6 fails. So the IPv6 value
// when the probe succeeded over IPv6 (a value above 0), else the IPv4 value,
// whatever it is. `families` receives the family of each probe's value, in the
// order of kProbeNames.
ResultMap ShownResults(const ResultMap& v4, const ResultMap& v6, std::array<int, 3>& families);

// Bytes sent again over bytes sent; unset when nothing was sent.
std::optional<double> RetransmitRatio(std::uint64_t bytesSent, std::uint64_t bytesRetransmitted);

}  // namespace vemora::measure
