// The HTTP server proper: Asio coroutines, Beast's request parser. The only
// translation unit of the layer that includes Beast (each one costs compile time).
#include <sys/resource.h>
#include <unistd.h>

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/http/target.hpp"

#ifdef VEMORA_HTTP_NO_LOGGER
// The fuzz build's compiler cannot build the logger: lines are formatted, then dropped.
#include <fmt/format.h>
#define VEMORA_HTTP_ERROR(...) static_cast<void>(fmt::format(__VA_ARGS__))
#else
#include "logger/logger.hpp"
#define VEMORA_HTTP_ERROR(...) ::vemora::logger::Errorf(__VA_ARGS__)
#endif

namespace vemora::http {

const Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// Bodies are copied here on their way to nowhere; one per I/O thread, used only
// within a synchronous parse.
constexpr std::size_t kDiscardBufferSize = 64 * 1024;
// The size of a read; between requests a connection keeps a buffer of at most this.
constexpr std::size_t kReadSize = 4096;
// What a connection's request head may hold before it counts against the shared
// budget; ordinary requests stay below it.
constexpr std::size_t kFreeHeadBytes = 8 * 1024;
// After an error reply the connection is read (and dropped) up to this much before
// closing, so that the reply is not lost to a reset caused by unread data.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// The most connections served when the open-file limit allows it, and the
// descriptors kept free below that limit for everything else.
constexpr std::size_t kDefaultMaxConnections = 4096;
constexpr std::size_t kReservedFiles = 256;
// How often a refusal (connection limit, head budget, full pool) is logged at most.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

// One line per interval for a kind of refusal, with the count since the last one.
class RefusalLog {
 public:
  explicit RefusalLog(std::string_view what) : what_(what) {}
  void Note() {
    auto now = std::chrono::steady_clock::now();
    std::size_t count = 0;
    {
      std::lock_guard lock(mu_);
      ++count_;
      if (logged_ && now - last_ < kRefusalLogInterval) return;
      logged_ = true;
      last_ = now;
      count = count_;
      count_ = 0;
    }
    VEMORA_HTTP_ERROR("http: {} ({} refused since the last report)", what_, count);
  }

 private:
  std::string what_;
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t count_ = 0;
};

// One accepted connection. Everything in it is touched only on the connection's
// thread; the server's registry holds a reference so that shutdown can reach it.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;  // closes the socket when the current deadline passes
  std::uint64_t deadlineGeneration = 0;
  bool timedOut = false;
  bool idle = false;
  bool cutOff = false;  // set when a shutdown gave up waiting
  // The peer has ended its side (seen by a read while a handler worked): once the
  // buffered requests are answered, there is nothing more to wait for. A second
  // read would not see the end again.
  bool peerDone = false;
  asio::steady_timer* waiting = nullptr;  // while awaiting a blocking handler

  // Closes the connection unless the deadline is moved or cleared within `after`.
  template <typename Duration>
  void SetDeadline(Duration after) {
    std::uint64_t generation = ++deadlineGeneration;
    timer.expires_after(after);
    timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
      auto conn = weak.lock();
      if (ec || !conn || conn->deadlineGeneration != generation) return;
      conn->timedOut = true;
      conn->socket.close(ec);
    });
  }
  void ClearDeadline() {
    ++deadlineGeneration;
    timer.cancel();
  }
};

// The answer a handler builds; sent whole once the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  // Once the status is out, changes go to a scratch copy that is never sent.
  Header& Headers() override { return status_ == 0 ? headers_ : late_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }

  Error Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_)) {
      return Error("http: request method or response status code does not allow body");
    }
    body_.append(data);
    return {};
  }

  void RunBlocking(std::function<void()> work) override {
    if (onOwnThread_) {
      work();
      return;
    }
    blockingWork_ = std::move(work);
  }

  static bool bodyAllowed(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
  }

  int status_ = 0;
  Header headers_;
  Header late_;
  std::string body_;
  std::function<void()> blockingWork_;
  bool onOwnThread_ = false;
};

// A request in progress, shared with the thread of a blocking handler so that it
// stays valid even if the connection is cut off first.
struct Exchange {
  Request request;
  BufferedWriter writer;
  // Made only for blocking work; wakes the connection when the work is done or
  // the peer spoke while it waited.
  std::optional<asio::steady_timer> done;
  bool finished = false;  // on the connection's thread
  bool failed = false;    // set by the work thread before it signals
  // Set on the connection's thread when nobody waits for the answer any more: work
  // still queued is then skipped.
  std::atomic<bool> abandoned{false};
  // A read while the work runs, to notice a peer that leaves; what it brings
  // (pipelined requests) is kept for later.
  bool reading = false;
  boost::system::error_code readError;
  std::size_t readBytes = 0;
  std::array<char, 512> early{};
};

// Threads for handlers that may block for minutes, shared by every server: at most
// kBlockingThreads, made when needed and ended after a minute idle, and a queue of
// at most kBlockingQueue tasks. A scrape waiting for a measurement holds one thread
// at most; the ones behind it wait in the queue, holding no thread. Never
// destroyed: its threads may outlive any server. Thread-safe.
class BlockingPool {
 public:
  static BlockingPool& Get() {
    static auto* pool = new BlockingPool();  // NOLINT(cppcoreguidelines-owning-memory)
    return *pool;
  }

  // Queues `task`; false when the queue is full or there is no thread to run it
  // and none can be made.
  bool Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (tasks_.size() >= Server::kBlockingQueue) return false;
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      ready_.notify_one();
      return true;
    }
    if (threads_ < Server::kBlockingThreads) {
      try {
        std::thread([this] { loop(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) {
          tasks_.pop_back();
          return false;
        }
      }
    }
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = ready_.wait_for(lock, std::chrono::minutes(1), [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks catch what their work throws; nothing may end this thread.
      }
      task = nullptr;  // its captures go before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Formatted once a second per thread.
std::string httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string serializeHead(BufferedWriter& w, bool keepAlive, bool http10) {
  Header& h = w.headers_;
  bool bodyAllowed = BufferedWriter::bodyAllowed(w.status_);
  if (bodyAllowed) {
    h.Set("Content-Length", std::to_string(w.body_.size()));
  } else {
    h.Del("Content-Length");
  }
  if (!h.Has("Date")) h.Set("Date", httpDate());
  if (!keepAlive) {
    h.Set("Connection", "close");
  } else if (http10) {
    h.Set("Connection", "keep-alive");
  }
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(w.status_);
  out += ' ';
  std::string_view reason = StatusText(w.status_);
  out += reason.empty() ? "status code " + std::to_string(w.status_) : std::string(reason);
  out += "\r\n";
  for (const auto& [key, value] : h.Fields()) {
    out += key;
    out += ": ";
    // A line break inside a value would split the header.
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The reply to a request that could not be read; the connection closes after it.
std::string rawErrorReply(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

}  // namespace

struct Server::State {
  State(Handler& h, ServerLimits l) : handler(h), limits(std::move(l)) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  Handler& handler;
  const ServerLimits limits;
  std::string addr;
  std::size_t maxConnections = kDefaultMaxConnections;  // set before serving starts
  std::atomic<std::size_t> headBytes{0};                // charged against limits.headBudgetBytes
  RefusalLog connectionRefusals{"connection limit reached; new connections are closed"};
  RefusalLog budgetRefusals{"request head budget exhausted; answering 503"};
  RefusalLog poolRefusals{"no thread for blocking work; answering 503"};

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;              // under mu
  bool listening = false;                 // under mu
  bool acceptDone = false;                // under mu
  Error acceptErr;                        // under mu
  std::set<std::shared_ptr<Conn>> conns;  // under mu
  std::atomic<bool> closing{false};       // mirrors shuttingDown for the connections
  std::atomic<std::uint16_t> port{0};
  std::size_t adopted = 0;  // under mu; spreads ServeConnection over the contexts
  std::vector<std::thread> threads;

  std::optional<tcp::acceptor> acceptor;  // on the first context
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // One context per I/O thread: all of a connection runs on the single thread of
  // its context, which orders it without strands; accepting runs on the first.
  // Destroyed first (declared last), together with every coroutine frame still
  // suspended in them, while the members above are still alive for their clean-up.
  std::vector<std::unique_ptr<asio::io_context>> contexts;

  asio::io_context& acceptContext() { return *contexts.front(); }

  ~State() {
    work.clear();
    acceptor.reset();
  }

  void stopIo() {
    work.clear();
    for (auto& c : contexts) c->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
};

namespace {

using State = Server::State;

// Removes a connection from the registry whenever its coroutine ends or is
// destroyed.
struct ConnRegistration {
  State* st;
  std::shared_ptr<Conn> conn;
  ConnRegistration(State* s, std::shared_ptr<Conn> c) : st(s), conn(std::move(c)) {}
  ConnRegistration(const ConnRegistration&) = delete;
  ConnRegistration& operator=(const ConnRegistration&) = delete;
  ~ConnRegistration() {
    std::lock_guard lock(st->mu);
    st->conns.erase(conn);
    st->cv.notify_all();
  }
};

// A connection's share of the memory budget for request heads: what it holds
// beyond kFreeHeadBytes. Given back when it shrinks or ends.
class HeadCharge {
 public:
  explicit HeadCharge(State* st) : st_(st) {}
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;
  ~HeadCharge() { Set(0); }

  // False (and the charge unchanged) when the budget cannot cover `bytes`.
  bool Set(std::size_t bytes) {
    std::size_t want = bytes > kFreeHeadBytes ? bytes - kFreeHeadBytes : 0;
    if (want > held_) {
      std::size_t more = want - held_;
      std::size_t total = st_->headBytes.load();
      do {
        if (total + more > st_->limits.headBudgetBytes) return false;
      } while (!st_->headBytes.compare_exchange_weak(total, total + more));
    } else {
      st_->headBytes.fetch_sub(held_ - want);
    }
    held_ = want;
    return true;
  }

 private:
  State* st_;
  std::size_t held_ = 0;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Writes all of `pieces`, allowing the peer writeTimeout for every step forward.
asio::awaitable<boost::system::error_code> writeAll(State* st, Conn& conn,
                                                    std::array<asio::const_buffer, 2> pieces) {
  boost::system::error_code ec;
  while (asio::buffer_size(pieces) > 0) {
    conn.SetDeadline(st->limits.writeTimeout);
    std::size_t n =
        co_await conn.socket.async_write_some(pieces, redirect_error(use_awaitable, ec));
    if (ec) break;
    std::size_t first = std::min(n, pieces[0].size());
    pieces[0] += first;
    pieces[1] += n - first;
  }
  conn.ClearDeadline();
  co_return ec;
}

// Reads and drops what the peer still sends, so that closing does not reset the
// connection before the peer has read our last answer.
// During a shutdown there is no time for it: the connection closes at once.
asio::awaitable<void> linger(State* st, Conn& conn, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (st->closing.load()) {
    conn.socket.close(ec);
    co_return;
  }
  buffer.clear();
  buffer.shrink_to_fit();
  conn.idle = true;
  conn.SetDeadline(st->limits.lingerTimeout);
  std::size_t total = 0;
  char sink[4096];
  while (!ec && total < kLingerBytes) {
    total +=
        co_await conn.socket.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
  }
  conn.ClearDeadline();
  conn.socket.close(ec);
}

// Sends a reply to a request that could not be read, then closes.
asio::awaitable<void> replyAndClose(State* st, Conn& conn, beast::flat_buffer& buffer, int status) {
  std::string reply = rawErrorReply(status);
  boost::system::error_code ec =
      co_await writeAll(st, conn, {asio::buffer(reply), asio::const_buffer()});
  if (!ec) co_await linger(st, conn, buffer);
}

// Whether the start line in `buffer` (a head that was too large, of which the
// parser has taken nothing yet) does not end within `limit` bytes: then the
// request line itself is too long. The parser takes a start line only whole.
bool startLineTooLong(const beast::flat_buffer& buffer, std::size_t limit) {
  auto data = buffer.data();
  std::string_view text(static_cast<const char*>(data.data()), std::min(data.size(), limit));
  std::size_t start = text.find_first_not_of("\r\n");
  return start == std::string_view::npos || text.find('\n', start) == std::string_view::npos;
}

enum class HeadStatus { Complete, Gone, Refused };

// Reads until `parser` has a request head. Gone: the peer left, failed or ran out
// of time (nothing to answer). Refused: answered with an error and closed.
asio::awaitable<HeadStatus> readHead(State* st, Conn& conn, beast::flat_buffer& buffer,
                                     Parser& parser, HeadCharge& charge) {
  boost::system::error_code ec;
  bool fresh = true;      // bytes in the buffer the parser has not seen yet
  std::size_t taken = 0;  // bytes of this head the parser has taken
  for (;;) {
    if (fresh && buffer.size() > 0) {
      ec = {};
      std::size_t used = 0;
      bool tooLong = false;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // A field over the parser's per-field limit.
        tooLong = true;
      }
      if (tooLong || ec == bhttp::error::header_limit) {
        co_await replyAndClose(
            st, conn, buffer,
            taken == 0 && startLineTooLong(buffer, st->limits.maxHeaderBytes) ? 400 : 431);
        co_return HeadStatus::Refused;
      }
      buffer.consume(used);
      taken += used;
      if (parser.is_header_done()) co_return HeadStatus::Complete;
      if (ec && ec != bhttp::error::need_more) {
        co_await replyAndClose(st, conn, buffer, 400);
        co_return HeadStatus::Refused;
      }
      if (used > 0 && buffer.size() > 0) continue;
    }
    std::size_t room = std::max(kReadSize, buffer.capacity() - buffer.size());
    auto space = buffer.prepare(room);
    if (!charge.Set(buffer.capacity())) {
      st->budgetRefusals.Note();
      co_await replyAndClose(st, conn, buffer, 503);
      co_return HeadStatus::Refused;
    }
    std::size_t n = co_await conn.socket.async_read_some(space, redirect_error(use_awaitable, ec));
    if (n > 0 && st->limits.onRead) {
      st->limits.onRead(std::string_view(static_cast<const char*>(space.data()), n));
    }
    buffer.commit(n);
    fresh = n > 0;
    if (ec) co_return HeadStatus::Gone;
  }
}

// Reads and drops the rest of a request's body, within bodyTimeout. False when the
// connection cannot go on (the peer left, took too long or sent a bad body).
asio::awaitable<bool> discardBody(State* st, Conn& conn, beast::flat_buffer& buffer, Parser& parser,
                                  HeadCharge& charge) {
  thread_local std::unique_ptr<char[]> sink;
  if (!sink) sink = std::make_unique<char[]>(kDiscardBufferSize);
  conn.SetDeadline(st->limits.bodyTimeout);
  boost::system::error_code ec;
  bool ok = true;
  while (!parser.is_done()) {
    if (buffer.size() == 0) {
      auto space = buffer.prepare(std::max(kReadSize, buffer.capacity()));
      std::size_t n =
          co_await conn.socket.async_read_some(space, redirect_error(use_awaitable, ec));
      if (n > 0 && st->limits.onRead) {
        st->limits.onRead(std::string_view(static_cast<const char*>(space.data()), n));
      }
      buffer.commit(n);
      if (ec) {
        ok = false;
        break;
      }
    }
    std::size_t used = 0;
    try {
      parser.get().body().data = sink.get();
      parser.get().body().size = kDiscardBufferSize;
      used = parser.put(buffer.data(), ec);
    } catch (const std::length_error&) {
      // A trailer field over the parser's limit; the answer is already out.
      ok = false;
      break;
    }
    buffer.consume(used);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) {
        // The parser needs more than the buffer holds (a chunk header or the
        // trailer): read on top of it, within the limits of a head.
        auto space = buffer.prepare(kReadSize);
        if (buffer.size() > st->limits.maxHeaderBytes || !charge.Set(buffer.capacity())) {
          ok = false;
          break;
        }
        std::size_t n =
            co_await conn.socket.async_read_some(space, redirect_error(use_awaitable, ec));
        buffer.commit(n);
        if (ec) {
          ok = false;
          break;
        }
      }
      continue;
    }
    if (ec) {
      ok = false;
      break;
    }
  }
  conn.ClearDeadline();
  co_return ok;
}

// Runs the exchange's blocking work on the pool and waits for it without a thread.
// False when the connection cannot go on (cut off, the peer left, the work threw).
asio::awaitable<bool> runBlocking(State* st, std::weak_ptr<State> weak, Conn& conn,
                                  std::shared_ptr<Exchange> ex) {
  std::shared_ptr<State> owner = weak.lock();
  ex->done.emplace(conn.socket.get_executor());
  ex->done->expires_at(asio::steady_timer::time_point::max());
  bool posted = BlockingPool::Get().Post([owner, ex]() mutable {
    if (!ex->abandoned.load()) {
      ex->writer.onOwnThread_ = true;
      try {
        ex->writer.blockingWork_();
      } catch (const std::exception& e) {
        VEMORA_HTTP_ERROR("http: panic serving {}: {}", ex->request.RemoteAddr, e.what());
        ex->failed = true;
      } catch (...) {
        VEMORA_HTTP_ERROR("http: panic serving {}", ex->request.RemoteAddr);
        ex->failed = true;
      }
    }
    asio::post(ex->done->get_executor(), [ex] {
      ex->finished = true;
      ex->done->cancel();
    });
    ex.reset();
    owner.reset();
  });
  if (!posted) {
    st->poolRefusals.Note();
    ex->writer = BufferedWriter();
    ReplyError(ex->writer, "Service Unavailable", 503);
    co_return true;
  }

  // While the work runs, a read notices a peer that leaves (Prometheus closes a
  // scrape that timed out): queued work for it is then skipped.
  ex->reading = true;
  conn.socket.async_read_some(asio::buffer(ex->early),
                              [ex](boost::system::error_code ec, std::size_t n) {
                                ex->reading = false;
                                ex->readError = ec;
                                ex->readBytes = n;
                                ex->done->cancel();
                              });
  conn.waiting = &*ex->done;
  boost::system::error_code ec;
  bool gone = false;
  while (!ex->finished && !conn.cutOff) {
    if (!ex->reading && ex->readError) {
      gone = true;
      break;
    }
    co_await ex->done->async_wait(redirect_error(use_awaitable, ec));
  }
  conn.waiting = nullptr;
  if (!ex->reading && ex->readError) conn.peerDone = true;
  if (gone || conn.cutOff) {
    // The work goes on (or is skipped) with its own reference to the exchange.
    ex->abandoned.store(true);
    co_return false;
  }
  if (ex->reading) {
    // Stop the read before the connection reads again.
    conn.socket.cancel(ec);
    while (ex->reading) co_await ex->done->async_wait(redirect_error(use_awaitable, ec));
  }
  co_return !ex->failed && !conn.cutOff;
}

asio::awaitable<void> serveRequests(State* st, std::weak_ptr<State> weak, Conn& conn,
                                    const std::string& remote) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  HeadCharge charge(st);
  // The first request's head is due headTimeout after the connection opened.
  conn.SetDeadline(st->limits.headTimeout);

  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // Waiting for the first bytes of the next request: the connection is idle
      // and may be closed by a shutdown. A large buffer left by a large header
      // is given back first.
      if (buffer.capacity() > kReadSize) buffer.shrink_to_fit();
      charge.Set(buffer.capacity());
      conn.idle = true;
      if (st->closing.load() || conn.peerDone) break;
      if (!first) conn.SetDeadline(st->limits.idleTimeout);
      auto space = buffer.prepare(kReadSize);
      std::size_t n =
          co_await conn.socket.async_read_some(space, redirect_error(use_awaitable, ec));
      if (n > 0 && st->limits.onRead) {
        st->limits.onRead(std::string_view(static_cast<const char*>(space.data()), n));
      }
      buffer.commit(n);
      conn.idle = false;
      if (ec) break;
      if (!first) conn.SetDeadline(st->limits.headTimeout);
    } else if (!first) {
      conn.SetDeadline(st->limits.headTimeout);
    }

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        st->limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    HeadStatus got = co_await readHead(st, conn, buffer, parser, charge);
    conn.ClearDeadline();
    if (got != HeadStatus::Complete) break;

    auto& msg = parser.get();
    auto ex = std::make_shared<Exchange>();
    Request& req = ex->request;
    req.Method = std::string(msg.method_string());
    req.RequestURI = std::string(msg.target());
    bool badTarget = !ParseTarget(req.RequestURI, req.Path, req.RawQuery);
    unsigned version = msg.version();
    if (badTarget || (version != 10 && version != 11)) {
      co_await replyAndClose(st, conn, buffer, badTarget ? 400 : 505);
      break;
    }
    req.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::size_t headSize = req.RequestURI.size();
    for (const auto& field : msg) {
      req.Headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string(field.value()));
      headSize += field.name_string().size() + field.value().size();
    }
    // The head is now held twice (parser and request) until the answer is out.
    if (!charge.Set(buffer.capacity() + 2 * headSize)) {
      st->budgetRefusals.Note();
      co_await replyAndClose(st, conn, buffer, 503);
      break;
    }
    req.RemoteAddr = remote;
    bool keepAlive = msg.keep_alive();
    bool expectContinue = equalFold(req.Headers.Get("Expect"), "100-continue");
    bool head = req.Method == "HEAD";

    bool aborted = false;
    try {
      st->handler.ServeHTTP(ex->writer, req);
    } catch (const std::exception& e) {
      VEMORA_HTTP_ERROR("http: panic serving {}: {}", remote, e.what());
      aborted = true;
    } catch (...) {
      VEMORA_HTTP_ERROR("http: panic serving {}", remote);
      aborted = true;
    }
    if (!aborted && ex->writer.blockingWork_) {
      // A handler that may block for minutes: the pool runs it, and this
      // coroutine sleeps until it is done, with no deadline.
      aborted = !co_await runBlocking(st, weak, conn, ex);
      if (!aborted && ex->readBytes > 0) {
        auto space = buffer.prepare(ex->readBytes);
        std::memcpy(space.data(), ex->early.data(), ex->readBytes);
        buffer.commit(ex->readBytes);
      }
    }
    if (aborted) break;
    if (ex->writer.status_ == 0) ex->writer.WriteHeader(200);

    bool bodyLeft = !parser.is_done();
    if (st->closing.load() || (bodyLeft && expectContinue)) keepAlive = false;
    std::string out = serializeHead(ex->writer, keepAlive, version == 10);
    std::string body;
    if (!head && BufferedWriter::bodyAllowed(ex->writer.status_))
      body = std::move(ex->writer.body_);
    ex.reset();
    // Head and body in one gathered write: the body is not copied again.
    ec = co_await writeAll(st, conn, {asio::buffer(out), asio::buffer(body)});
    if (ec) break;
    out = std::string();
    body = std::string();

    if (!keepAlive) {
      co_await linger(st, conn, buffer);
      break;
    }
    // Handlers never read bodies: drop the body as it arrives, a buffer at a time.
    if (!parser.is_done() && !co_await discardBody(st, conn, buffer, parser, charge)) break;
  }
}

asio::awaitable<void> serveConn(State* st, std::weak_ptr<State> weak, std::shared_ptr<Conn> conn) {
  ConnRegistration registration(st, conn);
  boost::system::error_code ec;
  std::string remote;
  {
    auto ep = conn->socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // Whatever goes wrong ends this connection only.
  try {
    co_await serveRequests(st, std::move(weak), *conn, remote);
  } catch (const std::exception& e) {
    VEMORA_HTTP_ERROR("http: error serving {}: {}", remote, e.what());
  } catch (...) {
    VEMORA_HTTP_ERROR("http: error serving {}", remote);
  }
  conn->ClearDeadline();
  conn->socket.close(ec);
}

// The last line of defence for a connection's coroutine; serveConn catches first.
void logEscaped(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    VEMORA_HTTP_ERROR("http: error serving a connection: {}", e.what());
  } catch (...) {
    VEMORA_HTTP_ERROR("http: error serving a connection");
  }
}

// Registers a new connection and starts serving it on its socket's context, or
// closes it when the server is full or shutting down.
void adopt(State* st, const std::weak_ptr<State>& weak, tcp::socket socket) {
  auto conn = std::make_shared<Conn>(std::move(socket));
  boost::system::error_code ec;
  bool full = false;
  {
    std::lock_guard lock(st->mu);
    if (st->shuttingDown) {
      conn->socket.close(ec);
      return;
    }
    full = st->conns.size() >= st->maxConnections;
    if (!full) st->conns.insert(conn);
  }
  if (full) {
    conn->socket.close(ec);
    st->connectionRefusals.Note();
    return;
  }
  auto executor = conn->socket.get_executor();
  asio::co_spawn(executor, serveConn(st, weak, std::move(conn)), logEscaped);
}

asio::awaitable<void> acceptLoop(State* st, std::weak_ptr<State> weak) {
  auto backoff = std::chrono::milliseconds(0);
  Error err;
  std::size_t next = 0;
  for (;;) {
    asio::io_context& target = *st->contexts[next++ % st->contexts.size()];
    boost::system::error_code ec;
    tcp::socket socket =
        co_await st->acceptor->async_accept(target, redirect_error(use_awaitable, ec));
    if (ec) {
      if (st->closing.load()) break;
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        VEMORA_HTTP_ERROR("http: Accept error: {}; retrying in {}ms", lowerFirst(ec.message()),
                          backoff.count());
        asio::steady_timer timer(st->acceptContext(), backoff);
        co_await timer.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      err = Errorf("accept tcp {}: {}", st->addr, lowerFirst(ec.message()));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    try {
      adopt(st, weak, std::move(socket));
    } catch (const std::exception& e) {
      // Out of memory for one more connection: it is dropped, serving goes on.
      VEMORA_HTTP_ERROR("http: Accept error: {}", e.what());
    }
  }
  std::lock_guard lock(st->mu);
  st->acceptDone = true;
  st->acceptErr = err;
  st->cv.notify_all();
}

// Runs a context until it is stopped; an exception from a handler is logged and
// the thread goes on serving its other connections.
void runContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      VEMORA_HTTP_ERROR("http: error on an I/O thread: {}", e.what());
    } catch (...) {
      VEMORA_HTTP_ERROR("http: error on an I/O thread");
    }
  }
}

// The connection limit: the configured one, or the default, kept below the
// open-file limit.
std::size_t connectionLimit(std::size_t configured) {
  std::size_t limit = configured != 0 ? configured : kDefaultMaxConnections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto available = static_cast<std::size_t>(files.rlim_cur);
    std::size_t below = available > 2 * kReservedFiles ? available - kReservedFiles : available / 2;
    limit = std::min(limit, std::max<std::size_t>(below, 1));
  }
  return limit;
}

// Lets the process hold as many connections as the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

Server::Server(std::string addr, Handler& handler, ServerLimits limits)
    : addr_(std::move(addr)), state_(std::make_shared<State>(handler, std::move(limits))) {
  state_->addr = addr_;
}

Server::~Server() {
  bool running = false;
  {
    std::lock_guard lock(state_->mu);
    running = state_->listening && !state_->shuttingDown;
  }
  if (running) Shutdown(std::chrono::steady_clock::now());
  state_->stopIo();
}

std::uint16_t Server::BoundPort() const {
  return state_->port.load();
}

Error Server::ListenAndServe() {
  State* st = state_.get();
  {
    std::lock_guard lock(st->mu);
    if (st->shuttingDown) return ErrServerClosed;
  }
  raiseOpenFileLimit();
  st->maxConnections = connectionLimit(st->limits.maxConnections);

  std::size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) {
    return Errorf("listen tcp {}: address {}: missing port in address", addr_, addr_);
  }
  std::string host = addr_.substr(0, colon);
  std::string portText = addr_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  if (!portText.empty()) {
    bool digits =
        std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || portText.size() > 5 || (port = std::stoul(portText)) > 65535) {
      return Errorf("listen tcp {}: address {}: invalid port", addr_, portText);
    }
  }

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(st->acceptContext());
      auto results =
          resolver.resolve(host, portText.empty() ? "0" : portText, tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return Errorf("listen tcp {}: lookup {}: {}", addr_, host,
                      ec ? lowerFirst(ec.message()) : std::string("no such host"));
      }
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(address, static_cast<std::uint16_t>(port));
    }
  }

  tcp::acceptor acceptor(st->acceptContext());
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Errorf("listen tcp {}: socket: {}", addr_, lowerFirst(ec.message()));
  if (endpoint.protocol() == tcp::v6() && host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Errorf("listen tcp {}: bind: {}", addr_, lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}: listen: {}", addr_, lowerFirst(ec.message()));
  st->port.store(acceptor.local_endpoint(ec).port());

  {
    std::lock_guard lock(st->mu);
    if (st->shuttingDown) return ErrServerClosed;
    st->acceptor.emplace(std::move(acceptor));
    st->listening = true;
    for (auto& context : st->contexts) st->work.emplace_back(context->get_executor());
    asio::co_spawn(st->acceptContext(), acceptLoop(st, state_), asio::detached);
    for (auto& context : st->contexts) {
      st->threads.emplace_back([c = context.get()] { runContext(*c); });
    }
  }

  // Returns as soon as a shutdown begins, or when accepting fails.
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [st] { return st->acceptDone || st->shuttingDown; });
  if (st->acceptErr) return st->acceptErr;
  return ErrServerClosed;
}

Error Server::ServeConnection(int fd) {
  State* st = state_.get();
  asio::io_context* context = nullptr;
  {
    std::lock_guard lock(st->mu);
    if (st->listening && !st->shuttingDown) {
      context = st->contexts[st->adopted++ % st->contexts.size()].get();
    }
  }
  if (context == nullptr) {
    ::close(fd);
    return Error("http: server not serving");
  }
  boost::system::error_code ec;
  tcp::socket socket(*context);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("http: adopt connection: {}", lowerFirst(ec.message()));
  }
  asio::post(*context, [st, weak = std::weak_ptr<State>(state_),
                        s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
    adopt(st, weak, std::move(*s));
  });
  return {};
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State* st = state_.get();
  std::vector<std::shared_ptr<Conn>> conns;
  bool listening = false;
  {
    std::lock_guard lock(st->mu);
    st->shuttingDown = true;
    st->closing.store(true);
    listening = st->listening;
    conns.assign(st->conns.begin(), st->conns.end());
    st->cv.notify_all();
  }
  if (!listening) return {};

  // Stop accepting, on the acceptor's thread since an accept may be in progress.
  auto closed = std::make_shared<std::promise<boost::system::error_code>>();
  auto closedResult = closed->get_future();
  asio::post(st->acceptContext(), [st, closed] {
    boost::system::error_code ec;
    if (st->acceptor && st->acceptor->is_open()) st->acceptor->close(ec);
    closed->set_value(ec);
  });
  boost::system::error_code closeErr;
  if (closedResult.wait_until(deadline) == std::future_status::ready) {
    closeErr = closedResult.get();
  }

  // Idle connections go now; busy ones close after their answer (they see
  // `closing`), or are cut off at the deadline.
  for (auto& conn : conns) {
    asio::post(conn->socket.get_executor(), [conn] {
      if (conn->idle) {
        boost::system::error_code ignored;
        conn->socket.close(ignored);
      }
    });
  }

  Error result;
  {
    std::unique_lock lock(st->mu);
    bool done = st->cv.wait_until(lock, deadline, [st] { return st->conns.empty(); });
    if (!done) {
      result = Error("context deadline exceeded");
      conns.assign(st->conns.begin(), st->conns.end());
    }
  }
  if (result) {
    // Past the deadline the remaining requests are cut off: their connections
    // close and their coroutines end, while blocking work still running keeps
    // what it uses alive by itself.
    for (auto& conn : conns) {
      asio::post(conn->socket.get_executor(), [conn] {
        conn->cutOff = true;
        boost::system::error_code ignored;
        conn->socket.close(ignored);
        if (conn->waiting != nullptr) conn->waiting->cancel();
      });
    }
    std::unique_lock lock(st->mu);
    st->cv.wait_for(lock, std::chrono::milliseconds(500), [st] { return st->conns.empty(); });
  }
  if (!result && closeErr) {
    result = Errorf("close tcp {}: {}", addr_, lowerFirst(closeErr.message()));
  }
  st->stopIo();
  return result;
}

}  // namespace vemora::http
