/*
 * Builds a network link for tests from two network namespaces and a separate forwarder process
 * between them, and reads that process's counters. Create makes the namespaces, starts the
 * forwarder and waits for its ready line; for IPv6 it then adds addresses and host entries, on the
 * same device or on a second one with its own forwarder. A stats call signals the forwarder and
 * polls its file until the sequence number has caught up with the calls made. The counters become
 * LinkStats, which can be subtracted to judge a single interval. The forwarders are torn down
 * before the namespaces.
 */
#include "support/link_emulator.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/process.hpp"

namespace vemora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Passed to the forwarder with --realtime, and only when the settings ask for it.
constexpr int kRealtimePriority = 10;
// Reads pairs of words separated by white space. A file that does not exist yet gives an empty
// map, which lets the caller simply poll again; a repeated key keeps its last value.
std::map<std::string, std::string> readStats(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string key, value;
  while (in >> key >> value) values[key] = value;
  return values;
}

// Picks one direction's values out of the flat map, where keys look like "down.packets" and
// "up.packets".
LinkDirectionStats directionStats(const std::map<std::string, std::string>& v,
                                  const std::string& name) {
  auto number = [&](const char* key) -> std::uint64_t {
    auto it = v.find(name + "." + key);
    // A counter missing from the file reads as 0 and is not an error.
    return it == v.end() ? 0 : std::stoull(it->second);
  };
  LinkDirectionStats s;
  s.packets = number("packets");
  s.bytes = number("bytes");
  s.lost = number("lost");
  s.bufferDrops = number("buffer_drops");
  s.delivered = number("delivered");
  s.deliveredBytes = number("delivered_bytes");
  s.ringDrops = number("ring_drops");
  s.kernelDrops = number("kernel_drops");
  s.writeErrors = number("write_errors");
  s.late = number("late");
  s.stalled = number("stalled");
  s.reads = number("reads");
  s.writes = number("writes");
  s.maxLate = std::chrono::nanoseconds(number("max_late_ns"));
  s.maxQueued = number("max_queued");
  auto cpu = v.find(name + ".cpu_seconds");
  s.cpuSeconds = cpu == v.end() ? 0 : std::stod(cpu->second);
  return s;
}

// Tells whether the forwarder failed to keep up, so that a measurement may not reflect the
// configured link. Packets counted as `lost` or `bufferDrops` play no part in it.
bool overloaded(const LinkDirectionStats& s, double seconds) {
  // CPU use counts only for spans over half a second. In 2 s, 1.9 s of CPU time is above the limit
  // of 1.8 and means busy.
  const bool busy = seconds > 0.5 && s.cpuSeconds > 0.9 * seconds;
  // One ring drop, kernel drop, write error or stall is enough. Late packets get an allowance of a
  // twentieth of those delivered, but at least 10: 1000 delivered allow 50, and 100 delivered
  // allow 10 instead of 5.
  return s.ringDrops + s.kernelDrops + s.writeErrors + s.stalled > 0 ||
         s.late > std::max<std::uint64_t>(10, s.delivered / 20) || busy;
}

std::string describe(const char* name, const LinkDirectionStats& s) {
  std::ostringstream out;
  // Ring and kernel drops appear as one sum, and the worst delay is turned from nanoseconds into
  // milliseconds: 2500000 prints as 2.5.
  out << name << ": " << s.packets << " packets, " << s.delivered << " delivered, " << s.lost
      << " lost, " << s.bufferDrops << " buffer drops, " << s.ringDrops + s.kernelDrops
      << " overflow drops, " << s.writeErrors << " write errors, " << s.late << " late, "
      << s.stalled << " stalled (worst " << static_cast<double>(s.maxLate.count()) / 1e6
      << " ms), max queue " << s.maxQueued << ", " << s.reads << " reads, " << s.writes
      << " writes, cpu " << s.cpuSeconds << " s";
  return out.str();
}

// Subtracts the running totals. `maxLate` and `maxQueued` keep the values of `now`, since a peak
// cannot be split by subtraction; they still cover the whole run. `then` has to be an earlier
// reading of the same forwarder.
LinkDirectionStats since(const LinkDirectionStats& now, const LinkDirectionStats& then) {
  LinkDirectionStats d = now;
  d.packets -= then.packets;
  d.bytes -= then.bytes;
  d.lost -= then.lost;
  d.bufferDrops -= then.bufferDrops;
  d.delivered -= then.delivered;
  d.deliveredBytes -= then.deliveredBytes;
  d.ringDrops -= then.ringDrops;
  d.kernelDrops -= then.kernelDrops;
  d.writeErrors -= then.writeErrors;
  d.late -= then.late;
  d.stalled -= then.stalled;
  d.reads -= then.reads;
  d.writes -= then.writes;
  d.cpuSeconds -= then.cpuSeconds;
  return d;
}

}  // namespace

LinkStats LinkStats::Since(const LinkStats& earlier) const {
  LinkStats d = *this;
  // The time is subtracted as well, so that `Overloaded` on the result compares CPU time with the
  // length of the interval.
  d.seconds -= earlier.seconds;
  d.down = since(down, earlier.down);
  d.up = since(up, earlier.up);
  return d;
}

bool LinkStats::Overloaded() const {
  // One overloaded direction is enough to mark the whole link.
  return overloaded(down, seconds) || overloaded(up, seconds);
}

std::string LinkStats::Describe() const {
  std::ostringstream out;
  out << seconds << " s, " << (realtime ? "real-time" : "normal priority") << "; "
      << describe("down", down) << "; " << describe("up", up)
      << (Overloaded() ? "; OVERLOADED" : "");
  return out.str();
}

std::string LinkUnavailableReason() {
  if (std::string reason = NetnsUnavailableReason(); !reason.empty()) return reason;
  // Opening the device tests permission as well as presence. An empty result means that the link
  // can be used.
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
  close(fd);
  return "";
}

int SocketIn(const std::string& nsName, int type) {
  // An empty name means the caller's own namespace, which needs no switch. In both cases the
  // caller owns the returned socket.
  if (nsName.empty()) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    return fd;
  }
  int fd = -1;
  int error = 0;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it is. A socket keeps the namespace it was created in, even after that
  // thread has ended. The immediate join lets the thread write `fd` and `error` by reference.
  std::thread([&] {
    const std::string path = "/run/netns/" + nsName;
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      // errno belongs to each thread, so it has to be copied before this one ends.
      error = errno;
    } else {
      fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) error = errno;
    }
    if (ns >= 0) close(ns);
  }).join();
  if (fd < 0) throw std::system_error(error, std::generic_category(), "socket in " + nsName);
  return fd;
}

namespace {

// Starts a forwarder and waits until it carries packets.
std::unique_ptr<BackgroundProcess> startForwarder(const std::vector<std::string>& argv,
                                                  const fs::path& log) {
  auto forwarder = std::make_unique<BackgroundProcess>(argv, log);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (forwarder->Output().find("ready\n") == std::string::npos) {
    // A forwarder that has exited fails at once instead of using up the 10 seconds, and the
    // message carries its output to show why.
    if (!forwarder->Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the link's forwarder did not come up: " + forwarder->Output());
    }
    std::this_thread::sleep_for(5ms);
  }
  return forwarder;
}

// Asks a forwarder for its counters (SIGUSR1) and reads them once written.
LinkStats forwarderStats(BackgroundProcess& forwarder, const fs::path& file, std::uint64_t want) {
  // `want` is the number of this request, counted per forwarder by the callers.
  if (!forwarder.Running() || kill(forwarder.Pid(), SIGUSR1) != 0) {
    throw std::runtime_error("the link's forwarder has ended: " + forwarder.Output());
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::map<std::string, std::string> v = readStats(file);
    // The file may still hold the answer to an earlier request. If `want` is 4, a file with seq 3
    // is passed over and read again 2 ms later, until 5 seconds are up.
    if (auto it = v.find("seq"); it != v.end() && std::stoull(it->second) >= want) {
      LinkStats s;
      s.seconds = std::stod(v["seconds"]);
      s.realtime = v["realtime"] == "1";
      s.down = directionStats(v, "down");
      s.up = directionStats(v, "up");
      return s;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the link's forwarder wrote no counters: " + forwarder.Output());
    }
    std::this_thread::sleep_for(2ms);
  }
}

// The IPv6 addresses of one end of the link, ready at once (no duplicate
// address detection), with the link's prefix routed over the device.
void addIpv6(const NetworkNamespace& ns, const std::string& device, const std::string& address) {
  const CommandResult added = RunCommand(
      {"ip", "-n", ns.Name(), "-6", "addr", "add", address + "/64", "dev", device, "nodad"});
  // The command's own output goes into the exception, since the exit code alone would not tell the
  // cause.
  if (added.exitCode != 0) throw std::runtime_error("ip -6 addr add: " + added.output);
}

}  // namespace

std::unique_ptr<LinkEmulator> LinkEmulator::Create(const LinkSettings& settings,
                                                   const std::vector<std::string>& hosts) {
  // Filled in step by step while the pointer owns it, so a throw further down destroys the parts
  // that already exist.
  std::unique_ptr<LinkEmulator> link(new LinkEmulator());
  link->settings_ = settings;
  link->client_ = NetworkNamespace::Create(hosts, kServerAddress);
  link->server_ = NetworkNamespace::Create({});
  link->statsFile_ = link->client_->TempDir() / "link-stats";

  // Builds the command line for either forwarder. Directions, device, addresses and stats file
  // differ between the two; namespaces, seed, MTU, offload and priority are the same.
  const auto argvOf = [&](const LinkDirection& down, const LinkDirection& up,
                          const std::string& device, const std::string& clientAddress,
                          const std::string& serverAddress, const fs::path& stats) {
    std::vector<std::string> argv = {VEMORA_LINKEMU_BIN,
                                     "--client-ns",
                                     link->client_->Name(),
                                     "--server-ns",
                                     link->server_->Name(),
                                     "--down",
                                     FormatLinkDirection(down),
                                     "--up",
                                     FormatLinkDirection(up),
                                     "--seed",
                                     std::to_string(settings.seed),
                                     "--mtu",
                                     std::to_string(settings.mtu),
                                     "--device",
                                     device,
                                     "--client-address",
                                     clientAddress,
                                     "--server-address",
                                     serverAddress,
                                     "--stats",
                                     stats.string()};
    if (!settings.offload) argv.push_back("--no-offload");
    if (settings.realtime) {
      argv.insert(argv.end(), {"--realtime", std::to_string(kRealtimePriority)});
    }
    return argv;
  };

  // This link is set up whatever the IPv6 setting is; the stages below only add to it.
  std::vector<std::string> argv = argvOf(settings.down, settings.up, "vlink0", kClientAddress,
                                         kServerAddress, link->statsFile_);
  argv.push_back("--server-loopback");
  if (settings.ipv6 == LinkSettings::Ipv6::kSameLink) argv.push_back("--ipv6");
  link->forwarder_ = startForwarder(argv, link->client_->TempDir() / "linkemu.log");
  // Without IPv6 the link is complete here, and the hosts file stays as the namespace was created
  // with it.
  if (settings.ipv6 == LinkSettings::Ipv6::kNone) return link;

  std::string device = "vlink0";
  if (settings.ipv6 == LinkSettings::Ipv6::kOwnLink) {
    // A second device pair and forwarder for IPv6; its IPv4 addresses carry nothing.
    device = "vlink6";
    // A file of its own, because each forwarder numbers its answers separately.
    link->ipv6StatsFile_ = link->client_->TempDir() / "link6-stats";
    std::vector<std::string> argv6 = argvOf(settings.ipv6Down, settings.ipv6Up, device,
                                            "198.19.0.1", "198.19.0.2", link->ipv6StatsFile_);
    argv6.push_back("--ipv6");
    link->ipv6Forwarder_ = startForwarder(argv6, link->client_->TempDir() / "linkemu6.log");
  }
  // Comes after the forwarders have reported ready, because an address can only be added to a
  // device that exists.
  addIpv6(*link->client_, device, kClientAddress6);
  addIpv6(*link->server_, device, kServerAddress6);
  // The host names resolve to the far end over either family.
  const std::string hostsFile = "/etc/netns/" + link->client_->Name() + "/hosts";
  // The existing text is kept and the IPv6 lines go after it, one line with address, tab and name
  // for each host.
  std::string text = ReadFile(hostsFile);
  for (const std::string& host : hosts) text += std::string(kServerAddress6) + "\t" + host + "\n";
  WriteFile(hostsFile, text);
  return link;
}

LinkEmulator::~LinkEmulator() {
  // The forwarders go first, so that neither is still running when the namespaces they connect are
  // released.
  ipv6Forwarder_.reset();
  forwarder_.reset();
  server_.reset();
  client_.reset();
}

LinkStats LinkEmulator::Stats() {
  // The number goes up with every call, so the n-th call accepts only a file whose seq is at least
  // n.
  return forwarderStats(*forwarder_, statsFile_, ++seq_);
}

LinkStats LinkEmulator::Ipv6Stats() {
  // Without a second forwarder, IPv6 either shares the main link or is not there, so the main
  // link's counters are returned.
  if (!ipv6Forwarder_) return Stats();
  return forwarderStats(*ipv6Forwarder_, ipv6StatsFile_, ++ipv6Seq_);
}

}  // namespace vemora::testing
