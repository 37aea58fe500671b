#pragma once

// The series of the daily data budget (`measurement.max_bytes_per_day`): what is
// left of today's allowance, and the download and upload runs it skipped.

#include <functional>
#include <memory>
#include <optional>

#include "metrics/cache.hpp"
#include "metrics/registry.hpp"
#include "platform/prom/desc.hpp"

namespace vemora::metrics {

// Where the series read the budget: budgetStatus, or a fake in tests.
using BudgetSource = std::function<std::optional<BudgetStatus>()>;

// Reads the budget without measuring; shows nothing while there is none.
// Immutable after construction; thread-safe.
class BudgetMetrics final : public metrics::Metric {
 public:
  explicit BudgetMetrics(BudgetSource source);
  void Collect(prom::SampleSink& sink) override;

 private:
  BudgetSource source_;
  std::shared_ptr<const prom::Desc> allowance_;
  std::shared_ptr<const prom::Desc> remaining_;
  std::shared_ptr<const prom::Desc> skipped_;
  std::shared_ptr<const prom::Desc> lastSkip_;
};

// The budget series; `source` defaults to budgetStatus.
std::shared_ptr<BudgetMetrics> NewBudgetMetrics(BudgetSource source = {});

}  // namespace vemora::metrics
