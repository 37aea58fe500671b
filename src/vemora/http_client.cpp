#include "vemora/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vemora::measure {

namespace {

// A chain of HEAD or GET requests holds at most 10 requests, i.e. 9 redirects.
constexpr long kMaxRedirects = 9;
// An idle pooled connection stays until the peer closes it; curl's default would
// drop it after two minutes, before the next measurement cycle could reuse it.
constexpr long kMaxIdleSeconds = 100L * 365 * 24 * 3600;
// Idle connections kept per handle (curl's default is 5).
constexpr long kMaxConnects = 100;

}  // namespace

// State of one request, seen by the curl callbacks.
struct HttpConnection::Transfer {
  enum class Method { Head, Get, Post } method = Method::Get;
  bool follow = true;
  BodyMode mode = BodyMode::Drop;
  BodySource* body = nullptr;
  std::string contentType;
  CURL* curl = nullptr;
  HttpResult result;
  bool stoppedByUs = false;
};

namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<HttpConnection::Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a redirect hop, or the final answer after a 1xx).
    t->result.headersDone = false;
    long status = 0;
    const auto space = line.find(' ');
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = status * 10 + (line[i] - '0');
    }
    t->result.status = status;
  } else if (line == "\r\n" || line == "\n") {
    // The span of a probe ends when the header block of the answer is complete.
    t->result.headersAt = std::chrono::steady_clock::now();
    if (t->result.status >= 200) t->result.headersDone = true;
  }
  return n;
}

std::size_t onBody(char*, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<HttpConnection::Transfer*>(user);
  const std::size_t n = size * count;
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
  return t->body->Read(buf, size * count);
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
    : settings_(settings), curl_(curl_easy_init()) {
  // The DNS cache comes from the client-wide share; the connection cache stays
  // with this handle, since curl forbids sharing it across threads.
  curl_easy_setopt(curl_, CURLOPT_SHARE, share);
}

HttpConnection::~HttpConnection() {
  curl_easy_cleanup(curl_);
}

void HttpConnection::prepare(const std::string& url, Transfer& t) {
  // A reset clears the options of the previous request but keeps the open
  // connections, the DNS cache, the TLS sessions and the share.
  curl_easy_reset(curl_);
  errbuf_.fill('\0');
  t.curl = curl_;
  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_.data());
  // No SIGALRM for resolver time-outs: we run on many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // On this stack the connect time-out covers resolution, TCP and TLS together.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connectTimeout.count()));
  // Whole request, redirects and body included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.requestTimeout.count()));
  // Never a proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // HTTP/2 is not offered: the figures are those of HTTP/1.1 over TLS.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Certificate and host name are always verified.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.caBundle.c_str());
  // Keep idle connections for later runs until the peer closes them.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnects);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (t.follow) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  switch (t.method) {
    case Transfer::Method::Head:
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      // Keep HEAD on a 301/302/303 as well, rather than turning it into GET.
      curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
      break;
    case Transfer::Method::Get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      // Offer gzip and decode it before the body is counted.
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
      break;
    case Transfer::Method::Post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // Without a size curl sends the body chunked, as it is produced.
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
      break;
  }
}

HttpResult HttpConnection::perform(Transfer& t) {
  curl_slist* headers = nullptr;
  if (t.method == Transfer::Method::Post) {
    const std::string type = "Content-Type: " + t.contentType;
    headers = curl_slist_append(headers, type.c_str());
    // curl would add "Expect: 100-continue" and wait about 1 s for peers that
    // never answer it; an empty value drops the header.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode rc = curl_easy_perform(curl_);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedByUs)) {
    t.result.error = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(rc);
  }
  char* location = nullptr;
  if (curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    t.result.redirectUrl = location;
  }
  return t.result;
}

HttpResult HttpConnection::Head(const std::string& url) {
  Transfer t;
  t.method = Transfer::Method::Head;
  prepare(url, t);
  return perform(t);
}

HttpResult HttpConnection::Get(const std::string& url, BodyMode mode) {
  Transfer t;
  t.method = Transfer::Method::Get;
  t.mode = mode;
  prepare(url, t);
  return perform(t);
}

HttpResult HttpConnection::GetNoFollow(const std::string& url) {
  Transfer t;
  t.method = Transfer::Method::Get;
  t.follow = false;
  t.mode = BodyMode::Drop;
  prepare(url, t);
  return perform(t);
}

HttpResult HttpConnection::Post(const std::string& url, BodySource& body,
                                const std::string& contentType) {
  Transfer t;
  t.method = Transfer::Method::Post;
  // curl would have to produce the body again for a 307/308; the caller decides.
  t.follow = false;
  t.mode = BodyMode::Drop;
  t.body = &body;
  t.contentType = contentType;
  prepare(url, t);
  return perform(t);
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
