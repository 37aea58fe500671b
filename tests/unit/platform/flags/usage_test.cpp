/*
 * Checks the rendered help text, the width it is wrapped to and the man page. The help is built by
 * a fresh parser with the service's options and compared both with golden files and with a few
 * fixed lines, so a regenerated golden file cannot hide a broken layout. The width test changes
 * the COLUMNS variable of the whole process and puts it back at the end. The man page is fed to
 * groff and skipped where that is not installed.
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

#include "exporter/command_line.hpp"
#include "support/golden.hpp"
#include "support/process.hpp"

namespace vemora::flags {
namespace {

using exporter::RegisterServiceOptions;

// Passing false keeps the hidden options out of the text.
std::string serviceUsage(int width) {
  Parser parser;
  RegisterServiceOptions(parser);
  return parser.Usage("vemora_exporter", width, false);
}

TEST(UsageTest, MatchesGoldenAtWidth80) {
  const std::string usage = serviceUsage(80);
  EXPECT_TRUE(vemora::testing::MatchesGolden("usage.txt", usage));
  // The layout rules, independent of the golden file.
  EXPECT_TRUE(usage.starts_with("usage: vemora_exporter [<flags>]\n\nFlags:\n"));
  EXPECT_TRUE(usage.ends_with("      --use_ratelimit           use rate limit\n\n"));
  EXPECT_NE(usage.find("  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"), std::string::npos);
  // Help text starts at column 32. This option is too long for that, so its help moves to the next
  // line, and the two separating blanks stay behind at the line's end.
  EXPECT_NE(usage.find("      --config.file=\"/etc/zev-exporter/vemora-exporter.yaml\"  \n"
                       "                                Path to configuration file.\n"),
            std::string::npos);
  // The longest form that still fits: 6 blanks, 24 characters and 2 blanks make exactly 32.
  EXPECT_NE(usage.find("      --rate_limit_interval=1s  rate limit interval\n"), std::string::npos);
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("config.file=") == std::string::npos) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
}

TEST(UsageTest, MatchesGoldenAtNarrowWidth) {
  EXPECT_TRUE(vemora::testing::MatchesGolden("usage_narrow.txt", serviceUsage(50)));
  // A width below the help column leaves one word per line and breaks nothing.
  const std::string tiny = serviceUsage(-5);
  EXPECT_NE(tiny.find("      --help                    Show\n"
                      "                                context-sensitive\n"),
            std::string::npos);
}

TEST(UsageTest, OutputWidthFollowsColumns) {
  const char* saved = std::getenv("COLUMNS");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  std::string old = saved ? saved : "";
  ::setenv("COLUMNS", "123", 1);
  EXPECT_EQ(OutputWidth(), 123);
  ::setenv("COLUMNS", "+40", 1);
  EXPECT_EQ(OutputWidth(), 40);
  ::setenv("COLUMNS", "wide", 1);
  // The fallback depends on the terminal the test runs in, so it is only compared with the result
  // for an empty value, and with 80 when there is no terminal.
  int fallback = OutputWidth();
  ::setenv("COLUMNS", "", 1);
  EXPECT_EQ(OutputWidth(), fallback);
  if (!isatty(STDERR_FILENO)) {
    EXPECT_EQ(fallback, 80);
  }
  if (saved) {
    ::setenv("COLUMNS", old.c_str(), 1);
  } else {
    ::unsetenv("COLUMNS");
  }
}

TEST(UsageTest, ManPageRendersWithoutWarnings) {
  if (vemora::testing::RunShell("command -v groff >/dev/null 2>&1").second != 0)
    GTEST_SKIP() << "groff is not installed";
  Parser parser;
  RegisterServiceOptions(parser);
  const std::string path =
      (std::filesystem::temp_directory_path() / "vemora_flags_test.1").string();
  // The temporary stream is closed at the end of this statement, so groff finds the complete file.
  std::ofstream(path) << parser.ManPage("vemora_exporter");
  // Here -ww turns on all warnings and -z drops the page itself, leaving only the warnings in the
  // captured output.
  auto [warnings, status] = vemora::testing::RunShell("groff -ww -man -z " + path + " 2>&1");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(warnings, "");
  // The -P options go to the terminal driver and turn off bold and underline sequences, which
  // would otherwise split the words searched for.
  auto [text, text_status] =
      vemora::testing::RunShell("groff -man -Tutf8 -P-cbou " + path + " 2>/dev/null");
  EXPECT_NE(text.find("--config.file=\"/etc/zev-exporter/vemora-exporter.yaml\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("-s, --scrape_uri=SCRAPE_URI"), std::string::npos) << text;
  EXPECT_EQ(text.find("completion-bash"), std::string::npos);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vemora::flags
