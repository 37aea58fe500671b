/*
 * Parses a YAML document into a tree of nodes and decodes that tree into typed values. Decode
 * drives both stages: yaml-cpp sends parse events to Builder, which fills the arena, and the
 * caller's `root` function then pulls values out through the Decoder methods. The value methods go
 * through `resolved`, which follows aliases and enforces their limits, and type scalars with
 * `resolve`. A value of the wrong type is noted in errors_ and decoding goes on, while Fatal ends
 * it at once. Nodes point at one another, so the arena must outlive the decoding.
 */
#include "platform/yaml/decoder.hpp"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <sstream>

#include "utils/convert.hpp"

namespace vemora::yaml {

namespace {

constexpr std::string_view kLongPrefix = "tag:yaml.org,2002:";
// Aliases share nodes, so a small document can reach a huge number of visits
// ("billion laughs"); decoding through aliases is capped in visits and depth.
constexpr std::size_t kMaxAliasVisits = 1000000;
constexpr int kMaxAliasDepth = 100;

// Internal unwinding for errors that stop decoding at once.
struct Fatal {
  std::string message;
};

// The long form of the int tag becomes "!!int"; a tag without the prefix is returned unchanged.
std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kLongPrefix)) return "!!" + std::string(tag.substr(kLongPrefix.size()));
  return std::string(tag);
}

// "?" marks a node without a tag and "!" one with the non-specific tag; neither names a type.
bool isExplicit(const Node& node) {
  return node.tag != "?" && node.tag != "!" && !node.tag.empty();
}

// Builds the node tree from the reader's events. Ownership: nodes live in the
// caller's arena; aliases point at their anchored node. Threading: one parse.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::deque<Node>& arena) : arena_(arena) {}
  const Node* root() const { return root_; }

  void OnDocumentStart(const YAML::Mark& /*mark*/) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(Node::Kind::Null, mark, "?", anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The alias node itself is added without an anchor, so anchors_ holds only real values and an
    // alias never points at another alias.
    Node* node = add(Node::Kind::Alias, mark, "?", YAML::NullAnchor);
    auto it = anchors_.find(anchor);
    // An id not found leaves `alias` null, which `resolved` treats as a null value.
    if (it != anchors_.end()) {
      node->alias = it->second;
      node->value = it->second->anchor;
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add(Node::Kind::Scalar, mark, tag, anchor)->value = value;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    // add runs before the push, so the container is attached to its parent first and then becomes
    // the parent of the events that follow, until its end event.
    stack_.push_back(add(Node::Kind::Sequence, mark, tag, anchor));
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    stack_.push_back(add(Node::Kind::Map, mark, tag, anchor));
  }
  void OnMapEnd() override { stack_.pop_back(); }
  void OnAnchor(const YAML::Mark& /*mark*/, const std::string& name) override {
    // Held until the next add, which takes the name if its node is anchored and clears it in
    // either case.
    pending_anchor_ = name;
  }

 private:
  Node* add(Node::Kind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor) {
    // A deque keeps existing elements in place as it grows at the end, so the pointers in
    // children, anchors_ and stack_ stay valid; a vector would move them.
    Node& node = arena_.emplace_back();
    node.kind = kind;
    node.tag = tag.empty() ? "?" : tag;
    // yaml-cpp counts lines from 0, the messages count from 1.
    node.line = (mark.line < 0 ? 0 : mark.line) + 1;
    if (anchor != YAML::NullAnchor) {
      // Registered before the children arrive, so an alias inside the node can point back at it;
      // `resolved` detects that cycle.
      anchors_[anchor] = &node;
      node.anchor = std::move(pending_anchor_);
    }
    pending_anchor_.clear();
    if (stack_.empty()) {
      if (root_ == nullptr) root_ = &node;
    } else {
      // For a map the children alternate between key and value, as mapFields expects.
      stack_.back()->children.push_back(&node);
    }
    return &node;
  }

  std::deque<Node>& arena_;
  std::vector<Node*> stack_;
  std::map<YAML::anchor_t, Node*> anchors_;
  std::string pending_anchor_;
  const Node* root_ = nullptr;
};

// A scalar's value after YAML 1.1 implicit (or explicit) typing.
struct Resolved {
  // The kind tells which field is meaningful: i for Int, u for Uint, f for Float. resolvePlain
  // uses Uint for integers too large for the signed type, from 2^63 up.
  enum class Kind { Null, Bool, Int, Uint, Float, Str, Other } kind = Kind::Str;
  std::string tag;  // short form: "!!int"
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Unsigned digits of `s` in `base`; nullopt on a bad digit, no digits or overflow.
std::optional<std::uint64_t> parseDigits(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying: in base 10, 1844674407370955161 followed by 5 is the
    // maximum and passes, followed by 6 it is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

// An unsigned integer with an optional base prefix (0x, 0o, 0b, or a leading 0).
std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  // "0x1F" gives 31, "010" gives 8, and "08" fails because 8 is no octal digit. A single "0" is
  // too short for a prefix and goes to base 10.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') return parseDigits(s.substr(2), 16);
    if (p == 'o' || p == 'O') return parseDigits(s.substr(2), 8);
    if (p == 'b' || p == 'B') return parseDigits(s.substr(2), 2);
    return parseDigits(s.substr(1), 8);
  }
  return parseDigits(s, 10);
}

// Strips one sign and parses the rest as unsigned, so "-0x10" gives -16.
std::optional<std::int64_t> parseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseUnsigned(s);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > kLimit) return std::nullopt;
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    if (*magnitude == kLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parseFloat(std::string_view s) {
  if (!utils::IsDecimalFloat(s)) return std::nullopt;
  std::string copy(s);
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  // ERANGE can also report underflow; the infinity test refuses only overflow and keeps a tiny
  // value as strtod rounded it.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

// Reads up to `max` digits and leaves `i` after them, even on failure. Digits beyond `max` stay
// unread, so the caller's next test meets them.
bool digitsAt(std::string_view s, std::size_t& i, std::size_t min, std::size_t max) {
  std::size_t start = i;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') ++i;
  return i - start >= min;
}

// A date from `i`: a four-digit year, then month and day of one or two digits.
bool dateAt(std::string_view s, std::size_t& i) {
  if (!digitsAt(s, i, 4, 4) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!digitsAt(s, i, 1, 2) || i >= s.size() || s[i] != '-') return false;
  ++i;
  return digitsAt(s, i, 1, 2);
}

// A time of day from `i`: hours, minutes and seconds of one or two digits, then an
// optional fraction of up to nine digits.
bool timeAt(std::string_view s, std::size_t& i) {
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
    }
    if (!digitsAt(s, i, 1, 2)) return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    return digitsAt(s, i, 1, 9);
  }
  return true;
}

// The rest of `s` from `i` (not at its end) is a zone: Z, or +hh:mm / -hh:mm.
bool isZone(std::string_view s, std::size_t i) {
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (!digitsAt(s, i, 2, 2) || i >= s.size() || s[i] != ':') return false;
  ++i;
  return digitsAt(s, i, 2, 2) && i == s.size();
}

// Timestamps in the forms 2001-12-14, "2001-12-14 21:59:43.10" and
// 2001-12-14t21:59:43.10-05:00 (date parts of one or two digits after the year).
bool isTimestamp(std::string_view s) {
  std::size_t i = 0;
  if (!dateAt(s, i)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  if (!timeAt(s, i)) return false;
  if (i == s.size()) return true;
  // A space-separated timestamp carries no zone.
  if (sep == ' ') return false;
  return isZone(s, i);
}

Resolved make(Resolved::Kind kind, std::string tag) {
  Resolved r;
  r.kind = kind;
  r.tag = std::move(tag);
  return r;
}

// YAML 1.1 typing of a plain scalar.
Resolved resolvePlain(const std::string& in) {
  using K = Resolved::Kind;
  // Fixed words are matched first and only in the listed spellings: "yes" is a Bool, but "yEs"
  // falls through to a string.
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    return make(K::Null, "!!null");
  }
  static const std::set<std::string> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                              "True", "TRUE", "on",  "On",  "ON"};
  static const std::set<std::string> kFalse = {"n",     "N",     "no",  "No",  "NO", "false",
                                               "False", "FALSE", "off", "Off", "OFF"};
  if (kTrue.contains(in) || kFalse.contains(in)) return make(K::Bool, "!!bool");
  static const std::map<std::string, double> kSpecial = {
      {".nan", NAN},       {".NaN", NAN},        {".NAN", NAN},        {".inf", INFINITY},
      {".Inf", INFINITY},  {".INF", INFINITY},   {"+.inf", INFINITY},  {"+.Inf", INFINITY},
      {"+.INF", INFINITY}, {"-.inf", -INFINITY}, {"-.Inf", -INFINITY}, {"-.INF", -INFINITY}};
  if (auto it = kSpecial.find(in); it != kSpecial.end()) {
    Resolved r = make(K::Float, "!!float");
    r.f = it->second;
    return r;
  }
  char c = in[0];
  if (c == '.') {
    if (auto f = parseFloat(in)) {
      Resolved r = make(K::Float, "!!float");
      r.f = *f;
      return r;
    }
    return make(K::Str, "!!str");
  }
  bool digit = c >= '0' && c <= '9';
  if (!digit && c != '+' && c != '-') return make(K::Str, "!!str");
  if (digit && isTimestamp(in)) return make(K::Other, "!!timestamp");
  // Underscores are digit separators: "1_000" becomes 1000. The first character is a digit or a
  // sign and survives, so plain[0] exists.
  std::string plain;
  for (char ch : in) {
    if (ch != '_') plain += ch;
  }
  if (auto i = parseSigned(plain)) {
    Resolved r = make(K::Int, "!!int");
    r.i = *i;
    return r;
  }
  // An unsigned value from 2^63 to 2^64-1 fails the signed parse and is caught here; one with a
  // sign goes on to the float test.
  if (plain[0] != '+' && plain[0] != '-') {
    if (auto u = parseUnsigned(plain)) {
      Resolved r = make(K::Uint, "!!int");
      r.u = *u;
      return r;
    }
  }
  if (auto f = parseFloat(plain)) {
    Resolved r = make(K::Float, "!!float");
    r.f = *f;
    return r;
  }
  return make(K::Str, "!!str");
}

Resolved resolve(const Node& node) {
  using K = Resolved::Kind;
  // yaml-cpp gives a quoted scalar the tag "!", so a quoted "12" stays a string.
  if (node.tag == "!") return make(K::Str, "!!str");
  if (!isExplicit(node)) return resolvePlain(node.value);
  std::string tag = shortTag(node.tag);
  if (tag == "!!str" || tag == "!!binary") return make(K::Str, tag);
  if (tag == "!!null") return make(K::Null, tag);
  if (tag != "!!bool" && tag != "!!int" && tag != "!!float" && tag != "!!timestamp") {
    return make(K::Other, tag);
  }
  // The text is typed as if it were plain and must agree with the tag: !!int passes on 12 and is
  // fatal on abc. An integer under !!float is converted instead.
  Resolved r = resolvePlain(node.value);
  if (r.tag == tag) return r;
  if (tag == "!!float" && r.tag == "!!int") {
    Resolved f = make(K::Float, "!!float");
    f.f = r.kind == K::Int ? static_cast<double>(r.i) : static_cast<double>(r.u);
    return f;
  }
  throw Fatal{"cannot decode " + r.tag + " `" + node.value + "` as a " + tag};
}

// A float that fits a signed 64-bit integer after truncation.
std::optional<std::int64_t> truncate(double f) {
  // 2^63 is exactly representable as a double while the largest int64_t is not, hence the >= on
  // the upper side. -2^63 itself fits and is let through.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(f) || f >= kTwo63 || f < -kTwo63) return std::nullopt;
  return static_cast<std::int64_t>(f);
}

// Floats lose their fraction, so 2.9 becomes 2 and -2.9 becomes -2. The result is nullopt for a
// number outside the signed range, a float that is not finite, or a kind that is no number.
std::optional<std::int64_t> asInteger(const Resolved& r) {
  switch (r.kind) {
    case Resolved::Kind::Int:
      return r.i;
    case Resolved::Kind::Uint:
      if (r.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(r.u);
      }
      return std::nullopt;
    case Resolved::Kind::Float:
      return truncate(r.f);
    default:
      return std::nullopt;
  }
}

std::size_t utf8Chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so a character of several bytes
    // counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `count` characters of `s`.
std::string_view utf8Prefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the next character, so a multi-byte character is not cut in
      // half.
      if (seen == count) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

// A quoted "<<" carries the tag "!" and is therefore an ordinary key.
bool isMergeKey(const Node& key) {
  return key.kind == Node::Kind::Scalar && key.value == "<<" &&
         (key.tag == "?" || shortTag(key.tag) == "!!merge");
}

}  // namespace

// Calls `f` with the node itself or with the alias's target, so `f` does not meet Kind::Alias.
template <typename F>
void Decoder::resolved(const Node& node, F&& f) {
  // Visits count only while inside an alias, so a large document without aliases does not meet
  // this limit.
  if (alias_depth_ > 0 && ++alias_visits_ > kMaxAliasVisits) {
    throw Fatal{"document contains excessive aliasing"};
  }
  if (node.kind != Node::Kind::Alias) {
    f(node);
    return;
  }
  if (node.alias == nullptr) {
    static const Node kNull;
    f(kNull);
    return;
  }
  // The set holds the aliases being followed at present. In `&a [*a]` the inner alias leads back
  // to the sequence and is met again, so the insertion fails.
  if (!active_aliases_.insert(&node).second) {
    throw Fatal{"anchor '" + node.value + "' value contains itself"};
  }
  // 100 nested aliases pass; the next level is fatal.
  if (++alias_depth_ > kMaxAliasDepth) throw Fatal{"document contains excessive aliasing"};
  f(*node.alias);
  --alias_depth_;
  active_aliases_.erase(&node);
}

void Decoder::typeError(const Node& node, std::string_view tag, std::string_view target) {
  // A tag written in the document replaces the inferred one in the message.
  std::string shown = isExplicit(node) ? shortTag(node.tag) : std::string(tag);
  std::string value;
  if (shown != "!!seq" && shown != "!!map") {
    // A value of 11 characters is cut to 7 with "..." behind them; one of 10 is shown in full.
    if (utf8Chars(node.value) > 10) {
      value = fmt::format(" `{}...`", utf8Prefix(node.value, 7));
    } else {
      value = fmt::format(" `{}`", node.value);
    }
  }
  errors_.push_back(
      fmt::format("line {}: cannot unmarshal {}{} into {}", node.line, shown, value, target));
}

// Null gives 0; a mismatch records an error and leaves `out` untouched. Text, Duration and Bool
// follow the same pattern with their own empty value.
void Decoder::Int(const Node& node, std::int64_t& out) {
  resolved(node, [&](const Node& n) {
    switch (n.kind) {
      case Node::Kind::Sequence:
        return typeError(n, "!!seq", "int");
      case Node::Kind::Map:
        return typeError(n, "!!map", "int");
      case Node::Kind::Scalar: {
        Resolved r = resolve(n);
        if (r.kind == Resolved::Kind::Null) {
          out = 0;
        } else if (auto v = asInteger(r)) {
          out = *v;
        } else {
          typeError(n, r.tag, "int");
        }
        return;
      }
      default:
        out = 0;
        return;
    }
  });
}

void Decoder::Text(const Node& node, std::string& out) {
  resolved(node, [&](const Node& n) {
    switch (n.kind) {
      case Node::Kind::Sequence:
        return typeError(n, "!!seq", "string");
      case Node::Kind::Map:
        return typeError(n, "!!map", "string");
      case Node::Kind::Scalar:
        // The source text is kept, not a converted value: 0x10 stays "0x10" and yes stays "yes".
        out = resolve(n).kind == Resolved::Kind::Null ? std::string() : n.value;
        return;
      default:
        out.clear();
        return;
    }
  });
}

void Decoder::Duration(const Node& node, std::chrono::nanoseconds& out) {
  constexpr std::string_view kType = "time.Duration";
  resolved(node, [&](const Node& n) {
    switch (n.kind) {
      case Node::Kind::Sequence:
        return typeError(n, "!!seq", kType);
      case Node::Kind::Map:
        return typeError(n, "!!map", kType);
      case Node::Kind::Scalar: {
        Resolved r = resolve(n);
        if (r.kind == Resolved::Kind::Null) {
          out = {};
        } else if (auto v = asInteger(r)) {
          // A bare number counts nanoseconds, so 5 means 5ns.
          out = std::chrono::nanoseconds{*v};
        } else if (r.kind == Resolved::Kind::Str ||
                   (r.kind == Resolved::Kind::Other && r.tag != "!!timestamp")) {
          std::string error;
          if (auto d = utils::ParseDuration(n.value, error)) {
            out = *d;
          } else {
            typeError(n, r.tag, kType);
          }
        } else {
          typeError(n, r.tag, kType);
        }
        return;
      }
      default:
        out = {};
        return;
    }
  });
}

void Decoder::Bool(const Node& node, bool& out) {
  // Must hold the same words as kTrue in resolvePlain: a word known only there would pass as a
  // Bool and decode as false.
  static const std::set<std::string> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                              "True", "TRUE", "on",  "On",  "ON"};
  resolved(node, [&](const Node& n) {
    switch (n.kind) {
      case Node::Kind::Sequence:
        return typeError(n, "!!seq", "bool");
      case Node::Kind::Map:
        return typeError(n, "!!map", "bool");
      case Node::Kind::Scalar: {
        Resolved r = resolve(n);
        if (r.kind == Resolved::Kind::Null) {
          out = false;
        } else if (r.kind == Resolved::Kind::Bool) {
          out = kTrue.contains(n.value);
        } else {
          typeError(n, r.tag, "bool");
        }
        return;
      }
      default:
        out = false;
        return;
    }
  });
}

void Decoder::Sequence(const Node& node, std::string_view type_name,
                       const std::function<void(Decoder&, const Node&)>& item) {
  resolved(node, [&](const Node& n) {
    switch (n.kind) {
      case Node::Kind::Map:
        return typeError(n, "!!map", type_name);
      case Node::Kind::Scalar: {
        Resolved r = resolve(n);
        // Null is accepted like an empty sequence: `item` is not called, so this method changes
        // nothing for the caller.
        if (r.kind != Resolved::Kind::Null) typeError(n, r.tag, type_name);
        return;
      }
      case Node::Kind::Sequence:
        for (const Node* child : n.children) item(*this, *child);
        return;
      default:
        return;
    }
  });
}

bool Decoder::IsNull(const Node& node) {
  bool null = false;
  resolved(node, [&](const Node& n) {
    null = n.kind == Node::Kind::Null ||
           (n.kind == Node::Kind::Scalar && resolve(n).kind == Resolved::Kind::Null);
  });
  return null;
}

void Decoder::Invalid(const Node& node, std::string_view message) {
  int line = node.line;
  // Reports the anchored value's line, in step with typeError, which receives the node after the
  // alias was followed.
  if (node.kind == Node::Kind::Alias && node.alias != nullptr) line = node.alias->line;
  errors_.push_back(fmt::format("line {}: {}", line, message));
}

void Decoder::Struct(const Node& node, std::string_view type_name,
                     const std::function<void()>& zero, const std::vector<Field>& fields) {
  resolved(node, [&](const Node& n) {
    switch (n.kind) {
      case Node::Kind::Sequence:
        return typeError(n, "!!seq", type_name);
      case Node::Kind::Scalar: {
        Resolved r = resolve(n);
        if (r.kind == Resolved::Kind::Null) {
          // Null resets the target, whereas a map does not call `zero`: fields the map does not
          // name keep their values, which lets several merged maps build on one another.
          zero();
        } else {
          typeError(n, r.tag, type_name);
        }
        return;
      }
      case Node::Kind::Map:
        break;
      default:
        zero();
        return;
    }
    mapFields(n, type_name, zero, fields);
  });
}

// Returns false, with an error recorded, for a sequence or map used as a key. A scalar gives its
// raw text without typing, so the key 1 matches a field named "1"; a null node leaves `name`
// unchanged.
bool Decoder::keyName(const Node& key, std::string& name) {
  bool ok = true;
  resolved(key, [&](const Node& k) {
    if (k.kind == Node::Kind::Sequence) {
      typeError(k, "!!seq", "string");
      ok = false;
    } else if (k.kind == Node::Kind::Map) {
      typeError(k, "!!map", "string");
      ok = false;
    } else if (k.kind == Node::Kind::Scalar) {
      name = k.value;
    }
  });
  return ok;
}

void Decoder::mapFields(const Node& map, std::string_view type_name,
                        const std::function<void()>& zero, const std::vector<Field>& fields) {
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const Node& key = *map.children[i];
    const Node& value = *map.children[i + 1];
    if (isMergeKey(key)) {
      // Merging takes place at this point in the map, so keys that follow `<<` write over the
      // merged values.
      merge(value, type_name, zero, fields);
      continue;
    }
    std::string name;
    if (!keyName(key, name)) continue;
    for (const Field& field : fields) {
      // A key without a matching field is ignored; a repeated key is decoded again over the
      // earlier value.
      if (field.key == name) {
        field.decode(*this, value);
        break;
      }
    }
  }
}

void Decoder::merge(const Node& value, std::string_view type_name,
                    const std::function<void()>& zero, const std::vector<Field>& fields) {
  static const std::string kWantMap = "map merge requires map or sequence of maps as the value";
  const auto isMap = [](const Node& n) {
    if (n.kind == Node::Kind::Alias) return n.alias != nullptr && n.alias->kind == Node::Kind::Map;
    return n.kind == Node::Kind::Map;
  };
  if (value.kind == Node::Kind::Map || value.kind == Node::Kind::Alias) {
    if (!isMap(value)) throw Fatal{kWantMap};
    // The alias node is passed on, not its target, so that Struct applies the visit, depth and
    // cycle checks.
    Struct(value, type_name, zero, fields);
    return;
  }
  if (value.kind != Node::Kind::Sequence) throw Fatal{kWantMap};
  // Earlier maps take precedence, so they are decoded last.
  for (std::size_t i = value.children.size(); i > 0; --i) {
    const Node& item = *value.children[i - 1];
    if (!isMap(item)) throw Fatal{kWantMap};
    // For `<<: [*a, *b]`, b is decoded first and a then overwrites the fields they share.
    Struct(item, type_name, zero, fields);
  }
}

Error Decode(std::string_view text, const std::function<void(Decoder&, const Node&)>& root) {
  std::deque<Node> arena;
  Builder builder(arena);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Input without a document is no error: `root` is not called and the caller's values stay as
    // they are.
    if (!parser.HandleNextDocument(builder)) return {};
  } catch (const YAML::Exception& e) {
    std::string problem = e.msg.empty() ? "unknown problem parsing YAML content" : e.msg;
    if (e.mark.is_null()) return Error("yaml: " + problem);
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, problem));
  }
  if (builder.root() == nullptr) return {};
  Decoder decoder;
  try {
    root(decoder, *builder.root());
  } catch (const Fatal& fatal) {
    // This message takes the place of the type errors collected so far; values already written to
    // the caller's targets stay.
    return Error("yaml: " + fatal.message);
  }
  // Type errors are reported together, one to a line in the order they were met, after the rest of
  // the document has been decoded.
  if (decoder.errors_.empty()) return {};
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& line : decoder.errors_) message += "\n  " + line;
  return Error(message);
}

}  // namespace vemora::yaml
