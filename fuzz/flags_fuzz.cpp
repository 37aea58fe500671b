// Feeds arbitrary command lines to the service's option parser. Input: arguments
// separated by NUL; after a byte 0x01, the contents of in-memory "@" files named f1,
// f2, ... separated by further 0x01 bytes. Every input must end in values, an output
// or an error line, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/command_line.hpp"
#include "utils/convert.hpp"

namespace {

struct Exited {
  int status;
};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The "@" file rules over memory: line feeds end lines, CR before them is dropped,
// "#" lines are skipped, long lines fail.
vemora::flags::ArgsFileResult readMemory(const std::vector<std::string>& files,
                                         const std::string& name) {
  vemora::flags::ArgsFileResult result;
  std::size_t index = 0;
  if (name.size() < 2 || name[0] != 'f' ||
      name.find_first_not_of("0123456789", 1) != std::string::npos || name.size() > 4 ||
      (index = std::stoul(name.substr(1))) == 0 || index > files.size()) {
    result.open_error = "open " + name + ": no such file or directory";
    return result;
  }
  const std::string& content = files[index - 1];
  std::vector<std::string> lines = split(content, '\n');
  if (!content.empty() && content.back() == '\n') lines.pop_back();
  if (content.empty()) lines.clear();
  for (std::string& line : lines) {
    if (line.size() > 65535) {
      result.lines.clear();
      result.read_error = "line too long";
      return result;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '#') result.lines.push_back(line);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string error;
  (void)vemora::utils::ParseDuration(input, error);
  (void)vemora::utils::ParseInteger(input, error);

  std::vector<std::string> sections = split(input, '\x01');
  std::vector<std::string> args = split(sections[0], '\0');
  std::vector<std::string> files(sections.begin() + 1, sections.end());
  int width = size > 0 ? static_cast<int>(data[0]) - 40 : 80;

  vemora::flags::Parser parser;
  vemora::exporter::RegisterServiceOptions(parser);
  std::ostringstream out;
  std::ostringstream err;
  parser.SetStreams(out, err);
  parser.SetExit([](int status) { throw Exited{status}; });
  parser.SetWidth([width] { return width; });
  parser.SetArgsFileReader([&files](const std::string& name) { return readMemory(files, name); });
  try {
    parser.Parse(args);
  } catch (const Exited& exited) {
    if (exited.status != 0 && exited.status != 1) __builtin_trap();
    // An error is exactly one line.
    if (exited.status == 1) {
      const std::string text = err.str();
      if (text.empty() || text.back() != '\n') __builtin_trap();
    }
  }
  return 0;
}
