/*
 * Keeps one process-wide copy of the argument strings, created on first use and replaced whole by
 * each set.
 */
#include "utils/args.hpp"

namespace vemora::utils {
namespace {
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}
}  // namespace

void SetProcessArgs(int argc, char** argv) {
  args().assign(argv, argv + argc);
}

const std::vector<std::string>& ProcessArgs() {
  return args();
}

}  // namespace vemora::utils
