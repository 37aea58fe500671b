// vemora_linkemu: an emulated link between two network namespaces, for tests
// and benchmarks on a kernel without netem.
//
//   vemora_linkemu --client-ns NAME --server-ns NAME [--down SETTINGS] [--up SETTINGS]
//                  [--seed N] [--mtu BYTES] [--slots N] [--device NAME]
//                  [--client-address IP] [--server-address IP] [--server-loopback]
//                  [--realtime PRIORITY] [--no-offload] [--ipv6] [--stats FILE]
//
// Makes a TUN device in each namespace (both named --device, default "vlink0"),
// gives them the point-to-point addresses --client-address (198.18.0.1) and
// --server-address (198.18.0.2), and forwards every IP packet between them
// through one thread per direction that applies the direction's SETTINGS (see
// ParseLinkDirection: delay, jitter, rate, buffer, loss). "down" is server to
// client. With --server-loopback, packets for the server address reach the
// server namespace's 127.0.0.1 (and its answers leave under the server address),
// so that servers listening on loopback there are reachable across the link.
//
// The devices use TCP segmentation offload unless --no-offload: senders hand
// over packets of up to 64 kB, which the forwarder cuts into MTU-sized
// segments; every setting applies to those segments as on a wire.
//
// With --ipv6 the devices keep IPv6 (without router solicitations and duplicate
// address detection), so that addresses given to them afterwards carry IPv6
// across the link too. IPv6 packets cross as they are: no offload is offered
// for them (the kernel segments them), and --server-loopback does not apply to
// them (IPv6 has no route to a loopback address from outside); servers listen on
// the server namespace's own IPv6 address or on [::].
//
// --realtime runs the two forwarding threads at that SCHED_FIFO priority (1-99),
// so that packets leave on time on a busy machine.
//
// Prints "ready" once the link carries packets. SIGUSR1 writes the counters to
// FILE (atomically, "key value" lines with a rising "seq"); SIGTERM or SIGINT
// write them once more and end the link (the devices go with the process).

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/link_model.hpp"
#include "support/link_packets.hpp"

namespace {

using namespace vemora::testing;  // the link model and the packet helpers

// A packet delivered more than this after its due time counts as late: the
// forwarder did not keep up and the link was slower than set.
constexpr std::int64_t kLateNs = 1'000'000;
// One this late means the forwarder stood still: a virtual machine whose host
// throttles it stops for up to 100 ms.
constexpr std::int64_t kStalledNs = 20'000'000;
// Packets read per turn before due ones are written, so that neither side starves.
constexpr int kReadBatch = 64;
// How long before a lone packet is due the thread wakes up to wait for it
// awake, when it would otherwise sleep longer than kLongSleepNs.
constexpr std::int64_t kWakeEarlyNs = 100'000;
constexpr std::int64_t kLongSleepNs = 1'000'000;
// With more packets waiting, the thread sleeps at least this long: packets of a
// fast stream leave in batches, up to this much after they were due.
constexpr std::int64_t kCoalesceNs = 100'000;

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

struct Options {
  std::string clientNs, serverNs;
  LinkDirection down, up;
  std::uint64_t seed = 1;
  int mtu = 1500;
  std::size_t slots = 16384;
  std::string device = "vlink0";
  std::string clientAddress = "198.18.0.1";
  std::string serverAddress = "198.18.0.2";
  bool serverLoopback = false;
  std::string statsFile;
  int realtime = 0;
  bool offload = true;
  bool ipv6 = false;
};

// Puts the calling thread into a network namespace until destroyed.
class NamespaceVisit {
 public:
  explicit NamespaceVisit(const std::string& name) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) fail("open own network namespace");
    const std::string path = "/run/netns/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    const int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0) fail("setns " + path);
  }
  ~NamespaceVisit() {
    setns(home_, CLONE_NEWNET);
    close(home_);
  }
  NamespaceVisit(const NamespaceVisit&) = delete;
  NamespaceVisit& operator=(const NamespaceVisit&) = delete;

 private:
  int home_ = -1;
};

void writeSysctl(const std::string& path, const char* value) {
  std::ofstream out(path);
  out << value;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

ifreq interfaceRequest(const std::string& device) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", device.c_str());
  return ifr;
}

void setAddress(int sock, const std::string& device, unsigned long request,
                const std::string& address) {
  ifreq ifr = interfaceRequest(device);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
  if (ioctl(sock, request, &ifr) != 0) fail("set address " + address + " on " + device);
}

// The counters of one device, read over rtnetlink from a socket opened in its
// namespace.
class DeviceCounters {
 public:
  explicit DeviceCounters(int ifindex) : ifindex_(ifindex) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) fail("netlink socket");
  }
  ~DeviceCounters() { close(fd_); }
  DeviceCounters(const DeviceCounters&) = delete;
  DeviceCounters& operator=(const DeviceCounters&) = delete;

  // Zeros when the query fails: the counters are a diagnosis, not a result.
  rtnl_link_stats64 Read() const {
    struct {
      nlmsghdr header;
      ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++seq_;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = ifindex_;
    rtnl_link_stats64 stats{};
    if (send(fd_, &request, sizeof request, 0) < 0) return stats;
    alignas(nlmsghdr) char buffer[16384];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return stats;
    nlmsghdr header{};
    std::memcpy(&header, buffer, std::min(sizeof header, static_cast<std::size_t>(n)));
    const std::size_t len = std::min<std::size_t>(header.nlmsg_len, static_cast<std::size_t>(n));
    if (header.nlmsg_type != RTM_NEWLINK) return stats;
    // The attributes follow the header and the ifinfomsg, each 4-byte aligned.
    auto align = [](std::size_t v) { return (v + 3) & ~std::size_t{3}; };
    for (std::size_t at = align(sizeof(nlmsghdr)) + align(sizeof(ifinfomsg));
         at + sizeof(rtattr) <= len;) {
      rtattr attr{};
      std::memcpy(&attr, buffer + at, sizeof attr);
      if (attr.rta_len < sizeof attr || at + attr.rta_len > len) break;
      if (attr.rta_type == IFLA_STATS64 && attr.rta_len >= align(sizeof attr) + sizeof stats) {
        std::memcpy(&stats, buffer + at + align(sizeof attr), sizeof stats);
      }
      at += align(attr.rta_len);
    }
    return stats;
  }

 private:
  int fd_ = -1;
  int ifindex_;
  mutable std::uint32_t seq_ = 0;
};

// One end of the link: the TUN device in its namespace, configured and up.
struct End {
  int fd = -1;
  std::unique_ptr<DeviceCounters> counters;
};

End openEnd(const Options& o, const std::string& ns, const std::string& local,
            const std::string& peer, bool loopbackServer) {
  NamespaceVisit visit(ns);
  End end;
  end.fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (end.fd < 0) fail("open /dev/net/tun");
  ifreq ifr = interfaceRequest(o.device);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (ioctl(end.fd, TUNSETIFF, &ifr) != 0) fail("create TUN device " + o.device + " in " + ns);
  // Offloads: the kernel hands over TCP packets of up to 64 kB with the
  // checksum left undone, and takes them so, saving most of the per-packet
  // work of the senders, the receivers and the forwarder. The forwarder cuts
  // them into MTU-sized segments for the link.
  if (o.offload && ioctl(end.fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0) {
    fail("enable offloads on " + o.device);
  }

  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fail("socket");
  ifr = interfaceRequest(o.device);
  ifr.ifr_mtu = o.mtu;
  if (ioctl(sock, SIOCSIFMTU, &ifr) != 0) fail("set MTU");
  // The device's own queue towards us: deep enough for a burst while a thread
  // is descheduled; an overflow shows as the device's tx_dropped.
  ifr = interfaceRequest(o.device);
  ifr.ifr_qlen = 4096;
  if (ioctl(sock, SIOCSIFTXQLEN, &ifr) != 0) fail("set queue length");
  setAddress(sock, o.device, SIOCSIFADDR, local);
  setAddress(sock, o.device, SIOCSIFDSTADDR, peer);
  const std::string ipv6Conf = "/proc/sys/net/ipv6/conf/" + o.device + "/";
  if (o.ipv6) {
    // IPv6 for the test's own traffic only, ready at once: no router
    // solicitations, no duplicate address detection.
    writeSysctl(ipv6Conf + "accept_ra", "0");
    writeSysctl(ipv6Conf + "router_solicitations", "0");
    writeSysctl(ipv6Conf + "dad_transmits", "0");
  } else {
    // No IPv6 chatter (router solicitations) on the link: only the traffic of
    // the test crosses it, so loss and rate figures count nothing else.
    writeSysctl(ipv6Conf + "disable_ipv6", "1");
  }
  if (loopbackServer) {
    // Packets to and from 127.0.0.1 may cross this device.
    writeSysctl("/proc/sys/net/ipv4/conf/all/route_localnet", "1");
    writeSysctl("/proc/sys/net/ipv4/conf/" + o.device + "/route_localnet", "1");
  }
  ifr = interfaceRequest(o.device);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) fail("get flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) fail("bring up " + o.device);
  ifr = interfaceRequest(o.device);
  if (ioctl(sock, SIOCGIFINDEX, &ifr) != 0) fail("get index");
  close(sock);
  end.counters = std::make_unique<DeviceCounters>(ifr.ifr_ifindex);
  return end;
}

// Counters of one direction, written by its thread, read by the main thread.
struct Counters {
  std::atomic<std::uint64_t> packets{0}, bytes{0}, lost{0}, bufferDrops{0}, ringDrops{0},
      delivered{0}, deliveredBytes{0}, writeErrors{0}, late{0}, maxLateNs{0}, totalLateNs{0},
      maxQueued{0}, maxHeld{0}, reads{0}, writes{0}, stalled{0};
};

void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
void raise(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  if (value > counter.load(std::memory_order_relaxed)) {
    counter.store(value, std::memory_order_relaxed);
  }
}

// One direction: reads packets from `in`, cuts offload packets into the wire's
// segments, holds the segments in a ring of fixed slots in arrival order (the
// due times never decrease, so the ring is the whole schedule) and writes each
// to `out` when due, joining consecutive segments of one offload packet that
// are due together.
class Direction {
 public:
  Direction(int in, int out, const LinkDirection& settings, std::uint64_t seed, std::size_t slots,
            int mtu, LoopbackNat nat, int stopFd)
      : in_(in),
        out_(out),
        model_(settings, seed),
        nat_(nat),
        stopFd_(stopFd),
        capacity_(static_cast<std::size_t>(mtu) + 64),
        slotSize_((sizeof(Slot) + capacity_ + 63) / 64 * 64),
        slots_(slots),
        // Not value-initialised: untouched slots cost no memory.
        ring_(new unsigned char[slots * slotSize_]),
        scratch_(sizeof(VnetHeader) + 65536 + 256) {}

  Counters& Stats() { return stats_; }
  pthread_t& Thread() { return thread_; }
  // CPU time of the thread: live while it runs, its total once it has ended.
  double CpuSeconds() const {
    if (finished_.load()) return finalCpuSeconds_;
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(thread_, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  void Run() {
    prctl(PR_SET_TIMERSLACK, 1UL);  // wake up on time, not up to 50 us late
    pollfd fds[2] = {{in_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      const int got = readSome();
      deliverDue();
      if (got == kReadBatch) continue;  // likely more waiting
      if (held_ == 0) {
        if (!sleep(fds, -1)) break;
        continue;
      }
      const std::int64_t due = slot(head_)->dueNs;
      const std::int64_t left = due - nowNs();
      if (held_ > 1) {
        // A stream: wake up for a batch, as a network card's interrupt
        // coalescing does, not for each packet of a fast link.
        if (!sleep(fds, std::max(left, kCoalesceNs))) break;
        continue;
      }
      if (left <= kLongSleepNs) {
        if (!sleep(fds, std::max<std::int64_t>(0, left))) break;
        continue;
      }
      // A sleeping thread wakes up tens of microseconds after its time: for a
      // lone packet (a handshake, a probe on an idle link), wake up early and
      // wait out the rest awake, still taking in packets. Not for a stream of
      // them: that would cost a good part of a core.
      if (!sleep(fds, left - kWakeEarlyNs)) break;
      if (fds[0].revents != 0) continue;
      pollfd input = {in_, POLLIN, 0};
      while (nowNs() < due && poll(&input, 1, 0) == 0) {
      }
    }
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    finalCpuSeconds_ = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    finished_.store(true);
  }

 private:
  // Segments joined into one write at most (the iovec has two more entries).
  static constexpr std::size_t kMaxJoin = 64;

  // Waits up to `ns` (forever when negative) for input; false once stopped.
  bool sleep(pollfd (&fds)[2], std::int64_t ns) {
    const timespec timeout{ns / 1'000'000'000, ns % 1'000'000'000};
    fds[0].revents = fds[1].revents = 0;
    if (ppoll(fds, 2, ns < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
      fail("ppoll");
    }
    return fds[1].revents == 0;
  }

  struct Slot {
    std::int64_t dueNs;
    std::uint64_t group;  // the offload packet it was cut from; 0 for a packet of its own
    std::uint32_t len;
    std::uint16_t index;  // its place in the group
    std::uint16_t mss;
    TcpLayout layout;
    VnetHeader vnet;  // how to hand it on alone
  };

  Slot* slot(std::size_t i) { return reinterpret_cast<Slot*>(ring_.get() + i * slotSize_); }
  unsigned char* data(Slot* s) { return reinterpret_cast<unsigned char*>(s) + sizeof(Slot); }

  // Takes one packet (a segment, or a packet of its own already in `s`) through
  // the link model; keeps it in the ring when it is to be delivered.
  void admit(Slot* s, std::int64_t now, bool partial) {
    bump(stats_.packets);
    bump(stats_.bytes, s->len);
    const LinkVerdict v = model_.Admit(now, s->len);
    if (v.fate == LinkVerdict::Fate::kLost) {
      bump(stats_.lost);
      return;
    }
    if (v.fate == LinkVerdict::Fate::kBufferFull) {
      bump(stats_.bufferDrops);
      return;
    }
    raise(stats_.maxQueued, model_.Queued(now));
    s->dueNs = v.dueNs;
    nat_.Apply(data(s), s->len, partial);
    ++held_;
    raise(stats_.maxHeld, held_);
  }

  Slot* freeSlot() {
    if (held_ == slots_) {
      bump(stats_.packets);
      bump(stats_.ringDrops);
      return nullptr;
    }
    return slot((head_ + held_) % slots_);
  }

  int readSome() {
    int got = 0;
    while (got < kReadBatch) {
      const ssize_t n = read(in_, scratch_.data(), scratch_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fail("read from TUN");
        break;
      }
      ++got;
      bump(stats_.reads);
      const std::int64_t now = nowNs();
      if (static_cast<std::size_t>(n) < sizeof(VnetHeader)) continue;
      VnetHeader vnet;
      std::memcpy(&vnet, scratch_.data(), sizeof vnet);
      const unsigned char* packet = scratch_.data() + sizeof vnet;
      const std::size_t len = static_cast<std::size_t>(n) - sizeof vnet;
      const std::optional<TcpLayout> layout = TcpLayoutOf(packet, len);
      if ((vnet.gsoType & 0x7f) == kGsoTcp4 && vnet.gsoSize > 0 && layout &&
          layout->headers + vnet.gsoSize <= capacity_) {
        // The sender's offload packet: the wire carries its segments.
        const std::uint64_t group = ++groups_;
        const std::size_t count = SegmentCount(len, *layout, vnet.gsoSize);
        for (std::size_t i = 0; i < count; ++i) {
          Slot* s = freeSlot();
          if (s == nullptr) continue;
          s->len = static_cast<std::uint32_t>(
              WriteSegment(packet, len, *layout, vnet.gsoSize, i, data(s)));
          s->group = group;
          s->index = static_cast<std::uint16_t>(i);
          s->mss = vnet.gsoSize;
          s->layout = *layout;
          s->vnet = VnetHeader{.flags = kNeedsChecksum,
                               .gsoType = kGsoNone,
                               .hdrLen = static_cast<std::uint16_t>(layout->headers),
                               .csumStart = static_cast<std::uint16_t>(layout->ipHeader),
                               .csumOffset = 16};
          admit(s, now, true);
        }
        continue;
      }
      Slot* s = freeSlot();
      if (s == nullptr) continue;
      if (len > capacity_ || vnet.gsoType != kGsoNone) {  // not a packet this link carries
        bump(stats_.packets);
        bump(stats_.writeErrors);
        continue;
      }
      std::memcpy(data(s), packet, len);
      s->len = static_cast<std::uint32_t>(len);
      s->group = 0;
      s->layout = {};
      s->vnet = vnet;
      admit(s, now, (vnet.flags & kNeedsChecksum) != 0);
    }
    return got;
  }

  void deliverDue() {
    std::int64_t now = nowNs();
    while (held_ > 0) {
      Slot* first = slot(head_);
      if (first->dueNs > now) {
        now = nowNs();  // writes take time; look again before sleeping
        if (first->dueNs > now) break;
      }
      // The run of due segments that are consecutive in one offload packet.
      std::size_t count = 1;
      std::size_t payload = first->len - first->layout.headers;
      while (first->group != 0 && count < held_ && count < kMaxJoin) {
        Slot* next = slot((head_ + count) % slots_);
        if (next->group != first->group || next->index != first->index + count ||
            next->dueNs > now) {
          break;
        }
        payload += next->len - next->layout.headers;
        ++count;
      }
      iovec iov[kMaxJoin + 2];
      VnetHeader joined;
      if (count == 1) {
        iov[0] = {&first->vnet, sizeof(VnetHeader)};
        iov[1] = {data(first), first->len};
      } else {
        Slot* last = slot((head_ + count - 1) % slots_);
        WriteJoinedHeaders(data(first), data(last), first->layout, payload, joinedHeaders_);
        joined = VnetHeader{.flags = kNeedsChecksum,
                            .gsoType = kGsoTcp4,
                            .hdrLen = static_cast<std::uint16_t>(first->layout.headers),
                            .gsoSize = first->mss,
                            .csumStart = static_cast<std::uint16_t>(first->layout.ipHeader),
                            .csumOffset = 16};
        iov[0] = {&joined, sizeof joined};
        iov[1] = {joinedHeaders_, first->layout.headers};
        for (std::size_t i = 0; i < count; ++i) {
          Slot* s = slot((head_ + i) % slots_);
          iov[i + 2] = {data(s) + s->layout.headers, s->len - s->layout.headers};
        }
      }
      const bool written = writev(out_, iov, static_cast<int>(count == 1 ? 2 : count + 2)) >= 0;
      bump(stats_.writes);
      for (std::size_t i = 0; i < count; ++i) {
        Slot* s = slot(head_);
        if (written) {
          bump(stats_.delivered);
          bump(stats_.deliveredBytes, s->len);
        } else {
          bump(stats_.writeErrors);
        }
        const std::int64_t lateness = now - s->dueNs;
        if (lateness > kLateNs) bump(stats_.late);
        if (lateness > kStalledNs) bump(stats_.stalled);
        raise(stats_.maxLateNs, static_cast<std::uint64_t>(lateness));
        bump(stats_.totalLateNs, static_cast<std::uint64_t>(lateness));
        head_ = (head_ + 1) % slots_;
        --held_;
      }
    }
  }

  int in_, out_;
  LinkModel model_;
  LoopbackNat nat_;
  int stopFd_;
  std::size_t capacity_;
  std::size_t slotSize_;
  std::size_t slots_;
  std::unique_ptr<unsigned char[]> ring_;
  std::vector<unsigned char> scratch_;
  unsigned char joinedHeaders_[128];
  std::uint64_t groups_ = 0;
  std::size_t head_ = 0;
  std::size_t held_ = 0;
  Counters stats_;
  pthread_t thread_{};
  std::atomic<bool> finished_{false};
  double finalCpuSeconds_ = 0;
};

void writeStats(const std::string& file, std::uint64_t seq, double seconds, bool realtime,
                Direction& down, const End& server, Direction& up, const End& client) {
  std::string text = "seq " + std::to_string(seq) + "\nseconds " + std::to_string(seconds) +
                     "\nrealtime " + (realtime ? "1" : "0") + "\n";
  // "kernel_drops": packets the reading side's device dropped because its queue
  // towards us was full, plus any the writing side's device refused.
  auto add = [&text](const char* name, Direction& d, const End& from, const End& to) {
    const Counters& c = d.Stats();
    const std::string p = std::string(name) + ".";
    auto line = [&](const char* key, std::uint64_t v) {
      text += p + key + " " + std::to_string(v) + "\n";
    };
    // Read while the thread runs: the outcomes first, then the arrivals, so
    // that a snapshot never shows more delivered than arrived.
    const std::uint64_t delivered = c.delivered, deliveredBytes = c.deliveredBytes,
                        writeErrors = c.writeErrors, late = c.late, stalled = c.stalled,
                        writes = c.writes;
    line("packets", c.packets);
    line("bytes", c.bytes);
    line("lost", c.lost);
    line("buffer_drops", c.bufferDrops);
    line("ring_drops", c.ringDrops);
    line("delivered", delivered);
    line("delivered_bytes", deliveredBytes);
    line("write_errors", writeErrors);
    line("late", late);
    line("stalled", stalled);
    line("max_late_ns", c.maxLateNs);
    line("total_late_ns", c.totalLateNs);
    line("max_queued", c.maxQueued);
    line("max_held", c.maxHeld);
    line("reads", c.reads);
    line("writes", writes);
    line("kernel_drops", from.counters->Read().tx_dropped + to.counters->Read().rx_dropped);
    text += p + "cpu_seconds " + std::to_string(d.CpuSeconds()) + "\n";
  };
  add("down", down, server, client);
  add("up", up, client, server);
  const std::string tmp = file + ".tmp";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), file.c_str());
}

bool parseArgs(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-loopback") {
      o.serverLoopback = true;
      continue;
    }
    if (arg == "--no-offload") {
      o.offload = false;
      continue;
    }
    if (arg == "--ipv6") {
      o.ipv6 = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = "missing value for " + arg;
      return false;
    }
    const std::string value = argv[++i];
    auto number = [&](auto& out) {
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      if (ec != std::errc() || ptr != value.data() + value.size()) {
        error = "invalid number for " + arg + ": " + value;
        return false;
      }
      return true;
    };
    if (arg == "--client-ns") {
      o.clientNs = value;
    } else if (arg == "--server-ns") {
      o.serverNs = value;
    } else if (arg == "--down" || arg == "--up") {
      auto d = vemora::testing::ParseLinkDirection(value, error);
      if (!d) return false;
      (arg == "--down" ? o.down : o.up) = *d;
    } else if (arg == "--seed") {
      if (!number(o.seed)) return false;
    } else if (arg == "--mtu") {
      if (!number(o.mtu) || o.mtu < 576 || o.mtu > 9000) return error = "bad --mtu", false;
    } else if (arg == "--slots") {
      if (!number(o.slots) || o.slots < 16) return error = "bad --slots", false;
    } else if (arg == "--device") {
      o.device = value;
    } else if (arg == "--client-address") {
      o.clientAddress = value;
    } else if (arg == "--server-address") {
      o.serverAddress = value;
    } else if (arg == "--realtime") {
      if (!number(o.realtime) || o.realtime < 0 || o.realtime > 99) {
        return error = "bad --realtime", false;
      }
    } else if (arg == "--stats") {
      o.statsFile = value;
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  if (o.clientNs.empty() || o.serverNs.empty()) {
    error = "--client-ns and --server-ns are required";
    return false;
  }
  return true;
}

int run(const Options& o) {
  // The stop and stats signals go to the main thread alone.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  End client = openEnd(o, o.clientNs, o.clientAddress, o.serverAddress, false);
  End server = openEnd(o, o.serverNs, o.serverAddress, o.clientAddress, o.serverLoopback);
  const int stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) fail("eventfd");

  using Mode = LoopbackNat::Mode;
  const bool nat = o.serverLoopback;
  // Seeds differ per direction, so the two do not lose the same packets.
  unsigned char serverAddress[4];
  inet_pton(AF_INET, o.serverAddress.c_str(), serverAddress);
  Direction down(server.fd, client.fd, o.down, o.seed * 2 + 1, o.slots, o.mtu,
                 LoopbackNat(nat ? Mode::kSource : Mode::kNone, serverAddress), stopFd);
  Direction up(client.fd, server.fd, o.up, o.seed * 2, o.slots, o.mtu,
               LoopbackNat(nat ? Mode::kDestination : Mode::kNone, serverAddress), stopFd);
  auto guarded = [](Direction& d) {
    try {
      d.Run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vemora_linkemu: %s\n", e.what());
      std::_Exit(1);
    }
  };
  std::thread downThread(guarded, std::ref(down));
  std::thread upThread(guarded, std::ref(up));
  down.Thread() = downThread.native_handle();
  up.Thread() = upThread.native_handle();
  bool realtime = false;
  if (o.realtime > 0) {
    // A forwarder that waits behind other work releases packets late; as a
    // real-time thread it runs as soon as a packet is due (the kernel still
    // keeps 5 % of each core for everything else).
    sched_param param{};
    param.sched_priority = o.realtime;
    realtime = pthread_setschedparam(down.Thread(), SCHED_FIFO, &param) == 0 &&
               pthread_setschedparam(up.Thread(), SCHED_FIFO, &param) == 0;
    if (!realtime) std::fprintf(stderr, "vemora_linkemu: no real-time priority, running without\n");
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const std::int64_t start = nowNs();
  std::uint64_t seq = 0;
  auto dump = [&] {
    if (o.statsFile.empty()) return;
    writeStats(o.statsFile, ++seq, static_cast<double>(nowNs() - start) / 1e9, realtime, down,
               server, up, client);
  };
  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != SIGUSR1) break;
    dump();
  }
  const std::uint64_t one = 1;
  if (write(stopFd, &one, sizeof one) < 0) fail("stop");
  downThread.join();
  upThread.join();
  dump();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parseArgs(argc, argv, o, error)) {
    std::fprintf(stderr, "vemora_linkemu: %s\n", error.c_str());
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemora_linkemu: %s\n", e.what());
    return 1;
  }
}
