#pragma once

// The one way a curl callback reaches our code. Nothing may unwind through
// libcurl's C frames, so every callback is a noexcept static function made from
// a member function: an exception is handed to the owner's `Fail` (which keeps
// it to report once curl has returned) and curl gets the callback's failure
// value, which makes it end the transfer.

#include <exception>

namespace vemora::measure {

template <auto Method, auto Failure>
struct CurlCallback;

template <class Owner, class R, class... Args, R (Owner::*Method)(Args...), auto Failure>
struct CurlCallback<Method, Failure> {
  // For callbacks that take their user pointer first (progress, socket, prereq).
  static R UserFirst(void* user, Args... args) noexcept {
    return call(static_cast<Owner*>(user), args...);
  }
  // For callbacks that take it last (header, write, read).
  static R UserLast(Args... args, void* user) noexcept {
    return call(static_cast<Owner*>(user), args...);
  }

 private:
  static R call(Owner* owner, Args... args) noexcept {
    try {
      return (owner->*Method)(args...);
    } catch (...) {
      owner->Fail(std::current_exception());
      return static_cast<R>(Failure);
    }
  }
};

}  // namespace vemora::measure
