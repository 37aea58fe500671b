#pragma once

// Time arithmetic with configured durations: a period or limit that comes from a
// file or the command line must not wrap a time point around the clock's range, so
// these saturate at its ends instead.

#include <chrono>
#include <limits>
#include <type_traits>

namespace vemora::utils {

// `t + d`, or the clock's last (first) representable point where the sum would
// overflow (underflow).
template <typename Clock, typename Duration>
constexpr std::chrono::time_point<Clock, Duration> SaturatingAdd(
    std::chrono::time_point<Clock, Duration> t, std::type_identity_t<Duration> d) {
  using TP = std::chrono::time_point<Clock, Duration>;
  const auto since = t.time_since_epoch().count();
  const auto add = d.count();
  using R = typename Duration::rep;
  if (add > 0 && since > std::numeric_limits<R>::max() - add) return TP::max();
  if (add < 0 && since < std::numeric_limits<R>::min() - add) return TP::min();
  return t + d;
}

// `d * n`, saturating at the duration's range; `n` is not negative.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> SaturatingMul(std::chrono::duration<Rep, Period> d,
                                                           Rep n) {
  using D = std::chrono::duration<Rep, Period>;
  if (n == 0 || d.count() == 0) return D::zero();
  if (d.count() > 0 ? d.count() > std::numeric_limits<Rep>::max() / n
                    : d.count() < std::numeric_limits<Rep>::min() / n) {
    return d.count() > 0 ? D::max() : D::min();
  }
  return d * n;
}

}  // namespace vemora::utils
