#pragma once

#include <string>
#include <vector>

namespace vemora::utils {

// The process arguments as main received them (the program path first). Set once by
// main before anything reads them; the option parser reads them on every parse.
void SetProcessArgs(int argc, char** argv);
const std::vector<std::string>& ProcessArgs();

}  // namespace vemora::utils
