/*
 * Compares the text that WriteText produces with exact expected strings. Input families are given
 * in protobuf text form and turned into messages by parse, while write runs WriteText and expects
 * it to succeed. The cases cover escaping, special numbers, the several lines made from one
 * summary or histogram, and failures, after which the output string must be unchanged. The last
 * test switches the global locale of the process and restores it for whatever runs next.
 */
#include "platform/prom/text_format.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>

namespace vemora::prom {
namespace {

namespace dto = io::prometheus::client;

dto::MetricFamily parse(const std::string& text) {
  dto::MetricFamily family;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &family)) << text;
  return family;
}

std::string write(const dto::MetricFamily& family) {
  std::string out;
  Error err = WriteText(out, family);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(TextFormat, EscapesHelpAndLabelValues) {
  // The protobuf parser removes one level of escaping, so the help text holds one backslash, a
  // real line feed and plain quotes. On output, help escapes only the backslash and line feed,
  // while label values escape quotes too.
  auto family = parse(R"(name: "m" help: "a \\ b\nc \"q\"" type: COUNTER
      metric { label { name: "l" value: "x\\y\n\"z\"" } counter { value: 1.5 } timestamp_ms: -12 }
      metric { label { name: "l" value: "" } counter { value: 2 } })");
  EXPECT_EQ(write(family),
            "# HELP m a \\\\ b\\nc \"q\"\n"
            "# TYPE m counter\n"
            "m{l=\"x\\\\y\\n\\\"z\\\"\"} 1.5 -12\n"
            "m{l=\"\"} 2\n");
}

TEST(TextFormat, NoHelpLineWithoutHelpAndSpecialValues) {
  auto family = parse(R"(name: "u" type: UNTYPED
      metric { untyped { value: nan } } metric { untyped { value: inf } }
      metric { untyped { value: -inf } } metric { untyped { value: 0.00001 } })");
  EXPECT_EQ(write(family), "# TYPE u untyped\nu NaN\nu +Inf\nu -Inf\nu 1e-05\n");
}

TEST(TextFormat, SummaryAndHistogram) {
  // The quantile label is appended after the metric's own labels, and the sum and count lines go
  // without it.
  auto summary = parse(R"(name: "s" help: "h" type: SUMMARY
      metric { label { name: "a" value: "b" } summary { sample_count: 3 sample_sum: 1.5
               quantile { quantile: 0.5 value: 0.25 } quantile { quantile: 0.99 value: 1 } } })");
  EXPECT_EQ(write(summary),
            "# HELP s h\n# TYPE s summary\n"
            "s{a=\"b\",quantile=\"0.5\"} 0.25\ns{a=\"b\",quantile=\"0.99\"} 1\n"
            "s_sum{a=\"b\"} 1.5\ns_count{a=\"b\"} 3\n");
  // The input has no infinite bucket; the +Inf line is added with the sample count, 4.
  auto histogram = parse(R"(name: "h" help: "h" type: HISTOGRAM
      metric { histogram { sample_count: 4 sample_sum: 10
               bucket { upper_bound: 1 cumulative_count: 1 }
               bucket { upper_bound: 2.5 cumulative_count: 3 } } })");
  EXPECT_EQ(write(histogram),
            "# HELP h h\n# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 1\nh_bucket{le=\"2.5\"} 3\nh_bucket{le=\"+Inf\"} 4\n"
            "h_sum 10\nh_count 4\n");
}

TEST(TextFormat, InvalidFamiliesFailWithoutOutput) {
  struct Case {
    const char* family;
    const char* error;
  };
  // In the third case the first metric is valid and the second is not, so this also shows that no
  // partial output is left behind.
  const Case cases[] = {
      {R"(name: "e" type: GAUGE)", "MetricFamily has no metrics: e"},
      {R"(type: GAUGE metric { gauge { value: 1 } })", "MetricFamily has no name"},
      {R"(name: "g" type: GAUGE metric { gauge { value: 1 } } metric { counter { value: 1 } })",
       "expected gauge in metric g counter { value: 1 }"},
      {R"(name: "x" type: GAUGE_HISTOGRAM metric { histogram { } })",
       "unknown metric type 5 in MetricFamily x"},
  };
  for (const auto& c : cases) {
    // Starting with text in the string reveals both clearing and appending on failure.
    std::string out = "kept";
    EXPECT_EQ(WriteText(out, parse(c.family)).Message(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

// A global locale with a decimal comma must not leak into the numbers.
TEST(TextFormat, IndependentOfTheGlobalLocale) {
  std::locale german;
  try {
    german = std::locale("de_DE.UTF-8");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
  // Setting a named global locale also sets the C locale, so printf-style formatting is covered as
  // well as streams.
  const std::locale previous = std::locale::global(german);
  auto family = parse(R"(name: "vemora_download" help: "Download bandwidth (Mbps)." type: GAUGE
      metric { gauge { value: 93.51234 } timestamp_ms: 1234567 })");
  std::string out;
  Error err = WriteText(out, family);
  // Restored before the assertion, because a failing ASSERT returns at once and would leave the
  // German locale active.
  std::locale::global(previous);
  ASSERT_FALSE(err);
  EXPECT_EQ(out,
            "# HELP vemora_download Download bandwidth (Mbps).\n"
            "# TYPE vemora_download gauge\n"
            "vemora_download 93.51234 1234567\n");
}

}  // namespace
}  // namespace vemora::prom
