#include "exporter.hpp"

#include <thread>

#include "exporter/measurement.hpp"
#include "logger/logger.hpp"
#include "server/server.hpp"

namespace vemora {

Error Run(std::string_view name, std::string_view version) {
  logger::InitDefaultLog();
  // Kept until the process ends: a scrape cut off by the shutdown deadline may
  // still be running on its own thread and use the registry.
  server::Server* s = server::NewServer(name, version).release();
  s->PrintVersion();
  if (Error err = s->SetUp()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  if (Error err = exporter::StartMeasurement(s->CommonConfig.Measurement, s->Version)) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }

  std::thread task([s] {
    if (Error err = s->Run()) {
      logger::Errorf("Run error: {}", err);
      s->Error = err;
    }
    s->Exit();
  });
  s->ExitSignal.Wait();
  s->Stop();
  logger::Infof("Exit exporter server completed");
  // Serving has returned by now: Stop closed the listener first thing.
  task.join();
  return s->Error;
}

}  // namespace vemora
