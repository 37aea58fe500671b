#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace vemora::yaml {

// One node of a parsed document. Aliases point at their anchored node instead of
// copying it, so a document's size bounds the tree's.
// yaml-cpp forward-declares an unrelated YAML::Node; clang-tidy takes that for a
// declaration in the wrong namespace.
struct Node {  // NOLINT(bugprone-forward-declaration-namespace)
  enum class Kind { Null, Scalar, Sequence, Map, Alias };
  Kind kind = Kind::Null;
  std::string tag;                    // "?" plain, "!" quoted, else the explicit tag in full form
  std::string value;                  // scalar text as written, after unquoting
  int line = 1;                       // 1-based
  std::vector<const Node*> children;  // sequence items, or map keys and values in turn
  const Node* alias = nullptr;        // target of an alias (null when unknown)
  std::string anchor;                 // anchor name of this node, if any
};

// Typed decoding of a document onto records that already hold values, with YAML 1.1
// implicit typing, exact-case keys, unknown keys ignored, duplicate keys decoded in
// order, merge keys, and type errors collected in document order.
// Ownership: borrows the nodes of one Decode call. Threading: one thread.
class Decoder {
 public:
  struct Field {
    std::string_view key;
    std::function<void(Decoder&, const Node&)> decode;
  };

  // A signed 64-bit integer: integers in any YAML 1.1 base, floats truncated.
  void Int(const Node& node, std::int64_t& out);
  // Any scalar's text as written; null gives the empty text.
  void Text(const Node& node, std::string& out);
  // Nanoseconds: an integer, a float (truncated) or duration text such as "1h30m".
  void Duration(const Node& node, std::chrono::nanoseconds& out);
  // true or false in any YAML 1.1 spelling (yes, on, ...); null gives false.
  void Bool(const Node& node, bool& out);
  // A sequence: `item` is called on each entry in order; null calls nothing.
  void Sequence(const Node& node, std::string_view type_name,
                const std::function<void(Decoder&, const Node&)>& item);
  // True when the node (an alias: its target) is null or absent.
  bool IsNull(const Node& node);
  // Records a value that has the right type but a wrong value, in document order
  // with the type errors: "line N: <message>" (the line of the node, or of an
  // alias's target).
  void Invalid(const Node& node, std::string_view message);
  // Errors recorded so far: a decode call that leaves it unchanged succeeded.
  [[nodiscard]] std::size_t ErrorCount() const noexcept { return errors_.size(); }
  // A record: a mapping whose keys select `fields`; null calls `zero`.
  void Struct(const Node& node, std::string_view type_name, const std::function<void()>& zero,
              const std::vector<Field>& fields);

 private:
  friend Error Decode(std::string_view text,
                      const std::function<void(Decoder&, const Node&)>& root);
  template <typename F>
  void resolved(const Node& node, F&& f);
  // The name of a mapping key: false (with a type error) when the key is a
  // collection; a null key gives the empty name.
  bool keyName(const Node& key, std::string& name);
  // The entries of a mapping onto `fields`, merge keys included.
  void mapFields(const Node& map, std::string_view type_name, const std::function<void()>& zero,
                 const std::vector<Field>& fields);
  void merge(const Node& value, std::string_view type_name, const std::function<void()>& zero,
             const std::vector<Field>& fields);
  void typeError(const Node& node, std::string_view tag, std::string_view target);

  std::vector<std::string> errors_;
  std::set<const Node*> active_aliases_;
  int alias_depth_ = 0;
  std::size_t alias_visits_ = 0;
};

// Decodes the first document of `text`: calls `root` with its root node when there is
// a document. The error reads "yaml: line N: <problem>" for syntax errors and
// "yaml: unmarshal errors:\n  line N: cannot unmarshal ..." for type errors.
Error Decode(std::string_view text, const std::function<void(Decoder&, const Node&)>& root);

}  // namespace vemora::yaml
