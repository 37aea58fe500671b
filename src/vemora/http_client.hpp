#pragma once

// The HTTPS transport of the probes, on libcurl.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using CURL = void;
using CURLSH = void;

namespace vemora::measure {

// Runs curl's process-wide initialisation. Call once from main, on the main
// thread, before other threads start; later calls do nothing.
void GlobalInit();

// Transport limits and trust. The defaults are the service's own.
struct HttpSettings {
  // PEM file of trusted roots; empty means the system trust store.
  std::string caBundle;
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connectTimeout{5000};
  // One request, through its redirects, until the body has been read or dropped.
  std::chrono::milliseconds requestTimeout{30000};
};

// Produces a request body while it is sent.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to `max` bytes of `buf`; 0 ends the body.
  virtual std::size_t Read(char* buf, std::size_t max) = 0;
};

// What one request (one chain of redirects for HEAD and GET) gave.
struct HttpResult {
  // Empty when curl completed the transfer, or stopped it because we asked.
  std::string error;
  // Status of the last response whose header block arrived, 0 when none did.
  long status = 0;
  // True once the header block of a final (non-1xx) response has arrived.
  bool headersDone = false;
  // When the last header block ended.
  std::chrono::steady_clock::time_point headersAt{};
  // Body bytes after content decoding (GET with a counted body only).
  std::uint64_t bodyBytes = 0;
  // Where a 3xx answer points, resolved against the request URL; empty if nowhere.
  std::string redirectUrl;
};

// How the body of a response is treated.
enum class BodyMode {
  Count,       // read to its end through a fixed buffer, counting decoded bytes
  CountIf200,  // as Count for status 200; any other status drops the body unread
  Drop,        // never read: the transfer stops at the first body byte
};

// Why `url` cannot carry a request (not absolute, malformed); empty when it can.
std::string CheckUrl(const std::string& url);

// One curl easy handle with its connection cache. Owned by the `HttpClient`
// pool and lent to one thread at a time.
class HttpConnection {
 public:
  HttpConnection(const HttpSettings& settings, CURLSH* share);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // HEAD, following redirects with the same method; no body offered or read.
  HttpResult Head(const std::string& url);
  // GET offering gzip, following redirects.
  HttpResult Get(const std::string& url, BodyMode mode);
  // One POST of a streamed body (chunked, no length), not following redirects;
  // the response body is dropped.
  HttpResult Post(const std::string& url, BodySource& body, const std::string& contentType);
  // One GET offering gzip, not following redirects; the body is dropped.
  HttpResult GetNoFollow(const std::string& url);

  struct Transfer;

 private:
  void prepare(const std::string& url, Transfer& transfer);
  HttpResult perform(Transfer& transfer);

  const HttpSettings& settings_;
  CURL* curl_;
  std::array<char, 256> errbuf_{};
};

// The HTTP client of one measurement `Client`: a pool of curl handles plus a
// share of the DNS cache. Thread-safe. libcurl does not allow
// one connection cache to be used by two threads, so each run checks out a
// handle of its own for all its requests and returns it; runs that follow each
// other reuse the same handle and thus its open connections.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A handle lent to the caller until the lease ends.
  class Lease {
   public:
    Lease(HttpClient& owner, std::unique_ptr<HttpConnection> conn);
    ~Lease();
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    HttpConnection& operator*() const { return *conn_; }
    HttpConnection* operator->() const { return conn_.get(); }

   private:
    HttpClient* owner_;
    std::unique_ptr<HttpConnection> conn_;
  };

  Lease Checkout();

  struct Share;

 private:
  HttpSettings settings_;
  std::unique_ptr<Share> share_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<HttpConnection>> idle_;
};

}  // namespace vemora::measure
