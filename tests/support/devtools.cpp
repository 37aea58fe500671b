// The only translation unit that compiles Beast's WebSocket: it is slow to build.
#include "support/devtools.hpp"

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
// GCC 12 at -O2 reports a dangling pointer inside property_tree's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <boost/property_tree/json_parser.hpp>
#pragma GCC diagnostic pop
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/netns.hpp"
#include "support/process.hpp"
#include "utils/json.hpp"

namespace vemora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Only the executable bit is tested and nothing is launched, so a browser that is present but
// fails to start shows up later, as an exception from HeadlessChromium's constructor.
std::string ChromiumUnavailableReason() {
  if (access(kChromiumPath, X_OK) != 0) {
    return std::string(kChromiumPath) +
           " is not installed (Debian package chromium); the browser test does not run";
  }
  return {};
}

std::string JsonQuote(const std::string& text) {
  std::string out;
  utils::AppendJSONString(out, text);
  return out;
}

// Collects six bits a character and emits a byte whenever eight are there. For "TWE=" the values
// are 19, 22 and 4: W brings the count to 12 and gives 'M' with 4 left, E brings it to 10 and
// gives 'a' with 2 left, '=' is skipped and the last 2 bits are dropped.
std::string Base64Decode(const std::string& text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) continue;
    bits = (bits << 6) | static_cast<unsigned int>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xffu);
    }
  }
  return out;
}

struct DevToolsConnection::Impl {
  // Declared before the stream built on it, so that it is destroyed after it. Handlers run only
  // while a caller is inside runUntil or fail.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::vector<DevToolsEvent> events;
  long nextId = 0;
  bool broken = false;
  // One read stays outstanding across waits, so that a wait that ends empty
  // loses nothing and leaves the connection usable.
  beast::flat_buffer inbox;
  bool reading = false;
  bool received = false;
  beast::error_code readError;

  // Runs handlers until `done` or the deadline; false at the deadline.
  bool runUntil(Clock::time_point deadline, const bool& done) {
    // A context that ran out of work stays stopped, and without the restart every later wait would
    // return with no handler run.
    ioc.restart();
    while (!done) {
      // Zero means that no handler ran: either no work is left or the time is up. A handler that
      // did run may belong to another operation, so `done` is tested again.
      if (ioc.run_one_until(deadline) == 0 && (ioc.stopped() || Clock::now() >= deadline)) {
        return done;
      }
    }
    return true;
  }

  // Gives the connection up: cancels whatever is outstanding and throws.
  [[noreturn]] void fail(const std::string& what) {
    broken = true;
    // The cancelled handlers still have to run before the throw: they write to locals of
    // complete() and use buffers of its callers, which the exception unwinds.
    beast::get_lowest_layer(ws).cancel();
    ioc.restart();
    ioc.run();
    throw std::runtime_error("DevTools " + what);
  }

  // Runs the operation begun by `start` to its end; a late or failed operation
  // breaks the connection.
  template <class Start>
  void complete(Clock::time_point deadline, const char* what, Start start) {
    if (broken) throw std::runtime_error("DevTools connection is broken");
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // A read left pending by receive() may finish during this wait; its handler only sets
    // readError and received, and the next receive() takes the message from there.
    if (!runUntil(deadline, done)) fail(std::string(what) + ": timed out");
    if (result) fail(std::string(what) + ": " + result.message());
  }

  // Waits for one message: an answer is returned with its id, an event is kept
  // (id -1). Nothing when the deadline passes first.
  std::optional<std::pair<long, Json>> receive(Clock::time_point deadline) {
    if (broken) throw std::runtime_error("DevTools connection is broken");
    if (!reading) {
      reading = true;
      received = false;
      ws.async_read(inbox, [this](beast::error_code ec, std::size_t) {
        readError = ec;
        received = true;
      });
    }
    // `reading` stays set on this way out, so the next call waits for the same read instead of
    // starting a second one, which Beast does not allow.
    if (!runUntil(deadline, received)) return std::nullopt;
    reading = false;
    if (readError) fail("read: " + readError.message());
    std::istringstream text(beast::buffers_to_string(inbox.data()));
    // Reads append to the buffer, so a message left in it would be parsed again in front of the
    // next.
    inbox.consume(inbox.size());
    Json message;
    boost::property_tree::read_json(text, message);
    if (auto id = message.get_optional<long>("id")) return std::pair{*id, std::move(message)};
    events.push_back({message.get<std::string>("method", ""), message.get_child("params", Json())});
    return std::pair{-1L, Json()};
  }
};

DevToolsConnection::DevToolsConnection(std::uint16_t port, const std::string& path,
                                       std::chrono::seconds timeout)
    : impl_(std::make_unique<Impl>()) {
  auto deadline = Clock::now() + timeout;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl_->complete(deadline, "connect", [&](auto handler) {
    beast::get_lowest_layer(impl_->ws).async_connect(endpoint, std::move(handler));
  });
  // A full-page screenshot comes as one large message.
  impl_->ws.read_message_max(256u * 1024u * 1024u);
  std::string host = "127.0.0.1:" + std::to_string(port);
  impl_->complete(deadline, "handshake",
                  [&](auto handler) { impl_->ws.async_handshake(host, path, std::move(handler)); });
}

DevToolsConnection::~DevToolsConnection() {
  if (!impl_->broken) {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                         ignored);
  }
}

Json DevToolsConnection::Call(const std::string& method, const std::string& params,
                              std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  long id = ++impl_->nextId;
  // `params` goes in as it stands and must already be valid JSON, whereas the method name is
  // quoted here. `command` has to live until the write ends, which complete() ensures.
  std::string command = "{\"id\":" + std::to_string(id) + ",\"method\":" + JsonQuote(method) +
                        ",\"params\":" + params + "}";
  impl_->complete(deadline, "write", [&](auto handler) {
    impl_->ws.async_write(asio::buffer(command), std::move(handler));
  });
  for (;;) {
    auto answer = impl_->receive(deadline);
    if (!answer) impl_->fail(method + ": no answer in time");
    // Events come with id -1 and have been stored by receive(); ids here start at 1, so neither an
    // event nor an answer to another command is taken for this one.
    if (answer->first != id) continue;
    // An error answer concerns this command alone: it throws without marking the connection
    // broken, unlike a timeout.
    if (auto error = answer->second.get_child_optional("error")) {
      throw std::runtime_error(method + ": " + error->get<std::string>("message", "error"));
    }
    return answer->second.get_child("result", Json());
  }
}

std::optional<DevToolsEvent> DevToolsConnection::WaitForEvent(
    const std::function<bool(const DevToolsEvent&)>& match, std::chrono::seconds timeout,
    std::size_t from) {
  // Events stay in the list after a match, so a repeated wait finds the same one again unless
  // `from` is past it, for example Events().size() noted before the action under test.
  for (std::size_t i = from; i < impl_->events.size(); ++i) {
    if (match(impl_->events[i])) return impl_->events[i];
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t before = impl_->events.size();
    // What arrives may be an answer instead of an event; then nothing was appended, the loop below
    // has no work and the wait goes on.
    if (!impl_->receive(deadline)) return std::nullopt;
    for (std::size_t i = before; i < impl_->events.size(); ++i) {
      if (match(impl_->events[i])) return impl_->events[i];
    }
  }
}

Json DevToolsConnection::Evaluate(const std::string& expression, std::chrono::seconds timeout) {
  Json result = Call(
      "Runtime.evaluate",
      "{\"expression\":" + JsonQuote(expression) + ",\"returnByValue\":true,\"awaitPromise\":true}",
      timeout);
  if (auto details = result.get_child_optional("exceptionDetails")) {
    throw std::runtime_error(
        "page script failed: " +
        details->get<std::string>("exception.description", details->get<std::string>("text", "")));
  }
  // An expression that gives undefined has no value field and yields an empty Json.
  return result.get_child("result.value", Json());
}

const std::vector<DevToolsEvent>& DevToolsConnection::Events() const {
  return impl_->events;
}

HeadlessChromium::HeadlessChromium(std::chrono::seconds timeout)
    : profile_(std::make_unique<TempDir>()) {
  namespace fs = std::filesystem;
  fs::path userData = fs::path(profile_->path()) / "profile";
  fs::create_directories(userData);
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{
          kChromiumPath, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
          "--no-first-run", "--disable-background-networking", "--disable-component-update",
          "--disable-sync", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
          "--user-data-dir=" + userData.string(), "about:blank"},
      fs::path(profile_->path()) / "chromium.log");

  // The browser writes its port and its own WebSocket path once it listens.
  auto deadline = Clock::now() + timeout;
  fs::path activePort = userData / "DevToolsActivePort";
  std::string browserPath;
  while (browserPath.empty()) {
    std::ifstream in(activePort);
    std::string portLine;
    // Port and path must both be there; while the file is absent or has only its first line, the
    // loop polls again every 50 ms.
    if (std::getline(in, portLine) && std::getline(in, browserPath) && !portLine.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoi(portLine));
      break;
    }
    browserPath.clear();
    if (!process_->Running()) {
      throw std::runtime_error("chromium ended before it listened:\n" + Output());
    }
    if (Clock::now() >= deadline) {
      throw std::runtime_error("chromium did not open its DevTools port:\n" + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  browser_ = std::make_unique<DevToolsConnection>(port_, browserPath);
}

HeadlessChromium::~HeadlessChromium() {
  // The connection goes first, while its peer still runs, and then the browser is stopped. The
  // profile folder is the first member declared and so the last destroyed, when the process using
  // it has been stopped.
  browser_.reset();
  if (process_) process_->Stop();
}

std::unique_ptr<DevToolsConnection> HeadlessChromium::NewPage() {
  Json target = browser_->Call("Target.createTarget", R"({"url":"about:blank"})");
  // The browser connection only creates the tab; commands for the page go over this second
  // connection, addressed by target id. Destroying it shuts the socket and sends no command to
  // close the tab.
  return std::make_unique<DevToolsConnection>(
      port_, "/devtools/page/" + target.get<std::string>("targetId"));
}

std::string HeadlessChromium::Output() const {
  return process_ ? process_->Output() : std::string();
}

}  // namespace vemora::testing
