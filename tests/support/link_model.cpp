/*
 * Converts link settings between text and LinkDirection, and computes for each packet whether and
 * when it comes out at the far end. A packet goes through Admit in a fixed order: loss draw,
 * bounded queue, serialisation at the rate, delay with jitter, and a final clamp that keeps due
 * times from decreasing. Time is only what callers pass in, so it must not run backwards: Queued
 * forgets departed packets for good, and jitterAt only moves its segment forward. Loss and jitter
 * draw from separate generators, so the number of knots drawn does not shift which packets are
 * lost.
 */
#include "link_model.hpp"  // same-folder include: the forwarder compiles this file too

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "utils/convert.hpp"

namespace vemora::testing {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// The whole text must be consumed, so trailing characters fail, as does empty text. from_chars
// also accepts "inf" and "nan", hence the isfinite test.
bool parseNumber(std::string_view text, double& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

std::optional<std::chrono::microseconds> parseDelay(std::string_view value, std::string& error) {
  std::optional<std::chrono::nanoseconds> d = utils::ParseDuration(value, error);
  if (!d) return std::nullopt;
  if (d->count() < 0) {
    error = "negative duration " + utils::Quote(value);
    return std::nullopt;
  }
  // The cast truncates towards zero: 1500ns becomes 1us, and anything below 1us becomes no delay.
  return std::chrono::duration_cast<std::chrono::microseconds>(*d);
}

std::optional<std::uint64_t> parseRate(std::string_view value, std::string& error) {
  struct Unit {
    std::string_view suffix;
    double factor;
  };
  // Longest suffixes first: "mbit" also ends in "bit".
  constexpr Unit kUnits[] = {{"gbit", 1e9}, {"mbit", 1e6}, {"kbit", 1e3}, {"bit", 1}};
  for (const Unit& unit : kUnits) {
    if (!value.ends_with(unit.suffix)) continue;
    double number = 0;
    // The upper bound keeps llround within range. Zero is accepted and means no bottleneck; so
    // does a rate that rounds to zero, such as "0.4bit". A bad number breaks out to the same error
    // as a missing unit.
    if (!parseNumber(value.substr(0, value.size() - unit.suffix.size()), number) || number < 0 ||
        number * unit.factor > 1e12) {
      break;
    }
    return static_cast<std::uint64_t>(std::llround(number * unit.factor));
  }
  error = "invalid rate " + utils::Quote(value) + " (e.g. 20mbit)";
  return std::nullopt;
}

std::optional<double> parseLoss(std::string_view value, std::string& error) {
  const bool percent = value.ends_with('%');
  double number = 0;
  if (parseNumber(percent ? value.substr(0, value.size() - 1) : value, number)) {
    if (percent) number /= 100;
    // "1%" gives 0.01, while a bare "1" is a fraction and loses every packet.
    if (number >= 0 && number <= 1) return number;
  }
  error = "invalid loss " + utils::Quote(value) + " (a fraction from 0 to 1, or a percentage)";
  return std::nullopt;
}

}  // namespace

std::optional<LinkDirection> ParseLinkDirection(std::string_view text, std::string& error) {
  LinkDirection d;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // Empty text skips the loop and yields the defaults. A trailing comma is accepted because
    // nothing is left after it, but an empty item between two commas fails for lack of "=". A
    // repeated key overwrites the earlier value.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      error = "expected key=value, got " + utils::Quote(item);
      return std::nullopt;
    }
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key == "delay" || key == "jitter" || key == "jitter_period") {
      auto v = parseDelay(value, error);
      if (!v) return std::nullopt;
      (key == "delay" ? d.delay : key == "jitter" ? d.jitter : d.jitterPeriod) = *v;
    } else if (key == "rate") {
      auto v = parseRate(value, error);
      if (!v) return std::nullopt;
      d.rateBitsPerSecond = *v;
    } else if (key == "buffer") {
      std::uint32_t packets = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), packets);
      // Parsing into an unsigned 32-bit value makes from_chars reject a minus sign and report
      // overflow through ec.
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
        error = "invalid buffer " + utils::Quote(value) + " (a number of packets)";
        return std::nullopt;
      }
      d.bufferPackets = packets;
    } else if (key == "loss") {
      auto v = parseLoss(value, error);
      if (!v) return std::nullopt;
      d.loss = *v;
    } else {
      error = "unknown key " + utils::Quote(key);
      return std::nullopt;
    }
  }
  // Checked after the loop because the keys come in any order. jitterAt divides by the period, so
  // a LinkDirection filled in without this parser has to keep the same rule.
  if (d.jitter.count() > 0 && d.jitterPeriod.count() <= 0) {
    error = "jitter needs a jitter_period above 0";
    return std::nullopt;
  }
  return d;
}

std::string FormatLinkDirection(const LinkDirection& d) {
  char loss[32];
  // 17 significant digits are enough for a double to read back as exactly the same value.
  std::snprintf(loss, sizeof loss, "%.17g", d.loss);
  return "delay=" + std::to_string(d.delay.count()) +
         "us,jitter=" + std::to_string(d.jitter.count()) +
         "us,jitter_period=" + std::to_string(d.jitterPeriod.count()) +
         "us,rate=" + std::to_string(d.rateBitsPerSecond) +
         "bit,buffer=" + std::to_string(d.bufferPackets) + ",loss=" + loss;
}

LinkModel::LinkModel(const LinkDirection& direction, std::uint64_t seed)
    : direction_(direction),
      lossRandom_(seed),
      jitterRandom_(seed ^ 0x9e3779b97f4a7c15ULL),
      // Linear interpolation between two independent knots has, at a uniformly
      // chosen instant, 2/3 of the knots' variance: scale the knots up so that
      // the delay itself has the given standard deviation. Without jitter no knot
      // is drawn, but the distribution still wants a positive spread.
      knot_(0.0, direction.jitter.count() > 0
                     ? static_cast<double>(std::chrono::nanoseconds(direction.jitter).count()) *
                           std::sqrt(1.5)
                     : 1.0) {
  // An empty ring doubles as the mark for "no buffer limit", which Admit tests before it touches
  // departures_.
  if (direction_.rateBitsPerSecond > 0 && direction_.bufferPackets > 0) {
    departures_.resize(direction_.bufferPackets);
  }
}

double LinkModel::drawKnot() {
  // Never a negative total delay.
  const double floor = -static_cast<double>(std::chrono::nanoseconds(direction_.delay).count());
  // With a delay of 10 ms, a knot of -12 ms is raised to -10 ms. Values interpolated between two
  // such knots stay above the floor too.
  return std::max(knot_(jitterRandom_), floor);
}

std::int64_t LinkModel::jitterAt(std::int64_t t) {
  if (direction_.jitter.count() == 0) return 0;
  const std::int64_t period = std::chrono::nanoseconds(direction_.jitterPeriod).count();
  if (!jitterStarted_) {
    jitterStarted_ = true;
    segmentStart_ = t;
    knotA_ = drawKnot();
    knotB_ = drawKnot();
  } else if (t >= segmentStart_ + period) {
    if (t < segmentStart_ + 2 * period) {
      // The old end knot becomes the new start, so the delay has no jump where two segments meet.
      segmentStart_ += period;
      knotA_ = knotB_;
      knotB_ = drawKnot();
    } else {  // idle for a while: a fresh segment
      // Stays on the grid of whole periods: with a start of 0, a period of 20 ms and t at 65 ms,
      // the new segment starts at 60 ms.
      segmentStart_ = t - (t - segmentStart_) % period;
      knotA_ = drawKnot();
      knotB_ = drawKnot();
    }
  }
  // The fraction lies in [0, 1). A quarter of the way from a 2 ms knot to a 6 ms knot, the result
  // is 3 ms.
  const double at = static_cast<double>(t - segmentStart_) / static_cast<double>(period);
  return std::llround(knotA_ + (knotB_ - knotA_) * at);
}

std::size_t LinkModel::Queued(std::int64_t nowNs) {
  // A packet departing exactly now has already freed its place. With an unbounded buffer held_
  // stays 0, so the modulo by an empty ring is not reached.
  while (held_ > 0 && departures_[first_] <= nowNs) {
    first_ = (first_ + 1) % departures_.size();
    --held_;
  }
  return held_;
}

LinkVerdict LinkModel::Admit(std::int64_t nowNs, std::size_t bytes) {
  if (direction_.loss > 0) {
    // 53 random bits as a fraction in [0, 1).
    const double u = static_cast<double>(lossRandom_() >> 11) * 0x1.0p-53;
    if (u < direction_.loss) return {LinkVerdict::Fate::kLost, 0};
  }
  std::int64_t departure = nowNs;
  if (direction_.rateBitsPerSecond > 0) {
    if (!departures_.empty() && Queued(nowNs) == departures_.size()) {
      return {LinkVerdict::Fate::kBufferFull, 0};
    }
    // Carrying the remainder keeps rounding from raising the long-run rate. At 7 Mbit/s, 1500
    // bytes take 1,714,285 ns with 5,000,000 carried; the next such packet then takes 1,714,286
    // ns.
    const std::uint64_t bitNs = bytes * 8 * kNsPerSecond + carry_;
    carry_ = bitNs % direction_.rateBitsPerSecond;
    // An idle wire starts sending at nowNs, a busy one when the packet ahead has left.
    busyUntilNs_ = std::max(nowNs, busyUntilNs_) +
                   static_cast<std::int64_t>(bitNs / direction_.rateBitsPerSecond);
    departure = busyUntilNs_;
    if (!departures_.empty()) {
      // The slot after the newest entry; it is free because a full ring returned above.
      departures_[(first_ + held_) % departures_.size()] = departure;
      ++held_;
    }
  }
  const std::int64_t due =
      departure + std::chrono::nanoseconds(direction_.delay).count() + jitterAt(departure);
  // Falling jitter can put this packet's time before its predecessor's. It is then due at the same
  // moment instead, which preserves the order.
  lastDueNs_ = std::max(lastDueNs_, due);
  return {LinkVerdict::Fate::kForward, lastDueNs_};
}

}  // namespace vemora::testing
