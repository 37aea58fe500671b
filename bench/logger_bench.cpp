// Lines per second through the logger into the rotating log file, one thread:
// the file phase as the service runs it (file line format, caller reporting, the
// logger's lock, one write per line).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "logger/file_rotator.hpp"
#include "logger/logger.hpp"

namespace {

namespace fs = std::filesystem;

class RotatingFile {
 public:
  RotatingFile() {
    std::string pattern = (fs::temp_directory_path() / "logger-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    vemora::logger::Init(vemora::logger::NewConfig((dir_ / "vemora_exporter.log").string()),
                         "info");
  }
  ~RotatingFile() {
    vemora::logger::SetOutput(vemora::logger::NewStderrWriter());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

 private:
  fs::path dir_;
};

void BM_FileLine(benchmark::State& state) {
  RotatingFile file;
  int n = 0;
  for (auto _ : state) {
    vemora::logger::Infof("Server is running on {}:{} ({})", "127.0.0.1", 9119, ++n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine);

void BM_FileLineWithFields(benchmark::State& state) {
  RotatingFile file;
  for (auto _ : state) {
    vemora::logger::WithFields({{"method", std::string("GET")},
                                {"path", std::string("/healthz")},
                                {"error", vemora::Error("write tcp: broken pipe")}})
        .Errorf("Failed to write healthz response to client");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLineWithFields);

// Below the level: the cost every filtered debug line pays.
void BM_FilteredLine(benchmark::State& state) {
  RotatingFile file;
  for (auto _ : state) vemora::logger::Debugf("attempt {} of {}", 1, 3);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine);

}  // namespace

BENCHMARK_MAIN();
