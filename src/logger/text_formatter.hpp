#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logger/logger.hpp"

namespace vemora::logger {

// True when standard error is a terminal.
bool StderrIsTerminal();

// The console line formatter: "level=info msg=..." key=value pairs, or, when
// standard error is a terminal, the coloured form with a padded message. No time
// and no caller are shown.
//
// Ownership and threading: owned by the logger and called under its lock; not
// safe for concurrent use on its own. `isTerminal` is asked once, at the first
// line, and the answer kept.
class ConsoleFormatter final : public Formatter {
 public:
  explicit ConsoleFormatter(std::function<bool()> isTerminal = StderrIsTerminal);
  std::string Format(const Entry& entry) override;

 private:
  std::function<bool()> isTerminal_;
  std::optional<bool> colored_;
};

// Appends `text` as a console value: bare when it is empty or made only of ASCII
// letters, digits and "-._/@^+", otherwise double-quoted with backslash escapes
// (\a \b \f \n \r \t \v, \xhh for other control bytes, DEL and bytes that are not
// UTF-8, \uhhhh / \Uhhhhhhhh for other unprintable characters).
void AppendConsoleValue(std::string& out, std::string_view text);

// The natural text of a field value: text as is, "true"/"false", decimal numbers
// (shortest round-trip form for doubles), an error's message, a time in RFC 3339
// form with nanoseconds.
std::string FieldValueText(const FieldValue& value);

// Number of characters in `text`, counting each byte that is not UTF-8 as one.
std::size_t CharCount(std::string_view text);

}  // namespace vemora::logger
