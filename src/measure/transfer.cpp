#include "measure/transfer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include "measure/curl_callback.hpp"
#include "measure/peer_text.hpp"
#include "utils/text.hpp"

namespace vemora::measure {

namespace {

// The body of an answer that is followed is read and thrown away up to this
// size, so that the connection can serve the next hop; a longer one is cut off
// and its connection closed.
constexpr std::uint64_t kRedirectBodyCap = std::uint64_t{64} * 1024;
// The loop wakes at least this often even when nothing is due, a bound for
// anything curl itself might not wake it for.
constexpr std::chrono::milliseconds kMaxWait{1000};

long millisSince(Clock::time_point start, Clock::time_point end) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// What the kernel counts of a connection's sending side; each figure unset
// where the kernel does not tell (older kernels fill a shorter structure).
struct TcpCounters {
  std::optional<std::uint64_t> acked;  // bytes the peer's TCP has acknowledged
  std::optional<SendCounters> sent;
};

TcpCounters tcpCounters(int fd) {
  TcpCounters c;
  if (fd < 0) return c;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return c;
  const auto has = [len](std::size_t offset, std::size_t size) { return len >= offset + size; };
  if (has(offsetof(tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked)) {
    c.acked = info.tcpi_bytes_acked;
  }
  if (has(offsetof(tcp_info, tcpi_bytes_sent), sizeof info.tcpi_bytes_sent) &&
      has(offsetof(tcp_info, tcpi_bytes_retrans), sizeof info.tcpi_bytes_retrans)) {
    c.sent = SendCounters{.bytesSent = info.tcpi_bytes_sent,
                          .bytesRetransmitted = info.tcpi_bytes_retrans};
  }
  return c;
}

// libcurl's times of the request that just ended on `easy`.
RequestTimes timesOf(CURL* easy) {
  RequestTimes t;
  curl_off_t v = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &v) == CURLE_OK) t.nameLookup = v;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &v) == CURLE_OK) t.connect = v;
  if (curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &v) == CURLE_OK) t.appConnect = v;
  if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &v) == CURLE_OK) t.preTransfer = v;
  if (curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &v) == CURLE_OK) t.startTransfer = v;
  if (curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &v) == CURLE_OK) t.total = v;
  return t;
}

// Why a request could not reach its peer, where the family can be the cause.
ReachFailure reachFailure(CURL* easy, CURLcode code) {
  if (code == CURLE_COULDNT_RESOLVE_HOST) return ReachFailure::Resolve;
  if (code != CURLE_COULDNT_CONNECT) return ReachFailure::None;
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  switch (osErrno) {
    case 0:
      // No address to connect to: the name or literal has none of the family asked for.
      return ReachFailure::Resolve;
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
      return ReachFailure::NoRoute;
    default:
      return ReachFailure::None;
  }
}

struct Endpoint {
  std::string ip;
  int port = -1;
};

Endpoint endpointOf(const sockaddr* addr) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size()) == nullptr) return {};
    return {text.data(), ntohs(in->sin_port)};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size()) == nullptr) return {};
    return {text.data(), ntohs(in6->sin6_port)};
  }
  return {};
}

bool isEndpoint(const sockaddr_storage& addr, std::string_view ip, int port) {
  const Endpoint e = endpointOf(reinterpret_cast<const sockaddr*>(&addr));
  return e.port == port && e.ip == ip;
}

long parseStatus(std::string_view statusLine) {
  long status = 0;
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos) return 0;
  for (std::size_t i = space + 1; i < statusLine.size(); ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') break;
    status = status * 10 + (statusLine[i] - '0');
  }
  return status;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("request aborted: {}", e.what());
  } catch (...) {
    return "request aborted: unknown exception";
  }
}

}  // namespace

// --- Sockets --------------------------------------------------------------------

void SocketList::Add(int fd) {
  open_.push_back(fd);
  fresh_.push_back(fd);
}

bool SocketList::FreshConnected() const noexcept {
  return std::any_of(fresh_.begin(), fresh_.end(), [](int fd) {
    sockaddr_storage remote{};
    socklen_t len = sizeof remote;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) == 0;
  });
}

int SocketList::Find(std::string_view localIp, int localPort, std::string_view remoteIp,
                     int remotePort) const {
  for (const int fd : open_) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLen = sizeof local;
    socklen_t remoteLen = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0 &&
        isEndpoint(local, localIp, localPort) && isEndpoint(remote, remoteIp, remotePort)) {
      return fd;
    }
  }
  return -1;
}

int SocketList::Close(void* user, curl_socket_t fd) noexcept {
  auto* list = static_cast<SocketList*>(user);
  list->open_.erase(std::remove(list->open_.begin(), list->open_.end(), fd), list->open_.end());
  list->fresh_.erase(std::remove(list->fresh_.begin(), list->fresh_.end(), fd), list->fresh_.end());
  return ::close(fd);
}

// --- Set-up budget ----------------------------------------------------------------

Clock::time_point SetupBudget::Due() const {
  if (ready_) return Clock::time_point::max();
  return tcpAt_ ? *tcpAt_ + settings_.tlsTimeout : start_ + settings_.connectTimeout;
}

std::string SetupBudget::Run(Clock::time_point now) {
  if (ready_) return {};
  if (!tcpAt_ && sockets_.FreshConnected()) tcpAt_ = now;
  if (!tcpAt_ && now - start_ >= settings_.connectTimeout) {
    // No socket yet: the name has not resolved.
    const char* what = sockets_.FreshOpened() ? "Connection" : "Resolving";
    return fmt::format("{} timed out after {} milliseconds", what, millisSince(start_, now));
  }
  if (tcpAt_ && now - *tcpAt_ >= settings_.tlsTimeout) {
    return fmt::format("TLS handshake timed out after {} milliseconds", millisSince(*tcpAt_, now));
  }
  return {};
}

// --- Transfer ---------------------------------------------------------------------

Transfer::Transfer(const HttpSettings& settings, SocketList& sockets, Hop hop, AddressGate gate)
    : settings_(settings),
      sockets_(sockets),
      hop_(std::move(hop)),
      gate_(std::move(gate)),
      budget_(settings, sockets, Clock::now()) {
  watches_.push_back(&budget_);
}

void Transfer::Fail(std::exception_ptr e) noexcept {
  if (!failure_) failure_ = std::move(e);
}

void Transfer::Configure(CURL* easy) {
  easy_ = easy;
  // Every callback goes through the one adaptor (curl_callback.hpp).
  const auto header = &CurlCallback<&Transfer::onHeader, 0>::UserLast;
  const auto body = &CurlCallback<&Transfer::onBody, 0>::UserLast;
  const auto openSocket = &CurlCallback<&Transfer::onOpenSocket, CURL_SOCKET_BAD>::UserFirst;
  const auto prereq = &CurlCallback<&Transfer::onPrereq, CURL_PREREQFUNC_ABORT>::UserFirst;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  if (hop_.redirected) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  switch (hop_.method) {
    case Method::Head:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case Method::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      // No compression is offered and none is decoded: the body is counted as
      // it came over the link, so a compressed body cannot make the rate
      // exceed what the link carried.
      curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
      break;
    case Method::Post: {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // Without a size curl sends the body chunked, as it is produced.
      const auto read = &CurlCallback<&Transfer::onRead, CURL_READFUNC_ABORT>::UserLast;
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, read);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      const std::string type = "Content-Type: " + hop_.contentType;
      headers_.reset(curl_slist_append(nullptr, type.c_str()));
      // curl would add "Expect: 100-continue" and wait about 1 s for peers that
      // never answer it; an empty value drops the header.
      if (headers_) curl_slist_append(headers_.get(), "Expect:");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
      break;
    }
  }
}

void Transfer::Perform(CURLM* multi, CURL* easy, const char* errorBuffer) {
  std::string stoppedBy;
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    settle(errorBuffer, curl_multi_strerror(added));
    return;
  }
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      stoppedBy = curl_multi_strerror(mc);
      break;
    }
    // A watch may run handles of its own on the same multi handle (the quality
    // series' requests on the latency connection), so this hop ends with its own message.
    if (takeMessages(multi, easy) || running == 0) break;
    const auto now = Clock::now();
    stoppedBy = runWatches(now);
    if (!stoppedBy.empty()) break;
    waitForActivity(multi, now);
  }
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  result_.newConnection = connects > 0;
  times_ = timesOf(easy);
  // A connection the gate refused is not the family's doing.
  if (refusal_.empty()) result_.reach = reachFailure(easy, code_);
  // Mid-transfer this closes the connection; a resolver thread still waiting
  // for an answer is left to finish alone (CURLOPT_QUICK_EXIT).
  curl_multi_remove_handle(multi, easy);
  settle(errorBuffer, stoppedBy);
}

bool Transfer::takeMessages(CURLM* multi, CURL* easy) {
  bool done = false;
  int queued = 0;
  while (const CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (msg->easy_handle == easy) {
      code_ = msg->data.result;
      done = true;
      continue;
    }
    CURL* other = msg->easy_handle;
    const CURLcode code = msg->data.result;
    for (TransferWatch* watch : watches_) {
      if (watch->Completed(other, code)) break;
    }
  }
  return done;
}

std::optional<std::uint64_t> Transfer::AnnouncedBodyBytes() const {
  curl_off_t length = -1;
  if (easy_ == nullptr || hop_.method != Method::Get ||
      curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::string Transfer::runWatches(Clock::time_point now) {
  for (TransferWatch* watch : watches_) {
    if (std::string stop = watch->Run(now); !stop.empty()) return stop;
  }
  return {};
}

void Transfer::waitForActivity(CURLM* multi, Clock::time_point now) const {
  Clock::time_point due = now + kMaxWait;
  for (const TransferWatch* watch : watches_) due = std::min(due, watch->Due());
  // Rounded up, so that the loop wakes at the deadline and not just before it.
  const auto wait = std::max(std::chrono::milliseconds(0),
                             std::chrono::ceil<std::chrono::milliseconds>(due - now));
  // curl shortens the wait to its own next timer.
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

void Transfer::settle(const char* errorBuffer, const std::string& stoppedBy) {
  const bool completed = code_ == CURLE_OK || (code_ == CURLE_WRITE_ERROR && stoppedByUs_);
  if (failure_) {
    result_.error = describe(failure_);
    result_.headersDone = false;  // whatever arrived, our side of it broke
  } else if (!stoppedBy.empty()) {
    result_.error = stoppedBy;
  } else if (completed) {
    // Nothing went wrong, or another address of the name served.
  } else if (!refusal_.empty()) {
    result_.error = refusal_;
    return;
  } else {
    // curl's text may quote the peer.
    result_.error = PeerText(errorBuffer != nullptr && errorBuffer[0] != '\0'
                                 ? std::string_view(errorBuffer)
                                 : std::string_view(curl_easy_strerror(code_)));
  }
  // A refusal counts only where it ended the hop.
  refusal_.clear();
}

// --- Callbacks --------------------------------------------------------------------

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    beginAnswer(line);
  } else if (line == "\r\n" || line == "\n") {
    endOfHeaders();
  } else {
    headerField(line);
  }
  return n;
}

void Transfer::beginAnswer(std::string_view statusLine) {
  // A new answer begins (the final one after a 1xx).
  result_.headersDone = false;
  location_.clear();
  result_.status = parseStatus(statusLine);
}

void Transfer::endOfHeaders() {
  // The span of a probe ends when the header block of the answer is complete.
  result_.headersAt = Clock::now();
  if (result_.status < 200) return;
  result_.headersDone = true;
  redirecting_ = follows(result_.status) && !location_.empty();
  if (hop_.method == Method::Post && !sentTaken_) takeUploadCount();
  for (TransferWatch* watch : watches_) watch->Answered(result_.headersAt);
}

void Transfer::headerField(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !utils::EqualFold(line.substr(0, colon), "location")) {
    return;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  location_ = std::string(utils::TrimSpace(value));
}

// What left before the answer: the body bytes handed to the connection, but no
// more than the peer has acknowledged, since a peer that answers without
// reading leaves the rest in buffers.
void Transfer::takeUploadCount() {
  sentTaken_ = true;
  std::uint64_t sent = bodyRead_;
  const TcpCounters now = tcpCounters(socket_);
  const auto& acked = now.acked;
  if (now.sent && sentAtStart_) {
    result_.sent = SendCounters{
        .bytesSent = now.sent->bytesSent - std::min(now.sent->bytesSent, sentAtStart_->bytesSent),
        .bytesRetransmitted =
            now.sent->bytesRetransmitted -
            std::min(now.sent->bytesRetransmitted, sentAtStart_->bytesRetransmitted)};
  }
  if (acked && ackedAtStart_) {
    // The acknowledged bytes hold the request head too.
    long head = 0;
    curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &head);
    const std::uint64_t bytes = *acked - *ackedAtStart_;
    const auto headBytes = static_cast<std::uint64_t>(std::max(0L, head));
    sent = std::min(sent, bytes > headBytes ? bytes - headBytes : 0);
  }
  result_.bodyBytesSent = sent;
}

bool Transfer::follows(long status) const {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return true;
    case 307:
    case 308:
      return hop_.method != Method::Post;
    default:
      return false;
  }
}

std::size_t Transfer::onBody(char* /*data*/, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  if (redirecting_) {
    redirectBodyBytes_ += n;
    if (redirectBodyBytes_ <= kRedirectBodyCap) return n;
    stoppedByUs_ = true;
    return 0;
  }
  const bool counted =
      hop_.mode == BodyMode::Count || (hop_.mode == BodyMode::CountIf200 && result_.status == 200);
  if (!counted) {
    // Returning short stops the transfer; the connection is closed, not reused,
    // exactly as a response closed before its body was read.
    stoppedByUs_ = true;
    return 0;
  }
  result_.bodyBytes += n;
  return n;
}

std::size_t Transfer::onRead(char* buf, std::size_t size, std::size_t count) {
  const std::size_t n = hop_.body->Read(buf, size * count);
  bodyRead_ += n;
  return n;
}

curl_socket_t Transfer::onOpenSocket(curlsocktype purpose, curl_sockaddr* address) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const Endpoint to = endpointOf(&address->addr);
    if (std::string why = gate_(to.ip, to.port); !why.empty()) {
      refusal_ = std::move(why);
      return CURL_SOCKET_BAD;
    }
  }
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0 && purpose == CURLSOCKTYPE_IPCXN) sockets_.Add(fd);
  return fd;
}

// Called on a connection that is ready (new or reused), just before the
// request goes out.
// The parameters keep the types of curl's callback.
int Transfer::onPrereq(char* primaryIp, char* localIp,  // NOLINT(readability-non-const-parameter)
                       int primaryPort, int localPort) {
  budget_.Ready();
  peerIp_ = primaryIp;
  if (std::string why = gate_(peerIp_, primaryPort); !why.empty()) {
    refusal_ = std::move(why);
    return CURL_PREREQFUNC_ABORT;
  }
  socket_ = sockets_.Find(localIp, localPort, primaryIp, primaryPort);
  if (hop_.method == Method::Post) {
    const TcpCounters start = tcpCounters(socket_);
    ackedAtStart_ = start.acked;
    sentAtStart_ = start.sent;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace vemora::measure
