#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/limits.hpp"

namespace vemora::http {
namespace {

class FakeConnection final : public TrackedConnection {
 public:
  void Evict() override { evicted = true; }
  void Stop(bool) override {}
  bool evicted = false;
};

using Admission = ConnectionTable::Admission;

// A table with caps of 3 in all and 2 per peer, and the connections it admitted.
struct Fixture {
  Fixture() { table.SetCaps(3, 2); }
  std::shared_ptr<FakeConnection> Add(const std::string& peer, Admission expected) {
    auto conn = std::make_shared<FakeConnection>();
    EXPECT_EQ(table.Admit(conn, peer), expected) << peer;
    // Distinct times of last activity, in order of admission.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return conn;
  }
  ConnectionTable table;
};

TEST(ConnectionTableTest, APeerOverItsCapDisplacesItsOwnLongestIdle) {
  Fixture f;
  auto a1 = f.Add("a", Admission::Admitted);
  auto a2 = f.Add("a", Admission::Admitted);
  auto b1 = f.Add("b", Admission::Admitted);
  // a1 answers a request: a2 is now a's longest idle.
  EXPECT_TRUE(f.table.SetPending(*a1, true));
  EXPECT_TRUE(f.table.SetPending(*a1, false));
  auto a3 = f.Add("a", Admission::Evicted);
  EXPECT_FALSE(a1->evicted);
  EXPECT_TRUE(a2->evicted);
  EXPECT_FALSE(b1->evicted);
  // An evicted connection learns it when it next wants to answer.
  EXPECT_FALSE(f.table.SetPending(*a2, true));
  EXPECT_TRUE(f.table.SetPending(*a3, true));
  EXPECT_EQ(f.table.Size(), 3U);
}

TEST(ConnectionTableTest, AFullTableDisplacesTheLongestIdleAnywhere) {
  Fixture f;
  auto a1 = f.Add("a", Admission::Admitted);
  auto b1 = f.Add("b", Admission::Admitted);
  auto b2 = f.Add("b", Admission::Admitted);
  auto c1 = f.Add("c", Admission::Evicted);
  EXPECT_TRUE(a1->evicted);
  EXPECT_FALSE(b1->evicted || b2->evicted);
}

TEST(ConnectionTableTest, AnAnswerPendingIsNeverDisplaced) {
  struct Case {
    std::string name;
    std::string newcomer;
    Admission expected;
  } cases[] = {
      {"same peer", "a", Admission::PeerFull},
      {"another peer, full table", "c", Admission::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto a1 = f.Add("a", Admission::Admitted);
    auto a2 = f.Add("a", Admission::Admitted);
    auto b1 = f.Add("b", Admission::Admitted);
    for (auto* conn : {a1.get(), a2.get(), b1.get()}) EXPECT_TRUE(f.table.SetPending(*conn, true));
    f.Add(c.newcomer, c.expected);
    EXPECT_FALSE(a1->evicted || a2->evicted || b1->evicted);
    // Once an answer is out, its connection may give way again.
    EXPECT_TRUE(f.table.SetPending(*a2, false));
    f.Add(c.newcomer, Admission::Evicted);
    EXPECT_TRUE(a2->evicted);
  }
}

TEST(ConnectionTableTest, RemovedConnectionsFreeTheirSlotAndCloseEndsAdmission) {
  Fixture f;
  auto a1 = f.Add("a", Admission::Admitted);
  auto a2 = f.Add("a", Admission::Admitted);
  f.table.Remove(a1);
  f.table.Remove(a1);  // twice is harmless
  auto a3 = f.Add("a", Admission::Admitted);
  EXPECT_FALSE(a2->evicted);
  EXPECT_EQ(f.table.Size(), 2U);
  EXPECT_EQ(f.table.Close().size(), 2U);
  f.Add("b", Admission::Closed);
  EXPECT_FALSE(f.table.WaitEmpty(std::chrono::steady_clock::now()));
  f.table.Remove(a2);
  f.table.Remove(a3);
  EXPECT_TRUE(f.table.WaitEmpty(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace vemora::http
