#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vemora::testing {

// A blocking TCP connection to 127.0.0.1:`port`, or -1.
int ConnectLoopback(std::uint16_t port);

// The same from loopback address `from` (127.0.0.2, ...), so that one machine can
// stand for several peers; -1 on failure.
int ConnectFrom(const std::string& from, std::uint16_t port);

// A parsed HTTP/1.1 answer. Header names as sent.
struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string raw;      // every byte received for this answer
  bool closed = false;  // the server closed the connection after it

  [[nodiscard]] std::string Header(const std::string& name) const;
};

// A blocking loopback TCP connection for raw HTTP. Owns its socket.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  // Sends all of `data`; false when the peer is gone.
  bool Send(std::string_view data);
  void ShutdownWrite();
  // Reads one answer; `head` when it answers a HEAD request (no body follows).
  RawResponse Read(bool head = false);
  // Reads until the peer closes (or 30 s pass); returns what came.
  std::string ReadAll();
  // True when the peer has closed the connection (waits up to `ms`).
  bool PeerClosed(int ms);

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

// Sends `request` on a new connection and reads one answer.
RawResponse Exchange(std::uint16_t port, std::string_view request, bool head = false);

// "GET /path HTTP/1.1" with a Host header.
std::string Get(std::string_view method, std::string_view target);

// A loopback port that was free a moment ago.
std::uint16_t FreePort();

// A listening socket on a loopback port chosen by the system: keeps the port taken
// for as long as it lives.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Waits until something accepts on the port (up to `seconds`).
bool WaitForPort(std::uint16_t port, int seconds);

// Resident set size of this process in KiB.
long ResidentKiB(int pid = 0);

}  // namespace vemora::testing
