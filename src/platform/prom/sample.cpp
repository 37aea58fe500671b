/*
 * Builds samples and copies them into Protocol Buffers messages. NewConstSample checks its input,
 * joins constant and variable labels and sorts them by name; Write later emits that order
 * unchanged. The registry relies on this order when it compares and sorts series.
 */
#include "platform/prom/sample.hpp"

#include <algorithm>

namespace vemora::prom {

std::pair<Sample, Error> NewConstSample(std::shared_ptr<const Desc> desc, ValueType type,
                                        double value, const std::vector<std::string>& labelValues) {
  if (!desc) return {Sample(), Error("no descriptor")};
  if (desc->Err()) return {Sample(), desc->Err()};
  const auto& names = desc->VariableLabels();
  if (labelValues.size() != names.size()) {
    return {Sample(),
            Errorf("inconsistent label cardinality: expected {} label values but got {} in {}",
                   names.size(), labelValues.size(), desc->String())};
  }
  for (const auto& labelValue : labelValues) {
    if (!IsValidUtf8(labelValue)) {
      return {Sample(), Errorf("label value \"{}\" is not valid UTF-8", labelValue)};
    }
  }

  Sample sample;
  sample.type_ = type;
  sample.value_ = value;
  sample.labels_ = desc->ConstLabels();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names and values pair up by position, so callers pass the values in the order of the
    // descriptor's variable labels.
    sample.labels_.push_back({names[i], labelValues[i]});
  }
  std::sort(sample.labels_.begin(), sample.labels_.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  // Moved last because the lines above still read through `desc`.
  sample.desc_ = std::move(desc);
  return {std::move(sample), Error()};
}

Sample Sample::WithTimestamp(std::int64_t timestampMs) const {
  Sample copy = *this;
  copy.timestampMs_ = timestampMs;
  return copy;
}

void Sample::Write(io::prometheus::client::Metric& out) const {
  for (const auto& label : labels_) {
    // Labels are appended, so `out` should arrive without labels.
    auto* pair = out.add_label();
    pair->set_name(label.name);
    pair->set_value(label.value);
  }
  // The field set here is the one writeMetric later checks against the family's type.
  switch (type_) {
    case ValueType::Counter:
      out.mutable_counter()->set_value(value_);
      break;
    case ValueType::Gauge:
      out.mutable_gauge()->set_value(value_);
      break;
    case ValueType::Untyped:
      out.mutable_untyped()->set_value(value_);
      break;
  }
  // Without a time stamp the field stays unset, and the text format then prints none.
  if (timestampMs_) out.set_timestamp_ms(*timestampMs_);
}

io::prometheus::client::MetricType ToProto(ValueType type) {
  switch (type) {
    case ValueType::Counter:
      return io::prometheus::client::COUNTER;
    case ValueType::Gauge:
      return io::prometheus::client::GAUGE;
    case ValueType::Untyped:
      break;
  }
  return io::prometheus::client::UNTYPED;
}

}  // namespace vemora::prom
