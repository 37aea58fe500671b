/*
 * Turns libcurl's cumulative times for one request into seconds per phase by subtracting
 * neighbouring marks, then folds successive requests into one result.
 */
#include "measure/phases.hpp"

#include <algorithm>

namespace vemora::measure {

namespace {

constexpr double kMicrosPerSecond = 1e6;

double secondsBetween(std::int64_t from, std::int64_t to) {
  return static_cast<double>(std::max<std::int64_t>(0, to - from)) / kMicrosPerSecond;
}

}  // namespace

Phases PhasesOf(const RequestTimes& t, bool connected, bool bodyFirst,
                std::int64_t redirectMicros) {
  Phases p;
  if (connected) {
    p.resolve = secondsBetween(0, t.nameLookup);
    p.connect = secondsBetween(t.nameLookup, t.connect);
    if (t.appConnect > 0) p.tls = secondsBetween(t.connect, t.appConnect);
  }
  // A request that ended before any answer byte has no start of transfer.
  const std::int64_t firstByte = std::max(t.startTransfer, t.preTransfer);
  if (bodyFirst) {
    p.transfer = secondsBetween(t.preTransfer, t.total);
  } else {
    // Without an answer byte this is 0 and the rest is transfer: preTransfer 40000, startTransfer
    // 0, total 90000 give 0 s and 0.05 s.
    p.processing = secondsBetween(t.preTransfer, firstByte);
    p.transfer = secondsBetween(firstByte, t.total);
  }
  p.redirect = secondsBetween(0, redirectMicros);
  return p;
}

void MergePhases(std::optional<Phases>& latest, const Phases& later) {
  // Tests presence, not value: PhasesOf sets resolve, even to 0, only for a new connection.
  if (!latest || later.resolve) {
    latest = later;
    return;
  }
  // Copied first, as the assignment below overwrites the set-up phases.
  const Phases setUp = *latest;
  *latest = later;
  latest->resolve = setUp.resolve;
  latest->connect = setUp.connect;
  latest->tls = setUp.tls;
}

}  // namespace vemora::measure
