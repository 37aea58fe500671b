#pragma once

// Where the time of one request went: name resolution, TCP connect, TLS
// handshake, the server's turn and the body, from the times libcurl reports.
// Pure arithmetic, so every rule is checked on a table of made-up times.

#include <cstdint>
#include <optional>

namespace vemora::measure {

// The times libcurl reports for one request (one hop), in microseconds from
// its start: CURLINFO_NAMELOOKUP_TIME_T, CONNECT_TIME_T, APPCONNECT_TIME_T,
// PRETRANSFER_TIME_T, STARTTRANSFER_TIME_T and TOTAL_TIME_T. A stage the
// request did not go through (a reused connection sets nothing up) reads 0.
struct RequestTimes {
  std::int64_t nameLookup = 0;
  std::int64_t connect = 0;
  std::int64_t appConnect = 0;
  std::int64_t preTransfer = 0;
  std::int64_t startTransfer = 0;
  std::int64_t total = 0;

  friend bool operator==(const RequestTimes&, const RequestTimes&) = default;
};

// The phases of a request in seconds.
struct Phases {
  // Set only by a request that set up its connection: a reused one reports 0
  // for them, which would hide the set-up that the connection really took.
  // `tls` is unset on plain http.
  std::optional<double> resolve;
  std::optional<double> connect;
  std::optional<double> tls;
  // From the request sent to the first byte of the answer: a round
  // trip and the server's work. Unset for a request with a body (POST): libcurl
  // starts its transfer clock when the body begins to go out and tells nothing
  // of when it ended, so the server's turn stays inside the transfer.
  std::optional<double> processing;
  // GET, HEAD: the answer's body. POST: the request body, the server's turn and
  // the answer.
  double transfer = 0;
  // The requests of the chain before the last one (redirects followed), whole.
  double redirect = 0;

  friend bool operator==(const Phases&, const Phases&) = default;
};

// The phases of the last request of a chain from its times. `connected`: it
// set up a new connection. `bodyFirst`: it sent a body before its answer
// (POST). `redirectMicros`: the total times of the requests before it.
// Differences never go below 0: libcurl leaves a stage it skipped at 0.
Phases PhasesOf(const RequestTimes& times, bool connected, bool bodyFirst,
                std::int64_t redirectMicros);

// Folds the phases of a later request of the same probe into `latest`: the
// set-up phases come from the latest request that set up a connection, the
// others from the latest request.
void MergePhases(std::optional<Phases>& latest, const Phases& later);

}  // namespace vemora::measure
