#pragma once

// What a server and its connections share. Included only by the server's own
// translation units (it brings in Asio).

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/limits.hpp"

namespace vemora::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler& h, ServerLimits l);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Handler& handler;
  const ServerLimits limits;
  std::string addr;

  std::atomic<std::size_t> headBytes{0};  // charged against limits.headBudgetBytes
  ConnectionTable table;
  RefusalLog connectionRefusals{limits.errorSink,
                                "connection limit reached; new connections are closed"};
  RefusalLog peerRefusals{limits.errorSink,
                          "connection limit per peer address reached; new connections from it "
                          "are closed"};
  RefusalLog evictions{limits.errorSink,
                       "connection limit reached; the connections idle the longest are closed",
                       "evicted"};
  RefusalLog budgetRefusals{limits.errorSink, "request head budget exhausted; answering 503"};
  RefusalLog poolRefusals{limits.errorSink, "no thread for blocking work; answering 503"};

  std::atomic<bool> closing{false};  // a shutdown began: no new request starts
  std::atomic<std::uint16_t> port{0};

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;  // under mu
  bool listening = false;     // under mu
  bool acceptDone = false;    // under mu
  Error acceptErr;            // under mu
  std::size_t adopted = 0;    // under mu; spreads ServeConnection over the contexts
  std::vector<std::thread> threads;

  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // on the first context
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // One context per I/O thread: all of a connection runs on the single thread of
  // its context, which orders it without strands; accepting runs on the first.
  // Destroyed first (declared last), together with every coroutine frame still
  // suspended in them, while the members above are still alive for their clean-up.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;

  boost::asio::io_context& acceptContext() { return *contexts.front(); }
  void stopIo();
};

// Admits an accepted connection to the table (closing the one idle the longest if
// need be) and serves it on its socket's context, or closes it.
void Adopt(Server::Impl& impl, boost::asio::ip::tcp::socket socket);

}  // namespace vemora::http
