/*
 * Validates metric descriptions and derives the two strings by which they can be compared. The
 * constructor sorts the constant labels, then checks the metric name, the constant labels, the
 * variable label names and finally duplicates, stopping at the first failure with err_ set. Only a
 * description that passes gets id_ and dimensionKey_; after a failure both stay empty, so Err()
 * has to be consulted before either is used.
 */
#include "platform/prom/desc.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

namespace vemora::prom {
namespace {

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Separates the parts of the keys below; it cannot occur in valid UTF-8.
constexpr char kSeparator = '\xff';

std::string joinQuoted(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += '"' + item + '"';
  }
  return out;
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit counts only after the first character: "http_5xx" passes, "5xx" does not.
    bool ok = isAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && isDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // One leading underscore is allowed, so "_a" passes and "__a" fails. Colons, legal in metric
  // names, are refused below.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = isAsciiLetter(c) || c == '_' || (i > 0 && isDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1FU;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0FU;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07U;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // fails here, before the loop could read past it.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
      // 0xE9.
      cp = (cp << 6) | (cc & 0x3FU);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::array<std::uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes. C0 80 decodes to 0, below the 0x80
    // minimum for two bytes, and is refused.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
           Labels constLabels)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      variableLabels_(std::move(variableLabels)),
      constLabels_(std::move(constLabels)) {
  // id_ holds constant label values without their names, so a fixed order is needed for equal
  // label sets to give equal ids.
  std::sort(constLabels_.begin(), constLabels_.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });

  if (!IsValidMetricName(fqName_)) {
    err_ = Errorf("\"{}\" is not a valid metric name", fqName_);
    return;
  }
  std::set<std::string> names;
  for (const auto& label : constLabels_) {
    if (!IsValidLabelName(label.name)) {
      err_ = Errorf(R"("{}" is not a valid label name for metric "{}")", label.name, fqName_);
      return;
    }
    if (!IsValidUtf8(label.value)) {
      err_ = Errorf("label value \"{}\" is not valid UTF-8", label.value);
      return;
    }
    names.insert(label.name);
  }
  for (const auto& name : variableLabels_) {
    if (!IsValidLabelName(name)) {
      err_ = Errorf(R"("{}" is not a valid label name for metric "{}")", name, fqName_);
      return;
    }
    names.insert(name);
  }
  // The set drops repeats, so any duplicate leaves it smaller than the sum: constant {a} with
  // variable {a, b} gives 2 against 3.
  if (names.size() != constLabels_.size() + variableLabels_.size()) {
    err_ =
        Errorf("duplicate label names in constant and variable labels for metric \"{}\"", fqName_);
    return;
  }

  id_ = fqName_;
  // The separator keeps values "ab", "c" distinct from "a", "bc".
  for (const auto& label : constLabels_) id_ += kSeparator + label.value;
  dimensionKey_ = help_;
  // The set iterates in sorted order, so the order in which variable labels were declared does not
  // affect the key.
  for (const auto& name : names) dimensionKey_ += kSeparator + name;
}

std::string Desc::String() const {
  std::string constLabels;
  for (const auto& label : constLabels_) {
    if (!constLabels.empty()) constLabels += ",";
    constLabels += label.name + "=\"" + label.value + "\"";
  }
  return fmt::format(
      R"(Desc{{fqName: "{}", help: "{}", constLabels: {{{}}}, variableLabels: {{{}}}}})", fqName_,
      help_, constLabels, joinQuoted(variableLabels_));
}

std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help,
                                    std::vector<std::string> variableLabels, Labels constLabels) {
  return std::make_shared<const Desc>(std::move(fqName), std::move(help), std::move(variableLabels),
                                      std::move(constLabels));
}

}  // namespace vemora::prom
