#include "metrics/budget.hpp"

#include <limits>
#include <utility>

namespace vemora::metrics {

namespace {

std::int64_t utcDay(std::chrono::system_clock::time_point t) {
  // floor, so that an instant before the epoch is not counted into day 0
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

std::uint64_t addClamped(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

DataBudget::DataBudget(std::uint64_t bytesPerDay, Clock now)
    : bytesPerDay_(bytesPerDay),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      day_(utcDay(now_())) {}

void DataBudget::rollOver() {
  const std::int64_t today = utcDay(now_());
  if (today == day_) return;
  day_ = today;
  used_ = 0;
}

DataBudget::Plan DataBudget::BeforeCycle() {
  std::lock_guard lock(mu_);
  rollOver();
  const std::uint64_t expected = addClamped(used_, estimate_);
  if (expected <= bytesPerDay_) return {};
  ++skips_;
  const bool first = warnedDay_ != day_;
  warnedDay_ = day_;
  return {false, first};
}

void DataBudget::AfterCycle(std::uint64_t bytes, bool transfersRan) {
  std::lock_guard lock(mu_);
  rollOver();
  used_ = addClamped(used_, bytes);
  if (transfersRan) estimate_ = bytes;
}

std::uint64_t DataBudget::Remaining() {
  std::lock_guard lock(mu_);
  rollOver();
  return used_ >= bytesPerDay_ ? 0 : bytesPerDay_ - used_;
}

std::uint64_t DataBudget::Skips() {
  std::lock_guard lock(mu_);
  return skips_;
}

}  // namespace vemora::metrics
