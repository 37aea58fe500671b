// The opt-in status series as a scrape shows them, in text and protobuf.
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/metrics/exposition_fixture.hpp"

namespace vemora::metrics {
namespace {

using testing::ExampleResults;
using testing::ExampleStatus;
using testing::StatusExposition;

// As the Accept value this asks for protobuf messages that each follow their own length.
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// These blocks are joined into one expected body, so their wording, escapes and line ends must
// match the output byte for byte.
const std::string kHelpSuccess =
    "# HELP vemora_probe_success Whether the probe gave a value in the latest measurement cycle "
    "(1) or failed (0).\n# TYPE vemora_probe_success gauge\n";
// Unlike the other help blocks, this one already includes its sample line, because the version
// label and the value 1 are the same in every test here.
const std::string kHelpBuild =
    "# HELP vemora_build_info A metric with a constant '1' value labelled by the version of "
    "vemora_exporter.\n# TYPE vemora_build_info gauge\nvemora_build_info{version=\"1.0.0\"} 1\n";
const std::string kHelpBytes =
    "# HELP vemora_measurement_bytes_total Payload bytes the throughput probes have moved since "
    "start.\n# TYPE vemora_measurement_bytes_total counter\n";
const std::string kHelpDuration =
    "# HELP vemora_measurement_duration_seconds Duration of the latest measurement cycle, retries "
    "included.\n# TYPE vemora_measurement_duration_seconds gauge\n";
const std::string kHelpInterval =
    "# HELP vemora_measurement_interval_seconds How often results are renewed: the background "
    "interval, or the lifetime of a cached result when scrapes measure.\n"
    "# TYPE vemora_measurement_interval_seconds gauge\n";
const std::string kHelpFailures =
    "# HELP vemora_probe_consecutive_failures Measurement cycles in a row, up to the latest, in "
    "which the probe gave no value.\n# TYPE vemora_probe_consecutive_failures gauge\n";
const std::string kHelpTimestamp =
    "# HELP vemora_probe_last_success_timestamp_seconds Unix time of the probe's latest "
    "successful measurement.\n# TYPE vemora_probe_last_success_timestamp_seconds gauge\n";
// Holds the download gauge alone. Ping and upload have blocks of their own because sorting by name
// places status families between the three gauges.
const std::string kGauges =
    "# HELP vemora_download Download bandwidth (Mbps).\n# TYPE vemora_download gauge\n"
    "vemora_download 93.51234\n";
const std::string kPing =
    "# HELP vemora_ping Latency (ms)\n# TYPE vemora_ping gauge\nvemora_ping 42\n";
const std::string kUpload =
    "# HELP vemora_upload Upload bandwidth (Mbps).\n# TYPE vemora_upload gauge\n"
    "vemora_upload 11.87\n";

TEST(StatusSeries, TextAfterSomeCycles) {
  // The results supply the three gauges and the status supplies everything else. That is why
  // download can show 93.51234 while its success is 0: the two inputs are independent.
  StatusExposition exposition(ExampleResults(), ExampleStatus());
  auto response = exposition.Serve();
  ASSERT_EQ(response.status, 200);
  // The blocks follow the name order of the families: build, download, measurement, ping, probe,
  // upload. Large values appear in exponent form, so 1048576 bytes read 1.048576e+06 and the time
  // 1700000050.5 reads 1.7000000505e+09. Download has two failures in a row and no success time,
  // so the timestamp family has lines for ping and upload only.
  EXPECT_EQ(response.body,
            kHelpBuild + kGauges + kHelpBytes +
                "vemora_measurement_bytes_total{direction=\"download\"} 1e+07\n"
                "vemora_measurement_bytes_total{direction=\"upload\"} 1.048576e+06\n" +
                kHelpDuration + "vemora_measurement_duration_seconds 12.5\n" + kHelpInterval +
                "vemora_measurement_interval_seconds 900\n" + kPing + kHelpFailures +
                "vemora_probe_consecutive_failures{probe=\"download\"} 2\n"
                "vemora_probe_consecutive_failures{probe=\"ping\"} 0\n"
                "vemora_probe_consecutive_failures{probe=\"upload\"} 0\n" +
                kHelpTimestamp +
                "vemora_probe_last_success_timestamp_seconds{probe=\"ping\"} 1.7000001e+09\n"
                "vemora_probe_last_success_timestamp_seconds{probe=\"upload\"} "
                "1.7000000505e+09\n" +
                kHelpSuccess +
                "vemora_probe_success{probe=\"download\"} 0\n"
                "vemora_probe_success{probe=\"ping\"} 1\n"
                "vemora_probe_success{probe=\"upload\"} 1\n" +
                kUpload);
}

// Before the first cycle: every probe 0, no timestamp family at all, zeros elsewhere.
TEST(StatusSeries, TextBeforeTheFirstCycle) {
  StatusExposition exposition(measure::ZeroResults(), CacheStatus{});
  auto body = exposition.Serve().body;
  // Searches for the bare name, so that HELP and TYPE lines without a sample would fail the test
  // too.
  EXPECT_EQ(body.find("vemora_probe_last_success_timestamp_seconds"), std::string::npos) << body;
  // Each expected line includes its line end, which pins the whole value: " 0\n" does not match a
  // value such as 0.5.
  for (const char* line :
       {"vemora_probe_success{probe=\"download\"} 0\n", "vemora_probe_success{probe=\"ping\"} 0\n",
        "vemora_probe_success{probe=\"upload\"} 0\n", "vemora_measurement_duration_seconds 0\n",
        "vemora_measurement_bytes_total{direction=\"download\"} 0\n",
        "vemora_measurement_bytes_total{direction=\"upload\"} 0\n",
        "vemora_probe_consecutive_failures{probe=\"ping\"} 0\n",
        "vemora_build_info{version=\"1.0.0\"} 1\n"}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\nin:\n" << body;
  }
}

TEST(StatusSeries, ProtobufCarriesTheSameFamiliesAndTypes) {
  StatusExposition exposition(ExampleResults(), ExampleStatus());
  auto response = exposition.Serve(kDelimited, "");
  std::vector<io::prometheus::client::MetricFamily> families;
  // The stream reads the bytes of response.body in place, so response has to stay alive and
  // unchanged until the loop is done.
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const std::uint8_t*>(response.body.data()),
      static_cast<int>(response.body.size()));
  std::uint32_t size = 0;
  // Every round reads one length and then one message; the loop ends when no further length can be
  // read.
  while (in.ReadVarint32(&size)) {
    // Confines the parser to the current message, since it would otherwise read on to the end of
    // the body.
    auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily family;
    // Stops at the first message that does not parse, because the position of the next length
    // can't be relied on after that.
    ASSERT_TRUE(family.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    families.push_back(std::move(family));
  }
  using io::prometheus::client::COUNTER;
  using io::prometheus::client::GAUGE;
  // Ordered by name like the output, so positions can be compared directly. The sample counts
  // follow the labels: three for one per probe, two for one per direction, and two timestamps
  // because download has none.
  const struct {
    const char* name;
    io::prometheus::client::MetricType type;
    int samples;
  } want[] = {{"vemora_build_info", GAUGE, 1},
              {"vemora_download", GAUGE, 1},
              {"vemora_measurement_bytes_total", COUNTER, 2},
              {"vemora_measurement_duration_seconds", GAUGE, 1},
              {"vemora_measurement_interval_seconds", GAUGE, 1},
              {"vemora_ping", GAUGE, 1},
              {"vemora_probe_consecutive_failures", GAUGE, 3},
              {"vemora_probe_last_success_timestamp_seconds", GAUGE, 2},
              {"vemora_probe_success", GAUGE, 3},
              {"vemora_upload", GAUGE, 1}};
  // Has to end the test on a mismatch: the loop and the checks after it index both lists without
  // further tests.
  ASSERT_EQ(families.size(), std::size(want));
  for (std::size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(families[i].name(), want[i].name);
    EXPECT_EQ(families[i].type(), want[i].type) << want[i].name;
    EXPECT_EQ(families[i].metric_size(), want[i].samples) << want[i].name;
  }
  const auto& bytes = families[2];
  EXPECT_EQ(bytes.metric(0).label(0).value(), "download");
  // A counter's value sits in the counter field and a gauge's in the gauge field, so the accessor
  // must match the family's type. Reading the other field would give 0.
  EXPECT_EQ(bytes.metric(0).counter().value(), 1e7);
  EXPECT_EQ(bytes.metric(1).counter().value(), 1048576);
  EXPECT_EQ(families[4].metric(0).gauge().value(), 900);
  // Position 6 is the consecutive failures, whose first sample is download.
  EXPECT_EQ(families[6].metric(0).gauge().value(), 2);
  // Position 7 is the timestamp family. With download absent, ping is sample 0 and upload is
  // sample 1. The half second has an exact double value, so comparing for equality works.
  EXPECT_EQ(families[7].metric(1).gauge().value(), 1700000050.5);
}

}  // namespace
}  // namespace vemora::metrics
