#pragma once

#include "platform/flags/parser.hpp"

namespace vemora::exporter {

// The process-wide parser. Created on first use with the parser's own options, then
// the service's packages register theirs in a fixed order: config, exporter, server.
// Threading: used from the main thread during start-up only.
flags::Parser& CommandLine();

// Registers the service's options (config, exporter, server, in this order) into
// `parser`; the process-wide parser is built with it, tests build their own.
void RegisterServiceOptions(flags::Parser& parser);

// Parses the process arguments (utils::ProcessArgs) with the process-wide parser and
// fills the registered options' destinations. Returns only when the command line
// is valid and asked for no output; help, hidden outputs and errors end the process.
void ParseCommandLine();

}  // namespace vemora::exporter
