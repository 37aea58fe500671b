// The service's own options, wired here rather than in the option parser, so that
// the parser stays a general layer that knows no service package.
#include "exporter/command_line.hpp"

#include "exporter/options.hpp"
#include "utils/args.hpp"

namespace vemora::exporter {

void RegisterServiceOptions(flags::Parser& parser) {
  // Registration order is the order of the help listing. Explicit calls rather than
  // static registrars: the library is static, and neither the presence of a
  // registrar-only object file nor the order of static initialisation is guaranteed.
  RegisterScrapeOptions(parser);
  RegisterConfigFileOption(parser);
  RegisterRateLimitOptions(parser);
}

flags::Parser& CommandLine() {
  // Never destroyed: the process ends with _Exit while options may still be read.
  static flags::Parser* parser = [] {
    auto* p = new flags::Parser();
    p->SetDescription("Prometheus exporter that measures the internet connection");
    RegisterServiceOptions(*p);
    return p;
  }();
  return *parser;
}

void ParseCommandLine() {
  CommandLine().Parse(utils::ProcessArgs());
}

}  // namespace vemora::exporter
