/*
 * Checks a text byte for byte against a stored file, or overwrites that file when the environment
 * asks for it, and reports the outcome as a GoogleTest result.
 */
#include "support/golden.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vemora::testing {

::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VEMORA_GOLDEN_DIR) + "/" + name;
  // Only the exact value 1 rewrites; with the variable unset, empty or anything else the
  // comparison runs.
  if (const char* update = std::getenv("VEMORA_UPDATE_GOLDEN");
      update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return ::testing::AssertionSuccess() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure()
           << "missing golden file " << path << "; run with VEMORA_UPDATE_GOLDEN=1";
  }
  std::stringstream golden;
  golden << in.rdbuf();
  // Line ends and a final newline count too.
  if (golden.str() == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differs from golden file " << path << "\nactual:\n"
                                       << actual << "\ngolden:\n"
                                       << golden.str();
}

}  // namespace vemora::testing
