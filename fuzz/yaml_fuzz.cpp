// Decodes arbitrary bytes as the configuration file. Every input must end in a record
// or an error text, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exporter/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vemora::exporter::Config config = vemora::exporter::DefaultConfig();
  vemora::Error err = vemora::exporter::DecodeConfig(input, config);
  if (err && !err.Message().starts_with("yaml: ")) __builtin_trap();
  return 0;
}
