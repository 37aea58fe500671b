// The HTTP server proper: Asio coroutines, Beast's request parser. The only
// translation unit of the layer that includes Beast (each one costs compile time).
#include <sys/resource.h>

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
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "logger/logger.hpp"
#include "platform/http/http.hpp"
#include "platform/http/target.hpp"

namespace vemora::http {

const Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// The most a request's header may take: request line and fields together.
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
// Bodies pass through a buffer of this size on their way to nowhere.
constexpr std::size_t kDiscardBufferSize = 64 * 1024;
// The first read of a request; a connection keeps a buffer up to kIdleBufferSize
// between requests.
constexpr std::size_t kIdleReadSize = 4096;
constexpr std::size_t kIdleBufferSize = 16 * 1024;
// After an error reply the connection is read (and dropped) up to this much before
// closing, so that the reply is not lost to a reset caused by unread data.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// One accepted connection. `socket` and `idle` are touched only on the
// connection's thread; the server's registry holds a reference so that shutdown
// can reach idle ones.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool idle = false;
  bool cutOff = false;                    // set when a shutdown gave up waiting
  asio::steady_timer* waiting = nullptr;  // while awaiting a blocking handler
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
  // Made only for blocking work; cancelled on the connection's thread when it ends.
  std::optional<asio::steady_timer> done;
  bool finished = false;  // on the connection's thread
  bool failed = false;    // set by the work thread before it signals
};

// Threads for handlers that may block for minutes. A scrape that answers from the
// cache takes microseconds, so a thread is kept for the next one instead of being
// made per request; the pool grows without limit so that a long measurement never
// delays another request, and a thread left idle for a minute ends. Never
// destroyed: its threads may outlive any server. Thread-safe.
class BlockingPool {
 public:
  static BlockingPool& Get() {
    static auto* pool = new BlockingPool();  // NOLINT(cppcoreguidelines-owning-memory)
    return *pool;
  }

  // Runs `task` on a pool thread. Throws std::system_error when no thread is to be had.
  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      ready_.notify_one();
      return;
    }
    try {
      std::thread([this] { loop(); }).detach();
    } catch (...) {
      tasks_.pop_back();
      throw;
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = ready_.wait_for(lock, std::chrono::minutes(1), [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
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
  explicit State(Handler& h) : handler(h) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  Handler& handler;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;              // under mu
  bool listening = false;                 // under mu
  bool acceptDone = false;                // under mu
  Error acceptErr;                        // under mu
  std::set<std::shared_ptr<Conn>> conns;  // under mu
  std::atomic<bool> closing{false};       // mirrors shuttingDown for the connections
  std::atomic<std::uint16_t> port{0};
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
  std::size_t total = 0;
  char sink[4096];
  while (!ec && total < kLingerBytes) {
    total +=
        co_await conn.socket.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
  }
  conn.socket.close(ec);
}

asio::awaitable<void> serveConn(State* st, std::weak_ptr<State> weak, std::shared_ptr<Conn> conn) {
  ConnRegistration registration(st, conn);
  boost::system::error_code ec;
  std::string remote;
  {
    auto ep = conn->socket.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> discard;

  for (;;) {
    if (buffer.size() == 0) {
      // Waiting for the first bytes of the next request: the connection is idle
      // and may be closed by a shutdown. A large buffer left by a large header
      // is given back first.
      if (buffer.capacity() > kIdleBufferSize) buffer.shrink_to_fit();
      conn->idle = true;
      if (st->closing.load()) break;
      std::size_t n = co_await conn->socket.async_read_some(buffer.prepare(kIdleReadSize),
                                                            redirect_error(use_awaitable, ec));
      buffer.commit(n);
      conn->idle = false;
      if (ec) break;
    }

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await bhttp::async_read_header(conn->socket, buffer, parser,
                                      redirect_error(use_awaitable, ec));
    if (ec) {
      int status = 0;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        status = 431;
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        status = 400;
      }
      if (status != 0) {
        std::string reply = rawErrorReply(status);
        co_await asio::async_write(conn->socket, asio::buffer(reply),
                                   redirect_error(use_awaitable, ec));
        if (!ec) co_await linger(st, *conn, buffer);
      }
      break;
    }

    auto& msg = parser.get();
    auto ex = std::make_shared<Exchange>();
    Request& req = ex->request;
    req.Method = std::string(msg.method_string());
    req.RequestURI = std::string(msg.target());
    bool badTarget = !ParseTarget(req.RequestURI, req.Path, req.RawQuery);
    unsigned version = msg.version();
    if (badTarget || (version != 10 && version != 11)) {
      std::string reply = rawErrorReply(badTarget ? 400 : 505);
      co_await asio::async_write(conn->socket, asio::buffer(reply),
                                 redirect_error(use_awaitable, ec));
      if (!ec) co_await linger(st, *conn, buffer);
      break;
    }
    req.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : msg) {
      req.Headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string(field.value()));
    }
    req.RemoteAddr = remote;
    bool keepAlive = msg.keep_alive();
    bool expectContinue = equalFold(req.Headers.Get("Expect"), "100-continue");
    bool head = req.Method == "HEAD";

    bool aborted = false;
    try {
      st->handler.ServeHTTP(ex->writer, req);
    } catch (const std::exception& e) {
      logger::Errorf("http: panic serving {}: {}", remote, e.what());
      aborted = true;
    } catch (...) {
      logger::Errorf("http: panic serving {}", remote);
      aborted = true;
    }
    if (!aborted && ex->writer.blockingWork_) {
      // A handler that may block for minutes: a thread of its own, so that no
      // I/O thread waits; this coroutine sleeps until the work is done.
      std::shared_ptr<State> owner = weak.lock();
      ex->done.emplace(conn->socket.get_executor());
      ex->done->expires_at(asio::steady_timer::time_point::max());
      try {
        BlockingPool::Get().Post([owner, ex]() mutable {
          ex->writer.onOwnThread_ = true;
          try {
            ex->writer.blockingWork_();
          } catch (const std::exception& e) {
            logger::Errorf("http: panic serving {}: {}", ex->request.RemoteAddr, e.what());
            ex->failed = true;
          } catch (...) {
            logger::Errorf("http: panic serving {}", ex->request.RemoteAddr);
            ex->failed = true;
          }
          asio::post(ex->done->get_executor(), [ex] {
            ex->finished = true;
            ex->done->cancel();
          });
          ex.reset();
          owner.reset();
        });
        conn->waiting = &*ex->done;
        while (!ex->finished && !conn->cutOff) {
          co_await ex->done->async_wait(redirect_error(use_awaitable, ec));
        }
        conn->waiting = nullptr;
        // Cut off: the work goes on with its own reference to the exchange.
        aborted = conn->cutOff || ex->failed;
      } catch (const std::system_error&) {
        // No thread to be had: serve here rather than not at all.
        ex->writer.onOwnThread_ = true;
        ex->writer.blockingWork_();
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
    std::array<asio::const_buffer, 2> pieces{asio::buffer(out), asio::buffer(body)};
    co_await asio::async_write(conn->socket, pieces, redirect_error(use_awaitable, ec));
    if (ec) break;
    out = std::string();
    body = std::string();

    if (!keepAlive) {
      co_await linger(st, *conn, buffer);
      break;
    }
    // Handlers never read bodies: drop the body as it arrives, a buffer at a time.
    while (!parser.is_done()) {
      if (!discard) discard = std::make_unique<char[]>(kDiscardBufferSize);
      parser.get().body().data = discard.get();
      parser.get().body().size = kDiscardBufferSize;
      co_await bhttp::async_read(conn->socket, buffer, parser, redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
    }
    if (ec) break;
    discard.reset();
  }
  conn->socket.close(ec);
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
        logger::Errorf("http: Accept error: {}; retrying in {}ms", lowerFirst(ec.message()),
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
    auto conn = std::make_shared<Conn>(std::move(socket));
    {
      std::lock_guard lock(st->mu);
      if (st->shuttingDown) {
        conn->socket.close(ec);
        continue;
      }
      st->conns.insert(conn);
    }
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, serveConn(st, weak, std::move(conn)), asio::detached);
  }
  std::lock_guard lock(st->mu);
  st->acceptDone = true;
  st->acceptErr = err;
  st->cv.notify_all();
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

Server::Server(std::string addr, Handler& handler)
    : addr_(std::move(addr)), state_(std::make_shared<State>(handler)) {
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
      st->threads.emplace_back([c = context.get()] { c->run(); });
    }
  }

  // Returns as soon as a shutdown begins, or when accepting fails.
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [st] { return st->acceptDone || st->shuttingDown; });
  if (st->acceptErr) return st->acceptErr;
  return ErrServerClosed;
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
