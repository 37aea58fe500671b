#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemora::utils {

// The text in double quotes with backslash escapes for quotes, backslashes and
// unprintable bytes, the way error messages quote user input.
std::string Quote(std::string_view text);

// True when `text` is a decimal floating-point number: optional sign, digits with an
// optional fraction (or a fraction alone), optional exponent. No inf, nan or hex.
bool IsDecimalFloat(std::string_view text);

// An integer option's value: a decimal floating-point number truncated toward zero,
// saturating at the 64-bit bounds. On failure `error` says why, quoting the text.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::string& error);

// A duration: [-+]? then one or more of number[.fraction]unit, with the units ns,
// us, µs (both micro signs), ms, s, m, h; "0" alone needs no unit. Values beyond the
// signed 64-bit nanosecond range are errors.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, std::string& error);

// A size in bytes: a whole number, optionally followed by a unit, with or without
// a space between: B, kB (or KB), MB, GB, TB in powers of 1000, KiB, MiB, GiB,
// TiB in powers of 1024. Sizes beyond 2^64 - 1 bytes are errors.
std::optional<std::uint64_t> ParseByteSize(std::string_view text, std::string& error);

}  // namespace vemora::utils
