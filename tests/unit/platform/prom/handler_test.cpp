/*
 * Checks the HTTP answers that Handler builds from a Registry, and the length prefix that Encode
 * writes in front of delimited protobuf messages. The handler tests register collectors with fixed
 * samples, call Serve with an Accept and an Accept-Encoding value, and compare the status, headers
 * and body of the Response. Serve takes plain strings, so no HTTP server is needed. The Encode
 * test bypasses registry and handler and parses the encoded bytes back.
 */
#include "platform/prom/handler.hpp"

#include <gtest/gtest.h>

#include "platform/prom/encode.hpp"

namespace vemora::prom {
namespace {

// Announces no descriptors, so the registry has nothing to compare at registration and clashes
// between samples only show up when it gathers.
class SamplesCollector final : public Collector {
 public:
  explicit SamplesCollector(std::vector<Sample> samples) : samples_(std::move(samples)) {}
  void Describe(DescSink&) override {}
  void Collect(SampleSink& sink) override {
    for (const auto& s : samples_) sink.Put(s);
  }

 private:
  std::vector<Sample> samples_;
};

// Each call creates its own Desc, so two samples called "dup" are equal in name and help text
// without sharing a descriptor object.
Sample gauge(const std::string& name, const std::string& help, double value) {
  auto [sample, err] = NewConstSample(NewDesc(name, help, {}), ValueType::Gauge, value, {});
  EXPECT_FALSE(err);
  return sample;
}

std::string header(const Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  // A marker rather than an empty string, so that a missing header differs from one with an empty
  // value.
  return "<absent>";
}

TEST(Handler, GatheringErrorGivesStatus500WithTheErrorText) {
  auto registry = std::make_shared<Registry>();
  // An Error is true when it holds a failure, so ASSERT_FALSE means success. Both registrations
  // succeed although both collectors emit "dup"; the later sample, value 3, is the one reported.
  ASSERT_FALSE(registry->Register(std::make_shared<SamplesCollector>(
      std::vector<Sample>{gauge("dup", "h", 1), gauge("ok", "h", 2)})));
  ASSERT_FALSE(registry->Register(
      std::make_shared<SamplesCollector>(std::vector<Sample>{gauge("dup", "h", 3)})));
  Handler handler(registry);

  for (const char* encoding : {"", "gzip"}) {  // the error answer is never compressed
    auto response = handler.Serve(
        "application/vnd.google.protobuf;proto=io.prometheus.client."
        "MetricFamily;encoding=delimited",
        encoding);
    EXPECT_EQ(response.status, 500);
    // Comparing the whole list also shows that no Content-Encoding header was added.
    EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Type", "text/plain; charset=utf-8"},
                                    {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(response.body,
              "An error has occurred while serving metrics:\n\n"
              "1 error(s) occurred:\n"
              "* collected metric \"dup\" { gauge { value: 3 } } was collected before with the "
              "same name and label values\n");
  }
}

TEST(Handler, EmptyRegistryGivesEmptyTextBody) {
  Handler handler(std::make_shared<Registry>());
  auto response = handler.Serve("", "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(response.body, "");
}

TEST(Handler, ProtobufTextFormsEndEachFamilyWithALineFeed) {
  auto registry = std::make_shared<Registry>();
  // Emitted as b, then a, so the expected order below comes from sorting by name.
  ASSERT_FALSE(registry->Register(std::make_shared<SamplesCollector>(
      std::vector<Sample>{gauge("b", "second", 2.5), gauge("a", "first", 1)})));
  Handler handler(registry);

  auto compact = handler.Serve(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=compact-text",
      "");
  EXPECT_EQ(compact.body,
            "name: \"a\" help: \"first\" type: GAUGE metric { gauge { value: 1 } }\n"
            "name: \"b\" help: \"second\" type: GAUGE metric { gauge { value: 2.5 } }\n");

  auto text = handler.Serve(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", "");
  // The multi-line form already ends in a line feed, so the extra one shows up as an empty line
  // after each family.
  EXPECT_EQ(text.body,
            "name: \"a\"\nhelp: \"first\"\ntype: GAUGE\nmetric {\n  gauge {\n    value: 1\n  }\n}\n"
            "\n"
            "name: \"b\"\nhelp: \"second\"\ntype: GAUGE\nmetric {\n  gauge {\n    value: 2.5\n  "
            "}\n}\n\n");
}

TEST(Encode, DelimitedLengthPrefixSpansMoreThanOneByte) {
  // A help text long enough for a two-byte varint length.
  const std::string help(300, 'h');
  io::prometheus::client::MetricFamily family;
  family.set_name("m");
  family.set_help(help);
  family.set_type(io::prometheus::client::GAUGE);
  family.add_metric()->mutable_gauge()->set_value(1);
  std::string out;
  ASSERT_FALSE(Encode(out, {family, family}, Format::ProtoDelimited));
  const auto size = family.ByteSizeLong();
  ASSERT_GT(size, 127u);
  // The same family is encoded twice, and each copy takes two prefix bytes plus its message.
  ASSERT_EQ(out.size(), 2 * (2 + size));
  // A varint stores the low seven bits first, with the top bit set while more bytes follow. A size
  // of 321 gives 0xC1, then 0x02.
  EXPECT_EQ(static_cast<unsigned char>(out[0]), (size & 0x7F) | 0x80);
  EXPECT_EQ(static_cast<unsigned char>(out[1]), size >> 7);
  io::prometheus::client::MetricFamily back;
  ASSERT_TRUE(back.ParseFromString(out.substr(2, size)));
  EXPECT_EQ(back.help(), help);
}

}  // namespace
}  // namespace vemora::prom
