#pragma once

#include <memory>

#include "platform/prom/desc.hpp"
#include "platform/prom/sample.hpp"

namespace vemora::prom {

// Receives the descriptors a collector announces. Used by one thread at a time.
class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Put(std::shared_ptr<const Desc> desc) = 0;
};

// Receives the samples of one gathering. Safe to call from any thread while the
// gathering runs; the registry reads the samples once every collector returned.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Put(Sample sample) = 0;
};

// A source of samples. Describe announces every descriptor Collect may use, or
// nothing at all: a collector that announces nothing is registered unchecked.
// Collect may be called by several gatherings at once, so implementations must be
// thread-safe.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& sink) = 0;
  virtual void Collect(SampleSink& sink) = 0;
};

}  // namespace vemora::prom
