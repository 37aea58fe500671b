#include "measure/phases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vemora::measure {

void PrintTo(const Phases& p, std::ostream* os);
void PrintTo(const Phases& p, std::ostream* os) {
  const auto show = [os](const char* name, const std::optional<double>& v) {
    *os << name << '=' << (v ? std::to_string(*v) : std::string("-")) << ' ';
  };
  show("resolve", p.resolve);
  show("connect", p.connect);
  show("tls", p.tls);
  show("processing", p.processing);
  *os << "transfer=" << p.transfer << " redirect=" << p.redirect;
}

namespace {

constexpr std::nullopt_t kNone = std::nullopt;

// resolve, connect, tls, processing, transfer, redirect
Phases phases(std::optional<double> resolve, std::optional<double> connect,
              std::optional<double> tls, std::optional<double> processing, double transfer,
              double redirect) {
  Phases p;
  p.resolve = resolve;
  p.connect = connect;
  p.tls = tls;
  p.processing = processing;
  p.transfer = transfer;
  p.redirect = redirect;
  return p;
}

// Times in microseconds as libcurl reports them, the phases in seconds.
TEST(PhasesTest, FromLibcurlTimes) {
  struct Case {
    std::string name;
    RequestTimes times;
    bool connected;
    bool bodyFirst;
    std::int64_t redirect;
    Phases want;
  };
  const std::vector<Case> cases = {
      {"new TLS connection, GET",
       {.nameLookup = 2'000,
        .connect = 42'000,
        .appConnect = 82'000,
        .preTransfer = 82'500,
        .startTransfer = 130'500,
        .total = 4'130'500},
       true,
       false,
       0,
       phases(0.002, 0.040, 0.040, 0.048, 4.0, 0)},
      // A reused connection: libcurl leaves the set-up at 0; they stay unset
      // rather than reading as an instant set-up.
      {"reused connection, HEAD",
       {.nameLookup = 0,
        .connect = 0,
        .appConnect = 0,
        .preTransfer = 100,
        .startTransfer = 40'100,
        .total = 40'200},
       false,
       false,
       0,
       phases(kNone, kNone, kNone, 0.040, 0.0001, 0)},
      // POST: libcurl starts its transfer clock as the body goes out.
      {"new connection, POST",
       {.nameLookup = 1'000,
        .connect = 41'000,
        .appConnect = 81'000,
        .preTransfer = 81'000,
        .startTransfer = 81'010,
        .total = 1'081'000},
       true,
       true,
       0,
       phases(0.001, 0.040, 0.040, kNone, 1.0, 0)},
      {"plain http has no TLS",
       {.nameLookup = 500,
        .connect = 20'500,
        .appConnect = 0,
        .preTransfer = 20'600,
        .startTransfer = 40'600,
        .total = 40'600},
       true,
       false,
       0,
       phases(0.0005, 0.020, kNone, 0.020, 0, 0)},
      {"after two redirects",
       {.nameLookup = 0,
        .connect = 0,
        .appConnect = 0,
        .preTransfer = 50,
        .startTransfer = 30'050,
        .total = 30'050},
       false,
       false,
       250'000,
       phases(kNone, kNone, kNone, 0.030, 0, 0.25)},
      // Ended before any byte of the answer: no start of transfer; nothing negative.
      {"no answer",
       {.nameLookup = 1'000,
        .connect = 41'000,
        .appConnect = 81'000,
        .preTransfer = 81'000,
        .startTransfer = 0,
        .total = 5'000'000},
       true,
       false,
       0,
       phases(0.001, 0.040, 0.040, 0, 4.919, 0)},
  };
  for (const Case& c : cases) {
    const Phases got = PhasesOf(c.times, c.connected, c.bodyFirst, c.redirect);
    const auto near = [](const std::optional<double>& a, const std::optional<double>& b) {
      return a.has_value() == b.has_value() && (!a || std::abs(*a - *b) < 1e-9);
    };
    EXPECT_TRUE(near(got.resolve, c.want.resolve) && near(got.connect, c.want.connect) &&
                near(got.tls, c.want.tls) && near(got.processing, c.want.processing) &&
                near(got.transfer, c.want.transfer) && near(got.redirect, c.want.redirect))
        << c.name << ": got " << ::testing::PrintToString(got) << ", want "
        << ::testing::PrintToString(c.want);
  }
}

// Set-up phases come from the latest request that connected, the rest from the
// latest request.
TEST(PhasesTest, MergeKeepsTheLatestSetUp) {
  const Phases first = phases(0.001, 0.04, 0.041, 0.05, 0, 0);
  const Phases reused = phases(kNone, kNone, kNone, 0.045, 0.001, 0.2);
  const Phases reconnected = phases(0.002, 0.06, kNone, 0.07, 0, 0);

  std::optional<Phases> latest;
  MergePhases(latest, reused);
  EXPECT_EQ(latest, reused) << "a first request without set-up";
  MergePhases(latest, first);
  EXPECT_EQ(latest, first);
  MergePhases(latest, reused);
  EXPECT_EQ(latest, phases(0.001, 0.04, 0.041, 0.045, 0.001, 0.2));
  // A later set-up replaces all three, the TLS that plain http lacks too.
  MergePhases(latest, reconnected);
  EXPECT_EQ(latest, reconnected);
}

}  // namespace
}  // namespace vemora::measure
