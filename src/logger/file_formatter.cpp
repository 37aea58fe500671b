/*
 * Turns log entries into lines by filling a text template, and time points into local date texts.
 * A time is split into whole seconds and a fraction: the seconds give the date and zone offset,
 * and the fraction is inserted between them. The formatter caches the texts of the last second,
 * while the free function does the same steps without a cache.
 */
#include "logger/file_formatter.hpp"

#include <ctime>
#include <utility>

namespace vemora::logger {
namespace {

// Text without the placeholder is left as it is, so a template may omit any of them.
void replaceFirst(std::string& text, std::string_view what, std::string_view with) {
  std::size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

struct SplitTime {
  std::int64_t second;  // since the epoch, rounded down
  std::int64_t nanos;   // 0 to 999999999
};

SplitTime split(std::chrono::system_clock::time_point time) {
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t second = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  // Integer division rounds towards zero, so times before 1970 need correcting: -1.5 s gives
  // second -1 and nanos -500000000, which become -2 and 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --second;
  }
  return {second, nanos};
}

// The local date and time of `second` ("2006-01-02T15:04:05") and its zone
// offset ("Z" or "+08:00").
std::pair<std::string, std::string> localSecond(std::int64_t second) {
  const auto t = static_cast<std::time_t>(second);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string offset;
  if (tm.tm_gmtoff == 0) {
    offset = "Z";
  } else {
    // The sign is taken off first so that quotient and remainder are both positive: -12600 s is
    // -210 minutes, written "-03:30".
    long zone = tm.tm_gmtoff / 60;
    char sign = '+';
    if (zone < 0) {
      sign = '-';
      zone = -zone;
    }
    offset = fmt::format("{}{:02}:{:02}", sign, zone / 60, zone % 60);
  }
  return {std::move(date), std::move(offset)};
}

void appendFraction(std::string& out, std::int64_t nanos) {
  // Without this return, all nine zeros would be trimmed and a lone dot left behind.
  if (nanos == 0) return;
  // Padding to nine digits keeps the place value: 5000000 becomes "005000000", then ".005".
  std::string digits = fmt::format("{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  out.push_back('.');
  out.append(digits);
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point time) {
  SplitTime parts = split(time);
  auto [date, offset] = localSecond(parts.second);
  appendFraction(date, parts.nanos);
  date.append(offset);
  return date;
}

FileFormatter::FileFormatter(std::string logFormat) : logFormat_(std::move(logFormat)) {
  if (logFormat_.empty()) logFormat_ = kDefaultFileTemplate;
}

std::string FileFormatter::formatTime(std::chrono::system_clock::time_point time) {
  SplitTime parts = split(time);
  // Second 0 is a real time, so a separate flag marks the cache as filled; otherwise a first entry
  // at the epoch would match the initial value and get empty texts.
  if (!cacheValid_ || parts.second != cachedSecond_) {
    std::tie(cachedDate_, cachedOffset_) = localSecond(parts.second);
    cachedSecond_ = parts.second;
    cacheValid_ = true;
  }
  // Works on a copy, as the cached date must stay without a fraction for the next entry in the
  // same second.
  std::string text = cachedDate_;
  appendFraction(text, parts.nanos);
  text.append(cachedOffset_);
  return text;
}

std::string FileFormatter::Format(const Entry& entry) {
  std::string line;
  line.reserve(logFormat_.size() + entry.message.size() + 96 + entry.fields.size() * 32);
  line = logFormat_;
  replaceFirst(line, "%time%", formatTime(entry.time));
  replaceFirst(line, "%message%", entry.message);
  replaceFirst(line, "%levelname%", upper(LevelText(entry.level)));
  if (entry.caller) {
    replaceFirst(line, "%lineno%", fmt::format("{}", entry.caller->line()));
    replaceFirst(line, "%filename%", entry.caller->file_name());
  } else {
    // The brackets and colon go with the placeholders, so no empty "[:]" is left in the line.
    replaceFirst(line, "[%filename%:%lineno%]", "");
  }
  for (const Field& field : entry.fields) {
    std::string value;
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      value = *text;
    } else if (const auto* flag = std::get_if<bool>(&field.value)) {
      value = *flag ? "true" : "false";
    } else if (const auto* number = std::get_if<std::int64_t>(&field.value)) {
      value = fmt::format("{}", *number);
    } else if (const auto* when =
                   std::get_if<std::chrono::system_clock::time_point>(&field.value)) {
      value = FormatRFC3339Nano(*when);
    } else {
      continue;  // error values, doubles: not written
    }
    // Puts the marker back after each pair, which keeps the fields in order: a=1 and b=2 give "a=1
    // %extends%", then "a=1 b=2 %extends%".
    replaceFirst(line, "%extends%", fmt::format("{}={} %extends%", field.key, value));
  }
  replaceFirst(line, "%extends%", "");
  return line;
}

}  // namespace vemora::logger
