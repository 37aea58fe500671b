/*
 * Bounds what the server takes on: it throttles refusal reports, charges large request heads to a
 * shared atomic counter, and tracks connections in a table under one mutex. The table keeps two
 * views: peers_ lists the connections holding a slot, while all_ shares ownership of each until
 * Remove. An evicted connection leaves the first at once but stays in the second, so WaitEmpty
 * still waits for it.
 */
#include "platform/http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <exception>

#include "utils/error.hpp"

namespace vemora::http {
namespace {

constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
constexpr std::size_t kDefaultMaxConnections = 4096;
constexpr std::size_t kReservedFiles = 256;

}  // namespace

void ReportCurrentException(const ErrorSink& sink, std::string_view what,
                            std::string_view subject) noexcept {
  if (!sink) return;
  try {
    std::string line(what);
    if (!subject.empty()) {
      line += ' ';
      line += subject;
    }
    try {
      // Rethrowing gives access to the exception's type and text; with none being handled, it
      // would end the process.
      throw;
    } catch (const std::exception& e) {
      line += ": ";
      line += e.what();
    } catch (...) {
      // Nothing to add.
    }
    sink(line);
  } catch (...) {
    // Out of memory for the line: it is lost, the caller goes on.
  }
}

void RefusalLog::Note() {
  auto now = std::chrono::steady_clock::now();
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    ++count_;
    // With calls at 0, 3, 7 and 12 s, the first reports 1, the next two are only counted, and the
    // last reports 3.
    if (logged_ && now - last_ < kRefusalLogInterval) return;
    logged_ = true;
    last_ = now;
    count = count_;
    count_ = 0;
  }
  if (sink_) sink_(fmt::format("http: {} ({} {} since the last report)", what_, count, verb_));
}

bool HeadCharge::Set(std::size_t bytes) {
  std::size_t want = bytes > kFreeHeadBytes ? bytes - kFreeHeadBytes : 0;
  if (want > held_) {
    std::size_t more = want - held_;
    std::size_t total = used_.load();
    // A failed exchange reloads total, so the budget is tested again with what other connections
    // have charged meanwhile. Shrinking from 10 KiB to 9 KiB takes the other branch and returns 1
    // KiB.
    do {
      if (total + more > budget_) return false;
    } while (!used_.compare_exchange_weak(total, total + more));
  } else {
    used_.fetch_sub(held_ - want);
  }
  held_ = want;
  return true;
}

void ConnectionTable::SetCaps(std::size_t maxTotal, std::size_t maxPerPeer) {
  std::lock_guard lock(mu_);
  maxTotal_ = maxTotal;
  maxPerPeer_ = maxPerPeer;
}

ConnectionTable::Admission ConnectionTable::Admit(const std::shared_ptr<TrackedConnection>& conn,
                                                  std::string peer) {
  std::lock_guard lock(mu_);
  if (closed_) return Admission::Closed;
  TrackedConnection* victim = nullptr;
  // This creates an entry for a new peer, so the refusals below erase it if it is empty.
  auto& ofPeer = peers_[peer];
  if (ofPeer.size() >= maxPerPeer_) {
    victim = longestIdle(ofPeer);
    if (victim == nullptr) {
      if (ofPeer.empty()) peers_.erase(peer);
      return Admission::PeerFull;
    }
  } else if (counted_ >= maxTotal_) {
    victim = longestIdleAnywhere();
    if (victim == nullptr) {
      if (ofPeer.empty()) peers_.erase(peer);
      return Admission::Full;
    }
  }
  if (victim != nullptr) evict(victim);
  conn->peer_ = std::move(peer);
  conn->lastActive_ = std::chrono::steady_clock::now();
  // Looked up again because evicting the peer's only connection erases the entry ofPeer refers to.
  peers_[conn->peer_].push_back(conn.get());
  ++counted_;
  all_.emplace(conn.get(), conn);
  return victim != nullptr ? Admission::Evicted : Admission::Admitted;
}

TrackedConnection* ConnectionTable::longestIdle(const std::vector<TrackedConnection*>& among) {
  TrackedConnection* best = nullptr;
  for (TrackedConnection* c : among) {
    if (!c->pending_ && (best == nullptr || c->lastActive_ < best->lastActive_)) best = c;
  }
  return best;
}

TrackedConnection* ConnectionTable::longestIdleAnywhere() const {
  TrackedConnection* best = nullptr;
  for (const auto& [peer, conns] : peers_) {
    TrackedConnection* c = longestIdle(conns);
    if (c != nullptr && (best == nullptr || c->lastActive_ < best->lastActive_)) best = c;
  }
  return best;
}

void ConnectionTable::evict(TrackedConnection* victim) {
  // The slot is released before the flag is set, since unlist skips evicted connections. Evict
  // runs with mu_ held, so it must not call back into the table on this thread.
  unlist(victim);
  victim->evicted_ = true;
  victim->Evict();
}

void ConnectionTable::unlist(TrackedConnection* conn) {
  if (conn->evicted_) return;
  auto it = peers_.find(conn->peer_);
  if (it == peers_.end()) return;
  auto& conns = it->second;
  auto at = std::find(conns.begin(), conns.end(), conn);
  if (at == conns.end()) return;
  *at = conns.back();
  conns.pop_back();
  if (conns.empty()) peers_.erase(it);
  --counted_;
}

bool ConnectionTable::SetPending(TrackedConnection& conn, bool pending) {
  std::lock_guard lock(mu_);
  conn.pending_ = pending;
  conn.lastActive_ = std::chrono::steady_clock::now();
  return !conn.evicted_;
}

void ConnectionTable::Remove(const std::shared_ptr<TrackedConnection>& conn) {
  std::shared_ptr<TrackedConnection> last;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = all_.find(conn.get());
  if (it == all_.end()) return;
  unlist(conn.get());
  last = std::move(it->second);
  all_.erase(it);
  if (all_.empty()) empty_.notify_all();
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionTable::Close() {
  std::lock_guard lock(mu_);
  // Closing and listing under one lock leaves no gap: a connection is either listed or refused by
  // Admit.
  closed_ = true;
  return listAll();
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionTable::Snapshot() {
  std::lock_guard lock(mu_);
  return listAll();
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionTable::listAll() const {
  std::vector<std::shared_ptr<TrackedConnection>> out;
  out.reserve(all_.size());
  for (const auto& entry : all_) out.push_back(entry.second);
  return out;
}

bool ConnectionTable::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return empty_.wait_until(lock, deadline, [this] { return all_.empty(); });
}

std::size_t ConnectionTable::Size() {
  std::lock_guard lock(mu_);
  return counted_;
}

std::size_t ConnectionLimit(std::size_t configured) {
  std::size_t limit = configured != 0 ? configured : kDefaultMaxConnections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto available = static_cast<std::size_t>(files.rlim_cur);
    // A limit of 1024 gives 768, 512 gives 256 and 300 gives 150; a limit of 1 gives 0, which the
    // next line lifts to 1.
    std::size_t below = available > 2 * kReservedFiles ? available - kReservedFiles : available / 2;
    limit = std::min(limit, std::max<std::size_t>(below, 1));
  }
  return limit;
}

// ConnectionLimit reads the soft limit raised here, so it sees the higher value only if called
// afterwards. If setrlimit fails, the old limit stays.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace vemora::http
