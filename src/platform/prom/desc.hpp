#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace vemora::prom {

// A label name and its value.
struct LabelPair {
  std::string name;
  std::string value;

  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};
using Labels = std::vector<LabelPair>;

// Describes one metric: fully-qualified name, help text, the names of the labels
// whose values every sample supplies (variable labels) and labels fixed for every
// sample (constant labels). An invalid description is not rejected at
// construction; it carries its error, which surfaces when a sample is built from
// it or a collector announcing it is registered.
//
// Immutable after construction, so it is shared between threads and samples
// through std::shared_ptr<const Desc>.
class Desc {
 public:
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
       Labels constLabels);

  const std::string& FqName() const noexcept { return fqName_; }
  const std::string& Help() const noexcept { return help_; }
  const std::vector<std::string>& VariableLabels() const noexcept { return variableLabels_; }
  // Sorted by name.
  const Labels& ConstLabels() const noexcept { return constLabels_; }
  // Empty when the description is valid.
  const Error& Err() const noexcept { return err_; }

  // Identifies the metric within a registry: name and constant label values.
  const std::string& Id() const noexcept { return id_; }
  // Help text and all label names: descriptors with the same name must agree on it.
  const std::string& DimensionKey() const noexcept { return dimensionKey_; }

  // "Desc{fqName: ..., help: ..., constLabels: {...}, variableLabels: {...}}".
  std::string String() const;

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  Labels constLabels_;
  Error err_;
  std::string id_;
  std::string dimensionKey_;
};

std::shared_ptr<const Desc> NewDesc(std::string fqName, std::string help,
                                    std::vector<std::string> variableLabels,
                                    Labels constLabels = {});

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not reserved (a leading "__").
bool IsValidLabelName(std::string_view name);
bool IsValidUtf8(std::string_view text);

}  // namespace vemora::prom
