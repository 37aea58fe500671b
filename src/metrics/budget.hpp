#pragma once

// A daily allowance of measurement traffic for metered links.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace vemora::metrics {

// Counts the bytes the measurements move per UTC day and decides, before each
// cycle, whether its download and upload still fit. The latency probe always
// runs: it costs little and tells that the link is up. A cycle's transfers are
// judged by the bytes the last cycle with transfers moved, so the day's count
// passes the allowance by at most what one cycle moves beyond that estimate.
//
// Kept in memory: a restart counts the day from zero. Thread-safe.
//
// `now` is called under the budget's lock: it must not call back into it.
class DataBudget {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` defaults to the system clock.
  explicit DataBudget(std::uint64_t bytesPerDay, Clock now = {});

  struct Plan {
    bool transfers = true;        // run the download and upload
    bool firstSkipToday = false;  // the day's first skip: worth one warning
    std::uint64_t usedToday = 0;  // bytes counted today before this cycle
  };
  Plan BeforeCycle();
  // The bytes the cycle moved (every probe, failed attempts included) and whether
  // its transfers ran.
  void AfterCycle(std::uint64_t bytes, bool transfersRan);

  std::uint64_t BytesPerDay();
  // A new allowance from the next cycle on; today's count stays.
  void SetBytesPerDay(std::uint64_t bytesPerDay);
  // What is left of today's allowance; 0 once it is spent.
  std::uint64_t Remaining();
  // Cycles whose transfers were skipped since the start.
  std::uint64_t Skips();
  // When the latest skip was decided; unset before the first.
  std::optional<std::chrono::system_clock::time_point> LastSkip();

 private:
  // Starts a new count at 00:00 UTC; under mu_.
  void rollOver();
  void rollOver(std::chrono::system_clock::time_point now);

  const Clock now_;
  std::mutex mu_;
  std::uint64_t bytesPerDay_;
  std::int64_t day_ = 0;  // days since the epoch, UTC
  std::uint64_t used_ = 0;
  std::uint64_t estimate_ = 0;  // bytes of the last cycle with transfers
  std::int64_t warnedDay_ = -1;
  std::uint64_t skips_ = 0;
  std::optional<std::chrono::system_clock::time_point> lastSkip_;
};

}  // namespace vemora::metrics
