/*
 * Checks the validation of metric descriptions and the samples built from them. NewDesc returns a
 * description even for bad input and keeps the error inside it, and NewConstSample passes that
 * error on, so a caller may check once at the end. Label names, label values and their number are
 * checked, and valid labels come out sorted by name.
 */
#include <gtest/gtest.h>

#include "platform/prom/desc.hpp"
#include "platform/prom/sample.hpp"

namespace vemora::prom {
namespace {

TEST(Desc, InvalidDescriptionsCarryTheirError) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    Labels constLabels;
    std::string error;  // empty: valid
  };
  // A colon is allowed in a metric name but not in a label name, and names starting with two
  // underscores are refused for labels. Constant and variable labels share one set of names, so a
  // repeat within or across the two is an error.
  const Case cases[] = {
      {"vemora_ping", {}, {}, ""},
      {"ns:sub_total", {"a", "_b2"}, {{"c", "x"}}, ""},
      {"", {}, {}, "\"\" is not a valid metric name"},
      {"1abc", {}, {}, "\"1abc\" is not a valid metric name"},
      {"a-b", {}, {}, "\"a-b\" is not a valid metric name"},
      {"m", {"__reserved"}, {}, "\"__reserved\" is not a valid label name for metric \"m\""},
      {"m", {"a:b"}, {}, "\"a:b\" is not a valid label name for metric \"m\""},
      {"m", {}, {{"9x", "v"}}, "\"9x\" is not a valid label name for metric \"m\""},
      {"m", {}, {{"x", "\xff"}}, "label value \"\xff\" is not valid UTF-8"},
      {"m",
       {"a"},
       {{"a", "v"}},
       "duplicate label names in constant and variable labels for metric \"m\""},
      {"m",
       {"a", "a"},
       {},
       "duplicate label names in constant and variable labels for metric \"m\""},
  };
  for (const auto& c : cases) {
    auto desc = NewDesc(c.name, "help", c.labels, c.constLabels);
    EXPECT_EQ(desc->Err().Message(), c.error) << c.name;
    EXPECT_EQ(static_cast<bool>(desc->Err()), !c.error.empty()) << c.name;
  }
}

TEST(Desc, Utf8Validation) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  // The literal is split because the e after \x9f would otherwise be read as another hex digit.
  EXPECT_TRUE(
      IsValidUtf8("Gr\xc3\xbc\xc3\x9f"
                  "e \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xc3"));              // truncated
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));          // truncated
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));          // overlong
  // These bytes would decode to U+D800.
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  // A continuation byte with no lead byte before it.
  EXPECT_FALSE(IsValidUtf8("\x80"));
}

TEST(ConstSample, BuildsSortedLabelsFromConstantAndVariableLabels) {
  auto desc = NewDesc("m", "help", {"zone", "app"}, {{"host", "h1"}});
  // Values belong to the variable labels by position: eu is for zone and web for app. The constant
  // host label is then merged in and all three are sorted.
  auto [sample, err] = NewConstSample(desc, ValueType::Counter, 7, {"eu", "web"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sample.GetLabels(), (Labels{{"app", "web"}, {"host", "h1"}, {"zone", "eu"}}));
  io::prometheus::client::Metric metric;
  sample.Write(metric);
  EXPECT_EQ(metric.ShortDebugString(),
            "label { name: \"app\" value: \"web\" } label { name: \"host\" value: \"h1\" } label "
            "{ name: \"zone\" value: \"eu\" } counter { value: 7 }");
}

TEST(ConstSample, Failures) {
  // The description is created despite the blank in its name; the error only surfaces when a
  // sample is made from it.
  auto bad = NewDesc("bad name", "help", {});
  auto [s1, e1] = NewConstSample(bad, ValueType::Gauge, 1, {});
  EXPECT_EQ(e1.Message(), "\"bad name\" is not a valid metric name");

  auto desc = NewDesc("m", "help", {"a"});
  auto [s2, e2] = NewConstSample(desc, ValueType::Gauge, 1, {});
  EXPECT_EQ(e2.Message(),
            "inconsistent label cardinality: expected 1 label values but got 0 in Desc{fqName: "
            "\"m\", help: \"help\", constLabels: {}, variableLabels: {\"a\"}}");
  auto [s3, e3] = NewConstSample(desc, ValueType::Gauge, 1, {"x", "y"});
  EXPECT_TRUE(e3);
  // The number of values is right here, so the check of their encoding is reached; the byte 0xfe
  // never occurs in UTF-8.
  auto [s4, e4] = NewConstSample(desc, ValueType::Gauge, 1, {"\xfe"});
  EXPECT_EQ(e4.Message(), "label value \"\xfe\" is not valid UTF-8");
}

}  // namespace
}  // namespace vemora::prom
