// Helper of bench/fidelity.sh: serves the local HTTPS peer of the fidelity
// benchmark, or runs one probe of the measurement client against given URLs.
//
//   bench_fidelity_probe serve DIR
//       Makes a test CA, writes DIR/ca.pem, serves on 127.0.0.1 (port written to
//       DIR/port) until SIGINT or SIGTERM:
//       HEAD /          200, no body
//       GET  /10MB      10,000,000 bytes
//       GET  /text      10,000,000 bytes of log-like text, gzip-compressed when
//                       the request offers gzip (as a web server does)
//       GET  /text.gz   the same text, always gzip-compressed
//       POST /post      200 "ok" once the whole body has been read
//       POST /undrained 200 "ok" at once, before reading the body
//   bench_fidelity_probe serve DIR CONGESTION [NAME...]
//       The same, its connections sending with the congestion control
//       CONGESTION (e.g. cubic) and its certificate also issued for each NAME.
//   bench_fidelity_probe ping|download|upload CA_FILE URL
//       Prints one figure: ping in ms (the mean of a second call, i.e. on a warm
//       connection), download or upload in Mbit/s (a fresh client: cold, as a
//       new curl process is).
//   bench_fidelity_probe quality on|off CA_FILE BASE_URL ECHO_HOST ECHO_PORT [PING_URL]
//       One measurement cycle of a fresh client (HEAD PING_URL, by default
//       BASE_URL/, GET BASE_URL/10MB, POST BASE_URL/post) with the quality series on or off,
//       while the reference probe (a 16-byte TCP echo every 100 ms, or every
//       QUALITY_ECHO_MS, to ECHO_HOST:ECHO_PORT on a connection of its own)
//       runs beside it. Prints "key value" lines: the cycle's figures, the
//       reference's median and jitter over the same spans (idle: the second
//       before the cycle and the latency probe; loaded: echoes sent in the
//       second half of each transfer's body, as the sampler's debug lines time
//       it, and answered before its end for the latency, and apart the median
//       without those that waited for a loss of the echo's own connection to
//       be repaired; sent one loaded round trip before it for the jitter), the
//       payload bytes and the CPU seconds of the cycle.
//
// The peer and the test CA are those of the test suite; their sources are
// compiled into this program because benchmarks do not link the test library.

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "measure/client.hpp"
#include "measure/quality.hpp"
#include "support/client_access.hpp"
#include "support/echo_probe.hpp"
#include "support/https_peer.hpp"
#include "support/test_ca.hpp"

namespace {

using vemora::measure::ClientAccess;

// The message alone: the spans are told from the lines' beginnings.
class MessageOnly final : public vemora::logger::Formatter {
 public:
  std::string Format(const vemora::logger::Entry& entry) override { return entry.message + "\n"; }
};
using vemora::testing::HttpsPeer;
using vemora::testing::Reply;

int serve(const std::string& dir, const std::string& congestion,
          const std::vector<std::string>& names) {
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vemora::testing::TestCa ca;
  std::ofstream(dir + "/ca.pem") << ca.CertPem();
  std::string text;
  text.reserve(10'000'100);
  for (unsigned i = 0; text.size() < 10'000'000; ++i) {
    text += "2026-01-01T00:00:00Z host" + std::to_string(i * 2654435761U % 977) + " request " +
            std::to_string(i) + " took " + std::to_string(i * 40503U % 100000) + " us\n";
  }
  text.resize(10'000'000);
  const std::string gzipped = vemora::testing::Gzip(text);
  std::fprintf(stderr, "text: %zu bytes, gzip-compressed %zu bytes\n", text.size(), gzipped.size());
  vemora::testing::PeerOptions options;
  options.congestion = congestion;
  options.names.insert(options.names.end(), names.begin(), names.end());
  options.early = [](const vemora::testing::ReceivedRequest& req) -> std::optional<Reply> {
    if (req.target == "/undrained") return Reply{.body = "ok", .holdBody = std::chrono::seconds(2)};
    return std::nullopt;
  };
  HttpsPeer peer(
      ca,
      [&](const vemora::testing::ReceivedRequest& req) {
        if (req.target == "/10MB") return Reply{.generatedBytes = 10'000'000};
        if (req.target == "/post") return Reply{.body = "ok"};
        const auto enc = req.headers.find("accept-encoding");
        const bool offered =
            enc != req.headers.end() && enc->second.find("gzip") != std::string::npos;
        if (req.target == "/text.gz" || (req.target == "/text" && offered)) {
          return Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = gzipped};
        }
        if (req.target == "/text") return Reply{.body = text};
        return Reply{};
      },
      options);
  std::ofstream(dir + "/port.tmp") << peer.Port() << "\n";
  std::rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

vemora::measure::Settings settingsFor(const std::string& ca, const std::string& url) {
  vemora::measure::Settings s;
  s.downloadServers = {url};
  s.uploadServers = {url};
  s.pingServers = {url};
  s.http.caBundle = ca;
  return s;
}

int measure(const std::string& probe, const std::string& ca, const std::string& url) {
  vemora::measure::GlobalInit();
  vemora::measure::Client client(settingsFor(ca, url));
  if (probe == "ping") {
    ClientAccess::measurePing(client);  // opens the connection
    auto [mean, err] = ClientAccess::measurePing(client);
    if (err) return std::fprintf(stderr, "%s\n", err.Message().c_str()), 1;
    std::printf("%.3f\n", static_cast<double>(mean) / 1e6);
    return 0;
  }
  auto [rate, err] = probe == "download" ? ClientAccess::measureDownloadSpeed(client)
                                         : ClientAccess::measureUploadSpeed(client);
  if (err) return std::fprintf(stderr, "%s\n", err.Message().c_str()), 1;
  std::printf("%.3f\n", rate);
  return 0;
}

// Notes when each log line was written, on the monotonic clock the reference
// probe uses, so that the probes' spans can be told from the lines that end them.
class TimedLines final : public vemora::logger::Writer {
 public:
  struct Line {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  explicit TimedLines(std::shared_ptr<std::vector<Line>> lines) : lines_(std::move(lines)) {}
  Result Write(std::string_view line) override {
    lines_->push_back({std::chrono::steady_clock::now(), std::string(line)});
    return {line.size(), {}};
  }

 private:
  std::shared_ptr<std::vector<Line>> lines_;
};

double cpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

void printOptional(const char* key, const std::optional<double>& value) {
  if (value) std::printf("%s %.6f\n", key, *value);
}

// The reference's spacing: 100 ms, or QUALITY_ECHO_MS (1 to 1000), a denser
// reference to check the sparse one against where a transfer's second half
// holds two or three of its echoes.
std::chrono::milliseconds echoInterval() {
  const char* text = std::getenv("QUALITY_ECHO_MS");
  const int ms = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::milliseconds(ms >= 1 && ms <= 1000 ? ms : 100);
}

int quality(bool on, const std::string& ca, const std::string& base, const std::string& ping,
            const std::string& echoHost, std::uint16_t echoPort) {
  using Clock = std::chrono::steady_clock;
  auto lines = std::make_shared<std::vector<TimedLines::Line>>();
  vemora::logger::Init(std::make_unique<TimedLines>(lines), "debug");
  vemora::logger::SetFormatter(std::make_unique<MessageOnly>());
  vemora::measure::GlobalInit();
  vemora::measure::Settings settings;
  settings.downloadServers = {base + "/10MB"};
  settings.uploadServers = {base + "/post"};
  settings.pingServers = {ping};
  settings.http.caBundle = ca;
  settings.qualityMetrics = on;
  vemora::measure::Client client(settings);

  std::optional<vemora::testing::EchoProbe> reference;
  const Clock::time_point idleFrom = Clock::now();
  if (echoPort != 0) {
    reference.emplace("", echoHost, echoPort, echoInterval());
    // The idle link before the cycle counts with the latency probe's span: a
    // dozen samples where the probe's span alone holds two or three. The cycle
    // starts at a random point of the echoes' 100 ms: at a fixed one, every
    // cycle's echoes would meet a transfer at the same moments of it, and
    // repeating cycles would not wash out where they fell.
    std::random_device seed;
    std::uniform_int_distribution<int> phase(0, 99);
    std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::milliseconds(phase(seed)));
  }
  const double cpuBefore = cpuSeconds();
  const Clock::time_point start = Clock::now();
  const vemora::measure::ResultMap results = client.NetworkMetrics();
  const Clock::time_point end = Clock::now();
  const double cpu = cpuSeconds() - cpuBefore;
  if (reference) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reference->Stop();
  }

  // Each probe's span ends with its result line; the next begins there.
  auto endOf = [&](std::string_view prefix) -> std::optional<Clock::time_point> {
    for (const auto& line : *lines) {
      if (line.text.rfind(prefix, 0) == 0) return line.at;
    }
    return std::nullopt;
  };
  const auto pingEnd = endOf("Ping: ");
  const auto downloadEnd = endOf("Download: ");
  const auto uploadEnd = endOf("Upload: ");
  if (!pingEnd || !downloadEnd || !uploadEnd) {
    for (const auto& line : *lines) std::fprintf(stderr, "%s", line.text.c_str());
    return 1;
  }
  using Samples = std::vector<vemora::testing::RoundTrip>;
  const auto samples = [&](Clock::time_point from, Clock::time_point to) {
    return reference ? reference->Samples(from, to) : Samples{};
  };
  // The loaded latency: echoes sent in the second half of the span and answered
  // within it, as the socket's readings count (each tells of a packet sent in
  // the second half and acknowledged by the end). An echo answered later met
  // the top of a queue still rising, or the queue the transfer left behind,
  // which no reading of the transfer's own can show.
  const auto answered = [&](Clock::time_point from, Clock::time_point to) {
    Samples loaded = samples(from + (to - from) / 2, to);
    std::erase_if(loaded, [&](const auto& s) { return s.sent + s.rtt > to; });
    return loaded;
  };
  // Behind a full tail-drop buffer the echoes after a lost one wait for its
  // retransmission: their round trips tell of that wait more than of the
  // queue, and the transfer's socket takes no reading from a packet sent
  // again. Told apart, beside the reference itself.
  const auto withoutOwnLoss = [](Samples s) {
    std::erase_if(s, [](const auto& r) { return r.ownLoss; });
    return s;
  };
  // The loaded jitter: echoes sent at least one loaded round trip (their
  // median) before the end, as the exporter times its requests.
  const auto underLoad = [&](Clock::time_point from, Clock::time_point to) {
    Samples loaded = samples(from + (to - from) / 2, to);
    const auto median = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(vemora::testing::MedianSeconds(loaded)));
    std::erase_if(loaded, [&](const auto& s) { return s.sent + median > to; });
    return loaded;
  };
  // The loaded figures' spans as the sampler tells them: from the first body
  // byte to the last, the line written that long after the last; else the
  // probe's span.
  const auto sampled =
      [&](std::string_view direction, Clock::time_point from,
          Clock::time_point to) -> std::pair<Clock::time_point, Clock::time_point> {
    const std::string prefix =
        "Sampled the " + std::string(direction) + " from its first body byte for ";
    for (const auto& line : *lines) {
      double length = 0;
      double ago = 0;
      if (line.text.rfind(prefix, 0) == 0 &&
          std::sscanf(line.text.c_str() + prefix.size(), "%lf s, until %lf s ago", &length, &ago) ==
              2) {
        const auto last = line.at - std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(ago));
        return {last - std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(length)),
                last};
      }
    }
    return {from, to};
  };
  const auto [downFrom, downTo] = sampled("download", *pingEnd, *downloadEnd);
  const auto [upFrom, upTo] = sampled("upload", *downloadEnd, *uploadEnd);
  const auto idle = samples(idleFrom, *pingEnd);
  const auto loadedDown = answered(downFrom, downTo);
  const auto loadedUp = answered(upFrom, upTo);
  const auto jitterDown = underLoad(downFrom, downTo);
  const auto jitterUp = underLoad(upFrom, upTo);

  std::printf("ping_ms %.3f\ndownload_mbit %.3f\nupload_mbit %.3f\n", results.at("ping"),
              results.at("download"), results.at("upload"));
  const vemora::measure::QualityResults q = client.LatestQuality();
  printOptional("idle_latency", q.idleLatency);
  printOptional("idle_jitter", q.idleJitter);
  printOptional("loaded_download", q.downloadLatency);
  printOptional("loaded_upload", q.uploadLatency);
  printOptional("loaded_jitter", q.loadedJitter);
  if (q.downloadThroughput) {
    std::printf("sustained_download %.1f\nconfidence_download %d\n",
                q.downloadThroughput->bytesPerSecond,
                static_cast<int>(q.downloadThroughput->confidence));
  }
  if (q.uploadThroughput) {
    std::printf("sustained_upload %.1f\nconfidence_upload %d\n", q.uploadThroughput->bytesPerSecond,
                static_cast<int>(q.uploadThroughput->confidence));
  }
  using vemora::testing::JitterSeconds;
  using vemora::testing::MedianSeconds;
  std::printf("ref_idle %.6f\nref_idle_jitter %.6f\nref_idle_samples %zu\n", MedianSeconds(idle),
              JitterSeconds(idle), idle.size());
  const auto printLoaded = [&](const char* direction, const Samples& loaded) {
    const Samples clean = withoutOwnLoss(loaded);
    std::printf("ref_loaded_%s %.6f\nref_loaded_%s_samples %zu\n", direction, MedianSeconds(loaded),
                direction, loaded.size());
    if (clean.size() < loaded.size()) {
      std::printf("ref_loaded_%s_own_loss %zu\nref_loaded_%s_clean %.6f\n", direction,
                  loaded.size() - clean.size(), direction, MedianSeconds(clean));
    }
    // Each echo's round trip, for a median over the echoes of many cycles.
    if (!loaded.empty()) {
      std::string trips;
      for (const auto& r : loaded) {
        trips += (trips.empty() ? "" : ",") +
                 std::to_string(std::chrono::duration<double>(r.rtt).count());
      }
      std::printf("ref_loaded_%s_trips %s\n", direction, trips.c_str());
    }
  };
  printLoaded("download", loadedDown);
  printLoaded("upload", loadedUp);
  // Pooled as the exporter pools them: no difference across the two spans.
  const auto pairsOf = [](const Samples& s) { return s.empty() ? 0 : s.size() - 1; };
  const std::size_t pairs = pairsOf(jitterDown) + pairsOf(jitterUp);
  const double pooled = JitterSeconds(jitterDown) * static_cast<double>(pairsOf(jitterDown)) +
                        JitterSeconds(jitterUp) * static_cast<double>(pairsOf(jitterUp));
  std::printf("ref_loaded_jitter %.6f\nref_loaded_jitter_pairs %zu\n",
              pairs > 0 ? pooled / static_cast<double>(pairs) : 0.0, pairs);
  const auto traffic = client.TrafficTotals();
  std::printf("payload_bytes %llu\ncycle_seconds %.3f\ncpu_seconds %.4f\n",
              static_cast<unsigned long long>(traffic.downloadBytes + traffic.uploadBytes),
              std::chrono::duration<double>(end - start).count(), cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
    return serve(argv[2], argc >= 4 ? argv[3] : "",
                 std::vector<std::string>(argv + std::min(argc, 4), argv + argc));
  }
  if ((argc == 7 || argc == 8) && std::strcmp(argv[1], "quality") == 0) {
    return quality(std::strcmp(argv[2], "on") == 0, argv[3], argv[4],
                   argc == 8 ? argv[7] : std::string(argv[4]) + "/", argv[5],
                   static_cast<std::uint16_t>(std::stoi(argv[6])));
  }
  if (argc == 4) return measure(argv[1], argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: %s serve DIR [CONGESTION [NAME...]] | ping|download|upload CA_FILE URL |\n"
               "       quality on|off CA_FILE BASE_URL ECHO_HOST ECHO_PORT [PING_URL]\n",
               argv[0]);
  return 2;
}
