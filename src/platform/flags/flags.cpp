#include "platform/flags/flags.hpp"

#include "config/options.hpp"
#include "exporter/config.hpp"
#include "server/ratelimit_options.hpp"
#include "utils/args.hpp"

namespace vemora::flags {

void RegisterServiceOptions(Parser& parser) {
  // Registration order is the order of the help listing. Explicit calls rather than
  // static registrars: the library is static, and neither the presence of a
  // registrar-only object file nor the order of static initialisation is guaranteed.
  config::RegisterOptions(parser);
  exporter::RegisterOptions(parser);
  server::RegisterOptions(parser);
}

Parser& CommandLine() {
  // Never destroyed: the process ends with _Exit while options may still be read.
  static Parser* parser = [] {
    auto* p = new Parser();
    RegisterServiceOptions(*p);
    return p;
  }();
  return *parser;
}

void Parse() {
  CommandLine().Parse(utils::ProcessArgs());
}

}  // namespace vemora::flags
