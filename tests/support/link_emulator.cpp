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

namespace vemora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRealtimePriority = 10;
std::map<std::string, std::string> readStats(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string key, value;
  while (in >> key >> value) values[key] = value;
  return values;
}

LinkDirectionStats directionStats(const std::map<std::string, std::string>& v,
                                  const std::string& name) {
  auto number = [&](const char* key) -> std::uint64_t {
    auto it = v.find(name + "." + key);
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

bool overloaded(const LinkDirectionStats& s, double seconds) {
  const bool busy = seconds > 0.5 && s.cpuSeconds > 0.9 * seconds;
  return s.ringDrops + s.kernelDrops + s.writeErrors + s.stalled > 0 ||
         s.late > std::max<std::uint64_t>(10, s.delivered / 20) || busy;
}

std::string describe(const char* name, const LinkDirectionStats& s) {
  std::ostringstream out;
  out << name << ": " << s.packets << " packets, " << s.delivered << " delivered, " << s.lost
      << " lost, " << s.bufferDrops << " buffer drops, " << s.ringDrops + s.kernelDrops
      << " overflow drops, " << s.writeErrors << " write errors, " << s.late << " late, "
      << s.stalled << " stalled (worst " << static_cast<double>(s.maxLate.count()) / 1e6
      << " ms), max queue " << s.maxQueued << ", " << s.reads << " reads, " << s.writes
      << " writes, cpu " << s.cpuSeconds << " s";
  return out.str();
}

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
  d.seconds -= earlier.seconds;
  d.down = since(down, earlier.down);
  d.up = since(up, earlier.up);
  return d;
}

bool LinkStats::Overloaded() const {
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
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
  close(fd);
  return "";
}

int SocketIn(const std::string& nsName, int type) {
  if (nsName.empty()) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    return fd;
  }
  int fd = -1;
  int error = 0;
  std::thread([&] {
    const std::string path = "/run/netns/" + nsName;
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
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

std::unique_ptr<LinkEmulator> LinkEmulator::Create(const LinkSettings& settings,
                                                   const std::vector<std::string>& hosts) {
  std::unique_ptr<LinkEmulator> link(new LinkEmulator());
  link->settings_ = settings;
  link->client_ = NetworkNamespace::Create(hosts, kServerAddress);
  link->server_ = NetworkNamespace::Create({});
  link->statsFile_ = link->client_->TempDir() / "link-stats";

  std::vector<std::string> argv = {VEMORA_LINKEMU_BIN,
                                   "--client-ns",
                                   link->client_->Name(),
                                   "--server-ns",
                                   link->server_->Name(),
                                   "--down",
                                   FormatLinkDirection(settings.down),
                                   "--up",
                                   FormatLinkDirection(settings.up),
                                   "--seed",
                                   std::to_string(settings.seed),
                                   "--mtu",
                                   std::to_string(settings.mtu),
                                   "--client-address",
                                   kClientAddress,
                                   "--server-address",
                                   kServerAddress,
                                   "--server-loopback",
                                   "--stats",
                                   link->statsFile_.string()};
  if (!settings.offload) argv.push_back("--no-offload");
  if (settings.realtime) {
    argv.insert(argv.end(), {"--realtime", std::to_string(kRealtimePriority)});
  }
  link->forwarder_ =
      std::make_unique<BackgroundProcess>(argv, link->client_->TempDir() / "linkemu.log");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (link->forwarder_->Output().find("ready\n") == std::string::npos) {
    if (!link->forwarder_->Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the link's forwarder did not come up: " +
                               link->forwarder_->Output());
    }
    std::this_thread::sleep_for(5ms);
  }
  return link;
}

LinkEmulator::~LinkEmulator() {
  forwarder_.reset();
  server_.reset();
  client_.reset();
}

LinkStats LinkEmulator::Stats() {
  const std::uint64_t want = ++seq_;
  if (!forwarder_->Running() || kill(forwarder_->Pid(), SIGUSR1) != 0) {
    throw std::runtime_error("the link's forwarder has ended: " + forwarder_->Output());
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::map<std::string, std::string> v = readStats(statsFile_);
    if (auto it = v.find("seq"); it != v.end() && std::stoull(it->second) >= want) {
      LinkStats s;
      s.seconds = std::stod(v["seconds"]);
      s.realtime = v["realtime"] == "1";
      s.down = directionStats(v, "down");
      s.up = directionStats(v, "up");
      return s;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the link's forwarder wrote no counters: " + forwarder_->Output());
    }
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace vemora::testing
