#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metrics.pb.h"
#include "platform/prom/desc.hpp"
#include "utils/error.hpp"

namespace vemora::prom {

enum class ValueType { Counter, Gauge, Untyped };

// One sample of one metric: a descriptor, a value type, a value and the full,
// sorted label set (constant and variable labels). Built by NewConstSample;
// immutable afterwards, so it may cross threads freely.
class Sample {
 public:
  Sample() = default;

  const std::shared_ptr<const Desc>& GetDesc() const noexcept { return desc_; }
  ValueType Type() const noexcept { return type_; }
  double Value() const noexcept { return value_; }
  const Labels& GetLabels() const noexcept { return labels_; }
  const std::optional<std::int64_t>& TimestampMs() const noexcept { return timestampMs_; }

  // The same sample carrying an explicit time stamp (milliseconds since the epoch).
  Sample WithTimestamp(std::int64_t timestampMs) const;

  // Fills the labels, value and time stamp of `out`.
  void Write(io::prometheus::client::Metric& out) const;

 private:
  friend std::pair<Sample, Error> NewConstSample(std::shared_ptr<const Desc> desc, ValueType type,
                                                 double value,
                                                 const std::vector<std::string>& labelValues);
  std::shared_ptr<const Desc> desc_;
  ValueType type_ = ValueType::Untyped;
  double value_ = 0;
  Labels labels_;
  std::optional<std::int64_t> timestampMs_;
};

// Builds a sample whose value never changes. Fails for an invalid descriptor, for a
// number of label values other than the descriptor's variable labels, and for
// label values that are not UTF-8.
std::pair<Sample, Error> NewConstSample(std::shared_ptr<const Desc> desc, ValueType type,
                                        double value, const std::vector<std::string>& labelValues);

io::prometheus::client::MetricType ToProto(ValueType type);

}  // namespace vemora::prom
