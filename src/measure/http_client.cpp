#include "measure/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace vemora::measure {

namespace {

using Clock = std::chrono::steady_clock;

// One chain holds at most 10 requests, i.e. 9 redirects.
constexpr int kMaxRequests = 10;
// An idle pooled connection stays until the peer closes it; curl's default would
// drop it after two minutes, before the next measurement cycle could reuse it.
constexpr long kMaxIdleSeconds = 100L * 365 * 24 * 3600;
// Idle connections kept per handle (curl's default is 5).
constexpr long kMaxConnects = 100;
// The body of an answer that is followed is read and thrown away up to this
// size, so that the connection can serve the next hop; a longer one is cut off
// and its connection closed.
constexpr std::uint64_t kRedirectBodyCap = 64 * 1024;

long millisSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// Bytes of this connection that the peer's TCP has acknowledged; nullopt where
// the kernel does not tell.
std::optional<std::uint64_t> bytesAcked(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

}  // namespace

// The sockets of this handle's connections, seen through curl's socket
// callbacks. curl keeps the close callback with each connection, so a socket
// leaves the list whenever curl closes it, whichever request is running.
struct HttpConnection::Sockets {
  std::vector<int> open;
  // Opened during the current request (new connections being set up).
  std::vector<int> fresh;

  void remove(int fd) {
    open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    fresh.erase(std::remove(fresh.begin(), fresh.end(), fd), fresh.end());
  }

  // The open socket whose local and remote ports are these, or -1.
  int find(int localPort, int remotePort) const {
    for (const int fd : open) {
      sockaddr_storage local{};
      sockaddr_storage remote{};
      socklen_t localLen = sizeof local;
      socklen_t remoteLen = sizeof remote;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0 &&
          portOf(local) == localPort && portOf(remote) == remotePort) {
        return fd;
      }
    }
    return -1;
  }

  // True once one of the fresh sockets has completed its TCP connect.
  bool freshConnected() const {
    for (const int fd : fresh) {
      sockaddr_storage remote{};
      socklen_t len = sizeof remote;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) == 0) return true;
    }
    return false;
  }
};

// State of one request (one hop of a chain), seen by the curl callbacks.
struct HttpConnection::Transfer {
  enum class Method { Head, Get, Post } method = Method::Get;
  BodyMode mode = BodyMode::Drop;
  BodySource* body = nullptr;
  std::string contentType;
  HttpConnection::Sockets* sockets = nullptr;
  const HttpSettings* settings = nullptr;
  CURL* curl = nullptr;
  HttpResult result;
  CURLcode code = CURLE_OK;
  bool stoppedByUs = false;

  // The Location of the current answer, and whether that answer is followed.
  std::string location;
  bool redirecting = false;
  std::uint64_t redirectBodyBytes = 0;

  // A hop after a redirect: only http and https are followed.
  bool redirected = false;

  // Connection phase: resolution and TCP connect, then the TLS handshake.
  Clock::time_point start{};
  std::optional<Clock::time_point> tcpAt;
  bool connected = false;  // the request is about to go out on a ready connection
  std::string phaseError;

  // Upload accounting.
  int fd = -1;
  std::optional<std::uint64_t> ackedAtStart;
  std::uint64_t bodyRead = 0;
  bool sentTaken = false;

  bool follows(long status) const {
    switch (status) {
      case 301:
      case 302:
      case 303:
        return true;
      case 307:
      case 308:
        return method != Method::Post;
      default:
        return false;
    }
  }
};

namespace {

std::size_t headerLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<HttpConnection::Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (the final one after a 1xx).
    t->result.headersDone = false;
    t->location.clear();
    long status = 0;
    const auto space = line.find(' ');
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = status * 10 + (line[i] - '0');
    }
    t->result.status = status;
  } else if (line == "\r\n" || line == "\n") {
    // The span of a probe ends when the header block of the answer is complete.
    t->result.headersAt = Clock::now();
    if (t->result.status >= 200) {
      t->result.headersDone = true;
      t->redirecting = t->follows(t->result.status) && !t->location.empty();
      if (t->method == HttpConnection::Transfer::Method::Post && !t->sentTaken) {
        // What left before the answer: the body bytes handed to the
        // connection, but no more than the peer has acknowledged, since a
        // peer that answers without reading leaves the rest in buffers.
        t->sentTaken = true;
        std::uint64_t sent = t->bodyRead;
        const auto acked = bytesAcked(t->fd);
        if (acked && t->ackedAtStart) {
          // The acknowledged bytes hold the request head too.
          long head = 0;
          curl_easy_getinfo(t->curl, CURLINFO_REQUEST_SIZE, &head);
          const std::uint64_t bytes = *acked - *t->ackedAtStart;
          const auto headBytes = static_cast<std::uint64_t>(std::max(0L, head));
          sent = std::min(sent, bytes > headBytes ? bytes - headBytes : 0);
        }
        t->result.bodyBytesSent = sent;
      }
    }
  } else if (const auto colon = line.find(':');
             colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), "location")) {
    t->location = std::string(trim(line.substr(colon + 1)));
  }
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  // Nothing may unwind through curl.
  try {
    return headerLine(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

std::size_t onBody(char*, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<HttpConnection::Transfer*>(user);
  const std::size_t n = size * count;
  if (t->redirecting) {
    t->redirectBodyBytes += n;
    if (t->redirectBodyBytes <= kRedirectBodyCap) return n;
    t->stoppedByUs = true;
    return 0;
  }
  const bool count_it =
      t->mode == BodyMode::Count || (t->mode == BodyMode::CountIf200 && t->result.status == 200);
  if (!count_it) {
    // Returning short stops the transfer; the connection is closed, not reused,
    // exactly as a response closed before its body was read.
    t->stoppedByUs = true;
    return 0;
  }
  t->result.bodyBytes += n;
  return n;
}

std::size_t onRead(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<HttpConnection::Transfer*>(user);
  const std::size_t n = t->body->Read(buf, size * count);
  t->bodyRead += n;
  return n;
}

int socketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto* sockets = static_cast<HttpConnection::Sockets*>(user);
    sockets->open.push_back(fd);
    sockets->fresh.push_back(fd);
  }
  return CURL_SOCKOPT_OK;
}

int onSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  // Nothing may unwind through curl.
  try {
    return socketOpened(user, fd, purpose);
  } catch (...) {
    return CURL_SOCKOPT_ERROR;
  }
}

int onSocketClose(void* user, curl_socket_t fd) {
  static_cast<HttpConnection::Sockets*>(user)->remove(fd);
  return ::close(fd);
}

// curl 7.88 has one time-out for the whole connection phase (resolution, TCP
// and TLS) and reports the TCP connect time only once TLS is done too; this
// callback, which curl calls about once a second while a connection is being
// set up, splits the phase into its two budgets by asking the kernel whether a
// new socket has connected yet.
int progress(void* user) {
  auto* t = static_cast<HttpConnection::Transfer*>(user);
  if (t->connected) return 0;
  const auto now = Clock::now();
  if (!t->tcpAt && t->sockets->freshConnected()) t->tcpAt = now;
  if (!t->tcpAt && now - t->start > t->settings->connectTimeout) {
    t->phaseError =
        fmt::format("Connection timed out after {} milliseconds", millisSince(t->start));
    return 1;
  }
  if (t->tcpAt && now - *t->tcpAt > t->settings->tlsTimeout) {
    t->phaseError =
        fmt::format("TLS handshake timed out after {} milliseconds", millisSince(*t->tcpAt));
    return 1;
  }
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Nothing may unwind through curl.
  try {
    return progress(user);
  } catch (...) {
    return 1;
  }
}

// Called on a connection that is ready (new or reused), just before the
// request goes out.
int connected(void* user, int remotePort, int localPort) {
  auto* t = static_cast<HttpConnection::Transfer*>(user);
  t->connected = true;
  if (t->method == HttpConnection::Transfer::Method::Post) {
    t->fd = t->sockets->find(localPort, remotePort);
    t->ackedAtStart = bytesAcked(t->fd);
  }
  return CURL_PREREQFUNC_OK;
}

int onConnected(void* user, char*, char*, int remotePort, int localPort) {
  // Nothing may unwind through curl.
  try {
    return connected(user, remotePort, localPort);
  } catch (...) {
    return CURL_PREREQFUNC_ABORT;
  }
}

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user);
void unlockShared(CURL*, curl_lock_data data, void* user);

}  // namespace

struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

namespace {
std::once_flag globalInitOnce;
}  // namespace

void GlobalInit() {
  std::call_once(globalInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string CheckUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  return rc == CURLUE_OK ? std::string() : std::string(curl_url_strerror(rc));
}

HttpConnection::HttpConnection(const HttpSettings& settings, CURLSH* share)
    : settings_(settings), curl_(curl_easy_init()), sockets_(std::make_unique<Sockets>()) {
  // The DNS cache comes from the client-wide share; the connection cache stays
  // with this handle, since curl forbids sharing it across threads.
  curl_easy_setopt(curl_, CURLOPT_SHARE, share);
}

HttpConnection::~HttpConnection() {
  curl_easy_cleanup(curl_);  // closes the pooled connections through onSocketClose
}

void HttpConnection::prepare(const std::string& url, Transfer& t, std::chrono::milliseconds limit) {
  // A reset clears the options of the previous request but keeps the open
  // connections, the DNS cache, the TLS sessions and the share.
  curl_easy_reset(curl_);
  errbuf_.fill('\0');
  sockets_->fresh.clear();
  t.sockets = sockets_.get();
  t.settings = &settings_;
  t.curl = curl_;
  t.start = Clock::now();
  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_.data());
  // No SIGALRM for resolver time-outs: we run on many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // curl's bound covers the whole connection phase; onProgress holds each of
  // its two parts to its own budget.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((settings_.connectTimeout + settings_.tlsTimeout).count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, sockets_.get());
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onSocketClose);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, sockets_.get());
  // What is left of the chain's limit; at least 1 ms, since 0 means none.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(limit.count())));
  // Never a proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // HTTP/2 is not offered: the figures are those of HTTP/1.1 over TLS.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Certificate and host name are always verified.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.caBundle.c_str());
  if (!settings_.userAgent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.userAgent.c_str());
  }
  // Keep idle connections for later runs until the peer closes them.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnects);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Redirects are followed by `chain`, which alone knows which to follow.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (t.redirected) curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  switch (t.method) {
    case Transfer::Method::Head:
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      break;
    case Transfer::Method::Get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      // No compression is offered and none is decoded: the body is counted as
      // it came over the link, so a compressed body cannot make the rate
      // exceed what the link carried.
      curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
      break;
    case Transfer::Method::Post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // Without a size curl sends the body chunked, as it is produced.
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      // The answer's body is never read, so offering gzip costs nothing.
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
      break;
  }
}

void HttpConnection::perform(Transfer& t) {
  curl_slist* headers = nullptr;
  if (t.method == Transfer::Method::Post) {
    const std::string type = "Content-Type: " + t.contentType;
    headers = curl_slist_append(headers, type.c_str());
    // curl would add "Expect: 100-continue" and wait about 1 s for peers that
    // never answer it; an empty value drops the header.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  }
  t.code = curl_easy_perform(curl_);
  curl_slist_free_all(headers);
  if (t.code == CURLE_ABORTED_BY_CALLBACK && !t.phaseError.empty()) {
    t.result.error = t.phaseError;
  } else if (t.code != CURLE_OK && !(t.code == CURLE_WRITE_ERROR && t.stoppedByUs)) {
    t.result.error = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(t.code);
  }
}

namespace {

// `location` resolved against `base`, as curl itself would; empty on failure.
std::string resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  char* full = nullptr;
  const unsigned int flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), flags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

HttpResult HttpConnection::chain(const std::string& url, Transfer& first) {
  const auto start = Clock::now();
  const auto deadline = start + settings_.requestTimeout;
  const auto method = first.method;
  Transfer hop;
  Transfer* t = &first;
  std::string current = url;
  std::uint64_t sent = 0;
  for (int request = 1;; ++request) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      HttpResult r;
      r.error = fmt::format("Operation timed out after {} milliseconds", millisSince(start));
      r.bodyBytesSent = sent;
      return r;
    }
    prepare(current, *t, left);
    perform(*t);
    HttpResult r = t->result;
    if (request == 1) sent = r.bodyBytesSent;
    r.bodyBytesSent = sent;
    if (t->code == CURLE_OPERATION_TIMEDOUT && request > 1 && Clock::now() >= deadline) {
      // curl counts from the start of this hop; the limit is the chain's.
      r.error = fmt::format("Operation timed out after {} milliseconds", millisSince(start));
    }
    if (!r.error.empty() || !r.headersDone || !t->redirecting) return r;
    if (request == kMaxRequests) {
      r.error = fmt::format("Maximum ({}) redirects followed", kMaxRequests - 1);
      r.headersDone = false;
      return r;
    }
    std::string next = resolveLocation(current, t->location);
    if (next.empty()) {
      r.error = fmt::format("Cannot follow redirect to \"{}\"", t->location);
      r.headersDone = false;
      return r;
    }
    current = std::move(next);
    // HEAD stays HEAD; everything else goes on as a GET without body, whose
    // answer a download counts and an upload drops.
    hop = Transfer{};
    hop.method = method == Transfer::Method::Head ? Transfer::Method::Head : Transfer::Method::Get;
    hop.mode = method == Transfer::Method::Get ? first.mode : BodyMode::Drop;
    hop.redirected = true;
    t = &hop;
  }
}

HttpResult HttpConnection::Head(const std::string& url) {
  Transfer t;
  t.method = Transfer::Method::Head;
  return chain(url, t);
}

HttpResult HttpConnection::Get(const std::string& url, BodyMode mode) {
  Transfer t;
  t.method = Transfer::Method::Get;
  t.mode = mode;
  return chain(url, t);
}

HttpResult HttpConnection::Post(const std::string& url, BodySource& body,
                                const std::string& contentType) {
  Transfer t;
  t.method = Transfer::Method::Post;
  t.mode = BodyMode::Drop;
  t.body = &body;
  t.contentType = contentType;
  return chain(url, t);
}

HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)), share_(std::make_unique<Share>()) {
  // Normally main has done this already; libcurl 7.88 makes the call thread-safe.
  GlobalInit();
  share_->handle = curl_share_init();
  curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
  // Only the DNS cache. TLS sessions stay with each handle: with the session
  // cache shared, ThreadSanitizer saw two handshakes on different threads race
  // inside OpenSSL on one cached session (a session being freed under the share
  // lock while the other thread copied it outside). Each handle keeps its own
  // sessions, and runs that follow each other reuse the same handle.
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpClient::~HttpClient() {
  idle_.clear();  // handles leave the share before it goes
  curl_share_cleanup(share_->handle);
}

HttpClient::Lease HttpClient::Checkout() {
  std::unique_ptr<HttpConnection> conn;
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) conn = std::make_unique<HttpConnection>(settings_, share_->handle);
  return Lease(*this, std::move(conn));
}

HttpClient::Lease::Lease(HttpClient& owner, std::unique_ptr<HttpConnection> conn)
    : owner_(&owner), conn_(std::move(conn)) {}

HttpClient::Lease::~Lease() {
  if (!conn_) return;
  std::lock_guard lock(owner_->poolMu_);
  owner_->idle_.push_back(std::move(conn_));
}

}  // namespace vemora::measure
