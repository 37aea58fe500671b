#pragma once

// The arithmetic of the quality series: medians, jitter, goodput windows and how
// far a transfer's rate had settled. Pure functions of the samples, no clock and
// no socket, so every rule is checked on a table of made-up series.

#include <optional>
#include <vector>

namespace vemora::measure {

// One sample of a series, `at` seconds after the series began.
struct TimedValue {
  double at = 0;
  double value = 0;
};

// Bytes a transfer had delivered `at` seconds after its body began, and the
// signs of loss its connection had shown by then: packets that arrived out of
// order (download), segments sent again (upload); 0 where the kernel tells none.
struct Progress {
  double at = 0;
  double bytes = 0;
  double lossSigns = 0;
};

// The median of `values` (the mean of the middle two for an even count); unset
// when there is none.
std::optional<double> Median(std::vector<double> values);

// The mean absolute difference of consecutive values; unset with fewer than two.
std::optional<double> Jitter(const std::vector<double>& values);

// The same over several series at once: each series' consecutive differences,
// never one between the end of a series and the start of the next; unset when
// no series has two values.
std::optional<double> PooledJitter(const std::vector<std::vector<double>>& series);

// When a transfer had delivered its last byte: the time of the first progress
// sample that shows the final count (later samples only show the wait for the
// answer); 0 without samples.
double DeliveryEnd(const std::vector<Progress>& progress);

// The values of `samples` taken in the second half of [0, `end`]: loaded
// latency counts only once the transfer has had time to fill the buffers on its
// path, and only while it still runs.
std::vector<double> SecondHalf(const std::vector<TimedValue>& samples, double end);
// The round trips (`value`) read from a socket at `at` whose round trip began in
// the second half of [0, `end`], and read by `end`. A reading is of packets sent
// one round trip before it: behind a queue that moves within a round trip (a
// short upload in the sender's start-up) the readings of the second half by
// their own times describe the queue a round trip earlier.
std::vector<double> BeganInSecondHalf(const std::vector<TimedValue>& readings, double end);
// The median over time of the round trip that the readings (read by `end`)
// draw: each placed where its round trip began, straight lines between them,
// from `end`/2 to the start of the last; unset where that span is shorter than
// `minSpan` (or none began after `end`/2). Readings come at even times by the
// clock, but by when their round trips began they spread apart where the
// queue falls and crowd where it rises: a plain median of them leans to the
// rising part, where a probe sent at even times (and the traffic that meets
// the queue) spends no more time than elsewhere.
std::optional<double> MedianOverTime(const std::vector<TimedValue>& readings, double end,
                                     double minSpan = 0);
// The round trips (`value`) of requests sent (`at`) in the second half of [0,
// `end`], at least one loaded round trip (the median of theirs) before `end`.
// The sender stops filling the queue one loaded round trip before the last
// byte arrives; a request sent after that meets a draining queue. It measures
// the load's end, not the load, and as the last of a series always would, it
// would add one large difference to every jitter.
std::vector<double> UnderLoad(const std::vector<TimedValue>& trips, double end);

// Goodput in bytes per second over consecutive windows of at least `length`
// seconds, made from progress samples up to the delivery end. The window that
// holds the last byte is left out: when within it the byte arrived is not known.
std::vector<double> WindowRates(const std::vector<Progress>& progress, double length);

// How far the rate of a transfer had settled when it ended.
enum class ThroughputConfidence {
  // The figure is a lower bound. It ended before the rate settled: fewer than
  // three windows after the ramp-up, or their later half 5 % above their
  // earlier half (still ramping up): the byte budget was too small for the
  // link. Or packets were lost again and again while the rate varied, or the
  // rate fell after a loss and stayed lower, or the last windows disagree by
  // more than 10 %: TCP's answer to the losses, or a sender held by its
  // window, not the link, set the rate.
  Unsettled = 0,
  // Settled, but varying: the last three windows without signs of loss agree
  // within 10 % (not within 5 % over five), with one spell of loss at most.
  Varying = 1,
  // The last five windows without signs of loss agree within 5 %.
  Settled = 2,
};

struct SustainedThroughput {
  double bytesPerSecond = 0;
  ThroughputConfidence confidence = ThroughputConfidence::Unsettled;

  friend bool operator==(const SustainedThroughput&, const SustainedThroughput&) = default;
};

// The rate the link held once ramped up, from the progress of one transfer:
// - the ramp-up (slow start) ends at the first 100 ms window (see WindowRates)
//   that reaches 80 % of the median of the later half of the windows, or at
//   the next window start where no hole from a loss was open (see
//   Progress::lossSigns);
// - the figure is the mean goodput from there (or from one of the next few
//   window ends, the lowest) to the last byte: bytes that crossed the link over
//   the time they took, so never more than the link carried, where single
//   windows can show more (a count held back by a loss and released at once);
// - the confidence says how far the windows from there on had settled, and
//   whether losses kept coming while they varied;
// - without a whole window, the mean rate of the whole span, unsettled.
// Unset when nothing was delivered.
std::optional<SustainedThroughput> Sustained(const std::vector<Progress>& progress,
                                             double windowLength);

}  // namespace vemora::measure
