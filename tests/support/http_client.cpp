/*
 * Speaks HTTP/1.1 to a server on loopback over plain sockets, so that tests can send exact bytes
 * and see the exact bytes that come back. A Connection gathers input in a buffer that fill()
 * extends and Read() cuts responses from, so bytes of a following response wait there for the next
 * call. Around it stand helpers that open sockets, hold or find a port, wait for a listener and
 * read a process's resident memory.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vemora::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int ConnectLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Binding without a port lets the kernel pick one and fixes only the source address. On Linux any
// 127.x.x.x address will do, so one test can appear as several clients.
int ConnectFrom(const std::string& from, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string RawResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

Connection::Connection(std::uint16_t port) : fd_(ConnectLoopback(port)) {}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool Connection::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::ShutdownWrite() {
  shutdown(fd_, SHUT_WR);
}

// False stands for a close, an error and 30 seconds of silence alike, so a response marked
// `closed` may also come from a server that merely stopped sending.
bool Connection::fill() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

RawResponse Connection::Read(bool head) {
  RawResponse r;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      r.closed = true;
      r.raw = buffer_;
      buffer_.clear();
      return r;
    }
  }
  std::string headerText = buffer_.substr(0, end);
  std::size_t lineEnd = headerText.find("\r\n");
  r.statusLine = headerText.substr(0, lineEnd);
  // In "HTTP/1.1 200" the code starts at index 9 and has 3 digits, hence the minimum of 12; a
  // shorter line leaves the status untouched.
  if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
  std::size_t pos = lineEnd == std::string::npos ? headerText.size() : lineEnd + 2;
  while (pos < headerText.size()) {
    std::size_t next = headerText.find("\r\n", pos);
    if (next == std::string::npos) next = headerText.size();
    std::string line = headerText.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  std::size_t bodyStart = end + 4;
  std::string length = r.Header("Content-Length");
  std::size_t want = 0;
  bool toClose = false;
  // The answer to a HEAD request may state a length though no body follows, so the caller has to
  // say `head`, or the read would wait for bytes that never come.
  if (!head && !length.empty()) {
    want = std::stoul(length);
  } else if (!head && length.empty() && r.status != 304 && r.status != 204) {
    toClose = true;  // a body up to the close
  }
  if (toClose) {
    while (fill()) {
    }
    r.closed = true;
    want = buffer_.size() - bodyStart;
  }
  while (buffer_.size() < bodyStart + want) {
    if (!fill()) {
      r.closed = true;
      break;
    }
  }
  // If the peer closed early, this takes what there is and the body is shorter than announced.
  std::size_t take = std::min(buffer_.size(), bodyStart + want);
  r.raw = buffer_.substr(0, take);
  r.body = buffer_.substr(std::min(bodyStart, take), take - std::min(bodyStart, take));
  buffer_.erase(0, take);
  return r;
}

std::string Connection::ReadAll() {
  while (fill()) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

bool Connection::PeerClosed(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  // Peeking leaves a waiting byte for the next read. Only an orderly close gives 0, so pending
  // data or a reset counts as not closed.
  return recv(fd_, &c, 1, MSG_PEEK) == 0;
}

RawResponse Exchange(std::uint16_t port, std::string_view request, bool head) {
  Connection c(port);
  if (!c.ok() || !c.Send(request)) return {};
  return c.Read(head);
}

std::string Get(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Port 0 lets the kernel choose, and getsockname tells which it was. Nothing here accepts; the
// socket just occupies the port until destruction.
TakenPort::TakenPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0) {
    throw std::runtime_error("cannot take a loopback port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TakenPort::~TakenPort() {
  close(fd_);
}

std::uint16_t FreePort() {
  // The temporary listener is gone by the time the caller has the number, which leaves the port
  // free to bind.
  return TakenPort().port();
}

bool WaitForPort(std::uint16_t port, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt is a real connection, so the server under test sees one that closes without
    // sending anything.
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long ResidentKiB(int pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (in >> word) {
    if (word == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  // Reached when the process is gone or its status has no such field.
  return -1;
}

}  // namespace vemora::testing
