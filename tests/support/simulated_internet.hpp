#pragma once

// A private internet for the real binary: inside a fresh network namespace every
// host name of the measurement client's built-in endpoint lists resolves to
// 127.0.0.1, where in-process HTTPS peers listen on the endpoints' ports with a
// certificate from a test CA that only commands run in the namespace trust. The
// unmodified service binary runs there and measures against the peers as if they
// were the public endpoints.
//
// Needs root, like NetworkNamespace: call NetnsUnavailableReason() first.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/http_client.hpp"
#include "support/https_peer.hpp"
#include "support/link_emulator.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace vemora::testing {

// Moves the calling thread into the network namespace `name` (as made by
// `ip netns add`). Network namespaces belong to threads, so this is sound in a
// multi-threaded process; a socket keeps the namespace it was created in, whichever
// thread uses it later. Throws std::system_error.
void JoinNetworkNamespace(const std::string& name);

// Runs `fn` on a new thread that has joined the namespace `name`, waits for it and
// returns its result (or rethrows its exception).
template <class F>
std::invoke_result_t<F&> InNetworkNamespace(const std::string& name, F fn) {
  using Result = std::invoke_result_t<F&>;
  std::packaged_task<Result()> task([&name, &fn]() -> Result {
    JoinNetworkNamespace(name);
    return fn();
  });
  std::future<Result> result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

// One URL of the built-in endpoint lists, taken apart.
struct EndpointUrl {
  std::string url;
  std::string host;
  std::uint16_t port = 443;  // the URL's port, 443 when it names none
  std::string target;        // path and query as a request line carries them; "/" when empty
};

// "https://host[:port][/path][?query]"; throws std::invalid_argument otherwise.
EndpointUrl ParseEndpointUrl(const std::string& url);

// The measurement client's built-in lists, in their order of use, read from the
// client's own defaults so that the test follows any change of a host.
struct BuiltInEndpoints {
  std::vector<EndpointUrl> download;
  std::vector<EndpointUrl> upload;
  std::vector<EndpointUrl> ping;

  // Every host name once, in order of first appearance.
  [[nodiscard]] std::vector<std::string> Hosts() const;
  // Every port once.
  [[nodiscard]] std::vector<std::uint16_t> Ports() const;
};

BuiltInEndpoints ReadBuiltInEndpoints();

// A further address on the namespace's loopback and a name that resolves to it,
// so that an endpoint can stand for a public, a private or a link-local host.
struct NamedAddress {
  std::string name;
  std::string ip;  // IPv4
};

struct SimulatedInternetOptions {
  // Resolve to 127.0.0.1 like the built-in hosts and are in the peers'
  // certificates too, for configured endpoints beside the built-in ones.
  std::vector<std::string> extraHosts = {};
  // Further addresses; the peers answer on every address of the namespace, and
  // their certificates hold these names and addresses.
  std::vector<NamedAddress> addresses = {};
  // A DNS server on 127.0.0.1:53 in the namespace that reads every query and
  // never answers, named in the namespace's resolv.conf (bind-mounted over
  // /etc/resolv.conf by `ip netns exec`) with "options timeout:20 attempts:2":
  // a name outside the hosts file then stalls glibc's resolver for 40 s.
  bool silentResolver = false;
  // Puts the peers behind an emulated link: they listen in the link's server
  // namespace, and Namespace() is its client namespace, where the hosts resolve
  // to the far end of the link and the test CA is trusted. Not with
  // `addresses` or `silentResolver`.
  std::optional<LinkSettings> link = std::nullopt;
  // TCP congestion control of the peers' connections (PeerOptions::congestion).
  std::string peerCongestion = {};
  // The namespace trusts the test CA alone, not the system's roots as well:
  // TLS clients then set up their connections without parsing a large bundle
  // (see NetworkNamespace::TrustCa).
  bool trustTestCaOnly = false;
};

// The namespace, the test CA and one HTTPS peer per endpoint port, all answering
// through one handler that the test may swap at any time. Requests to every host
// and port are recorded. The destructor stops the peers, then removes the
// namespace with whatever still runs in it.
//
// Owned by one test. SetHandler and Requests are thread-safe; the handler runs on
// the peers' connection threads and must be thread-safe itself.
class SimulatedInternet {
 public:
  // Throws std::runtime_error when the namespace or a peer cannot be set up.
  // `extraHosts` resolve to the same peers and are in their certificates too, for
  // configured endpoints beside the built-in ones.
  explicit SimulatedInternet(Handler handler, std::vector<std::string> extraHosts = {});
  SimulatedInternet(Handler handler, SimulatedInternetOptions options);
  ~SimulatedInternet();
  SimulatedInternet(const SimulatedInternet&) = delete;
  SimulatedInternet& operator=(const SimulatedInternet&) = delete;

  // Where the exporter under test runs: the peers' namespace, or with a link
  // its client side.
  [[nodiscard]] NetworkNamespace& Namespace() { return link_ ? link_->Client() : *ns_; }
  // The link in front of the peers; null without one.
  [[nodiscard]] LinkEmulator* Link() { return link_.get(); }
  [[nodiscard]] const BuiltInEndpoints& Endpoints() const { return endpoints_; }
  void SetHandler(Handler handler);
  // Every request received so far, peer by peer, each peer's in arrival order.
  [[nodiscard]] std::vector<ReceivedRequest> Requests() const;
  // A CA bundle that trusts the peers, for a client run in this process.
  [[nodiscard]] const std::string& CaBundle() const { return ca_.BundlePath(); }
  // Queries the silent resolver has received so far.
  [[nodiscard]] int DnsQueries() const;

  struct HandlerSlot;
  struct SilentResolver;

 private:
  BuiltInEndpoints endpoints_;
  TestCa ca_;
  std::unique_ptr<LinkEmulator> link_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::shared_ptr<HandlerSlot> slot_;
  std::vector<std::unique_ptr<HttpsPeer>> peers_;
  std::unique_ptr<SilentResolver> resolver_;
};

// One line of the service's log file.
struct LogLine {
  std::string level;    // "INFO", "WARNING", "ERROR", "DEBUG"
  std::string message;  // without fields and without the time and source
};

// The lines of a log file in the service's file format; continuation lines of
// multi-line messages are dropped.
std::vector<LogLine> ParseLogFile(std::string_view text);

// An expected log line: the message exactly, or matched whole by a regular
// expression.
struct ExpectedLine {
  std::string level;
  std::string message;
  bool pattern = false;
};
inline ExpectedLine Exactly(std::string level, std::string message) {
  return {std::move(level), std::move(message), false};
}
inline ExpectedLine Matching(std::string level, std::string regex) {
  return {std::move(level), std::move(regex), true};
}
bool Matches(const LogLine& line, const ExpectedLine& expected);
// `text` with the characters that mean something in a regular expression escaped.
std::string RegexEscape(std::string_view text);

// Finds `expected` in `lines` in this order, other lines allowed in between,
// starting at `from`. On success `end` (when given) is the index after the last match.
::testing::AssertionResult LogInOrder(const std::vector<LogLine>& lines,
                                      const std::vector<ExpectedLine>& expected,
                                      std::size_t from = 0, std::size_t* end = nullptr);

// The unmodified service binary run inside the namespace, listening on
// 127.0.0.1:`port` there, with a configuration file that sends its log, at debug
// level, to a scratch folder of its own. Stopped (SIGTERM, then SIGKILL) and its
// folder removed when destroyed.
//
// Owned by one test; not thread-safe except Request, which may run on any thread.
class ExporterUnderTest {
 public:
  // `extraConfig` is appended to the configuration file (top-level YAML keys).
  ExporterUnderTest(const NetworkNamespace& ns, const std::vector<std::string>& extraArgs = {},
                    std::uint16_t port = 9119, const std::string& extraConfig = "");
  ~ExporterUnderTest();
  ExporterUnderTest(const ExporterUnderTest&) = delete;
  ExporterUnderTest& operator=(const ExporterUnderTest&) = delete;

  [[nodiscard]] BackgroundProcess& Process() { return *process_; }
  // Waits until the listener accepts a TCP connection; sends nothing, so a rate
  // limiter loses no token to it.
  bool WaitUntilListening(std::chrono::seconds timeout);
  // One request on a new connection from inside the namespace, read to its end.
  // An empty response (status 0) when nothing answered.
  [[nodiscard]] RawResponse Request(std::string_view method, std::string_view target) const;
  // Connects from inside the namespace; the connection stays in it.
  [[nodiscard]] std::unique_ptr<Connection> Connect() const;
  [[nodiscard]] std::vector<LogLine> Log() const;
  [[nodiscard]] std::string LogText() const;
  // Standard output and standard error so far.
  [[nodiscard]] std::string Output() const { return process_->Output(); }

 private:
  std::string nsName_;
  std::uint16_t port_;
  TempDir dir_;
  std::string logPath_;
  std::unique_ptr<BackgroundProcess> process_;
};

// The request line and headers of a plain HTTP/1.1 request that asks the server
// to close the connection after answering.
std::string ClosingRequest(std::string_view method, std::string_view target);

// A measurement peer: `downloadBytes` of body for GET, a small JSON answer for
// POST, `head` for anything else (HEAD).
Reply MeasurementReply(const ReceivedRequest& r, std::uint64_t downloadBytes, Reply head = {});

// The series of a text exposition: "name{labels}" to value.
std::map<std::string, double> SeriesOf(const std::string& body);

}  // namespace vemora::testing
