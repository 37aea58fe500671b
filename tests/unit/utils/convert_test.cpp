/*
 * Checks the parsers for durations, integers and byte sizes, and the quoting of text for messages.
 * Each parser returns an optional value and describes a failure in a string the caller passes in,
 * so the tests look at both. Several rows sit on the limits of 64-bit integers or just past them,
 * where a mistake in an overflow check would show.
 */
#include "utils/convert.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace vemora::utils {
namespace {

using std::chrono::nanoseconds;

TEST(ConvertTest, Durations) {
  struct Case {
    const char* text;
    std::int64_t ns;
  };
  // The two non-ASCII units are the micro sign and the Greek letter mu in UTF-8. Digits below a
  // nanosecond are cut off, so 1.9 ns gives 1. The minimum is one larger in magnitude than the
  // maximum, so the range check has to take the sign into account.
  const Case good[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"1.5s", 1500000000},
      {"1m30s", 90000000000},
      {"500ms", 500000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"-1h", -3600000000000},
      {"1h1h", 7200000000000},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : good) {
    std::string error;
    auto d = ParseDuration(c.text, error);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << error;
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // A unit runs up to the next digit or point, which is why "1h-1m" reports the unit "h-": a sign
  // may only stand at the very start. Apart from zero, a number needs a unit.
  const Bad bad[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"5", "missing unit in duration \"5\""},
      {"1s5", "missing unit in duration \"1s5\""},
      {"7d", "unknown unit \"d\" in duration \"7d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {".s", "invalid duration \".s\""},
      {"s", "invalid duration \"s\""},
      {"1h-1m", "unknown unit \"h-\" in duration \"1h-1m\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
  };
  for (const Bad& c : bad) {
    std::string error;
    EXPECT_FALSE(ParseDuration(c.text, error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ConvertTest, Integers) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // Fractions are cut towards zero, so -2.9 gives -2. Values beyond the 64-bit range, such as
  // 9.3e18, are held at the nearest limit instead of failing.
  const Case good[] = {
      {"100", 100},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"1E2", 100},
      {"+7", 7},
      {".9", 0},
      {"7.", 7},
      {"-0", 0},
      {"1e-400", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9.3e18", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-1e19", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : good) {
    std::string error;
    auto v = ParseInteger(c.text, error);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  for (const char* text :
       {"", "abc", "1,5", "0x10", "inf", "nan", "1e", "e5", ".", "+", " 1", "1_0"}) {
    std::string error;
    EXPECT_FALSE(ParseInteger(text, error).has_value()) << text;
    EXPECT_EQ(error, "parsing " + Quote(text) + ": invalid syntax");
  }
  std::string error;
  // Unlike -1e19, this is too large even for a double, and it is an error instead of being held at
  // the minimum.
  EXPECT_FALSE(ParseInteger("-1e999", error).has_value());
  EXPECT_EQ(error, "parsing \"-1e999\": value out of range");
}

TEST(ConvertTest, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(ConvertTest, ByteSizes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // Units with an i count in powers of 1024, the others in powers of 1000. At most one space may
  // precede the unit, and case matters except for the k of kB. 16777216TiB is 2^24 times 2^40,
  // exactly one more than the largest value that fits.
  const Case cases[] = {
      {"0", 0},
      {"123", 123},
      {"123B", 123},
      {"500MB", 500'000'000},
      {"500 MB", 500'000'000},
      {"1kB", 1000},
      {"1KB", 1000},
      {"2GiB", 2ULL << 30},
      {"3TB", 3'000'000'000'000},
      {"1KiB", 1024},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"16777216TiB", std::nullopt},
      {"", std::nullopt},
      {"MB", std::nullopt},
      {"-1MB", std::nullopt},
      {"1.5GB", std::nullopt},
      {"1mb", std::nullopt},
      {"1  MB", std::nullopt},
      {"1MB ", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseByteSize(c.text, error), c.bytes) << c.text;
    // The error text must be set exactly when there is no value.
    EXPECT_EQ(error.empty(), c.bytes.has_value()) << c.text << ": " << error;
  }
  std::string error;
  ParseByteSize("2 GB/day", error);
  EXPECT_EQ(error, R"(invalid size "2 GB/day": want a whole number of bytes, e.g. 500MB or 2GiB)");
}

}  // namespace
}  // namespace vemora::utils
