/*
 * Runs real command lines through the flag parser with the exporter's options registered, and
 * checks the resulting values, error text, help and generated scripts. Run clears the captured
 * streams, calls Parse and turns the exit hook's exception into a status, so no value back means
 * parsing finished normally. The parsed values are not in the parser's reach here: they are read
 * through the exporter's accessor functions, which current() collects into one comparable
 * snapshot. Those values are shared between parsers, so a test must read them before the next run.
 */
#include "platform/flags/parser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/command_line.hpp"
#include "exporter/config.hpp"
#include "exporter/options.hpp"
#include "support/process.hpp"

namespace vemora::flags {
namespace {

using exporter::CommandLine;
using exporter::RegisterServiceOptions;

using namespace std::chrono_literals;

// Thrown by the exit hooks below to leave Parse at the point where the program would have ended;
// it carries the status out to the test.
struct Exited {
  int status;
};

// The service's options in a parser of their own, with captured output and an exit
// that unwinds instead of ending the test process.
class ServiceParser {
 public:
  // The default width of 80 has to agree with the width the help tests pass to Usage, since they
  // compare both texts exactly.
  explicit ServiceParser(int width = 80) {
    RegisterServiceOptions(parser_);
    parser_.SetStreams(out_, err_);
    // The hook throws instead of returning, so Parse cannot carry on after it has reported an
    // error or printed its help.
    parser_.SetExit([](int status) { throw Exited{status}; });
    // The width is captured by value because the parameter no longer exists when Parse runs later.
    parser_.SetWidth([width] { return width; });
  }

  // Parses the arguments after the program path; the exit status if it ended.
  std::optional<int> Run(std::vector<std::string> args,
                         const std::string& program = "/usr/bin/vemora_exporter") {
    // Parse expects the program path as its first element. The vector is a copy, so the caller's
    // list stays usable for a second run and for failure messages.
    args.insert(args.begin(), program);
    // Both streams are emptied first, so Out and Err describe the latest run only and one
    // ServiceParser can serve several runs.
    out_.str("");
    err_.str("");
    try {
      parser_.Parse(args);
    } catch (const Exited& exited) {
      return exited.status;
    }
    return std::nullopt;
  }

  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }
  Parser& Get() { return parser_; }

 private:
  Parser parser_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Snapshot of the service's option values. The initializers are the defaults expected when an
// option is absent, so a changed default in the service must be changed here too.
struct Values {
  std::string config_file = "/etc/zev-exporter/vemora-exporter.yaml";
  std::string scrape_uri;
  bool insecure = false;
  bool use_ratelimit = false;
  std::chrono::nanoseconds interval = 1s;
  std::int64_t size = 100;

  // Compares all members, so a case also fails when an option it did not mention has moved from
  // its default.
  friend bool operator==(const Values&, const Values&) = default;
};

// The values are matched to the members of Values by position, so the order here must follow the
// declaration order there.
Values current() {
  return {exporter::ConfigFile(),   exporter::ScrapeURI(),         exporter::Insecure(),
          exporter::UseRatelimit(), exporter::RateLimitInterval(), exporter::RateLimitSize()};
}

// Lets a failed comparison print readable values; the interval appears in nanoseconds, so 1s shows
// as 1000000000ns.
std::ostream& operator<<(std::ostream& os, const Values& v) {
  return os << "{config=" << v.config_file << " scrape=" << v.scrape_uri
            << " insecure=" << v.insecure << " use=" << v.use_ratelimit
            << " interval=" << v.interval.count() << "ns size=" << v.size << "}";
}

struct ValueCase {
  std::vector<std::string> args;
  Values want;
};

TEST(ParserTest, CommandLinesGiveValues) {
  // Starts from the defaults and applies one change, so each case spells out only what its
  // arguments should alter.
  auto with = [](auto change) {
    Values v;
    change(v);
    return v;
  };
  // Sizes are read as floating point and cut toward zero: 2.9 gives 2, -2.9 gives -2, and +.5e1 is
  // 0.5 times 10, so 5. A number too big for 64 bits but still a finite double, such as 1e300,
  // stops at the integer limit. Durations add up their parts, so 1m30s is 90s and -1.5h is -5400s,
  // and a bare 0 needs no unit. Text attached after = or after a short flag is taken as it stands,
  // even if empty or starting with - or @.
  const std::vector<ValueCase> cases = {
      {{}, Values{}},
      {{"--use_ratelimit"}, with([](Values& v) { v.use_ratelimit = true; })},
      {{"--no-use_ratelimit"}, Values{}},
      {{"--rate_limit_size=2.9"}, with([](Values& v) { v.size = 2; })},
      {{"--rate_limit_size=-2.9"}, with([](Values& v) { v.size = -2; })},
      {{"--rate_limit_size=1e2"}, with([](Values& v) { v.size = 100; })},
      {{"--rate_limit_size", "+.5e1"}, with([](Values& v) { v.size = 5; })},
      {{"--rate_limit_size=1e300"},
       with([](Values& v) { v.size = std::numeric_limits<std::int64_t>::max(); })},
      {{"--rate_limit_size=-1e300"},
       with([](Values& v) { v.size = std::numeric_limits<std::int64_t>::min(); })},
      {{"--rate_limit_interval=500ms"}, with([](Values& v) { v.interval = 500ms; })},
      {{"--rate_limit_interval=1m30s"}, with([](Values& v) { v.interval = 90s; })},
      {{"--rate_limit_interval=0"}, with([](Values& v) { v.interval = 0s; })},
      {{"--rate_limit_interval=-1.5h"}, with([](Values& v) { v.interval = -5400s; })},
      {{"--config.file", "/tmp/a.yaml"}, with([](Values& v) { v.config_file = "/tmp/a.yaml"; })},
      {{"--config.file=/tmp/a.yaml"}, with([](Values& v) { v.config_file = "/tmp/a.yaml"; })},
      {{"--config.file="}, with([](Values& v) { v.config_file = ""; })},
      {{"--config.file=a=b"}, with([](Values& v) { v.config_file = "a=b"; })},
      {{"--config.file=@x"}, with([](Values& v) { v.config_file = "@x"; })},
      {{"-s", "x"}, with([](Values& v) { v.scrape_uri = "x"; })},
      {{"-sx"}, with([](Values& v) { v.scrape_uri = "x"; })},
      {{"-s--insecure"}, with([](Values& v) { v.scrape_uri = "--insecure"; })},
      {{"--scrape_uri=x"}, with([](Values& v) { v.scrape_uri = "x"; })},
      {{"--insecure"}, with([](Values& v) { v.insecure = true; })},
      {{"--insecure", "--use_ratelimit", "--rate_limit_size", "7", "-s", "u"}, with([](Values& v) {
         v.insecure = true;
         v.use_ratelimit = true;
         v.size = 7;
         v.scrape_uri = "u";
       })},
  };
  for (const auto& c : cases) {
    // A new parser for each case, registered afresh, while the option values behind it are the
    // same ones the previous case wrote.
    ServiceParser p;
    std::string shown;
    // Brackets around each argument keep empty arguments and argument boundaries visible in
    // failure messages.
    for (const auto& a : c.args) shown += "[" + a + "]";
    // No status means that Parse returned by itself, without calling the exit hook.
    EXPECT_EQ(p.Run(c.args), std::nullopt) << shown << " stderr: " << p.Err();
    EXPECT_EQ(current(), c.want) << shown;
    EXPECT_EQ(p.Err(), "") << shown;
    EXPECT_EQ(p.Out(), "") << shown;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;  // between "vemora_exporter: error: " and ", try --help"
};

TEST(ParserTest, WrongCommandLinesEndWithOneErrorLine) {
  // Only the first matching error is reported, so x before --bogus complains about x. The no-
  // prefix works for switches but not for options with a value. After -- even --help is a plain
  // argument, and the service takes none. A long and a short name, or a switch and its negation,
  // count as the same option when repeats are checked. 1e400 is beyond a double and fails, unlike
  // 1e300, which is clamped. 9223372036854775808ns is one more than a signed 64-bit count can
  // hold.
  const std::vector<ErrorCase> cases = {
      {{"-h"}, "unknown short flag '-h'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-xs"}, "unknown short flag '-x'"},
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--no-config.file"}, "unknown long flag '--no-config.file'"},
      {{"--no-bogus"}, "unknown long flag '--no-bogus'"},
      {{"--version"}, "unknown long flag '--version'"},
      {{"--config.file"}, "expected argument for flag '--config.file'"},
      {{"--config.file", "--insecure"}, "expected argument for flag '--config.file'"},
      {{"--config.file", "-"}, "expected argument for flag '--config.file'"},
      {{"-s"}, "expected argument for flag '-s'"},
      {{"--use_ratelimit=false"}, "unexpected false"},
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"extra"}, "unexpected extra"},
      {{"--", "--help"}, "unexpected --help"},
      {{"--", "x"}, "unexpected x"},
      {{"x", "--bogus"}, "unexpected x"},
      {{"--config.file=/a", "--config.file=/b"}, "flag 'config.file' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"-s", "a", "--scrape_uri", "b"}, "flag 'scrape_uri' cannot be repeated"},
      {{"--rate_limit_size=abc"}, "parsing \"abc\": invalid syntax"},
      {{"--rate_limit_size="}, "parsing \"\": invalid syntax"},
      {{"--rate_limit_size=0x10"}, "parsing \"0x10\": invalid syntax"},
      {{"--rate_limit_size=inf"}, "parsing \"inf\": invalid syntax"},
      {{"--rate_limit_size=1e400"}, "parsing \"1e400\": value out of range"},
      {{"--rate_limit_interval=5"}, "missing unit in duration \"5\""},
      {{"--rate_limit_interval=7d"}, "unknown unit \"d\" in duration \"7d\""},
      {{"--rate_limit_interval=abc"}, "invalid duration \"abc\""},
      {{"--rate_limit_interval=9223372036854775808ns"},
       "invalid duration \"9223372036854775808ns\""},
      // A conversion error keeps later errors of the same kind from being seen.
      {{"--rate_limit_size=abc", "--rate_limit_interval=5"}, "parsing \"abc\": invalid syntax"},
      // Matching errors win over conversion errors.
      {{"--rate_limit_size=abc", "--bogus"}, "unknown long flag '--bogus'"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"@/nonexistent/args"},
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such "
       "file or directory"},
      {{"--config.file", "@/nonexistent/args"},
       "failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such "
       "file or directory"},
  };
  for (const auto& c : cases) {
    ServiceParser p;
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(p.Run(c.args), 1) << shown;
    // Compares the whole stream, so a second error line or a usage text after the first would fail
    // the case.
    EXPECT_EQ(p.Err(), "vemora_exporter: error: " + c.message + ", try --help\n") << shown;
    EXPECT_EQ(p.Out(), "") << shown;
  }
}

TEST(ParserTest, ProgramNameIsTheLastPathElement) {
  ServiceParser p;
  // The trailing slash is ignored, so ./build/bin/ yields bin rather than an empty name.
  EXPECT_EQ(p.Run({"-h"}, "./build/bin/"), 1);
  EXPECT_EQ(p.Err(), "bin: error: unknown short flag '-h', try --help\n");
  EXPECT_EQ(p.Run({"-h"}, "vemora_exporter"), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: unknown short flag '-h', try --help\n");
}

// Help is acted on only after the whole line has been matched, but before values are converted. A
// bad number or a repeated option therefore loses to it wherever it stands, while an unknown
// option or a stray argument still ends with status 1.
TEST(ParserTest, HelpWinsOverConversionErrorsButNotOverMatchingErrors) {
  ServiceParser p;
  // The last argument leaves out the hidden options; passing true, as the --help-long check does,
  // includes them.
  const std::string usage = p.Get().Usage("vemora_exporter", 80, false);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"},
        {"--help", "--rate_limit_size=abc"},
        {"--rate_limit_size=abc", "--help"},
        {"--help", "--help"},
        {"--no-help"},
        {"--help", "--config.file=/a", "--config.file=/b"}}) {
    EXPECT_EQ(p.Run(args), 0) << args.back();
    // Requested help goes to the error stream, although the status is 0.
    EXPECT_EQ(p.Err(), usage) << args.back();
    EXPECT_EQ(p.Out(), "");
  }
  EXPECT_EQ(p.Run({"--help", "--bogus"}), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: unknown long flag '--bogus', try --help\n");
  EXPECT_EQ(p.Run({"--help", "positional"}), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: unexpected positional, try --help\n");
  EXPECT_EQ(p.Run({"--help", "--use_ratelimit=true"}), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: unexpected true, try --help\n");
}

// These options write to standard output and exit with 0 as soon as they are matched, so nothing
// after them is looked at.
TEST(ParserTest, HiddenOutputOptionsWinOverLaterErrors) {
  ServiceParser p;
  EXPECT_EQ(p.Run({"--help-long", "--bogus"}), 0);
  EXPECT_EQ(p.Out(), p.Get().Usage("vemora_exporter", 80, true));
  EXPECT_NE(p.Out().find("--completion-script-zsh"), std::string::npos);
  EXPECT_EQ(p.Err(), "");

  // The bad size comes first on the line but does no harm, because values are converted only after
  // matching.
  EXPECT_EQ(p.Run({"--rate_limit_size=abc", "--help-man", "extra"}), 0);
  EXPECT_EQ(p.Out(), p.Get().ManPage("vemora_exporter"));

  EXPECT_EQ(p.Run({"--completion-script-bash", "--help"}), 0);
  EXPECT_EQ(p.Out(), p.Get().BashScript("vemora_exporter"));
  EXPECT_EQ(p.Err(), "");

  EXPECT_EQ(p.Run({"--completion-script-zsh"}), 0);
  EXPECT_EQ(p.Out(), p.Get().ZshScript("vemora_exporter"));

  // The first of two output options decides.
  EXPECT_EQ(p.Run({"--help-man", "--help-long"}), 0);
  EXPECT_EQ(p.Out(), p.Get().ManPage("vemora_exporter"));

  // An error before the option stops matching, so the option never occurs.
  EXPECT_EQ(p.Run({"--bogus", "--help-long"}), 1);
  EXPECT_EQ(p.Out(), "");
  EXPECT_EQ(p.Err(), "vemora_exporter: error: unknown long flag '--bogus', try --help\n");
}

TEST(ParserTest, CompletionBashListsMatchingOptionNames) {
  ServiceParser p;
  // The last argument is the word being completed, and --ra is a prefix of two option names.
  EXPECT_EQ(p.Run({"--completion-bash", "--ra"}), 0);
  EXPECT_EQ(p.Out(), "--rate_limit_interval\n--rate_limit_size\n");
  // An empty word matches every visible option. They come in registration order, and the hidden
  // ones are left out.
  EXPECT_EQ(p.Run({"--completion-bash", ""}), 0);
  EXPECT_EQ(p.Out(),
            "--help\n--scrape_uri\n--insecure\n--config.file\n--rate_limit_interval\n"
            "--rate_limit_size\n--use_ratelimit\n");
  // After an option that takes a value nothing is offered.
  EXPECT_EQ(p.Run({"--completion-bash", "--config.file", ""}), 0);
  EXPECT_EQ(p.Out(), "");
  EXPECT_EQ(p.Run({"--completion-bash", "-s", ""}), 0);
  EXPECT_EQ(p.Out(), "");
  // Completion is asked with incomplete command lines, which are no errors then.
  EXPECT_EQ(p.Run({"--completion-bash", "--insecure", "--u"}), 0);
  EXPECT_EQ(p.Out(), "--use_ratelimit\n");
  EXPECT_EQ(p.Err(), "");
}

// Each line of an @ file becomes one argument at the position of the @ argument, and a line may
// itself name another file.
TEST(ParserTest, ArgsFilesExpandInPlace) {
  testing::TempDir dir;
  const std::string same = dir.Write("same", "--config.file=/tmp/a.yaml\n");
  // Covers a skipped comment line and a CRLF ending, whose carriage return must not become part of
  // the argument.
  const std::string inner = dir.Write("inner", "# a comment\n--insecure\r\n-s\nfrom-inner\n");
  // The last line has no newline and must still count, giving --rate_limit_size its value 3.
  const std::string outer =
      dir.Write("outer", "--use_ratelimit\n@" + inner + "\n--rate_limit_size\n3");
  const std::string value = dir.Write("value", "/etc/x.yaml\n");

  ServiceParser p;
  EXPECT_EQ(p.Run({"@" + same}), std::nullopt) << p.Err();
  EXPECT_EQ(exporter::ConfigFile(), "/tmp/a.yaml");

  EXPECT_EQ(p.Run({"@" + outer}), std::nullopt) << p.Err();
  // The expected config file is the default again although the previous run set another one, so
  // each Parse has to restore the defaults first.
  Values want;
  want.use_ratelimit = true;
  want.insecure = true;
  want.scrape_uri = "from-inner";
  want.size = 3;
  EXPECT_EQ(current(), want);

  // An @ argument also expands where a value is expected, unlike --config.file=@x, which keeps the
  // text.
  EXPECT_EQ(p.Run({"--config.file", "@" + value}), std::nullopt) << p.Err();
  EXPECT_EQ(exporter::ConfigFile(), "/etc/x.yaml");

  // Empty lines are arguments too.
  const std::string empty_line = dir.Write("empty", "--insecure\n\n");
  EXPECT_EQ(p.Run({"@" + empty_line}), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: unexpected , try --help\n");

  // A directory can be opened but not read, which leads to the read error rather than the open
  // error.
  EXPECT_EQ(p.Run({"@" + dir.path()}), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: failed to read arguments from \"" + dir.path() +
                         "\": read " + dir.path() + ": is a directory, try --help\n");

  // The option name with its dashes and = takes 13 characters, so the line is 65535 long, the
  // longest one accepted.
  const std::string longest =
      dir.Write("longest", "--scrape_uri=" + std::string(65535 - 13, 'u') + "\n");
  // The error text is cut because it could repeat the whole long argument.
  EXPECT_EQ(p.Run({"@" + longest}), std::nullopt) << p.Err().substr(0, 200);
  // One character more than the limit, not counting the newline.
  const std::string too_long = dir.Write("too_long", std::string(65536, 'u') + "\n");
  EXPECT_EQ(p.Run({"@" + too_long}), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: failed to read arguments from \"" + too_long +
                         "\": line too long, try --help\n");

  // A file that names itself ends in an error instead of expanding forever.
  const std::string self = dir.path() + "/self";
  // The file names itself twice, so following both lines at each level would double the work; the
  // first branch to reach the depth limit has to end the parse.
  dir.Write("self", "@" + self + "\n@" + self + "\n");
  EXPECT_EQ(p.Run({"@" + self}), 1);
  EXPECT_EQ(p.Err(), "vemora_exporter: error: failed to read arguments from \"" + self +
                         "\": @ files nested too deeply, try --help\n");
}

TEST(ParserTest, ShortFlagsCombine) {
  Parser parser;
  bool a = false;
  bool b = false;
  std::string c;
  // Dest points at the local variables, and Parse writes through these pointers, so the variables
  // must still exist at each Parse call.
  parser.Add({.Long = "alpha", .Help = "a", .Short = 'a', .Dest = &a});
  parser.Add({.Long = "beta", .Help = "b", .Short = 'b', .Dest = &b});
  parser.Add({.Long = "gamma", .Help = "c", .Short = 'c', .Dest = &c});
  parser.SetExit([](int status) { throw Exited{status}; });
  std::ostringstream out;
  std::ostringstream err;
  parser.SetStreams(out, err);
  // Switches in a cluster are taken one by one until c, which needs a value and takes the rest,
  // VALUE.
  parser.Parse({"prog", "-abcVALUE"});
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(c, "VALUE");
  // The same options are given again without an error, so repeats are counted within one Parse
  // call only.
  parser.Parse({"prog", "-ba", "-cx"});
  EXPECT_TRUE(a);
  EXPECT_EQ(c, "x");
  // A value that looks like an option is none.
  EXPECT_THROW(parser.Parse({"prog", "-c", "-a"}), Exited);
  EXPECT_EQ(err.str(), "prog: error: expected argument for flag '-c', try --help\n");
  // This parser is used without Run, so the stream has to be emptied by hand between checks.
  err.str("");
  EXPECT_THROW(parser.Parse({"prog", "-ab", "-a"}), Exited);
  // The message uses the long name even though only the short form was typed.
  EXPECT_EQ(err.str(), "prog: error: flag 'alpha' cannot be repeated, try --help\n");
}

// Guards against state left over from the first run, such as options still counted as seen.
TEST(ParserTest, ParsingTwiceChangesNothing) {
  ServiceParser p;
  const std::vector<std::string> args = {"--use_ratelimit", "--rate_limit_size=5", "-sx",
                                         "--config.file=/c.yaml"};
  ASSERT_EQ(p.Run(args), std::nullopt);
  const Values first = current();
  ASSERT_EQ(p.Run(args), std::nullopt);
  EXPECT_EQ(current(), first);
  EXPECT_EQ(first.size, 5);
}

// Order matters because help and completion list the options as registered; the visible ones here
// stand in the same order as in the completion test.
TEST(ParserTest, ProcessWideParserRegistersInFixedOrder) {
  std::vector<std::string> names;
  for (const Option& option : CommandLine().Options()) names.push_back(option.Long);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "help", "help-long", "help-man", "completion-bash", "completion-script-bash",
                       "completion-script-zsh", "scrape_uri", "insecure", "config.file",
                       "rate_limit_interval", "rate_limit_size", "use_ratelimit"}));
}

}  // namespace
}  // namespace vemora::flags
