#pragma once

// What bounds the server's peers, without sockets: refusal lines, the shared budget
// for request heads, the connection table with its caps and eviction, and the
// reporting of exceptions caught at the edge of a thread or a connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vemora::http {

using ErrorSink = std::function<void(std::string_view)>;

// Reports the exception being handled (call only inside a catch block) as
// "<what> <subject>: <its text>", without " <subject>" when that is empty and
// without ": <its text>" when the exception carries none.
void ReportCurrentException(const ErrorSink& sink, std::string_view what,
                            std::string_view subject = {}) noexcept;

// Runs `f`; an exception from it is reported as above and false returned.
template <typename F>
bool Contained(const ErrorSink& sink, std::string_view what, std::string_view subject,
               F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    ReportCurrentException(sink, what, subject);
    return false;
  }
}

// One line per 10 s at most for a kind of refusal, with the count since the last
// one: "http: <what> (<count> <verb> since the last report)".
class RefusalLog {
 public:
  RefusalLog(const ErrorSink& sink, std::string_view what, std::string_view verb = "refused")
      : sink_(sink), what_(what), verb_(verb) {}
  void Note();

 private:
  const ErrorSink& sink_;
  std::string what_;
  std::string verb_;
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::size_t count_ = 0;
};

// What a connection's request head may hold before it counts against the shared
// budget; ordinary requests stay below it.
inline constexpr std::size_t kFreeHeadBytes = std::size_t{8} * 1024;

// A connection's share of the memory budget for request heads: what it holds beyond
// kFreeHeadBytes. Given back when it shrinks or ends.
class HeadCharge {
 public:
  HeadCharge(std::atomic<std::size_t>& used, std::size_t budget) : used_(used), budget_(budget) {}
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;
  ~HeadCharge() { Set(0); }

  // False (and the charge unchanged) when the budget cannot cover `bytes`.
  bool Set(std::size_t bytes);

 private:
  std::atomic<std::size_t>& used_;
  const std::size_t budget_;
  std::size_t held_ = 0;
};

// What the connection table knows of a connection. The table's fields are under
// the table's lock; `Evict` and `Stop` may be called from any thread.
class TrackedConnection {
 public:
  virtual ~TrackedConnection() = default;
  // Closes the connection on its own thread; it has lost its place in the table.
  virtual void Evict() = 0;
  // Shutdown: closes the connection if it is idle, or at once when `cutOff`.
  virtual void Stop(bool cutOff) = 0;

 private:
  friend class ConnectionTable;
  std::string peer_;
  bool pending_ = false;  // an answer is on its way: never evicted
  bool evicted_ = false;
  std::chrono::steady_clock::time_point lastActive_;
};

// Every open connection, capped in total and per peer address. When a cap is
// reached, the connection (of that peer, or of anyone) idle the longest gives way to
// the newcomer; a connection with an answer pending never does. Thread-safe.
class ConnectionTable {
 public:
  // Before the first Admit.
  void SetCaps(std::size_t maxTotal, std::size_t maxPerPeer);

  enum class Admission { Admitted, Evicted, PeerFull, Full, Closed };
  // Admits `conn` from `peer`; Evicted: admitted in place of a connection whose
  // Evict has been called. PeerFull, Full (every slot busy) and Closed (shutting
  // down): not admitted.
  Admission Admit(const std::shared_ptr<TrackedConnection>& conn, std::string peer);
  // Marks whether an answer is pending; either way the connection was active just
  // now (a connection still reading a head counts as idle since its last answer).
  // False when the connection was evicted: it must end.
  bool SetPending(TrackedConnection& conn, bool pending);
  void Remove(const std::shared_ptr<TrackedConnection>& conn);

  // Refuses every later Admit and returns the connections still open.
  std::vector<std::shared_ptr<TrackedConnection>> Close();
  // Waits until no connection is open or `deadline` passes; true when none is.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);
  std::vector<std::shared_ptr<TrackedConnection>> Snapshot();
  [[nodiscard]] std::size_t Size();

 private:
  using Peers = std::unordered_map<std::string, std::vector<TrackedConnection*>>;
  static TrackedConnection* longestIdle(const std::vector<TrackedConnection*>& among);
  TrackedConnection* longestIdleAnywhere() const;
  void evict(TrackedConnection* victim);
  void unlist(TrackedConnection* conn);
  [[nodiscard]] std::vector<std::shared_ptr<TrackedConnection>> listAll() const;

  std::mutex mu_;
  std::size_t maxTotal_ = 0;
  std::size_t maxPerPeer_ = 0;
  std::condition_variable empty_;
  bool closed_ = false;
  std::size_t counted_ = 0;  // connections holding a slot (not evicted)
  Peers peers_;              // connections holding a slot, by peer address
  std::unordered_map<TrackedConnection*, std::shared_ptr<TrackedConnection>> all_;
};

// The connection limit: the configured one (0: 4,096), kept below the open-file
// limit with 256 descriptors to spare (half the limit below 512).
std::size_t ConnectionLimit(std::size_t configured);

// Lets the process hold as many connections as the hard limit allows.
void RaiseOpenFileLimit();

}  // namespace vemora::http
