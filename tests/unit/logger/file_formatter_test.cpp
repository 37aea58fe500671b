/*
 * Compares the exact text that FileFormatter and FormatRFC3339Nano produce for fixed moments in
 * fixed time zones. TimeLayoutTest runs each moment through both, so the two must agree on offset
 * and fraction. FileFormatterTest keeps one moment and one zone and varies level, caller, fields
 * and message. Local time depends on the TZ variable of the whole process, so ScopedTimeZone has
 * to be in force before anything is formatted and puts the old value back afterwards.
 */
#include "logger/file_formatter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vemora::logger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Builds a time point from seconds since the epoch plus nanoseconds. The cast is needed where the
// system clock's unit is coarser than a nanosecond, since that conversion is not implicit.
system_clock::time_point at(std::int64_t second, std::int64_t nanos = 0) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds(second) + nanoseconds(nanos)));
}

// Sets TZ for the test and restores the process's zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is removed again instead of being set to an empty text, which is a
  // different state. The tzset call makes the C library take up the restored value.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was not set before.
  std::optional<std::string> old_;
};

// Under the rule M3.2.0,M11.1.0 summer time starts on the second Sunday of March, the 9th in 2025.
// This moment is still at -05:00, while the one in July is at -04:00.
constexpr std::int64_t kMarch7 = 1741342801;  // 2025-03-07T10:20:01Z
constexpr std::int64_t kJuly1 = 1751371200;   // 2025-07-01T12:00:00Z

// One moment, its zone as a POSIX TZ string, and the expected text. POSIX offsets count westwards,
// so "CST-8" means +08:00 and "EST5" means -05:00.
struct TimeCase {
  const char* tz;
  std::int64_t second;
  std::int64_t nanos;
  const char* text;
};

class TimeLayoutTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeLayoutTest, LocalRFC3339WithTrimmedNanoseconds) {
  const TimeCase& c = GetParam();
  ScopedTimeZone zone(c.tz);
  EXPECT_EQ(FormatRFC3339Nano(at(c.second, c.nanos)), c.text);
  // The formatter's per-second cache gives the same text.
  FileFormatter formatter;
  Entry entry{at(c.second, c.nanos), Level::Info, "m", {}, std::nullopt};
  EXPECT_EQ(formatter.Format(entry), std::string("[INFO] ") + c.text + "  :  m\n");
}

// The fraction is written with nine digits and loses its trailing zeros: 120000 ns is 000120000
// and becomes ".00012", and 0 ns drops the point as well. Second -1 plus 500000000 ns is half a
// second before the epoch, which has to round down to 23:59:59 and keep ".5".
INSTANTIATE_TEST_SUITE_P(
    Times, TimeLayoutTest,
    ::testing::Values(TimeCase{"UTC0", kMarch7, 0, "2025-03-07T10:20:01Z"},
                      TimeCase{"UTC0", kMarch7, 123456789, "2025-03-07T10:20:01.123456789Z"},
                      TimeCase{"UTC0", kMarch7, 100000000, "2025-03-07T10:20:01.1Z"},
                      TimeCase{"UTC0", kMarch7, 120000, "2025-03-07T10:20:01.00012Z"},
                      TimeCase{"UTC0", kMarch7, 1, "2025-03-07T10:20:01.000000001Z"},
                      TimeCase{"UTC0", -1, 500000000, "1969-12-31T23:59:59.5Z"},
                      TimeCase{"CST-8", kMarch7, 100000000, "2025-03-07T18:20:01.1+08:00"},
                      TimeCase{"EST5", kMarch7, 0, "2025-03-07T05:20:01-05:00"},
                      TimeCase{"IST-5:30", kMarch7, 0, "2025-03-07T15:50:01+05:30"},
                      TimeCase{"NST3:30", kMarch7, 0, "2025-03-07T06:50:01-03:30"},
                      TimeCase{"EST5EDT,M3.2.0,M11.1.0", kJuly1, 0, "2025-07-01T08:00:00-04:00"},
                      TimeCase{"EST5EDT,M3.2.0,M11.1.0", kMarch7, 0, "2025-03-07T05:20:01-05:00"}));

class FileFormatterTest : public ::testing::Test {
 protected:
  std::string format(Level level, std::string message, Fields fields = {},
                     std::optional<SourceLocation> caller = std::nullopt) {
    return formatter_.Format(
        Entry{at(kMarch7, 123456789), level, std::move(message), std::move(fields), caller});
  }

  // Declared before formatter_, so the zone is set before the formatter exists and restored after
  // it is gone.
  ScopedTimeZone zone_{"CST-8"};
  FileFormatter formatter_;
  static constexpr const char* kTime = "2025-03-07T18:20:01.123456789+08:00";
};

TEST_F(FileFormatterTest, LineWithCaller) {
  // Taken once and used for both the entry and the expected text, so the line number matches
  // wherever the test stands.
  const auto here = SourceLocation::current();
  EXPECT_EQ(format(Level::Info, "Server is running on 127.0.0.1:9119", {}, here),
            std::string("[INFO] ") + kTime + "  [" + here.file_name() + ":" +
                std::to_string(here.line()) + "]:  Server is running on 127.0.0.1:9119\n");
}

TEST_F(FileFormatterTest, LevelNamesInUpperCase) {
  EXPECT_EQ(format(Level::Error, "x").substr(0, 8), "[ERROR] ");
  EXPECT_EQ(format(Level::Warning, "x").substr(0, 10), "[WARNING] ");
  EXPECT_EQ(format(Level::Debug, "x").substr(0, 8), "[DEBUG] ");
  // A value outside the enumeration still gives a complete line.
  EXPECT_EQ(format(static_cast<Level>(42), "x").substr(0, 10), "[UNKNOWN] ");
}

TEST_F(FileFormatterTest, WithoutCallerTheBracketsGo) {
  EXPECT_EQ(format(Level::Info, "Use default config"),
            std::string("[INFO] ") + kTime + "  :  Use default config\n");
}

// The message goes in verbatim, even when it looks like a part of the layout. Each field adds
// "key=value " with its own trailing space, and the layout adds one more: no fields give ":
// message", one field gives ": k=v  message".
TEST_F(FileFormatterTest, MessagesWithPlaceholderWordsStayUnchanged) {
  for (std::string message :
       {"%message%", "%extends%", "%levelname%", "%time%", "[%filename%:%lineno%]",
        "a %extends% b %message% c %lineno% %filename%"}) {
    EXPECT_EQ(format(Level::Info, message),
              std::string("[INFO] ") + kTime + "  :  " + message + "\n");
    EXPECT_EQ(format(Level::Info, message, {{"k", std::string("v")}}),
              std::string("[INFO] ") + kTime + "  : k=v  " + message + "\n");
  }
}

// The formatter adds its line feed without looking at how the message ends.
TEST_F(FileFormatterTest, MessageEndingInLineFeedLeavesAnEmptyLine) {
  EXPECT_EQ(format(Level::Info, "vemora_exporter version: 1.0.0\n"),
            std::string("[INFO] ") + kTime + "  :  vemora_exporter version: 1.0.0\n\n");
}

// Fields keep their order. The Error and the floating-point value are dropped, key included, while
// strings, booleans, integers and times are printed. Strings get no quotes, so "/healthz ok" runs
// into the next field as "path=/healthz ok ok=true".
TEST_F(FileFormatterTest, FieldsByTypeUnquotedOthersLeftOut) {
  const auto here = SourceLocation::current();
  Fields fields = {{"method", std::string("GET")},
                   {"error", vemora::Error("write tcp: broken pipe")},
                   {"path", std::string("/healthz ok")},
                   {"ratio", 0.5},
                   {"ok", true},
                   {"n", std::int64_t{-42}},
                   {"at", at(kMarch7, 500000000)}};
  EXPECT_EQ(format(Level::Error, "Failed to write healthz response to client", fields, here),
            std::string("[ERROR] ") + kTime + "  [" + here.file_name() + ":" +
                std::to_string(here.line()) +
                "]: method=GET path=/healthz ok ok=true n=-42 at=2025-03-07T18:20:01.5+08:00  "
                "Failed to write healthz response to client\n");
}

TEST_F(FileFormatterTest, OnlyTheFirstOccurrenceOfEachPlaceholderIsReplaced) {
  // The second %levelname% and %message% stay as literal text. The result has no line feed at its
  // end, because this layout contains none.
  FileFormatter custom("%levelname%|%levelname%|%message%|%message%|%extends%");
  Entry entry{at(kMarch7), Level::Warning, "m", {{"a", std::string("1")}}, std::nullopt};
  EXPECT_EQ(custom.Format(entry), "WARNING|%levelname%|m|%message%|a=1 ");
}

}  // namespace
}  // namespace vemora::logger
