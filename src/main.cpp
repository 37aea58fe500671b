#include <cstdio>
#include <cstdlib>

#include "exporter.hpp"
#include "utils/args.hpp"
#include "measure/http_client.hpp"

int main(int argc, char** argv) {
  // libcurl's global set-up is not thread-safe: do it before any thread exists.
  vemora::measure::GlobalInit();
  vemora::utils::SetProcessArgs(argc, argv);
  vemora::Error err = vemora::Run("vemora_exporter", vemora::Version);
  std::fflush(nullptr);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::fflush(stderr);
  }
  // Measurement threads may still be running after a timed-out shutdown: end the
  // process without running static destructors under their feet.
  std::_Exit(err ? 1 : 0);
}
