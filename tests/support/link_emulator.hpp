#pragma once

// An emulated link for tests and benchmarks: a client and a server network
// namespace joined by TUN devices and a user-space forwarder (vemora_linkemu)
// that applies per direction a rate with a drop-tail buffer, a one-way delay
// with optional variation, and random loss. This machine's kernel has no netem,
// so delay and loss cannot come from tc.
//
// The client namespace reaches the server one at kServerAddress; the server
// namespace's loopback answers for it, so servers listening on 127.0.0.1 there
// (the tests' HTTPS peers) are reached across the link unchanged. Host names
// given to Create resolve to kServerAddress in the client namespace.
//
// Needs root, like NetworkNamespace: call LinkUnavailableReason() first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/link_model.hpp"
#include "support/netns.hpp"

namespace vemora::testing {

struct LinkSettings {
  LinkDirection down;  // server to client
  LinkDirection up;    // client to server
  // The loss and delay-variation draws follow from it (see LinkModel).
  std::uint64_t seed = 1;
  int mtu = 1500;
  // The forwarder's two threads run at a real-time priority, so that packets
  // leave on time while other work keeps the cores busy. Off, a loaded machine
  // delays them by milliseconds (LinkStats says so).
  bool realtime = true;
  // TCP segmentation offload on the TUN devices: senders hand over up to 64 kB
  // at once and receivers take joined segments, as with real network cards.
  // The link still applies every setting to each MTU-sized segment. Off, every
  // segment crosses the kernel on its own (slower; for comparison).
  bool offload = true;
  // IPv6 between kClientAddress6 and kServerAddress6 as well, where the host
  // names then resolve too: over this same link (kSameLink), or over a second
  // emulated link of its own with the settings `ipv6Down` and `ipv6Up`
  // (kOwnLink), so that the two families' paths differ. IPv6 packets are not
  // offloaded: the kernel segments them.
  enum class Ipv6 { kNone, kSameLink, kOwnLink };
  Ipv6 ipv6 = Ipv6::kNone;
  LinkDirection ipv6Down;
  LinkDirection ipv6Up;
};

// What one direction's forwarder thread has seen since the link came up.
struct LinkDirectionStats {
  std::uint64_t packets = 0;  // read from the sending side
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;         // dropped by the loss setting
  std::uint64_t bufferDrops = 0;  // dropped at the full bottleneck buffer
  std::uint64_t delivered = 0;
  std::uint64_t deliveredBytes = 0;
  // Failures of the emulator itself, not of the emulated link: packets its ring
  // had no room for, that a TUN device dropped because the forwarder did not
  // read fast enough, or whose write failed.
  std::uint64_t ringDrops = 0;
  std::uint64_t kernelDrops = 0;
  std::uint64_t writeErrors = 0;
  // Packets handed on more than 1 ms after they were due, and more than 20 ms
  // (the forwarder stood still: a virtual machine whose host throttles it
  // stops for up to 100 ms); the worst delay.
  std::uint64_t late = 0;
  std::uint64_t stalled = 0;
  std::chrono::nanoseconds maxLate{0};
  std::uint64_t maxQueued = 0;  // most packets at the bottleneck at once
  // System calls: offload packets read, packets (segments joined again) written.
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  double cpuSeconds = 0;  // of the direction's thread
};

struct LinkStats {
  double seconds = 0;  // since the link came up
  bool realtime = false;
  LinkDirectionStats down;
  LinkDirectionStats up;

  // True when the forwarder could not keep up: it dropped packets the settings
  // did not ask for, handed on more than 5 % of them (and more than 10) over
  // 1 ms late or any over 20 ms late (it stood still), or a thread of it was
  // busy over 90 % of the time (packets then wait unseen in the devices). What
  // was measured through such a link is not what the settings describe. A few
  // packets a little late are the machine's scheduling, not overload.
  [[nodiscard]] bool Overloaded() const;
  // What happened since `earlier` (a snapshot of the same link): the counters'
  // differences. The maxima (maxLate, maxQueued) stay those since the start.
  [[nodiscard]] LinkStats Since(const LinkStats& earlier) const;
  // The counters on one line, for failure messages and benchmark notes.
  [[nodiscard]] std::string Describe() const;
};

// Empty when this process can set up a link; otherwise why not.
std::string LinkUnavailableReason();

// A socket (SOCK_STREAM or SOCK_DGRAM, IPv4, close-on-exec) that belongs to
// the network namespace `nsName`, or to the calling thread's when empty: made
// on a thread that joined it. A socket keeps its namespace whichever thread
// uses it. Throws std::system_error.
int SocketIn(const std::string& nsName, int type);

// Owned by one test; not thread-safe. The destructor ends the forwarder, then
// removes both namespaces with whatever runs in them.
class LinkEmulator {
 public:
  static constexpr const char* kClientAddress = "198.18.0.1";
  static constexpr const char* kServerAddress = "198.18.0.2";
  static constexpr const char* kClientAddress6 = "fd00:198:18::1";
  static constexpr const char* kServerAddress6 = "fd00:198:18::2";

  // Throws std::runtime_error (after cleaning up) when a step fails.
  static std::unique_ptr<LinkEmulator> Create(const LinkSettings& settings,
                                              const std::vector<std::string>& hosts = {});
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  [[nodiscard]] NetworkNamespace& Client() { return *client_; }
  [[nodiscard]] NetworkNamespace& Server() { return *server_; }
  [[nodiscard]] const LinkSettings& Settings() const { return settings_; }

  // The forwarder's counters now. Throws std::runtime_error when it has ended.
  [[nodiscard]] LinkStats Stats();
  // Those of the IPv6 link of its own (Ipv6::kOwnLink); else the same as Stats().
  [[nodiscard]] LinkStats Ipv6Stats();
  // The forwarder's process, for tests of the emulator itself.
  [[nodiscard]] int ForwarderPid() const { return forwarder_->Pid(); }

 private:
  LinkEmulator() = default;

  LinkSettings settings_;
  std::unique_ptr<NetworkNamespace> client_;
  std::unique_ptr<NetworkNamespace> server_;
  std::filesystem::path statsFile_;
  std::filesystem::path ipv6StatsFile_;
  std::uint64_t seq_ = 0;  // of the counters asked of the forwarder
  std::uint64_t ipv6Seq_ = 0;
  // Last: they end before the namespaces go.
  std::unique_ptr<BackgroundProcess> forwarder_;
  std::unique_ptr<BackgroundProcess> ipv6Forwarder_;
};

}  // namespace vemora::testing
