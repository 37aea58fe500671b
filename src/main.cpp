#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "exporter.hpp"
#include "measure/http_client.hpp"
#include "utils/args.hpp"

int main(int argc, char** argv) {
  // A peer or a reader of standard output that has gone must give EPIPE where the
  // write happens, not end the service in the middle of a line.
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal number
  // libcurl's global set-up is not thread-safe: do it before any thread exists.
  vemora::measure::GlobalInit();
  vemora::utils::SetProcessArgs(argc, argv);
  vemora::Error err = vemora::Run("vemora_exporter", vemora::Version);
  // The process ends here: a failed write has nowhere left to be reported.
  (void)std::fflush(nullptr);
  if (err) {
    (void)std::fprintf(stderr, "%s\n", err.Message().c_str());
    (void)std::fflush(stderr);
  }
  // Measurement threads may still be running after a timed-out shutdown: end the
  // process without running static destructors under their feet.
  std::_Exit(err ? 1 : 0);
}
