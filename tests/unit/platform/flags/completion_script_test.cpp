/*
 * Runs the generated bash and zsh completion scripts in real shells and compares what they offer.
 * The test program plays two parts: started normally it runs the tests, but with a marker variable
 * in its environment it parses its own command line as the service would and exits before main.
 * Each test writes a script to a temporary file, sources it in a shell that has the marker set,
 * imitates a half-typed command line whose program is this binary, and reads the offers from the
 * shell's output.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exporter/command_line.hpp"
#include "support/process.hpp"

namespace vemora::flags {
namespace {

using exporter::RegisterServiceOptions;

// Set only in the shell commands below, so programs started from those shells inherit it while the
// test process itself does not have it.
constexpr const char* kChildVariable = "VEMORA_FLAGS_COMPLETION_CHILD";

// When the completion script under test starts this test program, it acts as the
// service's command line: the script needs a real program to ask for completions.
struct ChildMode {
  // Runs while the global child_mode is being constructed, before main, so GoogleTest neither sees
  // the arguments nor starts a test in the child.
  ChildMode() {
    if (std::getenv(kChildVariable) == nullptr) return;
    // No argc and argv are at hand before main, so the arguments are read from the kernel's copy,
    // in which each one ends with a NUL byte.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    static Parser parser;
    RegisterServiceOptions(parser);
    parser.Parse(args);
    // Ends the child here if Parse returns. Going on to main would run the tests inside the
    // completion call.
    std::_Exit(0);
  }
};
const ChildMode child_mode;

// The temporary stream is closed at the end of its statement, so the content is on file before a
// shell sources the path. An existing file of that name is overwritten.
std::string writeTemp(const std::string& name, const std::string& content) {
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  std::ofstream(path) << content;
  return path;
}

TEST(CompletionScriptTest, BashScriptCompletesTheProgramsOptions) {
  if (vemora::testing::RunShell("command -v bash >/dev/null 2>&1").second != 0)
    GTEST_SKIP() << "bash is not installed";
  Parser parser;
  RegisterServiceOptions(parser);
  const std::string script =
      writeTemp("vemora_flags_completion.bash", parser.BashScript("vemora_exporter"));
  // Resolves to the path of the running test binary, which becomes word 0 of the imitated command
  // line.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Imitates what bash sets up for a completion. Since word 0 is the program, cword counts from 1
  // for the first word in words. The output is one offer per line and then the registration of the
  // function, which therefore ends every expected text. The command sits in single quotes, so
  // words must not contain one.
  const auto complete = [&](const std::string& words, int cword) {
    return vemora::testing::RunShell(
        std::string(kChildVariable) + "=1 bash -c 'source " + script + "; COMP_WORDS=(" + self +
        " " + words + "); COMP_CWORD=" + std::to_string(cword) +
        "; _vemora_exporter_bash_autocomplete; printf \"%s\\n\" \"${COMPREPLY[@]}\"; "
        "complete -p vemora_exporter'");
  };
  auto [out, status] = complete("--ra", 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "--rate_limit_interval\n--rate_limit_size\n"
            "complete -F _vemora_exporter_bash_autocomplete vemora_exporter\n");
  std::tie(out, status) = complete("--insecure --con", 2);
  EXPECT_EQ(out, "--config.file\ncomplete -F _vemora_exporter_bash_autocomplete vemora_exporter\n");
  // Durations and numbers are left free; files complete where a file is expected:
  // after --config.file, also split at "=" as bash splits words, and after "@".
  std::tie(out, status) = complete("--rate_limit_interval \"\"", 2);
  // With no offers, printf still prints its format once, which gives the empty first line.
  EXPECT_EQ(out, "\ncomplete -F _vemora_exporter_bash_autocomplete vemora_exporter\n");
  std::tie(out, status) = complete("--rate_limit_size =", 2);
  EXPECT_EQ(out, "\ncomplete -F _vemora_exporter_bash_autocomplete vemora_exporter\n");
  const std::string dir = vemora::testing::MakeTempDir();
  std::filesystem::create_directory(dir + "/zev-exporter");
  std::ofstream(dir + "/default-args") << "--use_ratelimit\n";
  const std::string done = "complete -F _vemora_exporter_bash_autocomplete vemora_exporter\n";
  // When the path is a word of its own, the directory is expected without a slash; when it is
  // joined to "--config.file=" or "@", the prefix is kept and a slash follows. In the second case
  // "=" counts as word 2, so the path is word 3.
  struct Case {
    std::string words;
    int cword;
    std::string want;
  } cases[] = {
      {"--config.file " + dir + "/zev", 2, dir + "/zev-exporter\n"},
      {"--config.file = " + dir + "/zev", 3, dir + "/zev-exporter\n"},
      {"--config.file=" + dir + "/zev", 1, "--config.file=" + dir + "/zev-exporter/\n"},
      {"@" + dir + "/def", 1, "@" + dir + "/default-args\n"},
      {"@" + dir + "/zev", 1, "@" + dir + "/zev-exporter/\n"},
  };
  for (const Case& c : cases) {
    std::tie(out, status) = complete(c.words, c.cword);
    EXPECT_EQ(out, c.want + done) << c.words;
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(script);
}

TEST(CompletionScriptTest, ZshScriptCompletesTheProgramsOptions) {
  if (vemora::testing::RunShell("command -v zsh >/dev/null 2>&1").second != 0)
    GTEST_SKIP() << "zsh is not installed";
  Parser parser;
  RegisterServiceOptions(parser);
  const std::string script =
      writeTemp("vemora_flags_completion.zsh", parser.ZshScript("vemora_exporter"));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Outside a completion widget compadd does not exist; a stand-in prints what the
  // script offers.
  auto [out, status] = vemora::testing::RunShell(
      std::string(kChildVariable) + "=1 HOME=/tmp zsh -f -c 'source " + script +
      " >/dev/null 2>&1; print -r -- $_comps[vemora_exporter]; "
      "compadd() { shift; print -l -- \"$@\" }; words=(" +
      self + " --insecure --ra); CURRENT=3; _vemora_exporter' 2>&1");
  EXPECT_EQ(status, 0) << out;
  // The first line shows that sourcing the script registered its function for the program. Words
  // count from 1 in zsh, so CURRENT=3 points at "--ra", after the program and "--insecure".
  EXPECT_EQ(out, "_vemora_exporter\n--rate_limit_interval\n--rate_limit_size\n");
  std::filesystem::remove(script);
}

}  // namespace
}  // namespace vemora::flags
