#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger/logger.hpp"

namespace vemora::logger {

// The template that an empty FileFormatter template selects.
inline constexpr std::string_view kDefaultFileTemplate =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// `time` in the local time zone as RFC 3339 with nanoseconds:
// "2025-03-07T10:15:30.1+08:00"; trailing zeros of the fraction are trimmed, the
// fraction is left out when zero, and a zero offset is written "Z". Follows TZ as
// last read by tzset().
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time);

// The file line formatter: fills a template by replacing, each at its first
// occurrence and in this order, %time%, %message%, %levelname%, %lineno% and
// %filename% (or removes "[%filename%:%lineno%]" when the entry has no caller),
// then %extends% once per text, boolean, integer or time field ("key=value
// %extends%"), and finally removes the remaining %extends%. Because the template's
// own placeholders come before the message, a message that contains placeholder
// words is written unchanged.
//
// Ownership and threading: owned by the logger and called under its lock; not
// safe for concurrent use on its own (it caches the last second's date text).
class FileFormatter final : public Formatter {
 public:
  // Times are written as FormatRFC3339Nano does. An empty `logFormat` selects
  // kDefaultFileTemplate.
  explicit FileFormatter(std::string logFormat = {});
  std::string Format(const Entry& entry) override;

 private:
  std::string formatTime(std::chrono::system_clock::time_point time);

  std::string logFormat_;
  // The date, time and offset texts of the second formatted last.
  std::int64_t cachedSecond_ = 0;
  bool cacheValid_ = false;
  std::string cachedDate_;
  std::string cachedOffset_;
};

}  // namespace vemora::logger
