/*
 * Checks that FormatValue writes a double as the shortest text that reads back as the same value.
 * The rows on either side of 0.0001 and 1e6 pin down where the exponent form starts.
 */
#include "utils/format_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vemora::utils {
namespace {

TEST(FormatValue, ShortestRoundTripWithExponentOutsideTheDecimalRange) {
  struct Case {
    double value;
    const char* text;
  };
  // The sum 0.1 + 0.2 is not the double nearest to 0.3, so it needs all 17 digits.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {93.51234, "93.51234"},
      {11.87, "11.87"},
      {16.777216, "16.777216"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {1e21, "1e+21"},
      {1e-300, "1e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.text) << "value " << c.value;
  }
}

}  // namespace
}  // namespace vemora::utils
