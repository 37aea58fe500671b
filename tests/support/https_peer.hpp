#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_ca.hpp"  // same-folder include: bench programs compile this file too

namespace vemora::testing {

// What the peer received in one request.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::uint64_t bodyBytes = 0;                 // after de-chunking
  bool chunked = false;
  int connection = 0;   // 1 for the peer's first accepted connection, and so on
  std::string address;  // the peer's own address that the connection reached
};

// How the peer answers one request.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waited before the status line is written (the request is read by then).
  std::chrono::milliseconds delay{0};
  // Write `body` in pieces of `pieceSize` with `pieceDelay` before each (a slow
  // link for a fixed body, such as a gzip member).
  bool paceBody = false;
  // Instead of `body`: this many bytes of 'x', announced with Content-Length and
  // written in pieces of `pieceSize` with `pieceDelay` before each. A huge value
  // makes a body that never ends within a test.
  std::optional<std::uint64_t> generatedBytes{};
  std::size_t pieceSize = 64 * 1024;
  std::chrono::milliseconds pieceDelay{0};
  // An early reply (see `EarlyHandler`): waited after it before the body is
  // read, so that nothing more of the body reaches the peer meanwhile.
  std::chrono::milliseconds holdBody{0};
  // Close the connection after this reply instead of keeping it alive.
  bool close = false;
  // Close the connection without answering at all (after `delay`).
  bool hangUp = false;
};

using Handler = std::function<Reply(const ReceivedRequest&)>;
// Sees a request once its head has been read; a reply it returns is written
// before the body is read (a peer that answers without reading the upload).
// The body is read after the reply, to keep the connection in step.
using EarlyHandler = std::function<std::optional<Reply>(const ReceivedRequest&)>;

struct PeerOptions {
  // Names the server certificate is issued for.
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  // Port to listen on; 0 lets the system choose.
  std::uint16_t port = 0;
  // Address to listen on; "0.0.0.0" answers on every IPv4 address, "::" on
  // every address of both families.
  std::string address = "127.0.0.1";
  // SO_RCVBUF of the connections, 0 for the system's: a small one bounds what a
  // peer that does not read takes in, as a slow link would.
  int receiveBuffer = 0;
  // Waited after accepting a connection, before the TLS handshake.
  std::chrono::milliseconds handshakeDelay{0};
  // Waited after a request's head before its body is read: with a small
  // `receiveBuffer`, a link that holds the body back and then lets it through
  // at once.
  std::chrono::milliseconds bodyDelay{0};
  // TCP congestion control of the connections (TCP_CONGESTION, e.g. "cubic");
  // empty for the network namespace's default. A name the kernel does not
  // have makes the constructor throw.
  std::string congestion{};
  EarlyHandler early{};
};

// A local HTTPS/1.1 server on 127.0.0.1 by default (on a port chosen by the system), for
// tests and benchmarks. Its certificate is issued by the given `TestCa` (which
// must outlive nothing: the certificate is copied). One thread accepts, one
// thread serves each connection with keep-alive; `handler` runs on those threads
// and must be thread-safe. Every request is recorded. Stop (or the destructor)
// closes the listener and every connection and joins the threads.
class HttpsPeer {
 public:
  HttpsPeer(const TestCa& ca, Handler handler, PeerOptions options = {});
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  std::uint16_t Port() const;
  // "https://127.0.0.1:<port>" followed by `target` ("/path?query", or "").
  std::string Url(std::string_view target = "") const;
  std::vector<ReceivedRequest> Requests() const;
  // Connections accepted so far (TLS handshake done or not).
  int Connections() const;
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `data` compressed as one gzip member.
std::string Gzip(std::string_view data);
// A gzip member that inflates to `mebibytes` MiB of zero bytes while itself
// being about a thousandth of that: the body of a decompression bomb.
std::string GzipZeros(std::uint64_t mebibytes);
// A port on 127.0.0.1 on which nothing listens (bound, then released).
std::uint16_t ClosedPort();

// A listener on 127.0.0.1 whose accept queue is full, so that the kernel
// drops every further SYN: a TCP connect to it never completes.
class BlackholePort {
 public:
  BlackholePort();
  ~BlackholePort();
  BlackholePort(const BlackholePort&) = delete;
  BlackholePort& operator=(const BlackholePort&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int listenFd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace vemora::testing
