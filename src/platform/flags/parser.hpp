#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace vemora::flags {

// Where an option's converted value goes; the alternative also fixes the value type:
// text, flag, integer or duration.
using Destination = std::variant<std::string*, bool*, std::int64_t*, std::chrono::nanoseconds*>;

// What the shell completion scripts offer for an option's value.
enum class Complete {
  None,   // nothing: the value is typed freely (durations, numbers, text)
  Files,  // the names of files and folders
};

// One registered option.
struct Option {
  std::string Long{};
  std::string Help{};
  char Short = 0;  // 0: none
  std::optional<std::string> Default{};
  bool Hidden = false;
  Destination Dest{};
  Complete Completion = Complete::None;
};

// Result of reading an "@" file: its lines, or the error text for the message.
struct ArgsFileResult {
  std::vector<std::string> lines;
  std::optional<std::string> open_error;  // "open <name>: <cause>"
  std::optional<std::string> read_error;  // cause of a failed read or an over-long line
};
using ArgsFileReader = std::function<ArgsFileResult(const std::string& name)>;

// Reads an "@" file from the file system: lines end at a line feed, a carriage
// return before it is dropped, lines starting with "#" are skipped, a line may hold
// at most 65535 bytes.
ArgsFileResult ReadArgsFile(const std::string& name);

// The output width: COLUMNS when it holds an integer, else the terminal width of
// standard error, else 80.
int OutputWidth();

// A command-line option parser: registration, splitting, matching, conversion, usage,
// man page and shell completion. It starts with its own options (help and the hidden
// output options). Ownership: owns its option list; destinations belong to whoever
// registered them. Threading: not thread-safe; register and parse from one thread.
class Parser {
 public:
  // Ends the process with the status; must not return (tests may throw instead).
  using ExitFunc = std::function<void(int)>;

  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  void Add(Option option);

  // Parses `args` (the program path first) and fills the destinations. Returns only
  // when the command line is valid and asked for no output; otherwise writes the
  // output or the error line and calls the exit function.
  void Parse(const std::vector<std::string>& args);

  // Overrides for tests and fuzzing; defaults are standard output, standard error,
  // flush + _Exit, OutputWidth and ReadArgsFile.
  void SetStreams(std::ostream& out, std::ostream& err);
  void SetExit(ExitFunc exit);
  void SetWidth(std::function<int()> width);
  void SetArgsFileReader(ArgsFileReader reader);
  // The one-line description of the program that the man page's NAME section gives.
  void SetDescription(std::string description);

  // The texts the output options print, for the program `name`.
  [[nodiscard]] std::string Usage(const std::string& name, int width, bool long_form) const;
  [[nodiscard]] std::string ManPage(const std::string& name) const;
  [[nodiscard]] std::string BashScript(const std::string& name) const;
  [[nodiscard]] std::string ZshScript(const std::string& name) const;
  // Option names that could complete `words` (the words after the program name).
  [[nodiscard]] std::vector<std::string> Completions(const std::vector<std::string>& words) const;

  [[nodiscard]] const std::vector<Option>& Options() const { return options_; }

 private:
  struct Element {
    std::size_t option;
    std::string value;
  };

  [[nodiscard]] const Option* findLong(const std::string& name, std::size_t* index) const;
  [[nodiscard]] const Option* findShort(const std::string& name, std::size_t* index) const;
  // The long option `name` names, or the flag that "no-" before its name inverts.
  [[nodiscard]] const Option* findLongOrNegated(const std::string& name, std::size_t* index,
                                                bool* invert) const;
  // Matches the arguments against the options up to the first mistake; returns its text.
  std::optional<std::string> matchArgs(const std::vector<std::string>& args,
                                       std::vector<Element>& elements) const;
  // Stores the defaults, then the given values into the destinations; returns the
  // text of the first repeat or bad value, where storing stopped.
  std::optional<std::string> storeAll(const std::vector<Element>& elements) const;
  // Whether an element sets the flag `dest`.
  [[nodiscard]] bool given(const std::vector<Element>& elements, const bool* dest) const;
  // The text of the first output option among the elements (long help, man page,
  // completion scripts), if any.
  [[nodiscard]] std::optional<std::string> requestedOutput(
      const std::string& program, const std::vector<Element>& elements) const;
  void fail(const std::string& program, const std::string& message);
  void terminate(int status);

  std::vector<Option> options_;
  // Values of the parser's own options.
  bool help_ = false, help_long_ = false, help_man_ = false, completion_bash_ = false,
       script_bash_ = false, script_zsh_ = false;
  std::ostream* out_;
  std::ostream* err_;
  ExitFunc exit_;
  std::function<int()> width_;
  ArgsFileReader reader_;
  std::string description_;

  friend class Tokenizer;
};

}  // namespace vemora::flags
