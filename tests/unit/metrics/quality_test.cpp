// The opt-in quality series as a scrape shows them, in text and protobuf.
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/golden.hpp"
#include "unit/metrics/exposition_fixture.hpp"

namespace vemora::metrics {
namespace {

using testing::ExampleQuality;
using testing::ExampleResults;
using testing::QualityExposition;

// As the Accept value this selects the protobuf format, in which every message is preceded by its
// length.
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Splits a delimited body into its families, in the order they were written. A message that does
// not parse is reported with EXPECT_TRUE, because the ASSERT macros can't be used in a function
// that returns a value.
std::vector<io::prometheus::client::MetricFamily> parseDelimited(const std::string& body) {
  std::vector<io::prometheus::client::MetricFamily> families;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::uint32_t size = 0;
  // Each message starts with its size as a varint. At the end of the body no further varint can be
  // read, which ends the loop; an empty body gives an empty vector.
  while (in.ReadVarint32(&size)) {
    // The limit makes the parser stop at the end of this message. Without it, parsing would run on
    // into the next length prefix and the messages after it.
    auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily family;
    EXPECT_TRUE(family.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    families.push_back(std::move(family));
  }
  return families;
}

TEST(QualitySeries, TextAfterACycle) {
  QualityExposition exposition(ExampleResults(), ExampleQuality());
  auto response = exposition.Serve();
  ASSERT_EQ(response.status, 200);
  EXPECT_TRUE(vemora::testing::MatchesGolden("exposition_quality.txt", response.body));
}

// Before the first cycle nothing is known: the scrape carries the three gauges
// only, byte for byte as without the key.
TEST(QualitySeries, NothingMeasuredYetLeavesTheGaugesAlone) {
  QualityExposition exposition(ExampleResults(), measure::QualityResults{});
  EXPECT_TRUE(vemora::testing::MatchesGolden("exposition.txt", exposition.Serve().body));
}

// A figure the cycle could not give is left out, not shown as 0: a failed
// upload leaves no upload series; one idle sample leaves no idle jitter.
TEST(QualitySeries, MissingFiguresAreLeftOut) {
  measure::QualityResults q = ExampleQuality();
  // Loaded latency, sustained throughput and confidence all carry a direction label, so both
  // upload figures must be reset before the bare direction="upload" can vanish from the body.
  q.uploadLatency.reset();
  q.uploadThroughput.reset();
  q.idleJitter.reset();
  QualityExposition exposition(ExampleResults(), q);
  const std::string body = exposition.Serve().body;
  for (const char* absent : {"direction=\"upload\"", "state=\"idle\"",
                             "vemora_latency_jitter_seconds{state=\"idle\"}"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent << "\nin:\n" << body;
  }
  // The counterparts of the removed figures must stay: losing the upload or the idle jitter must
  // not take the download or the loaded jitter with it.
  for (const char* present : {"vemora_loaded_latency_seconds{direction=\"download\"} 0.1625\n",
                              "vemora_throughput_confidence{direction=\"download\"} 2\n",
                              "vemora_latency_jitter_seconds{state=\"loaded\"} 0.0031\n"}) {
    EXPECT_NE(body.find(present), std::string::npos) << present << "\nin:\n" << body;
  }
}

TEST(QualitySeries, ProtobufCarriesTheSameFamilies) {
  QualityExposition exposition(ExampleResults(), ExampleQuality());
  const auto families = parseDelimited(exposition.Serve(kDelimited, "").body);
  // Listed in name order, the order in which families are written, so that entry i can be compared
  // with family i. Two samples mean one per direction or, for jitter, one per state.
  const struct {
    const char* name;
    int samples;
  } want[] = {{"vemora_download", 1},
              {"vemora_idle_latency_seconds", 1},
              {"vemora_latency_jitter_seconds", 2},
              {"vemora_loaded_latency_seconds", 2},
              {"vemora_ping", 1},
              {"vemora_sustained_throughput_bytes_per_second", 2},
              {"vemora_throughput_confidence", 2},
              {"vemora_upload", 1}};
  // Must stop the test on a mismatch, since the loop indexes want and the lines after it use fixed
  // positions in families.
  ASSERT_EQ(families.size(), std::size(want));
  for (std::size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(families[i].name(), want[i].name);
    EXPECT_EQ(families[i].type(), io::prometheus::client::GAUGE) << want[i].name;
    EXPECT_EQ(families[i].metric_size(), want[i].samples) << want[i].name;
  }
  const auto& sustained = families[5];
  EXPECT_EQ(sustained.metric(0).label(0).name(), "direction");
  EXPECT_EQ(sustained.metric(0).label(0).value(), "download");
  EXPECT_EQ(sustained.metric(0).gauge().value(), 2412500);
  EXPECT_EQ(families[6].metric(1).label(0).value(), "upload");
  // A confidence of 0 is a real value and has its own sample, unlike a missing figure, which has
  // none.
  EXPECT_EQ(families[6].metric(1).gauge().value(), 0);
  EXPECT_EQ(families[1].metric(0).gauge().value(), 0.0205);
}

}  // namespace
}  // namespace vemora::metrics
