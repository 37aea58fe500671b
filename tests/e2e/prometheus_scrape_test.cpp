// A real Prometheus server scrapes the exposition, once with its default content
// negotiation (text) and once asking for protobuf first (native histograms on).

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/prometheus_harness.hpp"
#include "unit/metrics/exposition_fixture.hpp"

namespace vemora::e2e {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelimitedType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";

struct Mode {
  const char* name;
  std::vector<std::string> prometheusArgs;
  const char* contentType;  // what the exposition answers this server
  const char* accept;       // the Accept header this server sends
};

void PrintTo(const Mode& mode, std::ostream* out) {
  *out << mode.name;
}

// A temporary directory, removed with everything in it at the end of the scope.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/vemora-e2e-XXXXXX";
    if (::mkdtemp(name)) path = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const Mode kModes[] = {
    {"Text",
     {},
     kTextType,
     "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"},
    {"Protobuf",
     {"--enable-feature=native-histograms"},
     kDelimitedType,
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
     "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;"
     "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"},
};

class PrometheusScrape : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
  }

  // Waits until the target is up and the three series hold the expected values.
  static void expectSeries(const PrometheusServer& prometheus,
                           const std::map<std::string, std::string>& values) {
    EXPECT_EQ(prometheus.WaitForValue("up{job=\"vemora\"}", "1", 90), "1") << prometheus.Log();
    for (const auto& [name, value] : values) {
      EXPECT_EQ(prometheus.WaitForValue(name, value, 30), value) << name << "\n"
                                                                 << prometheus.Log();
    }
    // Nothing but the three gauges (and Prometheus' own series about the scrape).
    EXPECT_EQ(prometheus.QueryValue(
                  "count({job=\"vemora\",__name__!~\"up|scrape_.*\",__name__=~\".+\"})"),
              "3");
  }
};

TEST_P(PrometheusScrape, ScrapesTheExpositionOverLoopback) {
  const Mode& mode = GetParam();
  metrics::testing::Exposition exposition(metrics::testing::ExampleResults());
  StandInExporter exporter(exposition.Registry());
  ASSERT_NE(exporter.Port(), 0);

  std::string error;
  auto prometheus = PrometheusServer::Start("127.0.0.1:" + std::to_string(exporter.Port()),
                                            mode.prometheusArgs, error);
  ASSERT_TRUE(prometheus) << error;
  expectSeries(
      *prometheus,
      {{"vemora_download", "93.51234"}, {"vemora_ping", "42"}, {"vemora_upload", "11.87"}});

  auto exchanges = exporter.Exchanges();
  ASSERT_FALSE(exchanges.empty());
  for (const auto& [accept, contentType] : exchanges) {
    EXPECT_EQ(accept, mode.accept);
    EXPECT_EQ(contentType, mode.contentType) << "Accept: " << accept;
  }
}

// The service itself, in a network namespace of its own: its measurements cannot
// reach any outside host and fail, so the gauges read 0.
TEST_P(PrometheusScrape, ScrapesTheServiceBinary) {
  const Mode& mode = GetParam();
  if (std::string reason = EnterPrivateNetwork(); !reason.empty()) GTEST_SKIP() << reason;

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const int port = FreePort();
  std::ofstream(dir.path / "config.yaml")
      << "address: 127.0.0.1\nport: " << port
      << "\nlog:\n  level: info\n  log_path: " << (dir.path / "exporter.log").string() << "\n";
  ChildProcess service(
      {VEMORA_EXPORTER_BIN, "--config.file=" + (dir.path / "config.yaml").string()},
      dir.path / "output.log");
  struct ShowOutputOnFailure {
    std::filesystem::path path;
    ~ShowOutputOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      std::ifstream log(path);
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "service output:\n" << text;
    }
  } showOutput{dir.path / "output.log"};

  std::string error;
  auto prometheus =
      PrometheusServer::Start("127.0.0.1:" + std::to_string(port), mode.prometheusArgs, error);
  ASSERT_TRUE(prometheus) << error;
  ASSERT_TRUE(service.Running()) << "the service ended early with status " << service.Stop();
  expectSeries(*prometheus,
               {{"vemora_download", "0"}, {"vemora_ping", "0"}, {"vemora_upload", "0"}});
  prometheus.reset();

  // The negotiated form, which Prometheus does not show.
  const auto answer = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/metrics",
                              {std::string("Accept: ") + mode.accept});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, mode.contentType);
  EXPECT_EQ(service.Stop(), 0);  // SIGTERM: graceful shutdown
}

INSTANTIATE_TEST_SUITE_P(Negotiation, PrometheusScrape, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace vemora::e2e
