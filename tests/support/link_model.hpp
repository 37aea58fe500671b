#pragma once

// What one direction of an emulated link does to each packet: random loss, a
// bottleneck of a given rate with a drop-tail buffer, then a one-way delay with
// optional variation. Pure arithmetic on a clock the caller passes in, so the
// forwarder (tests/tools/linkemu.cpp) and the unit tests share it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vemora::testing {

// One direction of a link. The defaults are a plain wire: no delay, no loss, no
// bottleneck.
struct LinkDirection {
  std::chrono::microseconds delay{0};
  // Standard deviation of the delay added to `delay`. The added delay moves
  // linearly between values drawn every `jitterPeriod`, so packets leave in the
  // order they came (a packet is never released before the one ahead of it).
  std::chrono::microseconds jitter{0};
  std::chrono::microseconds jitterPeriod{20'000};
  // Bits per second of IP packets (headers included) at the bottleneck; 0 for
  // none, i.e. as fast as the forwarder carries them.
  std::uint64_t rateBitsPerSecond = 0;
  // Packets the bottleneck holds, the one on the wire included; a packet that
  // finds it full is dropped. 0 for no limit. Only meaningful with a rate.
  std::uint32_t bufferPackets = 0;
  // Probability that a packet is lost, 0 to 1, drawn before the bottleneck.
  double loss = 0;

  bool operator==(const LinkDirection&) const = default;
};

// The common buffer depths: a deep, bloated FIFO and a shallow one.
inline constexpr std::uint32_t kDeepBuffer = 256;
inline constexpr std::uint32_t kShallowBuffer = 20;

// "delay=10ms,jitter=2ms,jitter_period=20ms,rate=20mbit,buffer=256,loss=0.01",
// every key optional (the defaults above), in any order. Rates take the units
// bit, kbit, mbit and gbit (powers of 1000); loss is a fraction or a percentage
// ("1%"). FormatLinkDirection writes every key, in a form the parser reads back.
std::optional<LinkDirection> ParseLinkDirection(std::string_view text, std::string& error);
std::string FormatLinkDirection(const LinkDirection& direction);

// The fate of one packet offered to a `LinkModel`.
struct LinkVerdict {
  enum class Fate { kForward, kLost, kBufferFull };
  Fate fate = Fate::kForward;
  std::int64_t dueNs = 0;  // when to hand it on; only for kForward
};

// Decides, for each packet of one direction at the time it arrives, whether it
// is lost or dropped at the full buffer, and otherwise when it reaches the far
// end: after waiting for the packets ahead of it at the bottleneck, its own
// serialisation at the rate, then the delay. The due times never decrease.
//
// The random draws come from `seed` alone: the n-th packet's loss depends only on
// the seed and n, so a run with the same packets loses the same ones.
//
// Not thread-safe; one per direction.
class LinkModel {
 public:
  LinkModel(const LinkDirection& direction, std::uint64_t seed);

  // `nowNs` on a monotonic clock, never smaller than at the previous call.
  LinkVerdict Admit(std::int64_t nowNs, std::size_t bytes);

  // Packets at the bottleneck at `nowNs` (after the last Admit), the one on the
  // wire included. Counted only when the buffer is bounded.
  std::size_t Queued(std::int64_t nowNs);

 private:
  std::int64_t jitterAt(std::int64_t t);
  double drawKnot();

  LinkDirection direction_;
  std::mt19937_64 lossRandom_;
  std::mt19937_64 jitterRandom_;
  std::normal_distribution<double> knot_;

  // Bottleneck: when the wire is free again, with the fraction of a nanosecond
  // carried over (in bit-nanoseconds per second), and the departure times of the
  // packets still held, oldest first, in a ring of `bufferPackets`.
  std::int64_t busyUntilNs_ = 0;
  std::uint64_t carry_ = 0;
  std::vector<std::int64_t> departures_;
  std::size_t first_ = 0;
  std::size_t held_ = 0;

  // Delay variation: the segment [segmentStart_, segmentStart_ + period) runs
  // from knotA_ to knotB_ (nanoseconds).
  bool jitterStarted_ = false;
  std::int64_t segmentStart_ = 0;
  double knotA_ = 0;
  double knotB_ = 0;

  std::int64_t lastDueNs_ = 0;
};

}  // namespace vemora::testing
