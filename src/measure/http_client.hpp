#pragma once

// The HTTPS transport of the probes. libcurl stays behind this face: no curl
// type and no internal state shows here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measure/address_scope.hpp"
#include "measure/ip_family.hpp"
#include "measure/phases.hpp"
#include "measure/quality.hpp"

namespace vemora::measure {

// Runs curl's process-wide initialisation. Call once from main, on the main
// thread, before other threads start; later calls do nothing.
void GlobalInit();

// Transport limits and trust. The defaults are the service's own.
struct HttpSettings {
  // PEM file of trusted roots; empty means the system trust store.
  std::string caBundle;
  // Name resolution and TCP connect of a new connection.
  std::chrono::milliseconds connectTimeout{5000};
  // The TLS handshake that follows, counted from the TCP connect.
  std::chrono::milliseconds tlsTimeout{5000};
  // One request, through its whole chain of redirects, until the body has been
  // read or dropped.
  std::chrono::milliseconds requestTimeout{30000};
  // Sent as "User-Agent" when not empty.
  std::string userAgent;
  // Where the exporter itself listens: never connected to, whatever a
  // configuration or a redirect says.
  std::vector<ListenAddress> ownAddresses;
};

// Produces a request body while it is sent. An exception ends the request with
// its text as the error.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to `max` bytes of `buf`; 0 ends the body.
  virtual std::size_t Read(char* buf, std::size_t max) = 0;
};

// The sender's side of a connection while a request with a body went out, from
// its TCP_INFO: what left, and what of it was sent again.
struct SendCounters {
  std::uint64_t bytesSent = 0;           // tcpi_bytes_sent, retransmissions included
  std::uint64_t bytesRetransmitted = 0;  // tcpi_bytes_retrans

  friend bool operator==(const SendCounters&, const SendCounters&) = default;
};

// Why a request could not reach its peer, where that tells something about the
// address family.
enum class ReachFailure {
  None,
  Resolve,  // the name gave no address (of the family asked for)
  NoRoute,  // the kernel has no route to the address (or no address of its family)
};

// What one request (one chain of redirects) gave.
struct HttpResult {
  // Empty when curl completed the transfer, or stopped it because we asked.
  std::string error;
  // Status of the last response whose header block arrived, 0 when none did.
  long status = 0;
  // True once the header block of a final (non-1xx) response has arrived.
  bool headersDone = false;
  // When the last header block ended.
  std::chrono::steady_clock::time_point headersAt{};
  // Body bytes of the final answer as they came off the connection: nothing is
  // decoded (GET with a counted body only).
  std::uint64_t bodyBytes = 0;
  // POST: body bytes that had reached the peer when its answer arrived, i.e.
  // those handed to the connection and acknowledged by the peer's TCP.
  std::uint64_t bodyBytesSent = 0;
  // A request of the chain set up a new connection (resolution, TCP, TLS).
  bool newConnection = false;
  // Where the time of the chain's last request went; its set-up phases only
  // when that request set up its connection.
  Phases phases;
  // 4 or 6: the family of the address the last request went to; 0 for none.
  int ipFamily = 0;
  // POST: the connection's sending counters from the moment the request went
  // out until its answer; unset where the kernel does not tell.
  std::optional<SendCounters> sent;
  // Set when the last request failed before it reached a peer for one of these reasons.
  ReachFailure reach = ReachFailure::None;
};

// How the body of a response is treated.
enum class BodyMode {
  Count,       // read to its end through a fixed buffer, counting its bytes
  CountIf200,  // as Count for status 200; any other status drops the body unread
  Drop,        // never read: the transfer stops at the first body byte
};

// One curl handle and the connections it keeps open for later requests (up to
// 100, until the peer closes them). Owned by the `HttpClient` pool and lent to
// one thread at a time; not thread-safe.
//
// Each call is one chain of at most 10 requests: the answers 301, 302, 303, 307
// and 308 with a Location are followed (by the rules below), any other answer is
// final. The request limit runs across the whole chain. A redirect is followed
// only to an address of the first request's scope or a public one, never to the
// exporter's own address and never from https to http; a redirect refused so is
// the final answer, with a warning in the log.
class HttpClient;

class HttpSession {
 public:
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  HttpSession(HttpSession&&) = delete;
  HttpSession& operator=(HttpSession&&) = delete;

  // The address family of the requests from now on: `Any` (the default) lets
  // the resolver and libcurl choose; V4 and V6 use addresses of that family only
  // (CURLOPT_IPRESOLVE), and a failure to reach the peer says so. Kept
  // connections of the other family are not reused.
  void UseFamily(IpFamily family);

  // HEAD, following redirects with HEAD; no body offered or read.
  HttpResult Head(const std::string& url);
  // GET offering no compression, so that the body is counted as it arrived,
  // following redirects with GET. With `sampling`, the transfer is sampled for
  // the quality series while it runs (quality.hpp).
  HttpResult Get(const std::string& url, BodyMode mode, LoadSampling* sampling = nullptr);
  // POST of a streamed body (chunked, no length, no compression offered); the
  // answer's body is dropped. A 301, 302 or 303 is followed with a GET without
  // body (as is every later hop); a 307 or 308 to the POST is the answer, since
  // the body cannot be produced a second time. `sampling` as for Get.
  HttpResult Post(const std::string& url, BodySource& body, const std::string& contentType,
                  LoadSampling* sampling = nullptr);

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The HTTP client of one measurement `Client`: a pool of sessions sharing a DNS
// cache. Thread-safe. libcurl does not allow one connection cache to be used by
// two threads, so each run checks out a session of its own for all its requests
// and returns it; runs that follow each other reuse the same session and thus
// its open connections.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;

  // A session lent to the caller until the lease ends.
  class Lease {
   public:
    Lease(HttpClient& owner, std::unique_ptr<HttpSession> session);
    ~Lease();
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    HttpSession& operator*() const { return *session_; }
    HttpSession* operator->() const { return session_.get(); }

   private:
    HttpClient* owner_;
    std::unique_ptr<HttpSession> session_;
  };

  Lease Checkout();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemora::measure
