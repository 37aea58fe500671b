/*
 * Checks how metrics are held and turned into samples. A collector registry passes a sink to each
 * metric it lists, and the metric puts its samples there; a counting metric and a capturing sink
 * stand at the two ends so that single steps can be observed. Other tests check the process-wide
 * default registry with its three gauges, and the base class that builds a gauge sample from label
 * values and a number. The concurrent test runs the full path through prom::Registry and the
 * handler while the list is still growing.
 */
#include "exporter/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/metrics.hpp"
#include "metrics/vemora.hpp"
#include "platform/prom/handler.hpp"
#include "platform/prom/registry.hpp"
#include "support/log_capture.hpp"

namespace vemora::metrics {
namespace {

// Counts its collections and emits no sample, so it can be registered many times without changing
// a scrape's output. The counter is atomic because parallel scrapes may collect the same metric at
// once.
class CountingMetric final : public metrics::Metric {
 public:
  void Collect(prom::SampleSink&) override { ++collected; }
  std::atomic<int> collected{0};
};

// Keeps samples in arrival order. It has no lock, so it suits tests that collect from one thread.
class CaptureSink final : public prom::SampleSink {
 public:
  void Put(prom::Sample sample) override { samples.push_back(std::move(sample)); }
  std::vector<prom::Sample> samples;
};

TEST(DefaultRegistry, HoldsTheThreeGaugesInStartUpOrder) {
  auto metrics = exporter::DefaultRegistry().GetMetrics();
  ASSERT_EQ(metrics.size(), 3u);
  // A cast gives null if another type sits at that position, so the check below fixes both the
  // types and their order.
  auto* ping = dynamic_cast<VemoraPing*>(metrics[0].get());
  auto* download = dynamic_cast<VemoraDownload*>(metrics[1].get());
  auto* upload = dynamic_cast<VemoraUpload*>(metrics[2].get());
  ASSERT_TRUE(ping && download && upload);
  const struct {
    const baseMetrics& base;
    const char* name;
    const char* help;
  } expected[] = {{ping->Base(), "vemora_ping", "Latency (ms)"},
                  {download->Base(), "vemora_download", "Download bandwidth (Mbps)."},
                  {upload->Base(), "vemora_upload", "Upload bandwidth (Mbps)."}};
  for (const auto& e : expected) {
    EXPECT_EQ(e.base.Desc().FqName(), e.name);
    EXPECT_EQ(e.base.Desc().Help(), e.help);
    EXPECT_FALSE(e.base.Desc().Err());
    EXPECT_TRUE(e.base.Desc().VariableLabels().empty());
    EXPECT_TRUE(e.base.Desc().ConstLabels().empty());
    EXPECT_TRUE(e.base.Labels().empty());
  }
  // Each call must return the same object, or metrics registered through one call would be lost to
  // the next.
  EXPECT_EQ(&exporter::DefaultRegistry(), &exporter::DefaultRegistry());
}

TEST(DefaultRegistry, RegistersUncheckedAsOftenAsAsked) {
  prom::Registry a;
  prom::Registry b;
  exporter::RegisterPrometheus(a);  // would end the process on failure
  exporter::RegisterPrometheus(b);
  // The same registry is used twice on purpose: the repeated registration must not be refused as a
  // duplicate.
  exporter::RegisterPrometheus(b);
  SUCCEED();
}

TEST(CollectorRegistry, SnapshotsAndCollectsInListOrder) {
  metrics::Registry registry;
  auto first = std::make_shared<CountingMetric>();
  registry.Register(first);
  // The snapshot is separate from the list: it still has one entry after the second Register,
  // while a new one has two.
  auto snapshot = registry.GetMetrics();
  registry.Register(first);  // no duplicate check
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(registry.GetMetrics().size(), 2u);

  CaptureSink sink;
  registry.Collect(sink);
  // One object listed twice is collected twice.
  EXPECT_EQ(first->collected, 2);

  struct NoDescs final : prom::DescSink {
    void Put(std::shared_ptr<const prom::Desc>) override { ++count; }
    int count = 0;
  } descs;
  // The collector announces no descriptors, however many metrics it holds.
  registry.Describe(descs);
  EXPECT_EQ(descs.count, 0);
}

// Scrapes run in parallel while metrics are registered; run under ThreadSanitizer.
TEST(CollectorRegistry, ConcurrentScrapesAndRegistrations) {
  vemora::testing::LogCapture quiet(logger::Level::Warning);
  // Returns a fresh map on every call, so the threads share no result data.
  auto source = [] { return measure::ResultMap{{"download", 1}, {"ping", 2}, {"upload", 3}}; };
  auto collectors = std::make_shared<metrics::Registry>();
  collectors->Register(NewVemoraPing("vemora_ping", "Latency (ms)", {}, source));
  collectors->Register(
      NewVemoraDownload("vemora_download", "Download bandwidth (Mbps).", {}, source));
  auto registry = std::make_shared<prom::Registry>();
  ASSERT_FALSE(registry->Register(collectors));
  const prom::Handler handler(registry);

  std::atomic<int> failures{0};
  std::vector<std::thread> scrapers;
  // Four threads make 50 scrapes each, 200 in all, alternating between plain and gzip answers.
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto response = handler.Serve("", i % 2 ? "gzip" : "");
        if (response.status != 200 || response.body.empty()) ++failures;
      }
    });
  }
  std::thread registrar([&] {
    collectors->Register(NewVemoraUpload("vemora_upload", "Upload bandwidth (Mbps).", {}, source));
    for (int i = 0; i < 50; ++i) collectors->Register(std::make_shared<CountingMetric>());
  });
  registrar.join();
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(failures, 0);
  // Two metrics from before the threads, the upload gauge and 50 counting metrics make 53.
  EXPECT_EQ(collectors->GetMetrics().size(), 53u);
  // Only after the registrar has been joined is the upload gauge sure to be in the list.
  EXPECT_NE(handler.Serve("", "").body.find("vemora_upload 3\n"), std::string::npos);
}

TEST(BaseMetrics, CollectBuildsAGaugeSample) {
  baseMetrics base({"zone"}, prom::NewDesc("m", "help", {"zone"}));
  CaptureSink sink;
  base.collect(sink, {"eu"}, 2.5);
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].Type(), prom::ValueType::Gauge);
  EXPECT_EQ(sink.samples[0].Value(), 2.5);
  EXPECT_EQ(sink.samples[0].GetLabels(), (prom::Labels{{"zone", "eu"}}));
}

TEST(BaseMetricsDeathTest, SampleThatCannotBeBuiltEndsTheProcess) {
  // This style starts the test program anew for the child instead of continuing from a plain fork,
  // which matters when threads may be around.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  baseMetrics invalid({}, prom::NewDesc("not valid", "help", {}));
  CaptureSink sink;
  // An invalid name does not fail when the descriptor is built; the error surfaces when a sample
  // is collected. The pattern is matched against what the dying process writes to stderr.
  EXPECT_DEATH(invalid.collect(sink, {}, 1), "not valid.* is not a valid metric name");
  // Here the descriptor is valid, but it has one label name and gets no label value.
  baseMetrics mismatch({"a"}, prom::NewDesc("m", "help", {"a"}));
  EXPECT_DEATH(mismatch.collect(sink, {}, 1), "inconsistent label cardinality");
}

}  // namespace
}  // namespace vemora::metrics
