/*
 * Parses a command line against registered options, stores the values through the options'
 * destination pointers, and renders help, a man page and shell completion. Parser::Parse drives
 * it: the Tokenizer turns arguments and "@" file lines into tokens, matchArgs pairs them with
 * options as elements, and storeAll writes defaults and then the given values. Parse then prints a
 * requested output, reports an error or simply returns. Elements refer to options by index, so
 * options have to be added before parsing. Streams, exit, width and the file reader can be
 * replaced through setters.
 */
#include "platform/flags/parser.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>

#include "utils/convert.hpp"

namespace vemora::flags {

using utils::ParseDuration;
using utils::ParseInteger;
using utils::Quote;

namespace {

// Longest accepted line of an "@" file in bytes, without its line feed: 65535 bytes pass, one more
// makes the read fail.
constexpr std::size_t kMaxLine = 65535;
// "@" files may name further "@" files; a file that names itself would otherwise
// expand forever.
constexpr int kMaxArgsFileDepth = 32;

// The system's text for an error number, lower-case like other error texts.
std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  // Only an ASCII capital at the start is changed: "No such file or directory" becomes "no such
  // file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The last element of a path, as the usage and error lines name the program.
std::string baseName(std::string path) {
  // An empty path gives ".", "/usr/bin/" gives "bin", and a path of slashes alone gives "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sequence length announced by a lead byte. A stray continuation byte or an invalid lead counts as
// 1, so a caller always moves forward.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length of the first character of `s` (a valid UTF-8 sequence, else one byte).
std::size_t firstCharLength(std::string_view s) {
  // Reads s[0], so `s` must not be empty; shortToken has dealt with a lone "-" before it calls
  // this.
  std::size_t n = utf8Length(static_cast<unsigned char>(s[0]));
  if (n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Counts the bytes that are not UTF-8 continuation bytes, so the two-byte "é" counts as one
// character.
std::size_t charCount(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// A bool destination is what makes an option a flag, that is, one that takes no value. Tokenizing,
// matching, help and completion all go by this test.
bool isFlag(const Option& option) {
  return std::holds_alternative<bool*>(option.Dest);
}
bool isText(const Option& option) {
  return std::holds_alternative<std::string*>(option.Dest);
}

// Changes ASCII letters only and leaves other bytes alone, so UTF-8 text stays intact whatever the
// locale.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The placeholder after "=": the default (quoted for text) or the upper-case name.
std::string placeholder(const Option& option) {
  // An empty default is treated like none: "config.file" without a default shows as CONFIG.FILE.
  if (option.Default && !option.Default->empty()) {
    return isText(option) ? Quote(*option.Default) : *option.Default;
  }
  return upper(option.Long);
}

// Greedy word wrap at `width` characters; always at least one line.
std::vector<std::string> wrap(std::string_view text, long width) {
  std::vector<std::string> lines;
  std::string line;
  long used = 0;
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    auto w = static_cast<long>(charCount(word));
    // The 1 is the blank before the word: at width 10, "hello world" needs 5 + 1 + 5 = 11 and
    // breaks. The `used > 0` test lets a word longer than the width stand uncut on its own line,
    // and with a zero or negative width puts each word on a line.
    if (used > 0 && used + 1 + w > width) {
      lines.push_back(line);
      line.clear();
      used = 0;
    }
    if (used > 0) {
      line += ' ';
      ++used;
    }
    line += word;
    used += w;
  }
  // Pushed even when empty, because Usage reads lines[0] for options without help text.
  lines.push_back(line);
  return lines;
}

// Escapes text for troff: backslashes, hyphens, and a leading control character.
std::string troff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      // A line feed would let the text after it start a new troff line, where a leading dot is
      // read as a request.
      out += ' ';
    } else {
      out += c;
    }
  }
  // "\&" prints nothing but keeps the dot or quote from being the first character of the line.
  // Line feeds are already blanks, so only the start of the text needs this.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A shell identifier made of the program name.
std::string shellIdent(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // "my-app" becomes "my_app"; each byte of a multi-byte character becomes its own underscore.
    out += ok ? c : '_';
  }
  return out;
}

// Single-quotes a word for the shell.
std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quote reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Ends a line of an "@" file: a carriage return before the line feed is dropped,
// a comment line skipped.
void endLine(std::string& line, std::vector<std::string>& lines) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // An empty line is kept and becomes an empty argument. A line is one argument as a whole; blanks
  // inside it do not split it.
  if (line.empty() || line[0] != '#') lines.push_back(line);
  line.clear();
}

// Splits `chunk` into `lines`, carrying the unfinished last line in `line`; false
// once a line grows past kMaxLine.
bool splitLines(std::string_view chunk, std::string& line, std::vector<std::string>& lines) {
  // `line` outlives the call, so a line cut by the end of one read goes on with the next chunk.
  for (char c : chunk) {
    if (c == '\n') {
      endLine(line, lines);
      continue;
    }
    line += c;
    if (line.size() > kMaxLine) return false;
  }
  return true;
}

enum class Kind { Long, Short, Arg, Error, End };
// `value` holds the name without its dashes for Long and Short, the text for Arg, the message for
// Error, and nothing for End.
struct Token {
  Kind kind;
  std::string value;
};

}  // namespace

// Opening and reading failures go into separate fields because the tokenizer words them
// differently. Without an error, `lines` holds the arguments in file order.
ArgsFileResult ReadArgsFile(const std::string& name) {
  ArgsFileResult result;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.open_error = "open " + name + ": " + errnoText(errno);
    return result;
  }
  std::string line;
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is simply tried again.
      if (errno == EINTR) continue;
      result.read_error = "read " + name + ": " + errnoText(errno);
      break;
    }
    if (n == 0) {
      // End of file: a last line without a line feed still counts.
      if (!line.empty()) endLine(line, result.lines);
      break;
    }
    if (!splitLines({buffer.data(), static_cast<std::size_t>(n)}, line, result.lines)) {
      result.read_error = "line too long";
      break;
    }
  }
  ::close(fd);
  // Lines read before the failure are dropped, so a partly read file never yields arguments.
  if (result.read_error) result.lines.clear();
  return result;
}

// Tries COLUMNS, then the terminal on standard error, then 80. A COLUMNS that is not a plain
// integer, such as "80x" or "+", falls through to the terminal.
int OutputWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    // An integer in decimal with an optional sign, nothing else.
    std::string_view s = columns;
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i < s.size() && s.find_first_not_of("0123456789", i) == std::string_view::npos) {
      long long value = 0;
      for (std::size_t k = i; k < s.size(); ++k) {
        // Capping at each digit keeps the product small enough never to overflow: "99999999999"
        // ends as 1000000.
        value = std::min(value * 10 + (s[k] - '0'), 1000000LL);
      }
      return static_cast<int>(s[0] == '-' ? -value : value);
    }
  }
  winsize size{};
  // A terminal may report 0 columns when its size is unknown; that counts as no answer.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Splits the arguments into tokens on demand: whether "-sVALUE" carries a value
// depends on the registered options, and "@" files are read when reached.
// Ownership: owns the pending arguments; borrows the parser. Threading: one parse.
class Tokenizer {
 public:
  Tokenizer(const Parser& parser, const std::vector<std::string>& args) : parser_(parser) {
    // Starts at 1 because args[0] is the program name.
    for (std::size_t i = 1; i < args.size(); ++i) args_.push_back({args[i], 0});
  }

  Token Peek() {
    if (peek_.empty()) {
      // next() may itself queue a value in peek_, so the option token is pushed after it returns.
      // It then lies on top of its value and comes out first.
      Token t = next();
      peek_.push_back(std::move(t));
    }
    return peek_.back();
  }
  Token Next() {
    if (!peek_.empty()) {
      Token t = std::move(peek_.back());
      peek_.pop_back();
      return t;
    }
    return next();
  }

 private:
  // `depth` is the number of "@" files the text came through: 0 for the command line, one more for
  // each level of nesting.
  struct Pending {
    std::string text;
    int depth;
  };

  Token next() {
    for (;;) {
      if (args_.empty()) return {Kind::End, ""};
      Pending arg = std::move(args_.front());
      args_.pop_front();
      const std::string& s = arg.text;
      // After "--" the rest is taken literally, "@" names and leading dashes included, even if the
      // "--" came from an "@" file.
      if (args_only_) return {Kind::Arg, s};
      if (s == "--") {
        args_only_ = true;
        continue;
      }
      if (s.starts_with("--")) return longToken(s);
      if (s.starts_with("-")) return shortToken(arg);
      if (!s.starts_with("@")) return {Kind::Arg, s};
      // On success the loop goes on with the file's first line, or with the following argument if
      // the file gave none.
      if (auto error = expand(arg)) return {Kind::Error, std::move(*error)};
    }
  }

  // "--name", or "--name=value" with the value queued as the next token.
  Token longToken(const std::string& s) {
    // Splits at the first "=", so "--a=b=c" gives the name "a" and the value "b=c". The queued
    // value is not inspected again: "--n=-5" passes "-5" as a value, whereas "--n -5" reads "-5"
    // as a short option.
    auto eq = s.find('=', 2);
    if (eq == std::string::npos) return {Kind::Long, s.substr(2)};
    peek_.push_back({Kind::Arg, s.substr(eq + 1)});
    return {Kind::Long, s.substr(2, eq - 2)};
  }

  // "-n": what follows the name is the option's value when it takes one, else
  // further short flags.
  Token shortToken(const Pending& arg) {
    const std::string& s = arg.text;
    if (s.size() == 1) return {Kind::Short, ""};
    // Takes a whole UTF-8 character, so that an error message does not show half of one.
    std::size_t n = firstCharLength(std::string_view(s).substr(1));
    std::string name = s.substr(1, n);
    std::string rest = s.substr(1 + n);
    std::size_t index = 0;
    const Option* option = parser_.findShort(name, &index);
    if (option != nullptr && !isFlag(*option)) {
      // With a value option "p", "-p8080" queues "8080"; for a bare "-p" nothing is queued and the
      // next argument serves as the value.
      if (!rest.empty()) peek_.push_back({Kind::Arg, rest});
      return {Kind::Short, name};
    }
    // With a flag "a", "-abc" yields "a" and puts "-bc" back at the front. The depth goes along,
    // so the nesting limit still holds.
    if (!rest.empty()) args_.push_front({"-" + rest, arg.depth});
    return {Kind::Short, name};
  }

  // Replaces "@file" with the file's lines; returns the error text when it cannot.
  std::optional<std::string> expand(const Pending& arg) {
    std::string file = arg.text.substr(1);
    if (file.empty()) return "expected @ file to expand arguments from";
    if (arg.depth >= kMaxArgsFileDepth) {
      return "failed to read arguments from " + Quote(file) + ": @ files nested too deeply";
    }
    ArgsFileResult read = parser_.reader_(file);
    if (read.open_error) {
      return "failed to open arguments file " + Quote(file) + ": " + *read.open_error;
    }
    if (read.read_error) {
      return "failed to read arguments from " + Quote(file) + ": " + *read.read_error;
    }
    // Pushing to the front in reverse keeps the file's order and places its lines before the
    // arguments that followed the "@" word.
    for (auto it = read.lines.rbegin(); it != read.lines.rend(); ++it) {
      args_.push_front({std::move(*it), arg.depth + 1});
    }
    return std::nullopt;
  }

  const Parser& parser_;
  std::deque<Pending> args_;
  // A stack whose back is the next token. It holds at most two: an option and the value that was
  // attached to it.
  std::vector<Token> peek_;
  bool args_only_ = false;
};

// The built-in options write to members of this object and the default exit captures `this`, so
// both are tied to its address. Being added first, they lead the help listing and are found first
// by the lookups.
Parser::Parser()
    : out_(&std::cout),
      err_(&std::cerr),
      exit_([this](int status) { terminate(status); }),
      width_(OutputWidth),
      reader_(ReadArgsFile) {
  Add({.Long = "help",
       .Help = "Show context-sensitive help (also try --help-long and --help-man).",
       .Dest = &help_});
  Add({.Long = "help-long", .Help = "Generate long help.", .Hidden = true, .Dest = &help_long_});
  Add({.Long = "help-man", .Help = "Generate a man page.", .Hidden = true, .Dest = &help_man_});
  Add({.Long = "completion-bash",
       .Help = "Output possible completions for the given args.",
       .Hidden = true,
       .Dest = &completion_bash_});
  Add({.Long = "completion-script-bash",
       .Help = "Generate completion script for bash.",
       .Hidden = true,
       .Dest = &script_bash_});
  Add({.Long = "completion-script-zsh",
       .Help = "Generate completion script for ZSH.",
       .Hidden = true,
       .Dest = &script_zsh_});
}

void Parser::Add(Option option) {
  options_.push_back(std::move(option));
}

// Only the addresses are kept, so both streams must outlive their use by the parser.
void Parser::SetStreams(std::ostream& out, std::ostream& err) {
  out_ = &out;
  err_ = &err;
}
// The function may return, as a fake in tests would; Parse therefore returns right after each
// exit.
void Parser::SetExit(ExitFunc exit) {
  exit_ = std::move(exit);
}
void Parser::SetWidth(std::function<int()> width) {
  width_ = std::move(width);
}
void Parser::SetArgsFileReader(ArgsFileReader reader) {
  reader_ = std::move(reader);
}
void Parser::SetDescription(std::string description) {
  description_ = std::move(description);
}

void Parser::terminate(int status) {
  // _Exit runs no static destructors or exit handlers and need not flush anything, so pending
  // output has to be written out first.
  out_->flush();
  err_->flush();
  (void)std::fflush(nullptr);
  std::_Exit(status);
}

// The first match in registration order wins, and `index` is written only on a match.
const Option* Parser::findLong(const std::string& name, std::size_t* index) const {
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].Long == name) {
      *index = i;
      return &options_[i];
    }
  }
  return nullptr;
}

const Option* Parser::findLongOrNegated(const std::string& name, std::size_t* index,
                                        bool* invert) const {
  // The exact name goes first, so an option really called "no-x" is not taken for the negation of
  // "x".
  if (const Option* option = findLong(name, index)) return option;
  if (!name.starts_with("no-")) return nullptr;
  const Option* option = findLong(name.substr(3), index);
  // Only flags can be negated: with a value option "port", "--no-port" is an unknown flag.
  if (option == nullptr || !isFlag(*option)) return nullptr;
  *invert = true;
  return option;
}

const Option* Parser::findShort(const std::string& name, std::size_t* index) const {
  // Short names are a single byte, so a multi-byte character from the tokenizer matches nothing.
  if (name.size() != 1) return nullptr;
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // A Short of 0 means the option has no short name.
    if (options_[i].Short != 0 && options_[i].Short == name[0]) {
      *index = i;
      return &options_[i];
    }
  }
  return nullptr;
}

// Returns if the exit function does, so callers must return after it.
void Parser::fail(const std::string& program, const std::string& message) {
  *err_ << program << ": error: " << message << ", try --help\n";
  err_->flush();
  exit_(1);
}

namespace {

// Converts `value` and stores it; returns the conversion error, if any.
std::optional<std::string> store(const Option& option, const std::string& value) {
  std::string error;
  // The destination's type selects the conversion. When an integer or duration does not parse, the
  // destination keeps its earlier value.
  return std::visit(
      [&](auto* dest) -> std::optional<std::string> {
        using T = std::remove_pointer_t<decltype(dest)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *dest = value;
        } else if constexpr (std::is_same_v<T, bool>) {
          *dest = value == "true";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          auto v = ParseInteger(value, error);
          if (!v) return error;
          *dest = *v;
        } else {
          auto v = ParseDuration(value, error);
          if (!v) return error;
          *dest = *v;
        }
        return std::nullopt;
      },
      option.Dest);
}

void zero(const Option& option) {
  std::visit([](auto* dest) { *dest = {}; }, option.Dest);
}

}  // namespace

// Stops at the first error and returns its text. Elements found before it stay in `elements`,
// which lets Parse still honour an output requested earlier on the line.
std::optional<std::string> Parser::matchArgs(const std::vector<std::string>& args,
                                             std::vector<Element>& elements) const {
  Tokenizer tokens(*this, args);
  for (;;) {
    Token token = tokens.Peek();
    if (token.kind == Kind::End) return std::nullopt;
    if (token.kind == Kind::Error) return token.value;
    // There are no positional arguments, so a value that no option claimed is an error.
    if (token.kind == Kind::Arg) return "unexpected " + token.value;
    const bool is_long = token.kind == Kind::Long;
    const std::string shown = (is_long ? "--" : "-") + token.value;
    std::size_t index = 0;
    bool invert = false;
    const Option* option =
        is_long ? findLongOrNegated(token.value, &index, &invert) : findShort(token.value, &index);
    if (option == nullptr) {
      return (is_long ? "unknown long flag '" : "unknown short flag '") + shown + "'";
    }
    tokens.Next();
    if (isFlag(*option)) {
      // A flag never takes the queued value: "--verbose=true" leaves "true" behind, and the next
      // turn reports it as unexpected.
      elements.push_back({index, invert ? "false" : "true"});
      continue;
    }
    Token value = tokens.Peek();
    // The value would have come from an "@" file that could not be read.
    if (value.kind == Kind::Error) return value.value;
    // Another option or the end of the arguments where the value should be: "--port --help" fails
    // here instead of storing "--help".
    if (value.kind != Kind::Arg) return "expected argument for flag '" + shown + "'";
    tokens.Next();
    elements.push_back({index, value.value});
  }
}

std::optional<std::string> Parser::storeAll(const std::vector<Element>& elements) const {
  for (const Option& option : options_) {
    // Clears what an earlier Parse left behind. A default that does not convert leaves this zero
    // value in place.
    zero(option);
    if (option.Default) (void)store(option, *option.Default);
  }
  std::set<std::size_t> seen;
  for (const Element& element : elements) {
    const Option& option = options_[element.option];
    // Repeats are found by option, not by spelling, so "-p 1 --port 2" is one when both name the
    // same option.
    if (!seen.insert(element.option).second) return "flag '" + option.Long + "' cannot be repeated";
    if (auto error = store(option, element.value)) return error;
  }
  return std::nullopt;
}

// Recognises a built-in option by the address it writes to, so it does not depend on the option's
// name.
bool Parser::given(const std::vector<Element>& elements, const bool* dest) const {
  return std::any_of(elements.begin(), elements.end(), [&](const Element& e) {
    const auto* p = std::get_if<bool*>(&options_[e.option].Dest);
    return p != nullptr && *p == dest;
  });
}

std::optional<std::string> Parser::requestedOutput(const std::string& program,
                                                   const std::vector<Element>& elements) const {
  // Goes in command line order, so of several requested outputs the first one given is printed.
  for (const Element& element : elements) {
    const auto* p = std::get_if<bool*>(&options_[element.option].Dest);
    if (p == nullptr) continue;
    if (*p == &help_long_) return Usage(program, width_(), true);
    if (*p == &help_man_) return ManPage(program);
    if (*p == &script_bash_) return BashScript(program);
    if (*p == &script_zsh_) return ZshScript(program);
  }
  return std::nullopt;
}

void Parser::Parse(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : baseName(args[0]);

  std::vector<Element> elements;
  const std::optional<std::string> parse_error = matchArgs(args, elements);
  // Defaults first, then the given values in order; the first repeat or bad value
  // stops storing and is reported later, unless output was asked for.
  const std::optional<std::string> set_error = storeAll(elements);

  // Comes before the error checks, so "--help-man --bad" still prints the page. With "--bad
  // --help-man" matching stopped at the unknown option, and the error is reported.
  if (auto output = requestedOutput(program, elements)) {
    *out_ << *output;
    out_->flush();
    exit_(0);
    return;
  }
  // Answered before errors are reported, because a command line still being typed is often
  // incomplete. The words are the raw arguments, not the elements.
  if (given(elements, &completion_bash_)) {
    std::vector<std::string> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--completion-bash") words.push_back(args[i]);
    }
    for (const std::string& name : Completions(words)) *out_ << name << '\n';
    out_->flush();
    exit_(0);
    return;
  }
  // Ahead of help: "--help --bad" reports the unknown option.
  if (parse_error) {
    fail(program, *parse_error);
    return;
  }
  // Short help goes to the error stream, while the long form above goes to the output stream.
  if (given(elements, &help_)) {
    *err_ << Usage(program, width_(), false);
    err_->flush();
    exit_(0);
    return;
  }
  // Checked last, so a bad or repeated value does not keep --help from working.
  if (set_error) {
    fail(program, *set_error);
    return;
  }
}

std::string Parser::Usage(const std::string& name, int width, bool long_form) const {
  bool have_short =
      std::any_of(options_.begin(), options_.end(), [](const Option& o) { return o.Short != 0; });
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Option& option : options_) {
    if (option.Hidden && !long_form) continue;
    std::string left;
    if (option.Short != 0) {
      left = std::string("-") + option.Short + ", --" + option.Long;
    } else {
      // Four blanks stand in for "-x, " so that the long names line up; they are left out when no
      // option has a short name.
      left = (have_short ? "    --" : "--") + option.Long;
    }
    if (!isFlag(option)) left += "=" + placeholder(option);
    rows.emplace_back(std::move(left), option.Help);
  }
  std::size_t first = 0;
  for (const auto& row : rows) {
    // Left cells of 30 bytes or more do not widen the column, so one long option cannot squeeze
    // the help text of the others.
    if (row.first.size() > first && row.first.size() < 30) first = row.first.size();
  }
  // Two blanks before the left cell and two after it make the 4. With a column of 20 and a width
  // of 80, 56 characters remain for help.
  const std::string offset(first + 4, ' ');
  std::string out = "usage: " + name + " [<flags>]\n\nFlags:\n";
  for (const auto& [left, help] : rows) {
    auto lines = wrap(help, static_cast<long>(width) - static_cast<long>(first) - 4);
    out += "  " + left;
    if (left.size() < first) out.append(first - left.size(), ' ');
    out += "  ";
    // A cell too wide for the column puts its help on the next line, indented like the rest.
    if (left.size() >= 30) out += "\n" + offset;
    out += lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += offset + lines[i] + "\n";
  }
  out += "\n";
  return out;
}

std::string Parser::ManPage(const std::string& name) const {
  std::string out;
  out += ".TH \"" + troff(upper(name)) + "\" \"1\"\n";
  // "name \- description": the form whatis and lexgrog read.
  out += ".SH NAME\n" + troff(name) + " \\- " +
         troff(description_.empty() ? std::string("command-line options") : description_) + "\n";
  out += ".SH SYNOPSIS\n.B " + troff(name) + "\n[\\fIflags\\fR]\n";
  out += ".SH OPTIONS\n";
  for (const Option& option : options_) {
    if (option.Hidden) continue;
    out += ".TP\n";
    // The short name goes through troff as well, since it may be a character that needs escaping.
    if (option.Short != 0) out += "\\fB\\-" + troff(std::string(1, option.Short)) + "\\fR, ";
    out += R"(\fB\-\-)" + troff(option.Long) + "\\fR";
    if (!isFlag(option)) out += "=\\fI" + troff(placeholder(option)) + "\\fR";
    out += "\n" + troff(option.Help) + "\n";
  }
  return out;
}

namespace {

// The options whose values are file names, as case patterns for bash and zsh: the
// option as a word of its own ("--config.file"), and with an attached value
// ("--config.file=..."); empty when there are none.
struct FilePatterns {
  std::string word;
  std::string attached;
};
FilePatterns filePatterns(const std::vector<Option>& options) {
  FilePatterns p;
  for (const Option& option : options) {
    if (option.Completion != Complete::Files) continue;
    // Empty only for the first file option; `word` and `attached` grow together, so one separator
    // serves both.
    const std::string sep = p.word.empty() ? "" : "|";
    p.word += sep + shellQuote("--" + option.Long);
    if (option.Short != 0) p.word += "|" + shellQuote(std::string("-") + option.Short);
    // The "*" stays outside the quotes so that the shell treats it as a wildcard:
    // '--config.file='*.
    p.attached += sep + shellQuote("--" + option.Long + "=") + "*";
  }
  return p;
}

}  // namespace

std::string Parser::BashScript(const std::string& name) const {
  // The program name may hold characters that do not suit a function name, so it goes through
  // shellIdent; the complete line uses the real name, quoted.
  const std::string fn = "_" + shellIdent(name) + "_bash_autocomplete";
  const FilePatterns files = filePatterns(options_);
  std::string out =
      "# bash completion for " + name + "\n# Load it with: source <(" + shellQuote(name) +
      " --completion-script-bash)\n" + fn +
      "() {\n"
      "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev= before=\n"
      "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "    (( COMP_CWORD > 1 )) && before=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
      "    local IFS=$'\\n' prefix= word= f\n"
      "    # File names for \"@\" files and for the values of options that take a file.\n"
      "    # With \"=\" among the word breaks (bash's default) \"--opt=value\" comes as\n"
      "    # three words, \"--opt\", \"=\" and the value.\n"
      "    case $cur in\n"
      "        @*) prefix=@ word=${cur#@} ;;\n";
  // Without file options the patterns are empty, and an empty case pattern would be a shell syntax
  // error, so these branches are left out.
  if (!files.word.empty()) {
    out += "        " + files.attached +
           ") prefix=${cur%%=*}= word=${cur#*=} ;;\n"
           "        *)\n"
           "            if [[ $cur == = ]] && case $prev in " +
           files.word +
           ") true ;; *) false ;; esac; then\n"
           "                cur=\n"
           "            fi\n"
           "            if case $prev in " +
           files.word + ") true ;; *) false ;; esac || { [[ $prev == = ]] && case $before in " +
           files.word +
           ") true ;; *) false ;; esac; }; then\n"
           "                compopt -o filenames 2>/dev/null\n"
           "                COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
           "                return 0\n"
           "            fi\n"
           "            ;;\n";
  }
  // Words that are not file names are completed by running the program itself with
  // --completion-bash and the words up to the cursor; compgen then keeps those that match the
  // current word.
  out +=
      "    esac\n"
      "    if [[ -n $prefix ]]; then\n"
      "        COMPREPLY=()\n"
      "        for f in $(compgen -f -- \"$word\"); do\n"
      "            [[ -d $f ]] && f+=/\n"
      "            printf -v f '%q' \"$f\"\n"
      "            COMPREPLY+=( \"$prefix$f\" )\n"
      "        done\n"
      "        # A folder is completed further, not ended with a blank.\n"
      "        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace "
      "2>/dev/null\n"
      "        return 0\n"
      "    fi\n"
      "    COMPREPLY=( $(compgen -W \"$(\"${COMP_WORDS[0]}\" --completion-bash "
      "\"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null)\" -- \"${cur}\") )\n"
      "    return 0\n"
      "}\n"
      "complete -F " +
      fn + " " + shellQuote(name) + "\n";
  return out;
}

std::string Parser::ZshScript(const std::string& name) const {
  const std::string fn = "_" + shellIdent(name);
  const FilePatterns files = filePatterns(options_);
  std::string out =
      "#compdef " + name + "\n# zsh completion for " + name + "\n# Load it with: source <(" +
      shellQuote(name) + " --completion-script-zsh)\n" + fn +
      "() {\n"
      "  local -a opts\n"
      "  # File names for \"@\" files and for the values of options that take a file.\n"
      "  case $PREFIX in\n"
      "    @*) compset -P '@'; _files; return ;;\n";
  // Ends the case on $PREFIX and opens a second one on the previous word. The "esac" appended next
  // closes whichever of the two is open.
  if (!files.word.empty()) {
    out += "    " + files.attached +
           ") compset -P '*='; _files; return ;;\n"
           "  esac\n"
           "  case ${words[CURRENT-1]} in\n"
           "    " +
           files.word + ") _files; return ;;\n";
  }
  // The program supplies the option names, one per line, and the (f) flag splits them. compinit is
  // loaded only if compdef is not defined yet.
  out +=
      "  esac\n"
      "  opts=(${(f)\"$(${words[1]} --completion-bash \"${(@)words[2,CURRENT]}\" "
      "2>/dev/null)\"})\n"
      "  compadd -- \"${opts[@]}\"\n"
      "}\n"
      "if ! (( $+functions[compdef] )); then\n"
      "  autoload -Uz compinit && compinit\n"
      "fi\n"
      "compdef " +
      fn + " " + shellQuote(name) + "\n";
  return out;
}

std::vector<std::string> Parser::Completions(const std::vector<std::string>& words) const {
  const std::string current = words.empty() ? std::string() : words.back();
  const std::string previous = words.size() >= 2 ? words[words.size() - 2] : std::string();
  // After an option that takes a value, the current word is that value.
  if (previous.starts_with("--") && previous.find('=') == std::string::npos &&
      !current.starts_with("-")) {
    std::size_t index = 0;
    const Option* option = findLong(previous.substr(2), &index);
    // A value is expected here and option names would be wrong, so nothing is offered.
    if (option != nullptr && !isFlag(*option)) return {};
  }
  if (previous.size() == 2 && previous[0] == '-' && !current.starts_with("-")) {
    std::size_t index = 0;
    const Option* option = findShort(previous.substr(1), &index);
    if (option != nullptr && !isFlag(*option)) return {};
  }
  // A word that does not start with a dash cannot become an option; an empty one can, and gets the
  // full list.
  if (!current.empty() && !current.starts_with("-")) return {};
  std::vector<std::string> names;
  for (const Option& option : options_) {
    if (option.Hidden) continue;
    std::string name = "--" + option.Long;
    // Both "-" and "--" match every visible option, as the names are compared with their dashes.
    if (name.starts_with(current)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace vemora::flags
