// Encoding cost of the service's three gauge families per format, and of a whole
// scrape answer (gather, negotiate, encode) with the result map already at hand.

#include <benchmark/benchmark.h>

#include "exporter/registry.hpp"
#include "logger/logger.hpp"
#include "metrics/vemora.hpp"
#include "platform/prom/encode.hpp"
#include "platform/prom/handler.hpp"
#include "platform/prom/negotiate.hpp"

namespace {

using namespace vemora;

// Adjacent literals join into one header value of five media ranges. The delimited protobuf range
// carries no q, so it weighs 1 and ranks above OpenMetrics (0.8 and 0.75), plain text (0.5) and
// the wildcard (0.1).
constexpr const char* kPrometheusProtobufAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

// The source returns fixed figures and captures nothing, so the collectors can go on calling it
// after this function has returned, and each run encodes the same values.
std::shared_ptr<prom::Registry> serviceRegistry() {
  auto source = [] {
    return measure::ResultMap{{"download", 93.51234}, {"ping", 42}, {"upload", 11.87}};
  };
  auto collectors = std::make_shared<metrics::Registry>();
  collectors->Register(metrics::NewVemoraPing("vemora_ping", "Latency (ms)", {}, source));
  collectors->Register(
      metrics::NewVemoraDownload("vemora_download", "Download bandwidth (Mbps).", {}, source));
  collectors->Register(
      metrics::NewVemoraUpload("vemora_upload", "Upload bandwidth (Mbps).", {}, source));
  auto registry = std::make_shared<prom::Registry>();
  (void)registry->Register(collectors);
  return registry;
}

// Gathers once, ahead of the timed loops, so the encoding benchmarks exclude the cost of
// collecting.
prom::MetricFamilies families() {
  logger::SetLevel(logger::Level::Warning);  // the gauges' info lines are not measured
  return serviceRegistry()->Gather().first;
}

void encode(benchmark::State& state, prom::Format format) {
  const auto input = families();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each pass keeps the buffer's growth within the timed work, and makes size()
    // the length of a single body.
    std::string out;
    benchmark::DoNotOptimize(prom::Encode(out, input, format));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_EncodeText(benchmark::State& state) {
  encode(state, prom::Format::Text);
}
void BM_EncodeDelimited(benchmark::State& state) {
  encode(state, prom::Format::ProtoDelimited);
}
void BM_EncodeProtoText(benchmark::State& state) {
  encode(state, prom::Format::ProtoText);
}
void BM_EncodeCompactText(benchmark::State& state) {
  encode(state, prom::Format::ProtoCompact);
}

// Times the text encoding and the compression together; the difference from BM_EncodeText is
// roughly what gzip adds. Here body_bytes is the compressed size.
void BM_EncodeTextGzip(benchmark::State& state) {
  const auto input = families();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    (void)prom::Encode(text, input, prom::Format::Text);
    auto [compressed, err] = prom::Gzip(text);
    bytes = compressed.size();
    benchmark::DoNotOptimize(compressed);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// The handler and its registry are built once, outside the loop. Unlike encode(), each pass pays
// for the whole answer.
void serve(benchmark::State& state, const char* accept, const char* acceptEncoding) {
  logger::SetLevel(logger::Level::Warning);
  prom::Handler handler(serviceRegistry());
  for (auto _ : state) {
    auto response = handler.Serve(accept, acceptEncoding);
    benchmark::DoNotOptimize(response);
  }
}

void BM_ServeText(benchmark::State& state) {
  serve(state, "", "");
}
void BM_ServeTextGzip(benchmark::State& state) {
  serve(state, "", "gzip");
}
void BM_ServeDelimited(benchmark::State& state) {
  serve(state, kPrometheusProtobufAccept, "");
}

// Times the header parsing and format choice alone, to set against BM_ServeDelimited, which sends
// the same Accept value.
void BM_NegotiatePrometheusAccept(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(prom::NegotiateFormat(kPrometheusProtobufAccept));
}

// Registration happens during static initialisation, before main; a benchmark function without
// such a line is not run.
BENCHMARK(BM_EncodeText);
BENCHMARK(BM_EncodeDelimited);
BENCHMARK(BM_EncodeProtoText);
BENCHMARK(BM_EncodeCompactText);
BENCHMARK(BM_EncodeTextGzip);
BENCHMARK(BM_ServeText);
BENCHMARK(BM_ServeTextGzip);
BENCHMARK(BM_ServeDelimited);
BENCHMARK(BM_NegotiatePrometheusAccept);

}  // namespace

// Expands to the definition of main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
