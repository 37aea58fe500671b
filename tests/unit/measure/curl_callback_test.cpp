/*
 * Checks the adapter that turns a member function into a plain C callback, with the user pointer
 * either last or first. A normal call returns the method's own value. When the method throws, the
 * exception is handed to the owner's Fail and the adapter returns the failure value given as its
 * second template argument, because an exception must not unwind through C frames.
 */
#include "measure/curl_callback.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vemora::measure {
namespace {

// An owner like a transfer: one method per callback shape, each of which may throw.
struct Owner {
  // Counted before the throw, so failed calls are included.
  int calls = 0;
  bool throwing = false;
  std::exception_ptr failure;

  std::size_t onData(char* /*data*/, std::size_t size, std::size_t count) {
    ++calls;
    if (throwing) throw std::runtime_error("body source broke");
    return size * count;
  }
  int onEvent(int a, int b) {
    ++calls;
    // Throwing an int shows that the adapter catches more than types derived from std::exception.
    if (throwing) throw 42;  // not even a std::exception
    return a + b;
  }
  // Keeps the first exception and ignores later ones, so the root cause survives when further
  // callbacks fail too.
  void Fail(std::exception_ptr e) noexcept {
    if (!failure) failure = std::move(e);
  }
};

using Data = CurlCallback<&Owner::onData, 0>;
using Event = CurlCallback<&Owner::onEvent, -1>;

static_assert(
    std::is_nothrow_invocable_v<decltype(&Data::UserLast), char*, std::size_t, std::size_t, void*>);
static_assert(std::is_nothrow_invocable_v<decltype(&Event::UserFirst), void*, int, int>);
// The exact pointer type matters because curl_easy_setopt is variadic and converts nothing to the
// expected callback signature.
static_assert(std::is_same_v<decltype(&Data::UserLast),
                             std::size_t (*)(char*, std::size_t, std::size_t, void*) noexcept>);

TEST(MeasureCurlCallback, PassesThroughAndTurnsAnExceptionIntoTheFailureValue) {
  Owner owner;
  char buf[4] = {};
  EXPECT_EQ(Data::UserLast(buf, 1, 4, &owner), 4u);
  EXPECT_EQ(Event::UserFirst(&owner, 2, 3), 5);
  EXPECT_FALSE(owner.failure);

  owner.throwing = true;
  EXPECT_EQ(Data::UserLast(buf, 1, 4, &owner), 0u);
  ASSERT_TRUE(owner.failure);
  EXPECT_EQ(Event::UserFirst(&owner, 2, 3), -1);
  // Two calls that returned and two that threw.
  EXPECT_EQ(owner.calls, 4);
  // The first exception is the one kept.
  try {
    std::rethrow_exception(owner.failure);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "body source broke");
  }
}

}  // namespace
}  // namespace vemora::measure
