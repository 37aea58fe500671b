#pragma once

// One request of a chain (one hop) on a session's curl handle. The hop is driven
// through the session's multi handle by our own loop, which wakes at the
// client's deadlines, so they hold to the millisecond rather than to the pace at
// which libcurl calls its progress callback.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/curl_handles.hpp"
#include "measure/http_client.hpp"

namespace vemora::measure {

using Clock = std::chrono::steady_clock;

enum class Method { Head, Get, Post };

// The sockets of one session's connections, as curl opens and closes them. curl
// keeps the close callback with each connection, so a socket leaves the list
// whenever curl closes it, whichever request is running.
class SocketList {
 public:
  // A socket opened during the current request.
  void Add(int fd);
  // A new request begins: no socket is fresh any more.
  void StartRequest() noexcept { fresh_.clear(); }
  [[nodiscard]] bool FreshOpened() const noexcept { return !fresh_.empty(); }
  // True once one of the sockets opened during this request has connected.
  [[nodiscard]] bool FreshConnected() const noexcept;
  // The open socket from `localIp`:`localPort` to `remoteIp`:`remotePort`, or -1.
  // A TCP connection's four values name exactly one socket.
  [[nodiscard]] int Find(std::string_view localIp, int localPort, std::string_view remoteIp,
                         int remotePort) const;
  // CURLOPT_CLOSESOCKETFUNCTION, with the list as its user pointer.
  static int Close(void* user, curl_socket_t fd) noexcept;

 private:
  std::vector<int> open_;
  std::vector<int> fresh_;
};

// Allows or refuses an address that a connection goes to (before connecting and
// again when a request is about to go out on it): empty allows, otherwise the
// reason.
using AddressGate = std::function<std::string(std::string_view ip, int port)>;

// Something that runs beside a transfer at times of its own choosing, on the
// thread that drives the transfer: the set-up budget, and with the quality
// series the sampler of the connection's TCP_INFO and goodput (load_sampler.hpp),
// which reads the transfer's `Socket()`.
class TransferWatch {
 public:
  TransferWatch() = default;
  virtual ~TransferWatch() = default;
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;
  TransferWatch(TransferWatch&&) = delete;
  TransferWatch& operator=(TransferWatch&&) = delete;

  // The latest time at which it wants to run next; Clock::time_point::max()
  // when only curl's own events matter.
  [[nodiscard]] virtual Clock::time_point Due() const = 0;
  // Runs at every wake of the loop (curl's events, a watch's `Due()`); a text
  // ends the transfer with it as the error.
  virtual std::string Run(Clock::time_point now) = 0;
  // Another handle that the watch put on the transfer's multi handle has ended
  // with `code`; true when it was the watch's.
  virtual bool Completed(CURL* /*easy*/, CURLcode /*code*/) { return false; }
  // The header block of the final answer is complete, at `at`; the connection
  // is still open then, whether or not curl keeps it afterwards.
  virtual void Answered(Clock::time_point /*at*/) {}
};

// The two budgets of a new connection's set-up: resolution and TCP connect,
// then the TLS handshake counted from the moment the socket connected. libcurl
// 7.88 has one time-out for both and tells the TCP connect time only once TLS
// is done too, so the kernel is asked (getpeername) whether a socket of this
// request has connected yet.
class SetupBudget final : public TransferWatch {
 public:
  SetupBudget(const HttpSettings& settings, const SocketList& sockets, Clock::time_point start)
      : settings_(settings), sockets_(sockets), start_(start) {}
  // The request goes out on a ready connection (new or reused): nothing left to watch.
  void Ready() noexcept { ready_ = true; }
  [[nodiscard]] Clock::time_point Due() const override;
  std::string Run(Clock::time_point now) override;

 private:
  const HttpSettings& settings_;
  const SocketList& sockets_;
  Clock::time_point start_;
  std::optional<Clock::time_point> tcpAt_;
  bool ready_ = false;
};

// What one hop sends and how it treats the answer.
struct Hop {
  Method method = Method::Get;
  BodyMode mode = BodyMode::Drop;
  BodySource* body = nullptr;  // POST only
  std::string contentType;     // POST only
  bool redirected = false;     // a hop after a redirect: only http and https
};

// One hop. Made by the session for each request of a chain and used once, on
// the session's thread.
class Transfer {
 public:
  Transfer(const HttpSettings& settings, SocketList& sockets, Hop hop, AddressGate gate);
  ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  Transfer(Transfer&&) = delete;
  Transfer& operator=(Transfer&&) = delete;

  // Another watch beside the set-up budget, for this hop; it must outlive `Perform`.
  void AddWatch(TransferWatch& watch) { watches_.push_back(&watch); }

  // Sets this hop's callbacks, method and headers on `easy`, which the session
  // has just reset and given the URL and the common options.
  void Configure(CURL* easy);
  // Runs the hop on `easy` through `multi` until it ends or a watch ends it.
  // `errorBuffer` is curl's CURLOPT_ERRORBUFFER for this hop.
  void Perform(CURLM* multi, CURL* easy, const char* errorBuffer);

  [[nodiscard]] const HttpResult& Result() const noexcept { return result_; }
  // libcurl's times of the hop, once it has ended.
  [[nodiscard]] const RequestTimes& Times() const noexcept { return times_; }
  [[nodiscard]] Method HopMethod() const noexcept { return hop_.method; }
  // The Location of the final answer when the answer is to be followed.
  [[nodiscard]] std::string RedirectTo() const { return redirecting_ ? location_ : std::string(); }
  // Why the gate refused the connection, when that ended the hop.
  [[nodiscard]] const std::string& Refusal() const noexcept { return refusal_; }
  [[nodiscard]] bool TimedOut() const noexcept { return code_ == CURLE_OPERATION_TIMEDOUT; }
  // The address the request went out to; empty before that.
  [[nodiscard]] const std::string& PeerIp() const noexcept { return peerIp_; }
  // The socket of the connection the request went out on; -1 before that.
  [[nodiscard]] int Socket() const noexcept { return socket_; }
  // Body bytes moved so far: those received (GET, counted) or handed to curl (POST).
  [[nodiscard]] std::uint64_t BodyBytesMoved() const noexcept {
    return hop_.method == Method::Post ? bodyRead_ : result_.bodyBytes;
  }
  // The Content-Length of the answer being received, when it announced one.
  [[nodiscard]] std::optional<std::uint64_t> AnnouncedBodyBytes() const;

  // Keeps the first exception that a callback threw, to end the hop with.
  void Fail(std::exception_ptr e) noexcept;

 private:
  // curl callbacks, through CurlCallback.
  std::size_t onHeader(char* data, std::size_t size, std::size_t count);
  std::size_t onBody(char* data, std::size_t size, std::size_t count);
  std::size_t onRead(char* buf, std::size_t size, std::size_t count);
  curl_socket_t onOpenSocket(curlsocktype purpose, curl_sockaddr* address);
  int onPrereq(char* primaryIp, char* localIp, int primaryPort, int localPort);

  // The header callback's three jobs.
  void beginAnswer(std::string_view statusLine);
  void endOfHeaders();
  void headerField(std::string_view line);

  void takeUploadCount();
  // Reads the multi handle's messages: true when `easy`'s own has come; the
  // others go to the watches.
  bool takeMessages(CURLM* multi, CURL* easy);
  [[nodiscard]] bool follows(long status) const;
  std::string runWatches(Clock::time_point now);
  void waitForActivity(CURLM* multi, Clock::time_point now) const;
  void settle(const char* errorBuffer, const std::string& stoppedBy);

  const HttpSettings& settings_;
  SocketList& sockets_;
  Hop hop_;
  AddressGate gate_;
  SetupBudget budget_;
  std::vector<TransferWatch*> watches_;
  CURL* easy_ = nullptr;
  CurlList headers_;

  HttpResult result_;
  RequestTimes times_;
  CURLcode code_ = CURLE_OK;
  std::exception_ptr failure_;
  bool stoppedByUs_ = false;

  // The Location of the current answer, and whether that answer is followed.
  std::string location_;
  bool redirecting_ = false;
  std::uint64_t redirectBodyBytes_ = 0;

  std::string refusal_;
  std::string peerIp_;
  int socket_ = -1;

  // Upload accounting: the connection's counters when the request went out.
  std::optional<std::uint64_t> ackedAtStart_;
  std::optional<SendCounters> sentAtStart_;
  std::uint64_t bodyRead_ = 0;
  bool sentTaken_ = false;
};

}  // namespace vemora::measure
