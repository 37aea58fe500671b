/*
 * Turns a log entry into one console line, either plain key=value pairs or a coloured form with a
 * padded message. Format asks once whether colours apply, sorts pointers to the fields by key,
 * turns each field value into text and passes that text to AppendConsoleValue for quoting. Quoting
 * and padding both step through text with the same UTF-8 decoder, so they agree on where a
 * character ends. The helpers keep no state; the cached colour answer is the one thing carried
 * from line to line.
 */
#include "logger/text_formatter.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "logger/file_formatter.hpp"
#include "utils/format_value.hpp"

namespace vemora::logger {
namespace {

// A span of code points with both ends included.
struct CodeRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Must stay sorted by `lo` and free of overlaps, because isPrint does a binary search on it.
constexpr auto kPrintRanges = std::to_array<CodeRange>({
#include "logger/print_ranges.inc"
});

bool isPrint(std::uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range starting after `r`, so the one before it is the only range that can hold
  // `r`. If there is none before it, `r` lies below the whole table.
  const auto* it = std::upper_bound(kPrintRanges.begin(), kPrintRanges.end(), r,
                                    [](std::uint32_t v, const CodeRange& c) { return v < c.lo; });
  if (it == kPrintRanges.begin()) return false;
  return r <= std::prev(it)->hi;
}

// For an invalid byte `rune` is the raw byte value, which the caller prints as \xhh.
struct Decoded {
  std::uint32_t rune;
  std::size_t width;
  bool valid;
};

bool continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Decodes the character at `i`; a byte that does not start a well-formed UTF-8
// sequence (overlong, surrogate, beyond U+10FFFF, truncated) is invalid, width 1.
Decoded decode(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  std::size_t left = s.size() - i;
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && continuation(at(i + 1))) {
      return {(std::uint32_t{b0} & 0x1FU) << 6 | (at(i + 1) & 0x3FU), 2, true};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's limits depend on the first: after E0 a lower one would be overlong, after
    // ED a higher one would be a surrogate. Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && continuation(at(i + 1), lo, hi) && continuation(at(i + 2))) {
      return {(std::uint32_t{b0} & 0x0FU) << 12 | (at(i + 1) & 0x3FU) << 6 | (at(i + 2) & 0x3FU), 3,
              true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Same idea for four bytes: F0 needs at least 90 to avoid an overlong form, F4 at most 8F to
    // stay within U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && continuation(at(i + 1), lo, hi) && continuation(at(i + 2)) &&
        continuation(at(i + 3))) {
      return {(std::uint32_t{b0} & 0x07U) << 18 | (at(i + 1) & 0x3FU) << 12 |
                  (at(i + 2) & 0x3FU) << 6 | (at(i + 3) & 0x3FU),
              4, true};
    }
  }
  return {b0, 1, false};
}

constexpr std::string_view kHex = "0123456789abcdef";

// Writes exactly `digits` digits, highest first and zero-padded: 0x7 with 2 digits gives "07".
// Higher bits that do not fit are dropped.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xFU]);
  }
}

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

int levelColor(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    default:
      return 37;
  }
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The pointers refer into `fields`, which must outlive the result. The stable sort keeps fields
// with equal keys in the order they were given.
std::vector<const Field*> sortedFields(const Fields& fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& field : fields) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

}  // namespace

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  // Every decoded width is at least 1, so the loop always advances.
  for (std::size_t i = 0; i < text.size(); i += decode(text, i).width) ++count;
  return count;
}

void AppendConsoleValue(std::string& out, std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return isBareChar(static_cast<unsigned char>(c)); })) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode(text, i);
    // Tested first, since the rune of an invalid byte is not a code point: a stray FF must become
    // \xff, not be looked up as U+00FF.
    if (!d.valid) {
      out.append("\\x");
      appendHex(out, d.rune, 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (isPrint(d.rune)) {
      out.append(text.substr(i, d.width));
    } else {
      switch (d.rune) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7F) {
            out.append("\\x");
            appendHex(out, d.rune, 2);
          } else if (d.rune < 0x10000) {
            out.append("\\u");
            appendHex(out, d.rune, 4);
          } else {
            out.append("\\U");
            appendHex(out, d.rune, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string FieldValueText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return utils::FormatValue(v); }
    std::string operator()(const vemora::Error& v) const { return v.Message(); }
    std::string operator()(std::chrono::system_clock::time_point v) const {
      return FormatRFC3339Nano(v);
    }
  };
  return std::visit(Visitor{}, value);
}

ConsoleFormatter::ConsoleFormatter(std::function<bool()> isTerminal)
    : isTerminal_(std::move(isTerminal)) {}

std::string ConsoleFormatter::Format(const Entry& entry) {
  // An empty function counts as "no terminal"; calling it would throw.
  if (!colored_) colored_ = isTerminal_ && isTerminal_();
  std::string line;
  line.reserve(64 + entry.message.size() + entry.fields.size() * 24);
  const auto fields = sortedFields(entry.fields);

  if (!*colored_) {
    line.append("level=");
    AppendConsoleValue(line, LevelText(entry.level));
    if (!entry.message.empty()) {
      line.append(" msg=");
      AppendConsoleValue(line, entry.message);
    }
    for (const Field* field : fields) {
      line.push_back(' ');
      line.append(field->key);
      line.push_back('=');
      AppendConsoleValue(line, FieldValueText(field->value));
    }
    line.push_back('\n');
    return line;
  }

  const int color = levelColor(entry.level);
  std::string_view message = entry.message;
  // Drops one trailing line feed, as the line gets its own at the end. The plain form keeps it,
  // escaped as \n inside the quotes.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Four letters keep the column even: "warning" becomes WARN, "error" ERRO.
  std::string level = upper(LevelText(entry.level)).substr(0, 4);
  line.append(fmt::format("\x1b[{}m{}\x1b[0m ", color, level));
  line.append(message);
  // Pads by characters, not bytes: a 7-character message gets 37 spaces, one of 44 or more gets
  // none. The space after the loop still separates a long message from what follows.
  for (std::size_t n = CharCount(message); n < 44; ++n) line.push_back(' ');
  line.push_back(' ');
  for (const Field* field : fields) {
    line.append(fmt::format(" \x1b[{}m{}\x1b[0m=", color, field->key));
    AppendConsoleValue(line, FieldValueText(field->value));
  }
  line.push_back('\n');
  return line;
}

}  // namespace vemora::logger
