/*
 * Stands up local HTTPS peers that answer under the host names of the built-in measurement
 * endpoints, runs the exporter against them and checks its log and metrics. The endpoint URLs come
 * from the default settings; their hosts go into a hosts file and their ports each get a peer. All
 * peers share one handler slot, so SetHandler changes the replies of peers already listening.
 * Sockets are opened through InNetworkNamespace, since a socket belongs to the namespace in which
 * it was created. The remaining functions parse log files, match expected lines in order and read
 * metric series.
 */
#include "support/simulated_internet.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "measure/client.hpp"

namespace vemora::testing {

// setns moves only the calling thread. Sockets it opened earlier stay in their old namespace, and
// threads it starts afterwards inherit the new one.
void JoinNetworkNamespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved because close may overwrite errno before the exception is built.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "setns " + path);
}

EndpointUrl ParseEndpointUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) throw std::invalid_argument("not an https URL: " + url);
  EndpointUrl e;
  e.url = url;
  const std::string rest = url.substr(kScheme.size());
  const std::size_t targetAt = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, targetAt);
  e.target = targetAt == std::string::npos ? "/" : rest.substr(targetAt);
  if (e.target.front() == '?') e.target.insert(0, "/");
  if (const std::size_t hash = e.target.find('#'); hash != std::string::npos) {
    e.target.erase(hash);
  }
  // A bracketed IPv6 address contains colons, which would break the port split below.
  if (authority.find_first_of("@[") != std::string::npos) {
    throw std::invalid_argument("user info or IP literal in " + url);
  }
  if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
    const int port = std::stoi(authority.substr(colon + 1));
    // Checked before narrowing to 16 bits, where 65536 would turn into 0. Text without a leading
    // number already makes stoi throw.
    if (port <= 0 || port > 65535) throw std::invalid_argument("bad port in " + url);
    e.port = static_cast<std::uint16_t>(port);
    authority.erase(colon);
  }
  if (authority.empty()) throw std::invalid_argument("no host in " + url);
  e.host = authority;
  return e;
}

std::vector<std::string> BuiltInEndpoints::Hosts() const {
  std::vector<std::string> hosts;
  for (const auto* list : {&download, &upload, &ping}) {
    for (const EndpointUrl& e : *list) {
      if (std::find(hosts.begin(), hosts.end(), e.host) == hosts.end()) hosts.push_back(e.host);
    }
  }
  return hosts;
}

// Each port appears once, in order of first use, because the constructor opens one peer per entry
// and a repeat would claim the same address and port twice.
std::vector<std::uint16_t> BuiltInEndpoints::Ports() const {
  std::vector<std::uint16_t> ports;
  for (const auto* list : {&download, &upload, &ping}) {
    for (const EndpointUrl& e : *list) {
      if (std::find(ports.begin(), ports.end(), e.port) == ports.end()) ports.push_back(e.port);
    }
  }
  return ports;
}

BuiltInEndpoints ReadBuiltInEndpoints() {
  const measure::Settings defaults = measure::DefaultSettings();
  BuiltInEndpoints endpoints;
  auto parse = [](const std::vector<std::string>& urls) {
    std::vector<EndpointUrl> parsed;
    for (const std::string& url : urls) parsed.push_back(ParseEndpointUrl(url));
    return parsed;
  };
  endpoints.download = parse(defaults.downloadServers);
  endpoints.upload = parse(defaults.uploadServers);
  endpoints.ping = parse(defaults.pingServers);
  return endpoints;
}

// Get copies the handler under the lock and the caller runs the copy outside it. A slow reply
// therefore blocks neither other requests nor SetHandler, and a request already being answered
// finishes with the old handler.
struct SimulatedInternet::HandlerSlot {
  mutable std::mutex mu;
  Handler handler;

  Handler Get() const {
    std::lock_guard lock(mu);
    return handler;
  }
};

// Reads DNS queries on 127.0.0.1:53 and never answers them.
struct SimulatedInternet::SilentResolver {
  int fd = -1;
  std::atomic<int> queries{0};
  std::atomic<bool> stopping{false};
  std::thread reader;

  SilentResolver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // A constructor that throws does not get its destructor run, so the socket is closed here.
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("silent resolver: cannot bind 127.0.0.1:53");
    }
    reader = std::thread([this] {
      while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit lets the loop look at stopping regularly; without it, the join in the
        // destructor could wait forever on a quiet socket.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[1500];
        if (::recv(fd, buf, sizeof buf, 0) > 0) ++queries;
      }
    });
  }
  ~SilentResolver() {
    stopping = true;
    // Joined before the socket is closed, so the reader never polls a closed descriptor or one
    // reused for something else.
    reader.join();
    ::close(fd);
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
};

SimulatedInternet::SimulatedInternet(Handler handler, std::vector<std::string> extraHosts)
    : SimulatedInternet(std::move(handler),
                        SimulatedInternetOptions{.extraHosts = std::move(extraHosts)}) {}

// With a link, the peers listen in the link's server namespace and its client namespace gets the
// test CA. Without one, a single namespace holds peers and clients alike, and only then can extra
// addresses or the silent resolver be used.
SimulatedInternet::SimulatedInternet(Handler handler, SimulatedInternetOptions options)
    : endpoints_(ReadBuiltInEndpoints()), slot_(std::make_shared<HandlerSlot>()) {
  slot_->handler = std::move(handler);
  std::vector<std::string> names = endpoints_.Hosts();
  names.insert(names.end(), options.extraHosts.begin(), options.extraHosts.end());
  std::vector<std::string> certNames = names;
  certNames.emplace_back("127.0.0.1");
  if (options.link) {
    if (!options.addresses.empty() || options.silentResolver) {
      throw std::invalid_argument(
          "a simulated internet behind a link has no further addresses "
          "and no silent resolver");
    }
    link_ = LinkEmulator::Create(*options.link, names);
    link_->Client().TrustCa(ca_.BundlePath(), options.trustTestCaOnly);
    // The server namespace's loopback answers for the link's far end over
    // IPv4; over IPv6 the peers answer on the far end's own address.
    const std::string listen = options.link->ipv6 == LinkSettings::Ipv6::kNone ? "127.0.0.1" : "::";
    // Each peer's lambda holds its own reference to the slot and fetches the handler anew for
    // every request.
    for (const std::uint16_t port : endpoints_.Ports()) {
      peers_.push_back(InNetworkNamespace(link_->Server().Name(), [&] {
        return std::make_unique<HttpsPeer>(
            ca_, [slot = slot_](const ReceivedRequest& r) { return slot->Get()(r); },
            PeerOptions{.names = certNames,
                        .port = port,
                        .address = listen,
                        .congestion = options.peerCongestion});
      }));
    }
    return;
  }
  ns_ = NetworkNamespace::Create(names);
  ns_->TrustCa(ca_.BundlePath(), options.trustTestCaOnly);
  const std::string dir = "/etc/netns/" + ns_->Name();
  if (!options.addresses.empty()) {
    // Create has already written this file, so the new entries are added to its text rather than
    // replacing it.
    std::string hosts = ReadFile(dir + "/hosts");
    for (const NamedAddress& a : options.addresses) {
      // Adding the address to lo makes it local to the namespace, so connections to it reach the
      // peers there instead of failing for lack of a route.
      const CommandResult added =
          RunCommand({"ip", "-n", ns_->Name(), "addr", "add", a.ip + "/32", "dev", "lo"});
      if (added.exitCode != 0) throw std::runtime_error("ip addr add: " + added.output);
      hosts += a.ip + "\t" + a.name + "\n";
      certNames.push_back(a.name);
      certNames.push_back(a.ip);
    }
    WriteFile(dir + "/hosts", hosts);
  }
  if (options.silentResolver) {
    // `ip netns exec` puts this file over /etc/resolv.conf inside. A DNS lookup then goes to the
    // resolver that never answers, and waits 20 seconds per try for two tries.
    WriteFile(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:20 attempts:2\n");
    resolver_ = InNetworkNamespace(ns_->Name(), [] { return std::make_unique<SilentResolver>(); });
  }
  // The listeners are made on a thread inside the namespace, so they listen there;
  // their accept and connection threads need no namespace of their own.
  const std::string listen = options.addresses.empty() ? "127.0.0.1" : "0.0.0.0";
  for (const std::uint16_t port : endpoints_.Ports()) {
    peers_.push_back(InNetworkNamespace(ns_->Name(), [this, port, &certNames, &listen, &options] {
      return std::make_unique<HttpsPeer>(
          ca_, [slot = slot_](const ReceivedRequest& r) { return slot->Get()(r); },
          PeerOptions{.names = certNames,
                      .port = port,
                      .address = listen,
                      .congestion = options.peerCongestion});
    }));
  }
}

SimulatedInternet::~SimulatedInternet() {
  // Peers first: stalled replies wake up and every connection closes, so a
  // process in the namespace sees its peers go away before it is stopped.
  peers_.clear();
  resolver_.reset();
  ns_.reset();
  link_.reset();
}

// Also 0 when no silent resolver was asked for.
int SimulatedInternet::DnsQueries() const {
  return resolver_ ? resolver_->queries.load() : 0;
}

void SimulatedInternet::SetHandler(Handler handler) {
  std::lock_guard lock(slot_->mu);
  slot_->handler = std::move(handler);
}

// Grouped by peer, in the order of the ports, so requests to different ports are not sorted by
// arrival.
std::vector<ReceivedRequest> SimulatedInternet::Requests() const {
  std::vector<ReceivedRequest> all;
  for (const auto& peer : peers_) {
    std::vector<ReceivedRequest> some = peer->Requests();
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

// For "[INFO] 12:00  [a.cpp:7]: k=v  started" this gives level INFO and message "started". Lines
// that do not fit the form are skipped without an error.
std::vector<LogLine> ParseLogFile(std::string_view text) {
  // "[LEVEL] time  [source:line]: fields  message"; fields are "key=value " each,
  // so the message starts after the first double blank behind "]:".
  std::vector<LogLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    // A last line without a line end still counts.
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Further lines of a message that spans several are dropped here, unless they begin with a
    // bracket themselves.
    if (!line.starts_with('[')) continue;
    const std::size_t levelEnd = line.find(']');
    // If no bracket was found, npos + 1 wraps to 0 and this search is harmless, as the next check
    // drops the line.
    const std::size_t sourceEnd = line.find("]:", levelEnd + 1);
    if (levelEnd == std::string_view::npos || sourceEnd == std::string_view::npos) continue;
    // The search begins at the colon, so it also finds the double blank that follows it directly
    // when a line has no fields.
    const std::size_t gap = line.find("  ", sourceEnd + 1);
    if (gap == std::string_view::npos) continue;
    lines.push_back({std::string(line.substr(1, levelEnd - 1)), std::string(line.substr(gap + 2))});
  }
  return lines;
}

bool Matches(const LogLine& line, const ExpectedLine& expected) {
  if (line.level != expected.level) return false;
  if (!expected.pattern) return line.message == expected.message;
  // The pattern must cover the whole message; to find a part of it, the pattern needs ".*" at its
  // ends.
  return std::regex_match(line.message, std::regex(expected.message));
}

// Lets literal text go into a pattern for ExpectedLine: "a.b" becomes "a\.b", which no longer
// matches "axb".
std::string RegexEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

::testing::AssertionResult LogInOrder(const std::vector<LogLine>& lines,
                                      const std::vector<ExpectedLine>& expected, std::size_t from,
                                      std::size_t* end) {
  // Other lines may lie between the expected ones. With log A, x, B and expected A, B from 0, A
  // matches at 0, x is passed over, B matches at 2 and the end is 3.
  std::size_t at = from;
  for (const ExpectedLine& want : expected) {
    while (at < lines.size() && !Matches(lines[at], want)) ++at;
    if (at == lines.size()) {
      auto failure = ::testing::AssertionFailure();
      failure << "missing (in order, from line " << from << ") [" << want.level << "] "
              << want.message << "\nlog:\n";
      for (std::size_t i = 0; i < lines.size(); ++i) {
        failure << i << " [" << lines[i].level << "] " << lines[i].message << "\n";
      }
      return failure;
    }
    // A matched line is used up, so two equal expectations need two lines in the log.
    ++at;
  }
  // The index after the last match, which a following call can take as its `from`. It is left
  // untouched on failure.
  if (end != nullptr) *end = at;
  return ::testing::AssertionSuccess();
}

// Asking the server to close means that the end of the stream also marks the end of the reply.
std::string ClosingRequest(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Decides by method alone and ignores the target; `head` answers everything that is neither GET
// nor POST, not just HEAD.
Reply MeasurementReply(const ReceivedRequest& r, std::uint64_t downloadBytes, Reply head) {
  if (r.method == "GET") return Reply{.generatedBytes = downloadBytes};
  if (r.method == "POST") {
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  }
  return head;
}

std::map<std::string, double> SeriesOf(const std::string& body) {
  std::map<std::string, double> series;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    // Splits at the last blank because label values may contain blanks: `m{a="b c"} 2` gives the
    // key `m{a="b c"}` and the value 2.
    const auto space = line.rfind(' ');
    // stod also accepts NaN and +Inf. If a series appears twice, the later value wins.
    series[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return series;
}

// The namespace must outlive this object: only its name is kept, and the process is owned here,
// not by the namespace.
ExporterUnderTest::ExporterUnderTest(const NetworkNamespace& ns,
                                     const std::vector<std::string>& extraArgs, std::uint16_t port,
                                     const std::string& extraConfig)
    : nsName_(ns.Name()), port_(port), logPath_(dir_.path() + "/vemora_exporter.log") {
  const std::string config = dir_.path() + "/vemora-exporter.yaml";
  // extraConfig follows the log block directly, so text indented by two blanks extends that block,
  // while unindented text starts a new top-level key.
  WriteFile(config, "address: 127.0.0.1\nport: " + std::to_string(port) +
                        "\nlog:\n  level: debug\n  log_path: " + logPath_ + "\n" + extraConfig);
  std::vector<std::string> argv = {VEMORA_EXPORTER_BIN, "--config.file=" + config};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<BackgroundProcess>(ns.Wrap(argv), dir_.path() + "/output.log");
}

ExporterUnderTest::~ExporterUnderTest() {
  process_.reset();  // stops it before its folder goes
}

bool ExporterUnderTest::WaitUntilListening(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return InNetworkNamespace(nsName_, [&] {
    while (std::chrono::steady_clock::now() < deadline) {
      // Checked first in each round, so an exporter that exits during start-up ends the wait at
      // once instead of using up the timeout.
      if (!process_->Running()) return false;
      if (Connection(port_).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  });
}

// Opens a new connection for each call. If connecting or sending fails, the result is a default
// RawResponse, not an exception.
RawResponse ExporterUnderTest::Request(std::string_view method, std::string_view target) const {
  const std::string request = ClosingRequest(method, target);
  return InNetworkNamespace(nsName_, [&] {
    Connection c(port_);
    if (!c.ok() || !c.Send(request)) return RawResponse{};
    // A reply to HEAD has no body even when its headers state a length, so the reader must know
    // the method.
    return c.Read(method == "HEAD");
  });
}

std::unique_ptr<Connection> ExporterUnderTest::Connect() const {
  // The socket keeps the namespace it was created in, so the caller can go on using the connection
  // from a thread outside.
  return InNetworkNamespace(nsName_, [&] { return std::make_unique<Connection>(port_); });
}

std::vector<LogLine> ExporterUnderTest::Log() const {
  return ParseLogFile(LogText());
}

std::string ExporterUnderTest::LogText() const {
  // Empty as long as the exporter has not created its log file.
  return ReadFile(logPath_);
}

}  // namespace vemora::testing
