#include "measure/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "logger/logger.hpp"
#include "measure/curl_handles.hpp"
#include "measure/endpoint_url.hpp"
#include "measure/load_sampler.hpp"
#include "measure/peer_text.hpp"
#include "measure/transfer.hpp"

namespace vemora::measure {

namespace {

// One chain holds at most 10 requests, i.e. 9 redirects.
constexpr int kMaxRequests = 10;
// An idle pooled connection stays until the peer closes it; curl's default would
// drop it after two minutes, before the next measurement cycle could reuse it.
constexpr long kMaxIdleSeconds = 100L * 365 * 24 * 3600;
// Idle connections kept per session (curl's default is 5).
constexpr long kMaxConnects = 100;

long millisSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::once_flag globalInitOnce;

void logRefused(const std::string& from, const std::string& to, std::string_view why) {
  logger::Warnf("Redirect from {} to {} not followed: {}", PeerText(from), PeerText(to), why);
}

// HEAD stays HEAD; everything else goes on as a GET without body, whose answer
// a download counts and an upload drops.
Hop nextHop(const Hop& first) {
  Hop hop;
  hop.method = first.method == Method::Head ? Method::Head : Method::Get;
  hop.mode = first.method == Method::Get ? first.mode : BodyMode::Drop;
  hop.redirected = true;
  return hop;
}

}  // namespace

void GlobalInit() {
  std::call_once(globalInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- Session ----------------------------------------------------------------------

struct HttpSession::Impl final : ProbeSession {
  Impl(const HttpSettings& s, CURLSH* dns);
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  HttpResult chain(const std::string& url, const Hop& first, LoadSampling* sampling);
  // With one family asked for, a failure to reach the peer names it.
  void describeReach(HttpResult& r) const;
  void perform(const std::string& url, Transfer& transfer, std::chrono::milliseconds limit);
  // `perform`, with the quality series' sampler beside the transfer when asked.
  void performSampled(const std::string& url, Transfer& transfer, std::chrono::milliseconds limit,
                      LoadSampling* sampling);
  // The options every request of this session carries, on a handle just reset.
  void setCommon(CURL* c, const std::string& url, std::chrono::milliseconds limit);
  [[nodiscard]] CURLM* Multi() const override { return multi.get(); }
  std::unique_ptr<Transfer> PrepareProbe(CURL* probeEasy, const std::string& url,
                                         std::chrono::milliseconds limit) override;
  [[nodiscard]] AddressGate gate(int request, const std::optional<AddressScope>& firstScope) const;

  const HttpSettings& settings;
  CURLSH* share;
  IpFamily family = IpFamily::Any;
  SocketList sockets;  // outlives the handles: closing a connection reaches it
  CurlMulti multi;     // holds the connection cache
  CurlEasy easy;
  std::array<char, CURL_ERROR_SIZE> errors{};
};

HttpSession::Impl::Impl(const HttpSettings& s, CURLSH* dns)
    : settings(s), share(dns), multi(curl_multi_init()), easy(curl_easy_init()) {
  if (!multi || !easy) throw std::bad_alloc();
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxConnects);
  // The DNS cache comes from the client-wide share; the connection cache stays
  // with this session, since curl forbids sharing it across threads. A reset
  // keeps the share.
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
}

HttpSession::Impl::~Impl() {
  // The pooled connections close through SocketList::Close, while the list is there.
  multi.reset();
  easy.reset();
}

void HttpSession::Impl::perform(const std::string& url, Transfer& transfer,
                                std::chrono::milliseconds limit) {
  // A reset clears the options of the previous request but keeps the open
  // connections (in the multi handle), the DNS cache and the TLS sessions.
  CURL* c = easy.get();
  curl_easy_reset(c);
  errors.fill('\0');
  sockets.StartRequest();
  setCommon(c, url, limit);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors.data());
  transfer.Configure(c);
  transfer.Perform(multi.get(), c, errors.data());
}

void HttpSession::Impl::setCommon(CURL* c, const std::string& url,
                                  std::chrono::milliseconds limit) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // No SIGALRM for resolver time-outs: we run on many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An abandoned name resolution is not waited for: without this, libcurl 7.88
  // joins its resolver thread, which a silent DNS server holds for
  // timeout x attempts of resolv.conf.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  // curl's bound covers the whole connection phase; the transfer's set-up
  // budget holds each of its two parts to its own.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((settings.connectTimeout + settings.tlsTimeout).count()));
  // What is left of the chain's limit; at least 1 ms, since 0 means none.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(limit.count())));
  // Never a proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // HTTP/2 is not offered: the figures are those of HTTP/1.1 over TLS.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Certificate and host name are always verified.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.caBundle.c_str());
  if (!settings.userAgent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, settings.userAgent.c_str());
  // Keep idle connections for later runs until the peer closes them.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnects);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &SocketList::Close);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &sockets);
  // Redirects are followed by `chain`, which alone knows which to follow.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (family == IpFamily::V4) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (family == IpFamily::V6) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
}

void HttpSession::Impl::describeReach(HttpResult& r) const {
  if (family != IpFamily::V4 && family != IpFamily::V6) return;
  const int version = family == IpFamily::V4 ? 4 : 6;
  switch (r.reach) {
    case ReachFailure::Resolve:
      r.error += fmt::format(" (IPv{} addresses only)", version);
      break;
    case ReachFailure::NoRoute:
      r.error += fmt::format(" (no IPv{} route)", version);
      break;
    case ReachFailure::None:
      break;
  }
}

// The sampler's requests run on this session's multi handle, so that they find
// the latency endpoint's kept-alive connection in its cache.
std::unique_ptr<Transfer> HttpSession::Impl::PrepareProbe(CURL* probeEasy, const std::string& url,
                                                          std::chrono::milliseconds limit) {
  setCommon(probeEasy, url, limit);
  curl_easy_setopt(probeEasy, CURLOPT_SHARE, share);
  Hop hop;
  hop.method = Method::Head;
  auto probe = std::make_unique<Transfer>(settings, sockets, hop, gate(1, std::nullopt));
  probe->Configure(probeEasy);
  return probe;
}

void HttpSession::Impl::performSampled(const std::string& url, Transfer& transfer,
                                       std::chrono::milliseconds limit, LoadSampling* sampling) {
  if (sampling == nullptr) {
    perform(url, transfer, limit);
    return;
  }
  LoadSampler sampler(transfer, *sampling, *this);
  transfer.AddWatch(sampler);
  perform(url, transfer, limit);
  // The record is the hop's whose body moved: a download's last, an upload's POST.
  sampler.Finish(Clock::now());
}

// The exporter's own address is refused on every request; a redirect also may
// not lead out of the first request's address scope, except to a public address.
AddressGate HttpSession::Impl::gate(int request,
                                    const std::optional<AddressScope>& firstScope) const {
  return [this, request, firstScope](std::string_view ip, int port) -> std::string {
    if (IsOwnAddress(settings.ownAddresses, ip, port)) {
      return fmt::format("{} port {} is where this exporter listens", ip, port);
    }
    if (request == 1 || !firstScope) return {};
    const auto scope = ScopeOf(ip);
    if (scope && !RedirectMayReach(*firstScope, *scope)) {
      return fmt::format("{} is a {} address and the first request went to a {} one", ip,
                         ScopeName(*scope), ScopeName(*firstScope));
    }
    return {};
  };
}

HttpResult HttpSession::Impl::chain(const std::string& url, const Hop& first,
                                    LoadSampling* sampling) {
  const auto start = Clock::now();
  const auto deadline = start + settings.requestTimeout;
  const bool secure = SchemeOf(url) == "https";
  std::optional<AddressScope> firstScope;
  std::string current = url;
  std::string previousUrl;
  HttpResult previous;  // the answer that led to `current`
  std::uint64_t sent = 0;
  std::optional<SendCounters> sentCounters;
  std::int64_t redirectMicros = 0;  // the earlier requests of the chain
  bool connected = false;
  Hop hop = first;
  for (int request = 1;; ++request) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      HttpResult r;
      r.error = fmt::format("Operation timed out after {} milliseconds", millisSince(start));
      r.bodyBytesSent = sent;
      return r;
    }
    Transfer t(settings, sockets, hop, gate(request, firstScope));
    performSampled(current, t, left, sampling);
    HttpResult r = t.Result();
    r.phases = PhasesOf(t.Times(), r.newConnection, hop.method == Method::Post, redirectMicros);
    r.ipFamily = FamilyOfAddress(t.PeerIp());
    redirectMicros += t.Times().total;
    if (!r.error.empty()) describeReach(r);
    connected |= r.newConnection;
    r.newConnection = connected;
    if (request == 1) {
      sent = r.bodyBytesSent;
      sentCounters = r.sent;
      firstScope = ScopeOf(t.PeerIp());
    }
    r.bodyBytesSent = sent;
    r.sent = sentCounters;
    if (request > 1 && !t.Refusal().empty()) {
      // The answer that pointed there is the final one.
      logRefused(previousUrl, current, t.Refusal());
      return previous;
    }
    if (t.TimedOut() && request > 1 && Clock::now() >= deadline) {
      // curl counts from the start of this hop; the limit is the chain's.
      r.error = fmt::format("Operation timed out after {} milliseconds", millisSince(start));
    }
    const std::string location = t.RedirectTo();
    if (!r.error.empty() || !r.headersDone || location.empty()) return r;
    if (request == kMaxRequests) {
      r.error = fmt::format("Maximum ({}) redirects followed", kMaxRequests - 1);
      r.headersDone = false;
      return r;
    }
    std::string next = ResolveLocation(current, location);
    if (next.empty()) {
      r.error = fmt::format("Cannot follow redirect to \"{}\"", PeerText(location));
      r.headersDone = false;
      return r;
    }
    if (secure && SchemeOf(next) == "http") {
      logRefused(current, next, "it leaves https for http");
      return r;
    }
    previous = r;
    previousUrl = std::move(current);
    current = std::move(next);
    hop = nextHop(first);
  }
}

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::~HttpSession() = default;

void HttpSession::UseFamily(IpFamily family) {
  impl_->family = family;
}

HttpResult HttpSession::Head(const std::string& url) {
  Hop hop;
  hop.method = Method::Head;
  return impl_->chain(url, hop, nullptr);
}

HttpResult HttpSession::Get(const std::string& url, BodyMode mode, LoadSampling* sampling) {
  Hop hop;
  hop.method = Method::Get;
  hop.mode = mode;
  return impl_->chain(url, hop, sampling);
}

HttpResult HttpSession::Post(const std::string& url, BodySource& body,
                             const std::string& contentType, LoadSampling* sampling) {
  Hop hop;
  hop.method = Method::Post;
  hop.mode = BodyMode::Drop;
  hop.body = &body;
  hop.contentType = contentType;
  return impl_->chain(url, hop, sampling);
}

// --- Client -----------------------------------------------------------------------

struct HttpClient::Impl {
  explicit Impl(HttpSettings s) : settings(std::move(s)) {}

  // Share lock callbacks. A mutex that cannot lock is a broken invariant, which
  // ends the process (noexcept) rather than letting curl run unlocked.
  static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                   void* user) noexcept {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL* /*handle*/, curl_lock_data data, void* user) noexcept {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  HttpSettings settings;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CurlShare share;
  std::mutex poolMu;
  std::vector<std::unique_ptr<HttpSession>> idle;
};

HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  // Normally main has done this already; libcurl 7.88 makes the call thread-safe.
  GlobalInit();
  impl_->share.reset(curl_share_init());
  if (!impl_->share) throw std::bad_alloc();
  CURLSH* share = impl_->share.get();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
  // Only the DNS cache. TLS sessions stay with each session: with the session
  // cache shared, ThreadSanitizer saw two handshakes on different threads race
  // inside OpenSSL on one cached session (a session being freed under the share
  // lock while the other thread copied it outside). Each handle keeps its own
  // sessions, and runs that follow each other reuse the same handle.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpClient::~HttpClient() {
  impl_->idle.clear();  // sessions leave the share before it goes
}

HttpClient::Lease HttpClient::Checkout() {
  std::unique_ptr<HttpSession> session;
  {
    std::lock_guard lock(impl_->poolMu);
    if (!impl_->idle.empty()) {
      session = std::move(impl_->idle.back());
      impl_->idle.pop_back();
    }
  }
  if (!session) {
    session.reset(
        new HttpSession(std::make_unique<HttpSession::Impl>(impl_->settings, impl_->share.get())));
  }
  return {*this, std::move(session)};
}

HttpClient::Lease::Lease(HttpClient& owner, std::unique_ptr<HttpSession> session)
    : owner_(&owner), session_(std::move(session)) {}

HttpClient::Lease::~Lease() {
  if (!session_) return;
  std::lock_guard lock(owner_->impl_->poolMu);
  owner_->impl_->idle.push_back(std::move(session_));
}

}  // namespace vemora::measure
