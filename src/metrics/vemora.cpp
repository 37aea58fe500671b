/*
 * Turns the results of a network measurement into ping, download and upload gauge samples. On each
 * scrape a gauge's Collect calls its result source, looks up its one key in the returned map and
 * passes the value to its base object together with the sink. The factory functions build the
 * descriptor first, then the base around it, then the gauge. The gauges share nothing with each
 * other here, so how often a measurement really runs is up to the source.
 */
#include "metrics/vemora.hpp"

#include "logger/logger.hpp"
#include "metrics/cache.hpp"

namespace vemora::metrics {
namespace {

std::shared_ptr<baseMetrics> newBase(std::string name, std::string help,
                                     std::vector<std::string> labels) {
  // `labels` is passed unmoved because the base object on the next line still needs it; `name` and
  // `help` are used up here.
  auto desc = prom::NewDesc(std::move(name), std::move(help), labels, {});
  return std::make_shared<baseMetrics>(std::move(labels), std::move(desc));
}

ResultSource orDefault(ResultSource source) {
  // Calling an empty std::function throws std::bad_function_call, so the default is put in at
  // construction and Collect can call the source unchecked.
  return source ? std::move(source) : ResultSource(getNetworkMetrics);
}

}  // namespace

VemoraPing::VemoraPing(std::shared_ptr<baseMetrics> base, ResultSource source)
    : base_(std::move(base)), source_(orDefault(std::move(source))) {}

void VemoraPing::Collect(prom::SampleSink& sink) {
  logger::Infof("Vemora ping measurement requested");
  // The map is kept in a local so that the iterator from find stays valid until the value is
  // handed on.
  const auto results = source_();
  auto it = results.find("ping");
  // A missing key still yields a sample, with the value 0; in this function only the warning tells
  // it from a measured 0.
  if (it == results.end()) {
    logger::Warnf("Ping metric not found in vemora results");
    base_->collect(sink, {}, 0);
    return;
  }
  base_->collect(sink, {}, it->second);
}

VemoraDownload::VemoraDownload(std::shared_ptr<baseMetrics> base, ResultSource source)
    : base_(std::move(base)), source_(orDefault(std::move(source))) {}

void VemoraDownload::Collect(prom::SampleSink& sink) {
  logger::Infof("Vemora download measurement requested");
  // A separate call from the one the ping gauge makes: whether both see the same measurement
  // depends on the source.
  const auto results = source_();
  auto it = results.find("download");
  if (it == results.end()) {
    logger::Warnf("Download metric not found in vemora results");
    base_->collect(sink, {}, 0);
    return;
  }
  base_->collect(sink, {}, it->second);
}

VemoraUpload::VemoraUpload(std::shared_ptr<baseMetrics> base, ResultSource source)
    : base_(std::move(base)), source_(orDefault(std::move(source))) {}

void VemoraUpload::Collect(prom::SampleSink& sink) {
  logger::Infof("Vemora upload measurement requested");
  const auto results = source_();
  auto it = results.find("upload");
  if (it == results.end()) {
    logger::Warnf("Upload metric not found in vemora results");
    base_->collect(sink, {}, 0);
    return;
  }
  base_->collect(sink, {}, it->second);
}

std::shared_ptr<VemoraPing> NewVemoraPing(std::string name, std::string help,
                                          std::vector<std::string> labels, ResultSource source) {
  return std::make_shared<VemoraPing>(newBase(std::move(name), std::move(help), std::move(labels)),
                                      std::move(source));
}

std::shared_ptr<VemoraDownload> NewVemoraDownload(std::string name, std::string help,
                                                  std::vector<std::string> labels,
                                                  ResultSource source) {
  return std::make_shared<VemoraDownload>(
      newBase(std::move(name), std::move(help), std::move(labels)), std::move(source));
}

std::shared_ptr<VemoraUpload> NewVemoraUpload(std::string name, std::string help,
                                              std::vector<std::string> labels,
                                              ResultSource source) {
  return std::make_shared<VemoraUpload>(
      newBase(std::move(name), std::move(help), std::move(labels)), std::move(source));
}

}  // namespace vemora::metrics
