#include "measure/quality_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vemora::measure {

namespace {

// The ramp-up ends at the first window that reaches this share of the median
// window.
constexpr double kRampShare = 0.8;
// Windows after the ramp-up below which the rate has not settled.
constexpr std::size_t kMinSettled = 3;
// The last windows that must agree, and how closely.
constexpr std::size_t kAgreeing = 5;
constexpr double kAgreement = 1.05;
// Fewer of them, less closely: settled, but varying.
constexpr std::size_t kRoughlyAgreeing = 3;
constexpr double kRoughAgreement = 1.10;
// The later half of the windows after the ramp-up this much above the earlier
// half: still ramping up; this much below: fallen back after a loss.
constexpr double kHalvesApart = 1.05;
// The spans from the end of this many settled windows are weighed against the
// one from the ramp's end (see Sustained).
constexpr std::size_t kSpanStarts = 3;
// Spells of loss after the ramp-up from which on the losses are the link's.
constexpr std::size_t kLossSpells = 2;
// A window ends at the first sample at least this share of its length after its
// start. The sampler's ticks are due every 50 ms but are taken when its loop
// gets to them: two that came out a little short of 100 ms would otherwise
// stretch the window to three, and leave a transfer that settles late too few
// windows to tell (10 MB on 100 Mbit/s at 80 ms).
constexpr double kWindowShare = 0.75;
// Points at which the round trip over time is read (MedianOverTime).
constexpr std::size_t kTimeSteps = 1000;

// The index of the first sample that shows the final count.
std::size_t deliveryEndIndex(const std::vector<Progress>& progress) {
  double last = 0;
  for (const Progress& p : progress) last = std::max(last, p.bytes);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    if (progress[i].bytes >= last) return i;
  }
  return 0;
}

// One goodput window: from progress sample `from` to sample `to`.
struct Window {
  std::size_t from = 0;
  std::size_t to = 0;
  double rate = 0;
};

// Windows that end before the sample showing the last byte.
std::vector<Window> windowsOf(const std::vector<Progress>& progress, double length) {
  std::vector<Window> windows;
  if (progress.empty()) return windows;
  const std::size_t end = deliveryEndIndex(progress);
  std::size_t start = 0;
  for (std::size_t j = 1; j < end; ++j) {
    const double seconds = progress[j].at - progress[start].at;
    if (seconds <= 0 || seconds < kWindowShare * length) continue;
    windows.push_back({start, j, (progress[j].bytes - progress[start].bytes) / seconds});
    start = j;
  }
  return windows;
}

std::vector<double> ratesOf(const std::vector<Window>& windows) {
  std::vector<double> rates;
  rates.reserve(windows.size());
  for (const Window& w : windows) rates.push_back(w.rate);
  return rates;
}

double meanOf(std::vector<double>::const_iterator begin, std::vector<double>::const_iterator end) {
  double sum = 0;
  for (auto it = begin; it != end; ++it) sum += *it;
  return sum / static_cast<double>(end - begin);
}

// No hole from a loss was open at progress sample `i`: the tick before it
// moved bytes and showed no new sign of loss. A span that starts in a hole
// counts the bytes held behind it, which crossed the link before it began.
bool clearAt(const std::vector<Progress>& progress, std::size_t i) {
  return i == 0 || (progress[i].lossSigns == progress[i - 1].lossSigns &&
                    progress[i].bytes > progress[i - 1].bytes);
}

// Spells of loss from progress sample `from` to `to`: runs of consecutive ticks
// that each brought new signs of loss.
std::size_t lossSpells(const std::vector<Progress>& progress, std::size_t from, std::size_t to) {
  std::size_t spells = 0;
  bool inSpell = false;
  for (std::size_t i = from + 1; i <= to && i < progress.size(); ++i) {
    const bool lossy = progress[i].lossSigns > progress[i - 1].lossSigns;
    if (lossy && !inSpell) ++spells;
    inSpell = lossy;
  }
  return spells;
}

// The windows from the ramp's end on (`settled`) and the spells of loss from
// their start to the last byte.
ThroughputConfidence confidenceOf(const std::vector<Progress>& progress,
                                  const std::vector<Window>& settled, std::size_t lossSpells) {
  const std::size_t n = settled.size();
  if (n < kMinSettled) return ThroughputConfidence::Unsettled;
  const std::vector<double> rates = ratesOf(settled);
  // Halves rather than the last few windows: a count held back by a loss and
  // released at once makes a few windows rise on a steady link.
  const auto half = static_cast<std::ptrdiff_t>(n / 2);
  if (meanOf(rates.end() - half, rates.end()) >=
      kHalvesApart * meanOf(rates.begin(), rates.begin() + half)) {
    return ThroughputConfidence::Unsettled;
  }
  // A link that is full delivers at its own pace, window after window; a count
  // held back by a loss and released at once is not the link's pace, so the
  // windows that showed signs of loss are left out.
  std::vector<double> steady;
  for (const Window& w : settled) {
    if (progress[w.to].lossSigns == progress[w.from].lossSigns) steady.push_back(w.rate);
  }
  // A rate that fell and stayed lower is TCP backing off from a loss (a buffer
  // too shallow to keep the link busy meanwhile), not the link: it carried more
  // before. A steady later level would otherwise pass for a settled one.
  // Medians, as a count held back and released where the kernel tells no signs
  // of loss makes one window high.
  const auto steadyHalf = static_cast<std::ptrdiff_t>(steady.size() / 2);
  if (steady.size() >= kMinSettled &&
      kHalvesApart * *Median({steady.end() - steadyHalf, steady.end()}) <=
          *Median({steady.begin(), steady.begin() + steadyHalf})) {
    return ThroughputConfidence::Unsettled;
  }
  const auto lastAgree = [&](std::size_t count, double within) {
    if (steady.size() < count) return false;
    const auto [low, high] =
        std::minmax_element(steady.end() - static_cast<std::ptrdiff_t>(count), steady.end());
    return *high <= within * *low;
  };
  if (lastAgree(kAgreeing, kAgreement)) return ThroughputConfidence::Settled;
  // One spell is an overshoot: slow start's, or a deep buffer's filling up.
  // Losses that come again and again while the rate varies are TCP backing off
  // from them, whatever the link could carry. (A steady rate with such losses
  // is a full link trimming its queue: settled, above.) Windows far apart are a
  // sender held by its window, not by the link: its bursts come a round trip
  // apart.
  if (lossSpells >= kLossSpells || !lastAgree(kRoughlyAgreeing, kRoughAgreement)) {
    return ThroughputConfidence::Unsettled;
  }
  return ThroughputConfidence::Varying;
}

}  // namespace

std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::optional<double> Jitter(const std::vector<double>& values) {
  return PooledJitter({values});
}

std::optional<double> PooledJitter(const std::vector<std::vector<double>>& series) {
  double sum = 0;
  std::size_t count = 0;
  for (const auto& values : series) {
    for (std::size_t i = 1; i < values.size(); ++i) {
      sum += std::abs(values[i] - values[i - 1]);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

double DeliveryEnd(const std::vector<Progress>& progress) {
  if (progress.empty()) return 0;
  return progress[deliveryEndIndex(progress)].at;
}

std::vector<double> SecondHalf(const std::vector<TimedValue>& samples, double end) {
  std::vector<double> values;
  for (const TimedValue& s : samples) {
    if (s.at >= end / 2 && s.at <= end) values.push_back(s.value);
  }
  return values;
}

std::vector<double> BeganInSecondHalf(const std::vector<TimedValue>& readings, double end) {
  std::vector<double> values;
  for (const TimedValue& r : readings) {
    if (r.at - r.value >= end / 2 && r.at <= end) values.push_back(r.value);
  }
  return values;
}

std::optional<double> MedianOverTime(const std::vector<TimedValue>& readings, double end,
                                     double minSpan) {
  std::vector<TimedValue> began;  // `at`: when the round trip began
  for (const TimedValue& r : readings) {
    if (r.at <= end) began.push_back({r.at - r.value, r.value});
  }
  std::sort(began.begin(), began.end(),
            [](const TimedValue& a, const TimedValue& b) { return a.at < b.at; });
  const double from = end / 2;
  if (began.empty() || began.back().at <= from) return std::nullopt;
  const double length = began.back().at - from;
  if (length < minSpan) return std::nullopt;
  // Evenly spaced points of the line: a step is a thousandth of the span.
  std::vector<double> values;
  values.reserve(kTimeSteps);
  std::size_t j = 0;  // the last reading that began at or before t
  for (std::size_t i = 0; i < kTimeSteps; ++i) {
    const double t = from + length * (static_cast<double>(i) + 0.5) / kTimeSteps;
    while (j + 1 < began.size() && began[j + 1].at <= t) ++j;
    const TimedValue& a = began[j];
    if (t <= a.at || j + 1 == began.size()) {
      values.push_back(a.value);
      continue;
    }
    const TimedValue& b = began[j + 1];
    values.push_back(a.value + (b.value - a.value) * (t - a.at) / (b.at - a.at));
  }
  return Median(std::move(values));
}

std::vector<double> UnderLoad(const std::vector<TimedValue>& trips, double end) {
  const auto loaded = Median(SecondHalf(trips, end));
  std::vector<double> values;
  if (!loaded) return values;
  for (const TimedValue& t : trips) {
    if (t.at >= end / 2 && t.at + *loaded <= end) values.push_back(t.value);
  }
  return values;
}

std::vector<double> WindowRates(const std::vector<Progress>& progress, double length) {
  return ratesOf(windowsOf(progress, length));
}

std::optional<SustainedThroughput> Sustained(const std::vector<Progress>& progress,
                                             double windowLength) {
  if (progress.size() < 2) return std::nullopt;
  const std::size_t end = deliveryEndIndex(progress);
  const auto meanFrom = [&](std::size_t i) {
    const double seconds = progress[end].at - progress[i].at;
    return seconds > 0 ? (progress[end].bytes - progress[i].bytes) / seconds : 0.0;
  };
  if (progress[end].bytes - progress.front().bytes <= 0 || meanFrom(0) <= 0) return std::nullopt;

  const std::vector<Window> windows = windowsOf(progress, windowLength);
  if (windows.empty()) return SustainedThroughput{meanFrom(0), ThroughputConfidence::Unsettled};

  const std::vector<double> rates = ratesOf(windows);
  // The level the rate came to, from the later half of the windows: a median of
  // them all is pulled down by slow start's when a transfer has few windows.
  const double reference =
      *Median({rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2), rates.end()});
  const auto ramp =
      static_cast<std::size_t>(std::find_if(rates.begin(), rates.end(),
                                            [&](double r) { return r >= kRampShare * reference; }) -
                               rates.begin());
  // Slow start ends in an overshoot and the losses it brings: the settled span
  // starts once their holes have closed (where holes never close, at the ramp's
  // end, and the losses make the figure unsettled below).
  std::size_t first = ramp;
  while (first < windows.size() && !clearAt(progress, windows[first].from)) ++first;
  if (first == windows.size()) first = ramp;
  // Where the kernel tells no signs of loss a hold cannot be seen: the spans
  // from the start of the first settled window and from the ends of the first
  // few cannot all start in one (for a hold shorter than those windows), so the
  // lowest is taken.
  double rate = meanFrom(windows[first].from);
  for (std::size_t i = first; i < windows.size() && i < first + kSpanStarts; ++i) {
    if (progress[end].at > progress[windows[i].to].at && clearAt(progress, windows[i].to))
      rate = std::min(rate, meanFrom(windows[i].to));
  }
  const std::vector<Window> settled(windows.begin() + static_cast<std::ptrdiff_t>(first),
                                    windows.end());
  return SustainedThroughput{
      rate, confidenceOf(progress, settled, lossSpells(progress, windows[first].from, end))};
}

}  // namespace vemora::measure
