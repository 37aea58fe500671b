#pragma once

// Headless Chromium driven over its DevTools protocol, for end-to-end tests of
// what a browser makes of the service's pages. Talks to loopback only.

// GCC 12 at -O2 reports a dangling pointer inside property_tree's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemora::testing {

class BackgroundProcess;
class TempDir;

// A parsed JSON value. Scalars are kept as their text ("200", "true", "null");
// array elements are children with empty keys.
using Json = boost::property_tree::ptree;

// The Chromium executable the tests use.
inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

// Empty when Chromium can be started here; otherwise why not.
std::string ChromiumUnavailableReason();

// `text` as a JSON string literal, quotes included.
std::string JsonQuote(const std::string& text);

// The standard base64 alphabet, padding accepted; invalid characters are skipped.
std::string Base64Decode(const std::string& text);

// One protocol event as received: its method and parameters.
struct DevToolsEvent {
  std::string method;
  Json params;
};

// One WebSocket connection to a DevTools endpoint (the browser or one page).
// Commands are answered in the calling thread; events that arrive meanwhile are
// kept in arrival order. Every wait is bounded. A command without an answer in
// time, or a broken connection, throws std::runtime_error and leaves the
// connection unusable; a wait for an event that finds none leaves it usable.
//
// Owned by one test; not thread-safe.
class DevToolsConnection {
 public:
  // Connects to ws://127.0.0.1:<port><path>.
  DevToolsConnection(std::uint16_t port, const std::string& path,
                     std::chrono::seconds timeout = std::chrono::seconds(60));
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // Sends `method` with `params` (a JSON object text) and returns the result
  // object. A protocol error answer throws with its message.
  Json Call(const std::string& method, const std::string& params = "{}",
            std::chrono::seconds timeout = std::chrono::seconds(60));

  // Reads until an event satisfies `match`, up to `timeout`; nothing when none
  // did. Events already received count from the index `from` of Events() on.
  std::optional<DevToolsEvent> WaitForEvent(const std::function<bool(const DevToolsEvent&)>& match,
                                            std::chrono::seconds timeout, std::size_t from = 0);

  // Runs `expression` in the page, awaiting it when it gives a promise, and
  // returns its value by value. A thrown exception throws with its description.
  Json Evaluate(const std::string& expression,
                std::chrono::seconds timeout = std::chrono::seconds(60));

  // Every event received so far.
  [[nodiscard]] const std::vector<DevToolsEvent>& Events() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A headless Chromium with a fresh profile in a temporary folder and remote
// debugging on a loopback port the browser picks. The destructor ends the browser
// and every process it started (one process group) and removes the profile.
//
// Owned by one test; not thread-safe.
class HeadlessChromium {
 public:
  // Starts the browser and waits (up to `timeout`) for its DevTools endpoint.
  // Throws std::runtime_error, with the browser's output, when it does not come up.
  explicit HeadlessChromium(std::chrono::seconds timeout = std::chrono::seconds(90));
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens a new blank tab and connects to it.
  std::unique_ptr<DevToolsConnection> NewPage();
  // The browser's standard output and error so far.
  [[nodiscard]] std::string Output() const;

 private:
  std::unique_ptr<TempDir> profile_;
  std::unique_ptr<BackgroundProcess> process_;
  std::unique_ptr<DevToolsConnection> browser_;
  std::uint16_t port_ = 0;
};

}  // namespace vemora::testing
