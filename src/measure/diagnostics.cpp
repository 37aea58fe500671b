/*
 * Merges the results of two address families into one map and works out the upload's
 * retransmission ratio, keeping no state between calls.
 */
#include "measure/diagnostics.hpp"

namespace vemora::measure {

ResultMap ShownResults(const ResultMap& v4, const ResultMap& v6, std::array<int, 3>& families) {
  ResultMap shown = ZeroResults();
  const auto valueOf = [](const ResultMap& m, const char* key) {
    const auto it = m.find(key);
    return it == m.end() ? 0.0 : it->second;
  };
  for (std::size_t i = 0; i < kProbeNames.size(); ++i) {
    // A missing key reads as 0, so ping 0 over IPv6 and 0.02 over IPv4 shows 0.02 with family 4.
    const double six = valueOf(v6, kProbeNames[i]);
    const bool sixServed = six > 0;  // false for NaN
    families[i] = sixServed ? 6 : 4;
    shown[kProbeNames[i]] = sixServed ? six : valueOf(v4, kProbeNames[i]);
  }
  return shown;
}

std::optional<double> RetransmitRatio(std::uint64_t bytesSent, std::uint64_t bytesRetransmitted) {
  if (bytesSent == 0) return std::nullopt;
  return static_cast<double>(bytesRetransmitted) / static_cast<double>(bytesSent);
}

}  // namespace vemora::measure
