/*
 * Tallies bytes used per UTC day and decides before each cycle whether its transfers fit the daily
 * allowance. BeforeCycle forecasts with the bytes of the last cycle that ran transfers; AfterCycle
 * supplies both that figure and the tally. No timer resets the day: calls that need the tally
 * check for it under the mutex.
 */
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
  // Subtracting first keeps the test from wrapping: with a 10 below the maximum, b = 11 yields the
  // maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

DataBudget::DataBudget(std::uint64_t bytesPerDay, Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      bytesPerDay_(bytesPerDay),
      day_(utcDay(now_())) {}

void DataBudget::rollOver() {
  rollOver(now_());
}

void DataBudget::rollOver(std::chrono::system_clock::time_point now) {
  const std::int64_t today = utcDay(now);
  // A clock set back across midnight also clears the tally.
  if (today == day_) return;
  day_ = today;
  used_ = 0;
}

DataBudget::Plan DataBudget::BeforeCycle() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  rollOver(now);
  const std::uint64_t expected = addClamped(used_, estimate_);
  // An exact fit passes: under a limit of 100, 60 used plus 40 forecast runs, plus 41 skips.
  if (expected <= bytesPerDay_)
    return {.transfers = true, .firstSkipToday = false, .usedToday = used_};
  ++skips_;
  lastSkip_ = now;
  const bool first = warnedDay_ != day_;
  warnedDay_ = day_;
  return {.transfers = false, .firstSkipToday = first, .usedToday = used_};
}

void DataBudget::AfterCycle(std::uint64_t bytes, bool transfersRan) {
  std::lock_guard lock(mu_);
  rollOver();
  used_ = addClamped(used_, bytes);
  // A cycle without transfers could shrink the forecast and let the next through too easily.
  if (transfersRan) estimate_ = bytes;
}

std::uint64_t DataBudget::Remaining() {
  std::lock_guard lock(mu_);
  rollOver();
  // Usage can pass the limit, where the unsigned subtraction would wrap.
  return used_ >= bytesPerDay_ ? 0 : bytesPerDay_ - used_;
}

std::uint64_t DataBudget::BytesPerDay() {
  std::lock_guard lock(mu_);
  return bytesPerDay_;
}

void DataBudget::SetBytesPerDay(std::uint64_t bytesPerDay) {
  std::lock_guard lock(mu_);
  bytesPerDay_ = bytesPerDay;
}

std::uint64_t DataBudget::Skips() {
  std::lock_guard lock(mu_);
  return skips_;
}

std::optional<std::chrono::system_clock::time_point> DataBudget::LastSkip() {
  std::lock_guard lock(mu_);
  return lastSkip_;
}

}  // namespace vemora::metrics
