#include "measure/quality_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace vemora::measure {

namespace {

// The ramp-up ends at the first window that reaches this share of the 90th
// percentile of all windows.
constexpr double kRampShare = 0.8;
constexpr double kPercentile = 0.9;
// Consecutive windows whose mean bounds the figure from above.
constexpr std::size_t kCapRun = 5;
// Windows after the ramp-up below which the rate has not settled.
constexpr std::size_t kMinSettled = 3;
// The last windows that must agree, and how closely.
constexpr std::size_t kAgreeing = 5;
constexpr double kAgreement = 1.05;
// Three last windows each above the one before and together this much above the
// first of them: still ramping up.
constexpr double kStillRising = 1.1;
// Sample times are sums of ticks: a window of exactly the length may come out a
// rounding error short.
constexpr double kSlack = 1e-9;

// The index of the first sample that shows the final count.
std::size_t deliveryEndIndex(const std::vector<Progress>& progress) {
  double last = 0;
  for (const Progress& p : progress) last = std::max(last, p.bytes);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    if (progress[i].bytes >= last) return i;
  }
  return 0;
}

double mean(const std::vector<double>& values, std::size_t from, std::size_t count) {
  const auto begin = values.begin() + static_cast<std::ptrdiff_t>(from);
  return std::accumulate(begin, begin + static_cast<std::ptrdiff_t>(count), 0.0) /
         static_cast<double>(count);
}

// The best mean over `run` consecutive values.
double bestRunMean(const std::vector<double>& values, std::size_t run) {
  double best = 0;
  for (std::size_t i = 0; i + run <= values.size(); ++i)
    best = std::max(best, mean(values, i, run));
  return best;
}

ThroughputConfidence confidenceOf(const std::vector<double>& settled) {
  const std::size_t n = settled.size();
  if (n < kMinSettled) return ThroughputConfidence::Unsettled;
  const double a = settled[n - 3];
  const double b = settled[n - 2];
  const double c = settled[n - 1];
  if (a < b && b < c && c >= kStillRising * a) return ThroughputConfidence::Unsettled;
  if (n >= kAgreeing) {
    const auto last = settled.end() - static_cast<std::ptrdiff_t>(kAgreeing);
    const auto [low, high] = std::minmax_element(last, settled.end());
    if (*high <= kAgreement * *low) return ThroughputConfidence::Settled;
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

std::optional<double> Percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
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

std::vector<double> WindowRates(const std::vector<Progress>& progress, double length) {
  std::vector<double> rates;
  if (progress.empty()) return rates;
  const std::size_t end = deliveryEndIndex(progress);
  std::size_t start = 0;
  // Windows that end before the sample showing the last byte.
  for (std::size_t j = 1; j < end; ++j) {
    const double seconds = progress[j].at - progress[start].at;
    if (seconds <= 0 || seconds < length - kSlack) continue;
    rates.push_back((progress[j].bytes - progress[start].bytes) / seconds);
    start = j;
  }
  return rates;
}

std::optional<SustainedThroughput> Sustained(const std::vector<Progress>& progress,
                                             double windowLength) {
  if (progress.size() < 2) return std::nullopt;
  const std::size_t end = deliveryEndIndex(progress);
  const double bytes = progress[end].bytes - progress.front().bytes;
  const double seconds = progress[end].at - progress.front().at;
  if (bytes <= 0 || seconds <= 0) return std::nullopt;

  const std::vector<double> rates = WindowRates(progress, windowLength);
  if (rates.empty()) return SustainedThroughput{bytes / seconds, ThroughputConfidence::Unsettled};

  const double reference = *Percentile(rates, kPercentile);
  const auto ramp = std::find_if(rates.begin(), rates.end(),
                                 [&](double r) { return r >= kRampShare * reference; });
  const std::vector<double> settled(ramp, rates.end());
  const double top = *Percentile(settled, kPercentile);
  const double cap = bestRunMean(settled, std::min(kCapRun, settled.size()));
  return SustainedThroughput{std::min(top, cap), confidenceOf(settled)};
}

}  // namespace vemora::measure
