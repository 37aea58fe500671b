// One connection on beast::tcp_stream: reads requests, hands them to the handler
// (or to the blocking pool), writes the answers. The only translation unit of the
// layer that includes Beast (each one costs compile time).
#include "platform/http/core.hpp"
// core.hpp first: it brings <utility> before Asio's coroutine headers.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <optional>

#include "platform/http/blocking_pool.hpp"
#include "platform/http/response.hpp"
#include "platform/http/target.hpp"
#include "utils/text.hpp"

namespace vemora::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using ErrorCode = boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Message = Parser::value_type;

// Bodies are copied here on their way to nowhere; one per I/O thread, used only
// within a synchronous parse.
constexpr std::size_t kDiscardBufferSize = std::size_t{64} * 1024;
// The size of a read; between requests a connection keeps a buffer of at most this.
constexpr std::size_t kReadSize = 4096;
// After a last answer or an error reply the connection is read (and dropped) up to
// this much before closing, so that the reply is not lost to a reset caused by
// unread data.
constexpr std::size_t kLingerBytes = std::size_t{4} * 1024 * 1024;
// What a client may send while its request waits for blocking work (a body or
// further requests); more closes the connection.
constexpr std::size_t kReadAheadBytes = kFreeHeadBytes;
// The kernel's send buffer (it doubles the figure): the answers are small, and a
// peer that does not read holds no more than this of them.
constexpr int kSendBufferBytes = 8 * 1024;

// A request in progress, shared with the thread of a blocking handler so that it
// stays valid even if the connection is cut off first.
struct Exchange {
  Request request;
  BufferedWriter writer;
  // Made only for blocking work; cancelled when the work is done or the peer
  // leaves, to wake the connection.
  std::optional<asio::steady_timer> done;
  bool finished = false;  // on the connection's thread
  bool failed = false;    // set by the work thread before it signals
  // Set on the connection's thread when nobody waits for the answer any more:
  // work not yet started is then skipped.
  std::atomic<bool> abandoned{false};
  // The watch on the peer while the work runs (on the connection's thread).
  bool reading = false;
  bool peerGone = false;
};

// Whether the start line in `buffer` (a head that was too large, of which the
// parser has taken nothing yet) does not end within `limit` bytes: then the
// request line itself is too long. The parser takes a start line only whole.
bool startLineTooLong(const beast::flat_buffer& buffer, std::size_t limit) {
  auto data = buffer.data();
  std::string_view text(static_cast<const char*>(data.data()), std::min(data.size(), limit));
  std::size_t start = text.find_first_not_of("\r\n");
  return start == std::string_view::npos || text.find('\n', start) == std::string_view::npos;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A request line whose only fault is its version ("GET / HTTP/1.2"): method,
// target and a version of the form HTTP/d.d, then the line's end (or nothing yet).
bool onlyVersionUnsupported(const beast::flat_buffer& buffer) {
  auto data = buffer.data();
  std::string_view line(static_cast<const char*>(data.data()), data.size());
  line.remove_prefix(std::min(line.size(), line.find_first_not_of("\r\n")));
  line = line.substr(0, line.find("\r\n"));
  std::size_t method = line.find(' ');
  std::size_t target = method == std::string_view::npos ? method : line.find(' ', method + 1);
  if (method == 0 || target == std::string_view::npos || target == method + 1) return false;
  std::string_view version = line.substr(target + 1);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && isDigit(version[5]) &&
         version[6] == '.' && isDigit(version[7]);
}

// Only a single "chunked" may frame a request body: with any other coding, or
// "chunked" not alone, its length is unknown here (RFC 9112, 6.1 and 6.3), and
// HTTP/1.0 has no transfer codings at all.
bool framingAccepted(const Message& msg) {
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& field : msg) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value(field.value().data(), field.value().size());
    for (std::size_t pos = 0; pos <= value.size();) {
      std::size_t comma = std::min(value.find(',', pos), value.size());
      std::string_view coding = utils::TrimSpace(value.substr(pos, comma - pos));
      pos = comma + 1;
      if (coding.empty()) continue;
      ++codings;
      chunked = utils::EqualFold(coding, "chunked");
    }
  }
  return codings == 0 || (codings == 1 && chunked && msg.version() == 11);
}

// Copies the head into the request handlers see; the bytes it holds, or 0 for a
// target it cannot take.
std::size_t fillRequest(const Message& msg, Request& req) {
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());
  if (!ParseTarget(req.RequestURI, req.Path, req.RawQuery)) return 0;
  req.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  std::size_t size = req.RequestURI.size();
  for (const auto& field : msg) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    req.Headers.Add(name, std::string(field.value()));
    size += name.size() + field.value().size();
  }
  return size;
}

enum class HeadStatus { Complete, NeedMore, Gone, Refused };
enum class BodyStep { Progress, NeedMore, Failed };

// How the answer to a request goes out.
struct Shape {
  bool keepAlive = false;
  bool http10 = false;
  bool expectContinue = false;
  bool head = false;
};

class Session final : public TrackedConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& impl, tcp::socket socket, std::string remote)
      : impl_(impl),
        limits_(impl.limits),
        stream_(std::move(socket)),
        charge_(impl.headBytes, impl.limits.headBudgetBytes),
        remote_(std::move(remote)) {}

  static asio::awaitable<void> Run(std::shared_ptr<Session> self);
  void Evict() override;
  void Stop(bool cutOff) override;
  void Close();
  [[nodiscard]] asio::any_io_executor Executor() { return stream_.get_executor(); }

 private:
  asio::awaitable<void> serve();
  asio::awaitable<bool> awaitRequest(bool first);
  asio::awaitable<std::size_t> readInto(asio::mutable_buffer space, ErrorCode& ec);
  asio::awaitable<HeadStatus> readHead(Parser& parser);
  HeadStatus parseHead(Parser& parser, std::size_t& taken, int& refusal);
  int parseRefusal(const ErrorCode& ec, std::size_t taken) const;
  asio::awaitable<bool> respond(Parser& parser);
  int admit(const Parser& parser, Request& req);
  asio::awaitable<bool> dispatch(const std::shared_ptr<Exchange>& ex);
  asio::awaitable<bool> runBlocking(std::shared_ptr<Exchange> ex, std::function<void()> work);
  std::function<void()> blockingTask(std::shared_ptr<Exchange> ex, std::function<void()> work);
  asio::awaitable<bool> awaitWork(const std::shared_ptr<Exchange>& ex);
  void watchPeer(const std::shared_ptr<Exchange>& ex);
  bool peerLeft();
  asio::awaitable<bool> answer(Parser& parser, std::shared_ptr<Exchange> ex, Shape shape);
  asio::awaitable<ErrorCode> write(std::array<asio::const_buffer, 2> pieces);
  asio::awaitable<void> replyAndClose(int status);
  asio::awaitable<void> linger();
  asio::awaitable<bool> discardBody(Parser& parser);
  BodyStep putBody(Parser& parser);

  Server::Impl& impl_;
  const ServerLimits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  HeadCharge charge_;
  const std::string remote_;
  bool idle_ = false;    // waiting for a request (or lingering): a shutdown closes it
  bool cutOff_ = false;  // a shutdown gave up waiting for it
  asio::steady_timer* waiting_ = nullptr;  // while awaiting blocking work
};

asio::awaitable<void> Session::Run(std::shared_ptr<Session> self) {
  // Leaves the table also when the frame is destroyed without finishing (the
  // server's contexts go while it waits).
  struct Leave {
    std::shared_ptr<Session>& s;
    ~Leave() {
      s->Close();
      s->impl_.table.Remove(s);
    }
  } leave{self};
  // Whatever goes wrong ends this connection only.
  try {
    co_await self->serve();
  } catch (...) {
    ReportCurrentException(self->limits_.errorSink, "http: error serving", self->remote_);
  }
}

void Session::Close() {
  ErrorCode ec;
  stream_.socket().close(ec);
}

void Session::Evict() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

void Session::Stop(bool cutOff) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), cutOff] {
    if (cutOff) {
      self->cutOff_ = true;
      self->Close();
      if (self->waiting_ != nullptr) self->waiting_->cancel();
    } else if (self->idle_) {
      self->Close();
    }
  });
}

asio::awaitable<void> Session::serve() {
  ErrorCode ec;
  stream_.socket().non_blocking(true, ec);  // for peerLeft; asynchronous I/O is unaffected
  // The first request's head is due headTimeout after the connection opened.
  stream_.expires_after(limits_.headTimeout);
  for (bool first = true;; first = false) {
    if (!co_await awaitRequest(first)) co_return;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    HeadStatus got = co_await readHead(parser);
    stream_.expires_never();
    if (got != HeadStatus::Complete || !co_await respond(parser)) co_return;
  }
}

// Waits for the first byte of the next request unless one is buffered; the
// connection is idle meanwhile, and a shutdown may close it. False: nothing comes.
asio::awaitable<bool> Session::awaitRequest(bool first) {
  if (buffer_.size() == 0) {
    // A large buffer left by a large head is given back first.
    if (buffer_.capacity() > kReadSize) buffer_.shrink_to_fit();
    charge_.Set(buffer_.capacity());
    idle_ = true;
    if (impl_.closing.load()) co_return false;
    if (!first) stream_.expires_after(limits_.idleTimeout);
    ErrorCode ec;
    co_await readInto(buffer_.prepare(kReadSize), ec);
    idle_ = false;
    if (ec) co_return false;
  }
  if (!first) stream_.expires_after(limits_.headTimeout);
  co_return true;
}

asio::awaitable<std::size_t> Session::readInto(asio::mutable_buffer space, ErrorCode& ec) {
  std::size_t n = co_await stream_.async_read_some(space, redirect_error(use_awaitable, ec));
  if (n > 0 && limits_.onRead) {
    limits_.onRead(std::string_view(static_cast<const char*>(space.data()), n));
  }
  buffer_.commit(n);
  co_return n;
}

// Reads until `parser` has a request head. Gone: the peer left, failed or ran out
// of time (nothing to answer). Refused: answered with an error and closed.
asio::awaitable<HeadStatus> Session::readHead(Parser& parser) {
  std::size_t taken = 0;  // bytes of this head the parser has taken
  for (bool fresh = true;;) {
    if (fresh && buffer_.size() > 0) {
      int refusal = 0;
      HeadStatus status = parseHead(parser, taken, refusal);
      if (refusal != 0) {
        co_await replyAndClose(refusal);
        co_return HeadStatus::Refused;
      }
      if (status == HeadStatus::Complete) co_return status;
    }
    auto space = buffer_.prepare(std::max(kReadSize, buffer_.capacity() - buffer_.size()));
    if (!charge_.Set(buffer_.capacity())) {
      impl_.budgetRefusals.Note();
      co_await replyAndClose(503);
      co_return HeadStatus::Refused;
    }
    ErrorCode ec;
    fresh = co_await readInto(space, ec) > 0;
    if (ec) co_return HeadStatus::Gone;
  }
}

// Gives the parser what the buffer holds. Complete, or NeedMore; `refusal` is set
// to the status that refuses the request. The head limit counts every byte of it.
HeadStatus Session::parseHead(Parser& parser, std::size_t& taken, int& refusal) {
  for (;;) {
    ErrorCode ec;
    std::size_t used = 0;
    try {
      used = parser.put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;  // a field over the parser's per-field limit
    }
    buffer_.consume(used);
    taken += used;
    if (parser.is_header_done()) {
      if (taken > limits_.maxHeaderBytes) refusal = 431;
      return HeadStatus::Complete;
    }
    if (ec == bhttp::error::need_more && taken + buffer_.size() > limits_.maxHeaderBytes) {
      ec = bhttp::error::header_limit;
    }
    if (ec && ec != bhttp::error::need_more) {
      refusal = parseRefusal(ec, taken);
      return HeadStatus::NeedMore;
    }
    if (used == 0 || buffer_.size() == 0) return HeadStatus::NeedMore;
  }
}

int Session::parseRefusal(const ErrorCode& ec, std::size_t taken) const {
  if (ec == bhttp::error::header_limit) {
    return taken == 0 && startLineTooLong(buffer_, limits_.maxHeaderBytes) ? 400 : 431;
  }
  if (ec == bhttp::error::bad_version && taken == 0 && onlyVersionUnsupported(buffer_)) return 505;
  return 400;
}

// Serves one request whose head is complete; false when the connection ends.
asio::awaitable<bool> Session::respond(Parser& parser) {
  auto ex = std::make_shared<Exchange>();
  if (int refusal = admit(parser, ex->request); refusal != 0) {
    co_await replyAndClose(refusal);
    co_return false;
  }
  const Message& msg = parser.get();
  Shape shape{.keepAlive = msg.keep_alive(),
              .http10 = msg.version() == 10,
              .expectContinue = utils::EqualFold(ex->request.Headers.Get("Expect"), "100-continue"),
              .head = ex->request.Method == "HEAD"};
  // An answer is pending from now on: the connection is not evicted for another.
  if (!impl_.table.SetPending(*this, true) || !co_await dispatch(ex)) co_return false;
  co_return co_await answer(parser, std::move(ex), shape);
}

// Builds the request from a complete head; 0, or the status that refuses it.
int Session::admit(const Parser& parser, Request& req) {
  const Message& msg = parser.get();
  if (!framingAccepted(msg)) return 400;
  std::size_t headSize = fillRequest(msg, req);
  if (headSize == 0) return 400;
  // The head is now held twice (parser and request) until the answer is out.
  if (!charge_.Set(buffer_.capacity() + 2 * headSize)) {
    impl_.budgetRefusals.Note();
    return 503;
  }
  req.RemoteAddr = remote_;
  return 0;
}

// Runs the handler, and the blocking work it asks for; false when the connection
// cannot go on (the handler threw, the peer left, a shutdown cut it off).
asio::awaitable<bool> Session::dispatch(const std::shared_ptr<Exchange>& ex) {
  if (!Contained(limits_.errorSink, "http: panic serving", remote_,
                 [&] { impl_.handler.ServeHTTP(ex->writer, ex->request); })) {
    co_return false;
  }
  std::function<void()> work = ex->writer.TakeBlockingWork();
  if (!work) co_return true;
  co_return co_await runBlocking(ex, std::move(work));
}

// Queues the work on the pool and waits for it without a thread and without a
// deadline. A peer that leaves meanwhile takes its work out of the queue.
asio::awaitable<bool> Session::runBlocking(std::shared_ptr<Exchange> ex,
                                           std::function<void()> work) {
  // A client that left before its turn costs no work at all.
  if (peerLeft()) co_return false;
  ex->done.emplace(stream_.get_executor());
  ex->done->expires_at(asio::steady_timer::time_point::max());
  BlockingPool& pool = BlockingPool::Get();
  BlockingPool::Ticket ticket = pool.Post(blockingTask(ex, std::move(work)));
  if (ticket == 0) {
    impl_.poolRefusals.Note();
    ex->writer = BufferedWriter();
    ReplyError(ex->writer, "Service Unavailable", 503);
    co_return true;
  }
  if (co_await awaitWork(ex)) {
    // The work goes on (or is skipped) with its own reference to the exchange.
    ex->abandoned.store(true);
    pool.Cancel(ticket);
    co_return false;
  }
  co_return !ex->failed;
}

std::function<void()> Session::blockingTask(std::shared_ptr<Exchange> ex,
                                            std::function<void()> work) {
  // The server's state stays alive until the task has signalled its connection.
  return [owner = impl_.shared_from_this(), ex = std::move(ex), work = std::move(work)]() mutable {
    if (!ex->abandoned.load()) {
      ex->writer.OnOwnThread();
      ex->failed =
          !Contained(owner->limits.errorSink, "http: panic serving", ex->request.RemoteAddr, work);
    }
    asio::post(ex->done->get_executor(), [ex] {
      ex->finished = true;
      ex->done->cancel();
    });
    ex.reset();
    owner.reset();
  };
}

// Sleeps until the work is done, watching the peer all the while. True when the
// peer is gone (it closed, reset or half-closed, or sent too much) or the
// connection was cut off before the answer was ready.
asio::awaitable<bool> Session::awaitWork(const std::shared_ptr<Exchange>& ex) {
  stream_.expires_never();
  watchPeer(ex);
  waiting_ = &*ex->done;
  ErrorCode ec;
  while (!ex->finished && !ex->peerGone && !cutOff_) {
    co_await ex->done->async_wait(redirect_error(use_awaitable, ec));
  }
  waiting_ = nullptr;
  if (ex->peerGone || cutOff_) co_return true;
  if (ex->reading) {
    // Stop the watch before the connection reads again.
    stream_.socket().cancel(ec);
    while (ex->reading) co_await ex->done->async_wait(redirect_error(use_awaitable, ec));
  }
  co_return ex->peerGone || peerLeft();
}

// Reads what the peer sends (up to kReadAheadBytes, kept for later) until the work
// is done or the peer is gone.
void Session::watchPeer(const std::shared_ptr<Exchange>& ex) {
  std::size_t room = kReadAheadBytes - std::min(kReadAheadBytes, buffer_.size());
  if (room == 0) {
    ex->peerGone = true;
    ex->done->cancel();
    return;
  }
  ex->reading = true;
  auto space = buffer_.prepare(room);
  stream_.async_read_some(space, [self = shared_from_this(), ex](ErrorCode ec, std::size_t n) {
    ex->reading = false;
    self->buffer_.commit(n);
    if (ec && ec != asio::error::operation_aborted) ex->peerGone = true;
    if (ec || ex->finished) {
      ex->done->cancel();
      return;
    }
    self->watchPeer(ex);
  });
}

// What reached the socket while the answer was made, read without waiting: true
// when that includes the peer's end (or an error), or more than kReadAheadBytes.
bool Session::peerLeft() {
  for (;;) {
    std::size_t room = kReadAheadBytes - std::min(kReadAheadBytes, buffer_.size());
    if (room == 0) return true;
    ErrorCode ec;
    buffer_.commit(stream_.socket().read_some(buffer_.prepare(room), ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) return true;
  }
}

// Writes the answer, then closes or gets ready for the next request.
asio::awaitable<bool> Session::answer(Parser& parser, std::shared_ptr<Exchange> ex, Shape shape) {
  if (impl_.closing.load() || (!parser.is_done() && shape.expectContinue)) shape.keepAlive = false;
  std::string head = ex->writer.SerializeHead(shape.keepAlive, shape.http10);
  std::string body = ex->writer.TakeBody(shape.head);
  ex.reset();
  // Head and body in one gathered write: the body is not copied again.
  if (co_await write({asio::buffer(head), asio::buffer(body)})) co_return false;
  impl_.table.SetPending(*this, false);
  if (!shape.keepAlive) {
    co_await linger();
    co_return false;
  }
  if (parser.is_done()) co_return true;
  // The head is done with: its share of the budget goes back before the body,
  // which may take long, is read and dropped.
  parser.get().clear();
  buffer_.shrink_to_fit();
  charge_.Set(buffer_.capacity());
  co_return co_await discardBody(parser);
}

// Writes all of `pieces` within writeTimeout in all.
asio::awaitable<ErrorCode> Session::write(std::array<asio::const_buffer, 2> pieces) {
  stream_.expires_after(limits_.writeTimeout);
  ErrorCode ec;
  co_await asio::async_write(stream_, pieces, redirect_error(use_awaitable, ec));
  stream_.expires_never();
  co_return ec;
}

// Sends a reply to a request that could not be read, then closes.
asio::awaitable<void> Session::replyAndClose(int status) {
  std::string reply = RawErrorReply(status);
  if (!co_await write({asio::buffer(reply), asio::const_buffer()})) co_await linger();
}

// Reads and drops what the peer still sends, so that closing does not reset the
// connection before the peer has read the last answer. During a shutdown there is
// no time for it: the connection closes at once.
asio::awaitable<void> Session::linger() {
  ErrorCode ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (impl_.closing.load()) co_return;
  buffer_.clear();
  buffer_.shrink_to_fit();
  charge_.Set(0);
  idle_ = true;
  stream_.expires_after(limits_.lingerTimeout);
  std::size_t total = 0;
  std::array<char, 4096> sink{};
  while (!ec && total < kLingerBytes) {
    total +=
        co_await stream_.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
  }
  stream_.expires_never();
}

// Reads and drops the rest of a request's body, within bodyTimeout. False when the
// connection cannot go on (the peer left, took too long or sent a bad body).
asio::awaitable<bool> Session::discardBody(Parser& parser) {
  stream_.expires_after(limits_.bodyTimeout);
  ErrorCode ec;
  while (!ec && !parser.is_done()) {
    if (buffer_.size() == 0) {
      co_await readInto(buffer_.prepare(std::max(kReadSize, buffer_.capacity())), ec);
      continue;
    }
    BodyStep step = putBody(parser);
    if (step == BodyStep::Failed) co_return false;
    if (step == BodyStep::NeedMore) {
      // The parser needs more than the buffer holds (a chunk header or the
      // trailer): read on top of it, within the limits of a head.
      auto space = buffer_.prepare(kReadSize);
      if (buffer_.size() > limits_.maxHeaderBytes || !charge_.Set(buffer_.capacity())) {
        co_return false;
      }
      co_await readInto(space, ec);
    }
  }
  stream_.expires_never();
  co_return !ec;
}

BodyStep Session::putBody(Parser& parser) {
  thread_local std::unique_ptr<char[]> sink;  // NOLINT(modernize-avoid-c-arrays)
  if (!sink) sink = std::make_unique<char[]>(kDiscardBufferSize);  // NOLINT
  ErrorCode ec;
  std::size_t used = 0;
  try {
    parser.get().body().data = sink.get();
    parser.get().body().size = kDiscardBufferSize;
    used = parser.put(buffer_.data(), ec);
  } catch (const std::length_error&) {
    return BodyStep::Failed;  // a trailer field over the parser's limit
  }
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) return used == 0 ? BodyStep::NeedMore : BodyStep::Progress;
  if (ec && ec != bhttp::error::need_buffer) return BodyStep::Failed;
  return BodyStep::Progress;
}

// The peer's address, and the same with its port for log lines.
std::pair<std::string, std::string> peerOf(const tcp::socket& socket) {
  ErrorCode ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  std::string address = ep.address().to_string();
  return {address, address + ":" + std::to_string(ep.port())};
}

}  // namespace

void Adopt(Server::Impl& impl, tcp::socket socket) {
  ErrorCode ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
  auto [peer, remote] = peerOf(socket);
  auto session = std::make_shared<Session>(impl, std::move(socket), std::move(remote));
  switch (impl.table.Admit(session, std::move(peer))) {
    case ConnectionTable::Admission::Admitted:
      break;
    case ConnectionTable::Admission::Evicted:
      impl.evictions.Note();
      break;
    case ConnectionTable::Admission::PeerFull:
      impl.peerRefusals.Note();
      session->Close();
      return;
    case ConnectionTable::Admission::Full:
      impl.connectionRefusals.Note();
      session->Close();
      return;
    case ConnectionTable::Admission::Closed:
      session->Close();
      return;
  }
  // The last line of defence for a connection's coroutine; Run catches first.
  asio::co_spawn(session->Executor(), Session::Run(session),
                 [sink = &impl.limits.errorSink](const std::exception_ptr& error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (...) {
                     ReportCurrentException(*sink, "http: error serving a connection");
                   }
                 });
}

}  // namespace vemora::http
