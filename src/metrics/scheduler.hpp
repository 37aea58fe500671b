#pragma once

// Background measurement (opt-in): a scheduler thread runs the cache's cycles on a
// fixed period instead of the scrapes.

#include <chrono>

#include "utils/error.hpp"

namespace vemora::metrics {

// The longest period accepted: beyond it a period is a mistake rather than a wish,
// and the slots' time points stay far inside the clock's range.
inline constexpr std::chrono::hours kMaxInterval{24 * 7};

// Switches to background measurement: a scheduler thread runs one cycle now and then
// one per `interval`, each start delayed by up to maxJitter; from then on
// getNetworkMetrics never measures and returns the latest cycle's map at once
// (zeros before the first has ended). While a scheduler runs, a call only gives it
// the new period (from the start of its latest cycle). Fails only when the thread
// cannot be started.
Error startBackgroundMeasurement(std::chrono::nanoseconds interval);

// The largest random delay added to a scheduled start: a tenth of the interval, at
// most 30 s.
std::chrono::nanoseconds maxJitter(std::chrono::nanoseconds interval);

// When the next cycle is due: the first slot (start + k * interval, k >= 1) after
// `now`, plus `jitter`, but never sooner than one interval after `previous` (the
// start of the cycle that just ended), so that jitter cannot bring two starts
// closer than the interval. Slots missed by a long cycle are skipped, never caught
// up. Saturates at the clock's end instead of wrapping.
std::chrono::steady_clock::time_point nextCycleStart(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds interval,
    std::chrono::steady_clock::time_point now, std::chrono::nanoseconds jitter,
    std::chrono::steady_clock::time_point previous);

// Back to measuring on scrapes. The scheduler ends after the cycle it may be
// running; the call does not wait for it.
void endBackgroundMeasurement();

// endBackgroundMeasurement, then joins the scheduler thread. For tests.
void stopBackgroundMeasurement();

}  // namespace vemora::metrics
