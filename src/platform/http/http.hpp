#pragma once

// A small HTTP/1.x server layer: request and response types, a path router and a
// server with graceful shutdown. It knows nothing of the service that uses it.
// Beast and Asio stay out of this header so that its users compile fast.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace vemora::http {

// Header fields with case-insensitive names, stored in canonical form
// ("content-type" becomes "Content-Type"). Not thread-safe; owned by one request
// or response.
class Header {
 public:
  // Replaces every value of `key` with `value`.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // The first value of `key`, or empty.
  [[nodiscard]] std::string_view Get(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  // Every field, sorted by name, values of one name in the order they were added.
  [[nodiscard]] const std::multimap<std::string, std::string, std::less<>>& Fields() const {
    return fields_;
  }

 private:
  std::multimap<std::string, std::string, std::less<>> fields_;
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// One incoming request as handlers see it. The body is not part of it: handlers
// here never read one, and the server discards it.
struct Request {
  std::string Method;      // as sent: "GET", "HEAD", "BREW"
  std::string RequestURI;  // the request target as sent
  std::string Path;        // the target's path, percent-decoded
  std::string RawQuery;    // the target's query, without "?"
  std::string Proto;       // "HTTP/1.1"
  Header Headers;
  std::string RemoteAddr;
};

// Where a handler writes its answer. One writer belongs to one request and is used
// by one thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields to send; changes after the status has been written have no effect.
  virtual Header& Headers() = 0;
  // Sends the status; later calls are ignored. Write calls it with 200 when no
  // status was written before.
  virtual void WriteHeader(int status) = 0;
  virtual Error Write(std::string_view data) = 0;
  // Runs `work` where it may block for as long as it needs (a thread of its own in
  // the server) instead of on the caller's thread; the answer is complete when
  // `work` returns. Writers without threads run it at once.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep it
  virtual void RunBlocking(std::function<void()> work) { work(); }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

using HandlerFunction = std::function<void(ResponseWriter&, const Request&)>;

// The reason phrase of a status code ("Not Found"), or empty for an unknown one.
std::string_view StatusText(int status);

// The standard error reply: plain text `text` and a line feed, with status `status`.
void ReplyError(ResponseWriter& w, std::string_view text, int status);

// The shortest form of an absolute path: one slash between segments, no "." or
// ".." segments, a trailing slash kept; "" becomes "/".
std::string CleanPath(std::string_view path);

// Maps request paths to handlers.
//
// Patterns are exact paths, except that "/" also catches every path no other
// pattern matches. The method and the host do not matter. A path that is not in
// canonical form is answered with a permanent redirect to the canonical one, the
// query kept. Routes are added before serving starts; after that the router is
// only read, so any number of threads may serve through it at once.
class Router final : public Handler {
 public:
  // `blocking` handlers may take long (minutes); they run through
  // ResponseWriter::RunBlocking so that they hold no I/O thread.
  // Returns an error when the pattern is not a plain absolute path or is taken.
  Error Handle(std::string pattern, HandlerFunction handler, bool blocking = false);
  void ServeHTTP(ResponseWriter& w, const Request& r) override;

 private:
  struct Route {
    HandlerFunction handler;
    bool blocking = false;
  };
  std::map<std::string, Route, std::less<>> routes_;
};

// Returned by ListenAndServe after Shutdown: serving ended because it was asked to.
extern const Error ErrServerClosed;

// What one server allows its peers. The defaults suit an exporter scraped by a few
// Prometheus servers: generous for them, small for anyone who tries to hold the
// service with slow or endless input. docs/http.md lists them with their effects.
struct ServerLimits {
  // From a connection's start, or from the first byte of a later request, until
  // its head (request line and header fields) is complete.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
  // How long a keep-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // How long writing one answer may take in all, so that a peer that reads slowly
  // or not at all is closed.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // How long the rest of a request body may take to arrive after the answer.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // How long the peer has to take the last answer before the connection closes.
  std::chrono::milliseconds lingerTimeout{std::chrono::seconds(2)};
  // Request line and header fields together. One field (name or value) is also
  // limited to 65,533 bytes by the parser.
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  // Open connections. 0: 4,096, or less when the open-file limit is lower (256
  // descriptors stay free). When the table is full, the connection idle the longest
  // is closed for a newcomer; one with an answer pending never is.
  std::size_t maxConnections = 0;
  // Open connections from one peer address; beyond it, that peer's connection idle
  // the longest gives way (or the newcomer is closed when none is idle).
  std::size_t maxConnectionsPerPeer = 256;
  // Memory that request heads may hold across all connections, beyond the first
  // 8 KiB of each one; a connection that would exceed it is answered 503 and closed.
  std::size_t headBudgetBytes = std::size_t{16} << 20;
  // Receives the server's error lines (refusals, exceptions caught at the edge of a
  // connection or thread), from any thread. Empty: they are dropped.
  std::function<void(std::string_view)> errorSink;
  // Called on the connection's thread with every chunk read from a peer, before it
  // is parsed. For tests that inject faults; empty in service.
  std::function<void(std::string_view)> onRead;
};

// An HTTP/1.x server over TCP.
//
// Connections are coroutines on a small fixed pool of I/O threads; a handler runs
// on the I/O thread of its connection unless it asks for blocking work
// (ResponseWriter::RunBlocking), which runs on a fixed pool of threads shared by
// every server, with a bounded queue (503 when neither takes it). Keep-alive and
// pipelined requests are served in order; request bodies are discarded as they
// arrive. Every wait for a peer has a deadline (ServerLimits); none runs while a
// handler works. Exceptions from handlers, parsing or I/O end only the
// connection they belong to, with one error line.
//
// Thread-safety: ListenAndServe runs on one thread; Shutdown may be called from
// any other thread, before, during or after it. The handler must outlive the
// server and be safe to call from several threads at once.
class Server {
 public:
  // `addr` is "host:port"; an empty host means every interface, an IPv6 host is
  // written in brackets.
  Server(std::string addr, Handler& handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const std::string& Addr() const { return addr_; }

  // Listens and serves until Shutdown (then ErrServerClosed) or until listening or
  // accepting fails (then that error). Returns as soon as the listener is closed;
  // requests in progress go on until Shutdown finishes.
  Error ListenAndServe();

  // The port the listener is bound to, once it is; 0 before.
  [[nodiscard]] std::uint16_t BoundPort() const;

  // Stops accepting at once, closes idle connections, and waits until the
  // remaining ones have finished their request in progress or `deadline` passes.
  // Returns an empty error, or "context deadline exceeded" when the deadline
  // passed first, or the error of closing the listener.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Serves an already connected stream socket (one end of a socketpair, say) as if
  // it had been accepted, taking ownership of `fd`. Only while serving; otherwise
  // the descriptor is closed and an error returned.
  Error ServeConnection(int fd);

  // The threads of the blocking pool and the tasks it can queue, across all servers.
  static constexpr std::size_t kBlockingThreads = 8;
  static constexpr std::size_t kBlockingQueue = 4096;
  // Blocking work waiting for a thread now, across all servers.
  static std::size_t QueuedBlockingWork();

  struct Impl;

 private:
  std::string addr_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemora::http
