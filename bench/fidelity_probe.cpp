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
//   bench_fidelity_probe ping|download|upload CA_FILE URL
//       Prints one figure: ping in ms (the mean of a second call, i.e. on a warm
//       connection), download or upload in Mbit/s (a fresh client: cold, as a
//       new curl process is).
//
// The peer and the test CA are those of the test suite; their sources are
// compiled into this program because benchmarks do not link the test library.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "measure/client.hpp"
#include "support/client_access.hpp"
#include "support/https_peer.hpp"
#include "support/test_ca.hpp"

namespace {

using vemora::measure::ClientAccess;
using vemora::testing::HttpsPeer;
using vemora::testing::Reply;

int serve(const std::string& dir) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 4) return measure(argv[1], argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s serve DIR | ping|download|upload CA_FILE URL\n", argv[0]);
  return 2;
}
