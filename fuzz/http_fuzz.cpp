// Arbitrary bytes through the HTTP front: request reading, limits, the router and
// handlers of every kind (quick, blocking, throwing), over one end of a
// socketpair that the server serves as an accepted connection.
//
// Input: the first byte seeds the split of the rest into up to eight writes, the
// first seven of 1 to 128 bytes (seed 0: one write); each write waits until the
// server has read the one before, so that the server sees the same split in its
// reads. Then the writing
// side is shut down and the answer read to its end. The server must close every
// connection within the time-outs, and whatever it sends must be HTTP answers.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http.hpp"

namespace {

using vemora::http::Request;
using vemora::http::ResponseWriter;

struct Front {
  vemora::http::Router router;
  std::unique_ptr<vemora::http::Server> server;
};

Front& front() {
  static Front* f = [] {
    auto* made = new Front();  // NOLINT(cppcoreguidelines-owning-memory): lives until exit
    auto check = [](const vemora::Error& err) {
      if (err) std::abort();
    };
    check(made->router.Handle("/healthz", [](ResponseWriter& w, const Request& r) {
      w.Headers().Set("Content-Type", "application/json");
      w.Headers().Set("X-Echo", std::string(r.Headers.Get("X-Echo")));
      if (w.Write("{\"status\":\"ok\"}\n")) return;
    }));
    check(made->router.Handle(
        "/metrics",
        [](ResponseWriter& w, const Request& r) {
          w.Headers().Set("Content-Type", "text/plain; version=0.0.4");
          if (w.Write("vemora_up 1\n" + r.RawQuery + "\n")) return;
        },
        /*blocking=*/true));
    check(made->router.Handle("/throw", [](ResponseWriter&, const Request&) -> void {
      throw std::runtime_error("fault");
    }));
    check(made->router.Handle(
        "/throw-blocking",
        [](ResponseWriter&, const Request&) -> void { throw std::runtime_error("fault"); },
        /*blocking=*/true));
    check(made->router.Handle("/empty", [](ResponseWriter& w, const Request&) {
      w.WriteHeader(204);
      if (w.Write("not sent")) return;
    }));
    vemora::http::ServerLimits limits;
    // Short enough that a run never waits long, with the real code paths.
    limits.headTimeout = std::chrono::seconds(3);
    limits.idleTimeout = std::chrono::seconds(3);
    limits.bodyTimeout = std::chrono::seconds(3);
    limits.lingerTimeout = std::chrono::milliseconds(500);
    limits.maxHeaderBytes = 4096;
    made->server =
        std::make_unique<vemora::http::Server>("127.0.0.1:0", made->router, std::move(limits));
    std::thread([made] { (void)made->server->ListenAndServe(); }).detach();
    for (int i = 0; i < 5000 && made->server->BoundPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (made->server->BoundPort() == 0) std::abort();
    return made;
  }();
  return *f;
}

// Reads what is there without waiting.
void drain(int fd, std::string& got, bool& closed) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    return;
  }
}

// Waits (up to `ms`) until the server has read everything written so far.
void waitConsumed(int fd, std::string& got, bool& closed, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!closed && std::chrono::steady_clock::now() < until) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
    drain(fd, got, closed);
    std::this_thread::yield();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Front& f = front();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (f.server->ServeConnection(sv[0])) std::abort();
  int fd = sv[1];

  std::uint32_t state = data[0] * 2654435761U + 1;
  bool whole = data[0] == 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;
  std::string got;
  bool closed = false;
  for (int writes = 1; left > 0 && !closed; ++writes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t chunk = whole || writes >= 8 ? left : std::min<std::size_t>(left, 1 + state % 128);
    ssize_t n = send(fd, rest, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server closed
      drain(fd, got, closed);
      pollfd p{fd, POLLOUT | POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    rest += n;
    left -= static_cast<std::size_t>(n);
    waitConsumed(fd, got, closed, 50);
  }
  shutdown(fd, SHUT_WR);
  // Every path ends the connection once the peer is done: within the time-outs.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!closed) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the server kept the connection open\n");
      std::abort();
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    drain(fd, got, closed);
  }
  close(fd);
  if (!got.empty() && std::string_view(got).substr(0, 9) != "HTTP/1.1 ") {
    std::fprintf(stderr, "not an HTTP answer: %.40s\n", got.c_str());
    std::abort();
  }
  return 0;
}
