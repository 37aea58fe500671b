// Helper of bench/link.sh: the link emulator measured against its own
// settings, and the reference probe for other benchmarks.
//
//   bench_link table [quick|full] [SECTION...]
//       Sets up emulated links (as the tests' LinkEmulator does) and prints
//       markdown tables: the ceiling, then the accuracy of rate, round trip,
//       loss, delay variation and buffer depth (latency under load); SECTIONs
//       (ceiling, rate, rtt, loss, jitter, load) pick some. "quick" shortens
//       every transfer, for a look rather than figures.
//   bench_link ceiling
//       Measures the first table only (on standard error) and prints the two
//       ceilings in Mbit/s of link rate, "forwarder N" (what the forwarder
//       carries, plain TCP, the lower direction) and "https N" (what a TLS
//       transfer from the tests' peer to curl fills through it on this
//       machine), for scripts that mark the cases above them.
//   bench_link echo-server PORT
//       A TCP echo service on every address of the current network namespace,
//       until SIGINT or SIGTERM.
//   bench_link probe ADDRESS PORT SECONDS [INTERVAL_MS]
//       The reference probe: a 16-byte echo every INTERVAL_MS (100) for SECONDS;
//       one line per round trip, "SENT_NS RTT_NS" (CLOCK_MONOTONIC, comparable
//       with other processes' clocks), then the median and jitter in ms on
//       standard error.
//
// Needs root (network namespaces, TUN, real-time priority for the forwarder).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/datagrams.hpp"
#include "support/echo_probe.hpp"
#include "support/https_peer.hpp"
#include "support/link_emulator.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/simulated_internet.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vemora::testing;
using Clock = std::chrono::steady_clock;

bool quick = false;
// TCP with timestamps: 1448 payload bytes in each 1500-byte packet.
constexpr double kPayloadShare = 1448.0 / 1500;
FILE* out = stdout;  // the tables

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

LinkDirection wire(std::chrono::microseconds delay, double mbit = 0, std::uint32_t buffer = 0) {
  LinkDirection d;
  d.delay = delay;
  d.rateBitsPerSecond = static_cast<std::uint64_t>(mbit * 1e6);
  d.bufferPackets = buffer;
  return d;
}

LinkSettings symmetric(const LinkDirection& d) {
  LinkSettings s;
  s.down = d;
  s.up = d;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double stddev(const std::vector<double>& v) {
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double sum = 0;
  for (double x : v) sum += (x - mean) * (x - mean);
  return std::sqrt(sum / static_cast<double>(v.size() - 1));
}

sockaddr_in serverAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, LinkEmulator::kServerAddress, &addr.sin_addr);
  return addr;
}

// A TCP connection across the link: `client` in the client namespace,
// `server` its accepted end in the server namespace.
struct Connection {
  int client = -1;
  int server = -1;
  ~Connection() {
    close(client);
    close(server);
  }
};

std::unique_ptr<Connection> connectAcross(LinkEmulator& link) {
  const int listener = SocketIn(link.Server().Name(), SOCK_STREAM);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t len = sizeof any;
  if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 1) ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
    throw std::runtime_error("listen");
  }
  auto c = std::make_unique<Connection>();
  c->client = SocketIn(link.Client().Name(), SOCK_STREAM);
  const sockaddr_in to = serverAddress(ntohs(any.sin_port));
  if (connect(c->client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  c->server = accept(listener, nullptr, nullptr);
  close(listener);
  return c;
}

// A bulk TCP transfer in one direction for `duration`; the rate is taken over
// the part after `warmup` (slow start done), on the receiver's count and on the
// forwarder's (IP packets, headers included).
struct Bulk {
  double goodputMbit = 0;
  double linkMbit = 0;
  double cpuShare = 0;  // forwarder threads, of one core
  LinkStats stats;      // over the measured part
};

Bulk bulk(LinkEmulator& link, bool download, Clock::duration duration, Clock::duration warmup,
          const std::string& congestion = "") {
  auto c = connectAcross(link);
  const int from = download ? c->server : c->client;
  const int to = download ? c->client : c->server;
  // The link, not the sender's buffer, is to limit the rate: the default
  // (tcp_wmem, 4 MB at most) holds less than BBR keeps in flight on a fast,
  // long link (twice 2.5 MB at 1 Gbit/s and 20 ms).
  const int sendBuffer = 16 << 20;
  setsockopt(from, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer);
  // The namespaces' default (bbr) cannot be changed, but a socket's can.
  if (!congestion.empty() && setsockopt(from, IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                                        static_cast<socklen_t>(congestion.size())) != 0) {
    throw std::runtime_error("congestion control " + congestion + ": " + std::strerror(errno));
  }
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> marks;  // receiver's running total
  std::thread receiver([&] {
    std::vector<char> buffer(1 << 18);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = read(to, buffer.data(), buffer.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      std::lock_guard lock(mu);
      marks.emplace_back(Clock::now(), total);
    }
  });
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::vector<char> buffer(1 << 17, 'b');
    while (!stop.load()) {
      if (send(from, buffer.data(), buffer.size(), MSG_NOSIGNAL) <= 0) break;
    }
    shutdown(from, SHUT_WR);
  });
  std::this_thread::sleep_until(start + warmup);
  const LinkStats before = link.Stats();
  const auto measureFrom = Clock::now();
  std::this_thread::sleep_until(start + duration);
  const LinkStats after = link.Stats();
  const auto measureTo = Clock::now();
  // Abruptly: what the send buffer still holds would take long to drain.
  stop = true;
  shutdown(from, SHUT_RDWR);
  shutdown(to, SHUT_RDWR);
  sender.join();
  receiver.join();

  auto bytesAt = [&](Clock::time_point t) -> double {
    std::uint64_t bytes = 0;
    for (const auto& [when, total] : marks) {
      if (when > t) break;
      bytes = total;
    }
    return static_cast<double>(bytes);
  };
  Bulk b;
  const double window = seconds(measureTo - measureFrom);
  b.goodputMbit = (bytesAt(measureTo) - bytesAt(measureFrom)) * 8 / window / 1e6;
  const LinkDirectionStats& d0 = download ? before.down : before.up;
  const LinkDirectionStats& d1 = download ? after.down : after.up;
  b.linkMbit = static_cast<double>(d1.deliveredBytes - d0.deliveredBytes) * 8 /
               (after.seconds - before.seconds) / 1e6;
  b.cpuShare = (after.down.cpuSeconds + after.up.cpuSeconds - before.down.cpuSeconds -
                before.up.cpuSeconds) /
               (after.seconds - before.seconds);
  b.stats = after.Since(before);
  return b;
}

Clock::duration transferTime() {
  return quick ? 2s : 5s;
}

const char* mark(const LinkStats& s) {
  return s.Overloaded() ? "**overloaded**" : "ok";
}

// What this machine carries through the emulator, in Mbit/s of link rate (IP
// packets): the forwarder with plain TCP, and a TLS transfer end to end.
struct Ceiling {
  double forwarder = 0;
  double https = 0;
};

// An unshaped link, 1 ms each way.
Ceiling ceilingTable() {
  std::fprintf(out, "### Ceiling (no rate set, 1 ms each way, MTU 1500)\n\n");
  std::fprintf(out,
               "| transfer | payload Mbit/s | IP Mbit/s at the link | forwarder CPU (of one "
               "core) | forwarder |\n|---|---|---|---|---|\n");
  Ceiling ceiling;
  ceiling.forwarder = 1e9;
  std::vector<std::string> notes;
  for (const bool offload : {true, false}) {
    for (const bool download : {true, false}) {
      LinkSettings settings = symmetric(wire(1ms));
      settings.offload = offload;
      auto link = LinkEmulator::Create(settings);
      const Bulk b = bulk(*link, download, transferTime(), 1s);
      std::fprintf(out, "| TCP %s, one connection%s | %.0f | %.0f | %.0f %% | %s |\n",
                   download ? "download" : "upload", offload ? "" : ", offload off", b.goodputMbit,
                   b.linkMbit, b.cpuShare * 100, mark(b.stats));
      // Both directions must carry it, as they are used (with offload).
      if (offload) ceiling.forwarder = std::min(ceiling.forwarder, b.linkMbit);
      if (b.stats.Overloaded()) notes.push_back(b.stats.Describe());
    }
  }
  {
    // The simulated internet's HTTPS peer and curl, as the fidelity benchmarks use them.
    constexpr const char* kHost = "ceiling.vemora-link.test";
    auto link = LinkEmulator::Create(symmetric(wire(1ms)), {kHost});
    TestCa ca;
    link->Client().TrustCa(ca.BundlePath());
    auto peer = InNetworkNamespace(link->Server().Name(), [&] {
      return std::make_unique<HttpsPeer>(
          ca, [](const ReceivedRequest&) { return Reply{.generatedBytes = 100'000'000'000}; },
          PeerOptions{.names = {kHost}});
    });
    const LinkStats before = link->Stats();
    const std::string maxTime = quick ? "2" : "5";
    const CommandResult r = link->Client().Run(
        {"curl", "-s", "--http1.1", "-o", "/dev/null", "--max-time", maxTime, "-w",
         "%{speed_download}",
         "https://" + std::string(kHost) + ":" + std::to_string(peer->Port()) + "/"});
    const LinkStats after = link->Stats();
    const double mbit = std::atof(r.output.c_str()) * 8 / 1e6;
    const double span = after.seconds - before.seconds;
    const double cpu = (after.down.cpuSeconds + after.up.cpuSeconds - before.down.cpuSeconds -
                        before.up.cpuSeconds) /
                       span;
    // In link rate, headers included (curl's own span: the forwarder's counters
    // would include curl's start).
    ceiling.https = mbit / kPayloadShare;
    std::fprintf(out, "| curl HTTPS download from the tests' peer | %.0f | %.0f | %.0f %% | %s |\n",
                 mbit, ceiling.https, cpu * 100, mark(after));
    if (after.Overloaded()) notes.push_back(after.Describe());
  }
  {
    // The same without the emulator: one namespace's loopback at MTU 1500.
    constexpr const char* kHost = "loopback.vemora-link.test";
    auto ns = NetworkNamespace::Create({kHost});
    if (RunCommand({"ip", "-n", ns->Name(), "link", "set", "lo", "mtu", "1500"}).exitCode != 0) {
      throw std::runtime_error("cannot set the loopback MTU");
    }
    TestCa ca;
    ns->TrustCa(ca.BundlePath());
    auto peer = InNetworkNamespace(ns->Name(), [&] {
      return std::make_unique<HttpsPeer>(
          ca, [](const ReceivedRequest&) { return Reply{.generatedBytes = 100'000'000'000}; },
          PeerOptions{.names = {kHost}});
    });
    const CommandResult r =
        ns->Run({"curl", "-s", "--http1.1", "-o", "/dev/null", "--max-time", quick ? "2" : "5",
                 "-w", "%{speed_download}",
                 "https://" + std::string(kHost) + ":" + std::to_string(peer->Port()) + "/"});
    std::fprintf(out, "| the same on loopback, MTU 1500, no emulator | %.0f | - | - | - |\n",
                 std::atof(r.output.c_str()) * 8 / 1e6);
  }
  if (!notes.empty()) std::fprintf(out, "\n");
  for (const std::string& note : notes) std::fprintf(out, "- %s\n", note.c_str());
  std::fprintf(out,
               "\nCeiling: the forwarder carries %.0f Mbit/s (the lower direction); an HTTPS "
               "transfer fills %.0f Mbit/s of link at most on this machine.\n\n",
               ceiling.forwarder, ceiling.https);
  return ceiling;
}

void rateTable(const Ceiling& ceiling) {
  std::fprintf(out,
               "### Rate (10 ms each way, 256-packet buffer, TCP download, 16 MB send buffer)"
               "\n\n");
  std::fprintf(out,
               "| set Mbit/s | payload Mbit/s | payload / set | IP Mbit/s at the link | IP / set | "
               "forwarder CPU | forwarder |\n|---|---|---|---|---|---|---|\n");
  std::vector<std::string> notes;
  for (const double rate : {20.0, 100.0, 500.0, 1000.0}) {
    auto link = LinkEmulator::Create(symmetric(wire(10ms, rate, kDeepBuffer)));
    const Bulk b = bulk(*link, true, transferTime(), 1500ms);
    if (b.stats.Overloaded()) {
      notes.push_back("- " + std::to_string(static_cast<int>(rate)) +
                      " Mbit/s, the forwarder's counters: " + b.stats.Describe());
    }
    const char* above = ceiling.forwarder > 0 && rate > ceiling.forwarder
                            ? ", above the forwarder's ceiling"
                        : ceiling.https > 0 && rate > ceiling.https ? ", above the HTTPS ceiling"
                                                                    : "";
    std::fprintf(out, "| %.0f | %.1f | %.3f | %.1f | %.3f | %.0f %% | %s%s |\n", rate,
                 b.goodputMbit, b.goodputMbit / rate, b.linkMbit, b.linkMbit / rate,
                 b.cpuShare * 100, mark(b.stats), above);
  }
  std::fprintf(out,
               "\nTCP with timestamps carries 1448 payload bytes in each 1500-byte packet: "
               "0.965 of the rate at most.\n\n");
  for (const std::string& note : notes) std::fprintf(out, "%s\n", note.c_str());
  if (!notes.empty()) std::fprintf(out, "\n");
}

void roundTripTable() {
  std::fprintf(out, "### Round trip (idle link)\n\n");
  std::fprintf(out,
               "| set | TCP connect, median of 20 | error | echo probe, median of 20 | error |\n"
               "|---|---|---|---|---|\n");
  for (const auto oneWay : {1ms, 10ms, 40ms}) {
    auto link = LinkEmulator::Create(symmetric(wire(oneWay)));
    EchoServer echo(link->Server().Name());
    std::vector<double> connects;
    for (int i = 0; i < 20; ++i) {
      const int fd = SocketIn(link->Client().Name(), SOCK_STREAM);
      const sockaddr_in to = serverAddress(echo.Port());
      const auto t0 = Clock::now();
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      connects.push_back(seconds(Clock::now() - t0) * 1e3);
      close(fd);
    }
    EchoProbe probe(link->Client().Name(), LinkEmulator::kServerAddress, echo.Port(), 50ms);
    std::this_thread::sleep_for(1050ms + 2 * oneWay);
    probe.Stop();
    const double set = 2.0 * static_cast<double>(oneWay.count());
    const double c = median(connects);
    const double p = MedianSeconds(probe.Samples()) * 1e3;
    std::fprintf(out, "| %.0f ms | %.3f ms | %+.3f ms | %.3f ms | %+.3f ms |\n", set, c, c - set, p,
                 p - set);
  }
  std::fprintf(out, "\n");
}

void lossTable() {
  std::fprintf(out, "### Loss (10,000 UDP packets each way, default seed)\n\n");
  std::fprintf(out,
               "| set | up measured | up error | down measured | down error |\n"
               "|---|---|---|---|---|\n");
  for (const double loss : {0.001, 0.01, 0.05}) {
    LinkDirection d = wire(2ms);
    d.loss = loss;
    auto link = LinkEmulator::Create(symmetric(d));
    DatagramSocket client(link->Client().Name());
    DatagramSocket server(link->Server().Name());
    const DatagramPlan plan{.count = 10'000, .size = 200, .burst = 50, .pause = 1ms};
    const double up =
        1 - static_cast<double>(
                SendDatagrams(client, server, LinkEmulator::kServerAddress, plan).size()) /
                10'000;
    const double down =
        1 - static_cast<double>(
                SendDatagrams(server, client, LinkEmulator::kClientAddress, plan).size()) /
                10'000;
    std::fprintf(out, "| %.1f %% | %.2f %% | %+.2f points | %.2f %% | %+.2f points |\n", loss * 100,
                 up * 100, (up - loss) * 100, down * 100, (down - loss) * 100);
  }
  std::fprintf(out, "\n");
}

void jitterTable() {
  std::fprintf(out, "### Delay variation (20 ms each way)\n\n");
  std::fprintf(out,
               "| set σ | one-way σ measured | one-way mean | probe jitter (100 ms) | "
               "expected 2σ·√(2/π) | packets out of order |\n|---|---|---|---|---|---|\n");
  for (const auto sigma : {2ms, 5ms}) {
    LinkDirection d = wire(20ms);
    d.jitter = sigma;
    auto link = LinkEmulator::Create(symmetric(d));
    EchoServer echo(link->Server().Name());
    EchoProbe probe(link->Client().Name(), LinkEmulator::kServerAddress, echo.Port(), 100ms);
    DatagramSocket client(link->Client().Name());
    DatagramSocket server(link->Server().Name());
    const auto arrivals = SendDatagrams(client, server, LinkEmulator::kServerAddress,
                                        {.count = quick ? 1000u : 5000u, .pause = 2ms});
    probe.Stop();
    const std::vector<double> delays = OneWaySeconds(arrivals);
    const double mean =
        std::accumulate(delays.begin(), delays.end(), 0.0) / static_cast<double>(delays.size());
    const double s = static_cast<double>(sigma.count());
    std::fprintf(out, "| %.0f ms | %.2f ms | %.2f ms | %.2f ms (%zu samples) | %.2f ms | %s |\n", s,
                 stddev(delays) * 1e3, mean * 1e3, JitterSeconds(probe.Samples()) * 1e3,
                 probe.Samples().size(), 2 * s * std::sqrt(2 / M_PI),
                 InOrder(arrivals) ? "none" : "some");
  }
  std::fprintf(out, "\n");
}

// The reference probe's median round trip during a transfer's second half.
double loadedRoundTrip(LinkEmulator& link, const EchoProbe& probe, bool download,
                       const std::string& congestion) {
  const auto start = Clock::now();
  bulk(link, download, transferTime(), 1s, congestion);
  const auto end = Clock::now();
  return MedianSeconds(probe.Samples(start + (end - start) / 2, end)) * 1e3;
}

void bufferTable() {
  std::fprintf(out, "### Latency under load (20 Mbit/s down, 5 Mbit/s up, 10 ms each way)\n\n");
  std::fprintf(out,
               "| bottleneck | sender | probe idle | during download | increase | during upload | "
               "increase |\n|---|---|---|---|---|---|---|\n");
  struct Row {
    const char* label;
    std::uint32_t buffer;
    bool tbf;  // a tbf on the sending TUN device instead of the forwarder's bottleneck
    const char* congestion;
  };
  const Row rows[] = {
      {"forwarder, 256 packets", kDeepBuffer, false, "bbr"},
      {"forwarder, 20 packets", kShallowBuffer, false, "bbr"},
      {"forwarder, 256 packets", kDeepBuffer, false, "cubic"},
      {"forwarder, 20 packets", kShallowBuffer, false, "cubic"},
      {"tbf on the sender's TUN, 256 packets", kDeepBuffer, true, "bbr"},
      {"tbf on the sender's TUN, 256 packets", kDeepBuffer, true, "cubic"},
  };
  for (const Row& row : rows) {
    LinkSettings s;
    s.down = row.tbf ? wire(10ms) : wire(10ms, 20, row.buffer);
    s.up = row.tbf ? wire(10ms) : wire(10ms, 5, row.buffer);
    auto link = LinkEmulator::Create(s);
    if (row.tbf) {
      const std::string limit = std::to_string(row.buffer * 1500);
      for (const auto& [ns, rate] :
           {std::pair{&link->Server(), "20mbit"}, std::pair{&link->Client(), "5mbit"}}) {
        const CommandResult r =
            RunCommand({"ip", "netns", "exec", ns->Name(), "tc", "qdisc", "replace", "dev",
                        "vlink0", "root", "tbf", "rate", rate, "burst", "3000", "limit", limit});
        if (r.exitCode != 0) throw std::runtime_error("tc: " + r.output);
      }
    }
    EchoServer echo(link->Server().Name());
    EchoProbe probe(link->Client().Name(), LinkEmulator::kServerAddress, echo.Port(), 100ms);
    std::this_thread::sleep_for(1s);
    const double idle = MedianSeconds(probe.Samples()) * 1e3;
    const double down = loadedRoundTrip(*link, probe, true, row.congestion);
    const double up = loadedRoundTrip(*link, probe, false, row.congestion);
    std::fprintf(out, "| %s | %s | %.1f ms | %.1f ms | %+.1f ms | %.1f ms | %+.1f ms |\n",
                 row.label, row.congestion, idle, down, down - idle, up, up - idle);
  }
  std::fprintf(out,
               "\nA full 256-packet buffer holds 154 ms at 20 Mbit/s and 614 ms at 5 Mbit/s; "
               "20 packets, 12 and 48 ms.\n\n");
}

int echoServer(std::uint16_t port) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  EchoServer server("", port);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

int probe(const std::string& address, std::uint16_t port, double duration, int intervalMs) {
  EchoProbe p("", address, port, std::chrono::milliseconds(intervalMs));
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  p.Stop();
  const std::vector<RoundTrip> samples = p.Samples();
  for (const RoundTrip& r : samples) {
    std::printf("%lld %lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(r.sent.time_since_epoch())
                        .count()),
                static_cast<long long>(r.rtt.count()));
  }
  std::fprintf(stderr, "%zu round trips, median %.3f ms, jitter %.3f ms\n", samples.size(),
               MedianSeconds(samples) * 1e3, JitterSeconds(samples) * 1e3);
  return samples.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "table" || mode == "ceiling") {
      if (const std::string reason = LinkUnavailableReason(); !reason.empty()) {
        std::fprintf(stderr, "bench_link: %s\n", reason.c_str());
        return 1;
      }
      quick = argc > 2 && std::strcmp(argv[2], "quick") == 0;
      if (mode == "ceiling") {
        out = stderr;
        const Ceiling ceiling = ceilingTable();
        std::printf("forwarder %.0f\nhttps %.0f\n", ceiling.forwarder, ceiling.https);
        return 0;
      }
      // Sections named after "quick" (or "full"): only those.
      std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
      auto wanted = [&](const char* name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
      };
      Ceiling ceiling;
      if (wanted("ceiling")) ceiling = ceilingTable();
      if (wanted("rate")) rateTable(ceiling);
      if (wanted("rtt")) roundTripTable();
      if (wanted("loss")) lossTable();
      if (wanted("jitter")) jitterTable();
      if (wanted("load")) bufferTable();
      return 0;
    }
    if (mode == "echo-server" && argc == 3) {
      return echoServer(static_cast<std::uint16_t>(std::stoi(argv[2])));
    }
    if (mode == "probe" && (argc == 5 || argc == 6)) {
      return probe(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), std::stod(argv[4]),
                   argc == 6 ? std::stoi(argv[5]) : 100);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_link: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s table [quick|full] [SECTION...] | ceiling | echo-server PORT | "
               "probe ADDRESS PORT SECONDS [INTERVAL_MS]\n",
               argv[0]);
  return 2;
}
