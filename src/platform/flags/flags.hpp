#pragma once

namespace vemora::flags {

// Parses the process arguments (utils::ProcessArgs) with the process-wide parser and
// fills the registered options' destinations. Returns only when the command line
// is valid and asked for no output; help, hidden outputs and errors end the process.
void Parse();

}  // namespace vemora::flags
