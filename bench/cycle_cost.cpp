// What one measurement cycle of the real service costs, in a simulated internet
// (a network namespace of its own in which every built-in endpoint host is a
// local peer; see docs/testing.md):
//
//   bench_cycle_cost traffic [ECHO_BYTES]
//       Bytes on the wire of one successful cycle: the namespace's loopback gets
//       an MTU of 1500 and no segmentation offload, so that its counters see the
//       packets an Ethernet link would carry (IP and TCP headers, TLS records and
//       handshakes, HTTP headers). The upload peer answers with ECHO_BYTES of
//       body (default 2: a short answer; echo services send the upload back).
//   bench_cycle_cost blackhole
//       Seconds of a cycle whose every endpoint drops the connection attempts
//       (a listener whose accept queue is full: the kernel drops the SYNs).
//   bench_cycle_cost stall
//       Seconds of a cycle whose every endpoint completes the handshake, reads
//       the request and never answers.
//   bench_cycle_cost fail
//       Seconds of a cycle whose every endpoint closes the connection at once.
//
// Needs root (network namespaces, bind mounts).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/simulated_internet.hpp"

namespace {

using namespace std::chrono_literals;
using vemora::testing::ExporterUnderTest;
using vemora::testing::NetworkNamespace;
using vemora::testing::ReceivedRequest;
using vemora::testing::Reply;
using vemora::testing::SimulatedInternet;

constexpr const char* kFailedCycle = "All vemora measurements failed after multiple attempts";

struct LinkCounters {
  unsigned long long bytes = 0;
  unsigned long long packets = 0;
};

// Transmit counters of the namespace's loopback: every packet crosses it once.
LinkCounters loopbackCounters(const NetworkNamespace& ns) {
  const auto r = ns.Run({"cat", "/proc/net/dev"});
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(colon + 1));
    std::vector<unsigned long long> v;
    unsigned long long x = 0;
    while (fields >> x) v.push_back(x);
    if (v.size() >= 10) return {v[8], v[9]};
  }
  throw std::runtime_error("no loopback line in /proc/net/dev:\n" + r.output);
}

void mustRun(const NetworkNamespace& ns, const std::vector<std::string>& argv) {
  const auto r = ns.Run(argv);
  if (r.exitCode != 0) throw std::runtime_error(argv.front() + " failed: " + r.output);
}

int traffic(std::uint64_t echoBytes) {
  SimulatedInternet sim([echoBytes](const ReceivedRequest& req) {
    // Answers shaped like the public endpoints': a home page's headers to HEAD,
    // the announced 10,000,000 bytes to the first download URL, and the upload
    // answer with a JSON type.
    if (req.method == "HEAD") {
      return Reply{.headers = {{"Content-Type", "text/html; charset=UTF-8"},
                               {"Cache-Control", "private, max-age=0"}}};
    }
    if (req.method == "GET") {
      return Reply{.headers = {{"Content-Type", "application/octet-stream"}},
                   .generatedBytes = 10'000'000};
    }
    return Reply{.headers = {{"Content-Type", "application/json"}}, .generatedBytes = echoBytes};
  });
  auto& ns = sim.Namespace();
  mustRun(ns,
          {"ip", "link", "set", "lo", "mtu", "1500", "gso_max_segs", "1", "gso_max_size", "1500"});
  ExporterUnderTest exporter(ns);
  if (!exporter.WaitUntilListening(10s)) throw std::runtime_error("exporter did not listen");

  const LinkCounters before = loopbackCounters(ns);
  const auto first = exporter.Request("GET", "/metrics");
  const LinkCounters measured = loopbackCounters(ns);
  const auto second = exporter.Request("GET", "/metrics");
  const LinkCounters cached = loopbackCounters(ns);
  if (first.status != 200 || second.status != 200) throw std::runtime_error("scrape failed");
  if (first.body.find("vemora_download 0\n") != std::string::npos ||
      first.body.find("vemora_upload 0\n") != std::string::npos ||
      first.body.find("vemora_ping 0\n") != std::string::npos) {
    throw std::runtime_error("the cycle did not succeed:\n" + first.body);
  }

  // A scrape answered from the cache costs the same as the measuring one
  // without its cycle.
  const LinkCounters scrape{cached.bytes - measured.bytes, cached.packets - measured.packets};
  const LinkCounters cycle{measured.bytes - before.bytes - scrape.bytes,
                           measured.packets - before.packets - scrape.packets};
  std::uint64_t head = 0, get = 0, post = 0, bodyUp = 0;
  for (const auto& r : sim.Requests()) {
    head += r.method == "HEAD";
    get += r.method == "GET";
    post += r.method == "POST";
    bodyUp += r.bodyBytes;
  }
  // Loopback frames carry a 14-byte Ethernet header; IP bytes are what an
  // operator's meter counts.
  const unsigned long long ipBytes = cycle.bytes - 14 * cycle.packets;
  std::printf("requests: %llu HEAD, %llu GET, %llu POST (%llu body bytes up)\n",
              static_cast<unsigned long long>(head), static_cast<unsigned long long>(get),
              static_cast<unsigned long long>(post), static_cast<unsigned long long>(bodyUp));
  std::printf("upload answer body: %llu bytes\n", static_cast<unsigned long long>(echoBytes));
  std::printf("cycle: %llu packets, %llu IP bytes (%llu with 14-byte frame headers)\n",
              cycle.packets, ipBytes, cycle.bytes);
  std::printf("scrape answered from the cache: %llu packets, %llu bytes (subtracted)\n",
              scrape.packets, scrape.bytes);
  return 0;
}

// Waits up to `limit` for the failed-cycle line; returns the seconds since `start`.
double secondsUntilCycleFails(const ExporterUnderTest& exporter,
                              std::chrono::steady_clock::time_point start,
                              std::chrono::seconds limit) {
  while (std::chrono::steady_clock::now() - start < limit) {
    if (exporter.LogText().find(kFailedCycle) != std::string::npos) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("no failed cycle within the limit");
}

int timeCycle(ExporterUnderTest& exporter) {
  if (!exporter.WaitUntilListening(10s)) {
    throw std::runtime_error("exporter did not listen");
  }
  auto conn = exporter.Connect();
  const auto start = std::chrono::steady_clock::now();
  if (!conn->ok() || !conn->Send(vemora::testing::ClosingRequest("GET", "/metrics"))) {
    throw std::runtime_error("scrape not sent");
  }
  const double seconds = secondsUntilCycleFails(exporter, start, 45min);
  std::printf("cycle: %.1f s from the scrape to \"%s\"\n", seconds, kFailedCycle);
  return 0;
}

// A listener on 127.0.0.1:443 that never accepts, with a backlog of 0 and its
// queue filled by a connection of ours: the kernel drops every later SYN, as
// a black-holed route does.
class DroppingListener {
 public:
  explicit DroppingListener(const std::string& nsName) {
    vemora::testing::InNetworkNamespace(nsName, [this] {
      listener_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(443);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int one = 1;
      setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(listener_, 0) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:443");
      }
      filler_ = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot fill the accept queue");
      }
      return 0;
    });
  }
  ~DroppingListener() {
    close(filler_);
    close(listener_);
  }
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

 private:
  int listener_ = -1;
  int filler_ = -1;
};

int blackhole() {
  const auto endpoints = vemora::testing::ReadBuiltInEndpoints();
  for (const auto port : endpoints.Ports()) {
    if (port != 443) throw std::runtime_error("an endpoint port other than 443");
  }
  auto ns = NetworkNamespace::Create(endpoints.Hosts());
  DroppingListener drop(ns->Name());
  ExporterUnderTest exporter(*ns);
  return timeCycle(exporter);
}

int failFast() {
  SimulatedInternet sim([](const ReceivedRequest&) { return Reply{.hangUp = true}; });
  ExporterUnderTest exporter(sim.Namespace());
  return timeCycle(exporter);
}

int stall() {
  SimulatedInternet sim([](const ReceivedRequest&) { return Reply{.delay = 1h}; });
  ExporterUnderTest exporter(sim.Namespace());
  return timeCycle(exporter);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (const std::string why = vemora::testing::NetnsUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "bench_cycle_cost: %s\n", why.c_str());
    return 1;
  }
  try {
    if (what == "traffic") return traffic(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2);
    if (what == "blackhole") return blackhole();
    if (what == "stall") return stall();
    if (what == "fail") return failFast();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cycle_cost: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_cycle_cost traffic [ECHO_BYTES] | blackhole | stall | fail\n");
  return 2;
}
