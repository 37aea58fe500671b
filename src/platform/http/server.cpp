// The server's life: listening, accepting with back-off, the I/O threads and the
// graceful shutdown. Connections themselves are served in session.cpp.
#include "platform/http/core.hpp"
// core.hpp first: it brings <utility> before Asio's coroutine headers.

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <future>

#include "platform/http/blocking_pool.hpp"

namespace vemora::http {

// What ListenAndServe returns after a shutdown, so that callers can tell it from a failure to
// listen or accept.
const Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using ErrorCode = boost::system::error_code;

// System messages are placed after a colon in a longer line, so their capital is dropped. The cast
// keeps std::tolower defined for bytes above 127.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Shortages that may pass, and connections lost before they were accepted. ENFILE, the system-wide
// file limit, is compared by its raw value; no_descriptors covers the process's own limit. Any
// other error ends the accept loop.
bool temporaryAcceptError(const ErrorCode& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

// Accepts connections in turn onto every context until the acceptor closes; after
// a temporary failure (out of descriptors, say) it waits a little longer each time.
asio::awaitable<void> acceptLoop(Server::Impl& impl) {
  auto backoff = std::chrono::milliseconds(0);
  Error err;
  for (std::size_t next = 0;; ++next) {
    // The new socket belongs to this context, so its session runs on that context's thread
    // although the accept itself runs on the acceptor's.
    asio::io_context& target = *impl.contexts[next % impl.contexts.size()];
    ErrorCode ec;
    tcp::socket socket =
        co_await impl.acceptor->async_accept(target, redirect_error(use_awaitable, ec));
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      // Out of memory for one more connection: it is dropped, serving goes on.
      Contained(impl.limits.errorSink, "http: Accept error", {},
                [&] { Adopt(impl, std::move(socket)); });
      continue;
    }
    // A shutdown closes the acceptor, which fails the pending accept. That is no error to report,
    // so err stays empty.
    if (impl.closing.load()) break;
    if (!temporaryAcceptError(ec)) {
      err = Errorf("accept tcp {}: {}", impl.addr, lowerFirst(ec.message()));
      break;
    }
    // Doubling 0 still gives 0, so the lower bound makes the first wait 5 ms; then come 10, 20 and
    // so on up to 640, and 1000 from there. A successful accept starts over.
    backoff =
        std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    if (impl.limits.errorSink) {
      impl.limits.errorSink(fmt::format("http: Accept error: {}; retrying in {}ms",
                                        lowerFirst(ec.message()), backoff.count()));
    }
    asio::steady_timer timer(impl.acceptContext(), backoff);
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
  }
  // Both ways out of the loop end here. The flags change under the mutex so that ListenAndServe
  // cannot miss the wake-up between its test and its sleep.
  std::lock_guard lock(impl.mu);
  impl.acceptDone = true;
  impl.acceptErr = err;
  impl.cv.notify_all();
}

// Runs a context until it is stopped; an exception from a handler is logged and
// the thread goes on serving its other connections.
void runContext(asio::io_context& context, const ErrorSink& sink) {
  while (!Contained(sink, "http: error on an I/O thread", {}, [&] { context.run(); })) {
  }
}

// Where to listen: "host:port", the host possibly in brackets or a name.
struct ListenAddress {
  std::string host;
  std::string port;  // digits, or empty for any
  std::uint16_t number = 0;
};

// Splits at the last colon, so those of an IPv6 address stay in the host: "[::1]:8080" gives "::1"
// and 8080. ":8080" leaves the host empty, which means every interface.
Error parseListenAddress(const std::string& addr, ListenAddress& out) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Errorf("listen tcp {}: address {}: missing port in address", addr, addr);
  }
  out.host = addr.substr(0, colon);
  out.port = addr.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // The number stays 0, and the system picks a free port at bind.
  if (out.port.empty()) return {};
  bool digits =
      std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned long port = 0;
  // The order matters: std::stoul runs only on one to five digits, so it can neither throw nor
  // overflow. "70000" gets that far and fails the range test.
  if (!digits || out.port.size() > 5 || (port = std::stoul(out.port)) > 65535) {
    return Errorf("listen tcp {}: address {}: invalid port", addr, out.port);
  }
  out.number = static_cast<std::uint16_t>(port);
  return {};
}

// An empty host becomes the IPv6 wildcard, a literal address is used as it is, and only a name
// needs a lookup, of which the first result is taken. The lookup blocks the calling thread.
Error resolve(asio::io_context& context, const std::string& addr, const ListenAddress& where,
              tcp::endpoint& endpoint) {
  if (where.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), where.number);
    return {};
  }
  ErrorCode ec;
  auto address = asio::ip::make_address(where.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, where.number);
    return {};
  }
  tcp::resolver resolver(context);
  auto results = resolver.resolve(where.host, where.port.empty() ? "0" : where.port,
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Errorf("listen tcp {}: lookup {}: {}", addr, where.host,
                  ec ? lowerFirst(ec.message()) : std::string("no such host"));
  }
  endpoint = results.begin()->endpoint();
  return {};
}

// Takes the endpoint by value because the fallback to IPv4 replaces it. The options have to be set
// before bind to take effect; a failure to set one is not fatal, as the next call overwrites ec.
Error openAcceptor(tcp::acceptor& acceptor, const std::string& addr, const ListenAddress& where,
                   tcp::endpoint endpoint) {
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && where.host.empty()) {
    // No IPv6 on this host: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), where.number);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Errorf("listen tcp {}: socket: {}", addr, lowerFirst(ec.message()));
  if (endpoint.protocol() == tcp::v6() && where.host.empty()) {
    // Lets the one IPv6 socket take IPv4 connections too, whatever the system's default.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Allows a restart to bind while connections of the previous run still linger in the kernel.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Errorf("listen tcp {}: bind: {}", addr, lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}: listen: {}", addr, lowerFirst(ec.message()));
  return {};
}

// Closes the acceptor on its own thread, since an accept may be in progress.
ErrorCode closeAcceptor(Server::Impl& impl, std::chrono::steady_clock::time_point deadline) {
  // Shared with the posted task, which may run after the wait below has given up and still needs a
  // promise to fulfil.
  auto closed = std::make_shared<std::promise<ErrorCode>>();
  auto result = closed->get_future();
  asio::post(impl.acceptContext(), [&impl, closed] {
    ErrorCode ec;
    if (impl.acceptor && impl.acceptor->is_open()) impl.acceptor->close(ec);
    closed->set_value(ec);
  });
  // Running out of time is not reported here; Shutdown reports the deadline from its own wait for
  // the connections.
  if (result.wait_until(deadline) != std::future_status::ready) return {};
  return result.get();
}

}  // namespace

Server::Impl::Impl(Handler& h, ServerLimits l) : handler(h), limits(std::move(l)) {
  // hardware_concurrency may return 0 when the count is unknown; the clamp then gives 2.
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
  for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
}

// Work guards and acceptor refer to the contexts, so they go while the contexts still exist.
Server::Impl::~Impl() {
  work.clear();
  acceptor.reset();
}

// Stops the contexts even if handlers are still queued, then joins their threads, so it must not
// be called from one of them. Calling it again is harmless: the lists are empty by then.
void Server::Impl::stopIo() {
  work.clear();
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

Server::Server(std::string addr, Handler& handler, ServerLimits limits)
    : addr_(std::move(addr)), impl_(std::make_shared<Impl>(handler, std::move(limits))) {
  impl_->addr = addr_;
}

// The lock is released before Shutdown, which takes the same mutex. A deadline of now leaves busy
// connections no time to finish. The last stopIo also covers a server that was already shut down
// or never listened.
Server::~Server() {
  bool running = false;
  {
    std::lock_guard lock(impl_->mu);
    running = impl_->listening && !impl_->shuttingDown;
  }
  if (running) Shutdown(std::chrono::steady_clock::now());
  impl_->stopIo();
}

std::uint16_t Server::BoundPort() const {
  return impl_->port.load();
}

std::size_t Server::QueuedBlockingWork() {
  return BlockingPool::Get().Queued();
}

// Binds first, then starts the accept loop and one thread per context, and sleeps until a shutdown
// or an accept failure. The I/O threads are still running when it returns; Shutdown or the
// destructor joins them.
Error Server::ListenAndServe() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.shuttingDown) return ErrServerClosed;
  }
  RaiseOpenFileLimit();
  impl.table.SetCaps(ConnectionLimit(impl.limits.maxConnections),
                     std::max<std::size_t>(impl.limits.maxConnectionsPerPeer, 1));
  ListenAddress where;
  tcp::endpoint endpoint;
  // Local until everything has succeeded, so an early return closes it.
  tcp::acceptor acceptor(impl.acceptContext());
  if (Error err = parseListenAddress(addr_, where)) return err;
  if (Error err = resolve(impl.acceptContext(), addr_, where, endpoint)) return err;
  if (Error err = openAcceptor(acceptor, addr_, where, endpoint)) return err;
  ErrorCode ec;
  // Asks the socket rather than the address, because a requested port of 0 has become a real one
  // by now.
  impl.port.store(acceptor.local_endpoint(ec).port());
  {
    std::lock_guard lock(impl.mu);
    // Tested again because the lookup and bind ran without the lock, and a shutdown may have begun
    // meanwhile.
    if (impl.shuttingDown) return ErrServerClosed;
    impl.acceptor.emplace(std::move(acceptor));
    impl.listening = true;
    // Without these guards run() would return as soon as a context had nothing to do, and its
    // thread would end.
    for (auto& context : impl.contexts) impl.work.emplace_back(context->get_executor());
    asio::co_spawn(impl.acceptContext(), acceptLoop(impl), asio::detached);
    for (auto& context : impl.contexts) {
      // A single thread per context means that handlers of one connection do not run at the same
      // time, so a session needs no lock for its own state.
      impl.threads.emplace_back(
          [c = context.get(), &impl] { runContext(*c, impl.limits.errorSink); });
    }
  }
  // Returns as soon as a shutdown begins, or when accepting fails.
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&impl] { return impl.acceptDone || impl.shuttingDown; });
  if (impl.acceptErr) return impl.acceptErr;
  return ErrServerClosed;
}

// Takes over the descriptor: it is closed here on every failure, so the caller must not close it
// again.
Error Server::ServeConnection(int fd) {
  asio::io_context* context = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listening && !impl_->shuttingDown) {
      context = impl_->contexts[impl_->adopted++ % impl_->contexts.size()].get();
    }
  }
  if (context == nullptr) {
    ::close(fd);
    return Error("http: server not serving");
  }
  ErrorCode ec;
  tcp::socket socket(*context);
  socket.assign(tcp::v4(), fd, ec);
  // A failed assign leaves the descriptor outside the socket, so it is closed by hand.
  if (ec) {
    ::close(fd);
    return Errorf("http: adopt connection: {}", lowerFirst(ec.message()));
  }
  // Adopt has to run on the thread of the socket's context. The closure keeps the server's state
  // alive, and the shared pointer lets it give the socket away although its own captures are
  // const.
  asio::post(*context, [impl = impl_, s = std::make_shared<tcp::socket>(std::move(socket))] {
    Adopt(*impl, std::move(*s));
  });
  return {};
}

// Refuses new connections first, then closes the acceptor, lets the connections end and stops the
// threads last. It waits for those threads, so it must not be called from a handler running on
// one.
Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& impl = *impl_;
  bool listening = false;
  {
    std::lock_guard lock(impl.mu);
    impl.shuttingDown = true;
    impl.closing.store(true);
    listening = impl.listening;
    impl.cv.notify_all();
  }
  // From here on Adopt is told that the table is closed, so no connection can slip in after this
  // list is made.
  std::vector<std::shared_ptr<TrackedConnection>> conns = impl.table.Close();
  if (!listening) return {};
  ErrorCode closeErr = closeAcceptor(impl, deadline);

  // Idle connections go now; busy ones close after their answer (they see
  // `closing`), or are cut off at the deadline.
  for (auto& conn : conns) conn->Stop(false);
  Error result;
  if (!impl.table.WaitEmpty(deadline)) {
    result = Error("context deadline exceeded");
    // Past the deadline the remaining requests are cut off: their connections
    // close and their coroutines end, while blocking work still running keeps
    // what it uses alive by itself.
    for (auto& conn : impl.table.Snapshot()) conn->Stop(true);
    // A short grace for the cut-off coroutines to end by themselves; its outcome changes nothing.
    impl.table.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  }
  // A missed deadline takes precedence over an error from closing the acceptor.
  if (!result && closeErr) {
    result = Errorf("close tcp {}: {}", addr_, lowerFirst(closeErr.message()));
  }
  // Comes last because the connections need running contexts to finish their answers and leave the
  // table.
  impl.stopIo();
  return result;
}

}  // namespace vemora::http
