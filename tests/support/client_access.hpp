/*
 * Lets a test run a single measurement on a `Client` it already holds, or read and move the
 * client's place in its server lists. The measuring functions borrow a connection for the length
 * of one call, and the others pass straight through to the member of the same name. Nothing is
 * stored here, so all state stays in the `Client`.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "measure/client.hpp"

namespace vemora::measure {

// Reaches the private probes and cursors of a `Client` from tests and benchmarks.
// Each probe call checks out a handle of its own, as a run does.
struct ClientAccess {
  static std::pair<std::int64_t, Error> measurePing(Client& c) {
    // Held in a local so that the handle outlives the probe that uses it.
    auto conn = c.httpClient.Checkout();
    return c.measurePing(*conn);
  }
  static std::pair<double, Error> measureDownloadSpeed(Client& c) {
    auto conn = c.httpClient.Checkout();
    return c.measureDownloadSpeed(*conn);
  }
  static std::pair<double, Error> measureUploadSpeed(Client& c) {
    auto conn = c.httpClient.Checkout();
    return c.measureUploadSpeed(*conn);
  }
  static std::string getPingServer(Client& c) { return c.getPingServer(); }
  static std::string nextPingServer(Client& c) { return c.nextPingServer(); }
  static std::string getDownloadServer(Client& c) { return c.getDownloadServer(); }
  static std::string nextDownloadServer(Client& c) { return c.nextDownloadServer(); }
  static std::string getUploadServer(Client& c) { return c.getUploadServer(); }
  static std::string nextUploadServer(Client& c) { return c.nextUploadServer(); }
  // Returns a reference, so a test can set the cursor as well as read it. It is valid only while
  // the client lives.
  static std::int64_t& currentPingServer(Client& c) { return c.currentPingServer; }
  static std::int64_t& currentDownloadServer(Client& c) { return c.currentDownloadServer; }
  static std::int64_t& currentUploadServer(Client& c) { return c.currentUploadServer; }
  static const std::vector<std::string>& downloadServers(Client& c) { return c.downloadServers; }
  static const std::vector<std::string>& uploadServers(Client& c) { return c.uploadServers; }
  static const std::vector<std::string>& pingServers(Client& c) { return c.pingServers; }
};

}  // namespace vemora::measure
