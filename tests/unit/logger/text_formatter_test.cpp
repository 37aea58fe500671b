/*
 * Checks the console text form directly, without going through the logger. Single values go to
 * AppendConsoleValue, which decides on quoting and escaping, while whole entries go to
 * ConsoleFormatter, which puts level, message and fields together. Each LineCase runs through two
 * tests, one whose callback denies a terminal and expects key=value text, one whose callback
 * confirms it and expects the coloured form. The remaining tests cover how long the terminal
 * answer is kept and the unquoted text of field values.
 */
#include "logger/text_formatter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemora::logger {
namespace {

struct QuoteCase {
  std::string in;
  // Mostly written as raw strings, so a backslash here is a character that must appear in the
  // output: the single byte \xff in the input becomes four visible characters between quotes.
  std::string out;
};

class ConsoleValueTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ConsoleValueTest, QuotesAndEscapesLikeTheConsoleShowsThem) {
  std::string out;
  AppendConsoleValue(out, GetParam().in);
  EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConsoleValueTest,
    ::testing::Values(
        QuoteCase{"", ""}, QuoteCase{"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
        QuoteCase{"/healthz", "/healthz"}, QuoteCase{"hello world", R"("hello world")"},
        QuoteCase{"a=b", R"("a=b")"}, QuoteCase{"127.0.0.1:9119", R"("127.0.0.1:9119")"},
        QuoteCase{"say \"hi\"", R"("say \"hi\"")"}, QuoteCase{"back\\slash", R"("back\\slash")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, too large.
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"a\xe2\x82", R"("a\xe2\x82")"},
        QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"}, QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        // Printable non-ASCII stays; other characters get \u or \U.
        QuoteCase{"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
        QuoteCase{"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}, QuoteCase{"\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"\xc2\x85", R"("\u0085")"}, QuoteCase{"\xc2\xad", R"("\u00ad")"},
        QuoteCase{"\xe2\x80\x8b", R"("\u200b")"}, QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}));

// The current time does no harm to exact comparisons, since neither console form prints it.
Entry entry(Level level, std::string message, Fields fields = {}) {
  return Entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields),
               std::nullopt};
}

struct LineCase {
  Level level;
  std::string message;
  Fields fields;
  std::string plain;
  std::string colored;
};

// Fills up with spaces to width bytes. The text must not be longer than width, or the unsigned
// subtraction wraps round and append throws. It fits ASCII only, because the formatter counts
// characters where size() counts bytes.
std::string pad(std::string text, std::size_t width) {
  text.append(width - text.size(), ' ');
  return text;
}

class ConsoleLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLineTest, PlainWhenNotATerminal) {
  // A new formatter for each case, as one that has written a line keeps its answer about the
  // terminal.
  ConsoleFormatter formatter([] { return false; });
  const LineCase& c = GetParam();
  EXPECT_EQ(formatter.Format(entry(c.level, c.message, c.fields)), c.plain);
}

TEST_P(ConsoleLineTest, ColouredOnATerminal) {
  ConsoleFormatter formatter([] { return true; });
  const LineCase& c = GetParam();
  EXPECT_EQ(formatter.Format(entry(c.level, c.message, c.fields)), c.colored);
}

// One field for each kind of value, listed out of key order; both expected forms have them sorted,
// from count to ratio.
const Fields kHealthFields = {{"path", std::string("/healthz")},
                              {"method", std::string("GET")},
                              {"error", vemora::Error("write tcp: broken pipe")},
                              {"count", std::int64_t{-3}},
                              {"ok", true},
                              {"ratio", 0.5},
                              {"empty", std::string()}};

// The plain form escapes line feeds and leaves out msg when the message is empty. The coloured
// form shows four letters of the level, pads the message to 44 characters and adds a space, then
// puts another space before each field. The 42-character healthz message thus has 2 + 1 + 1 = 4
// spaces before count. For "caf\xc3\xa9", 4 characters in 5 bytes, the padding is 40 spaces, where
// pad would add 39. Level 42 matches no known level and checks the fallback name.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleLineTest,
    ::testing::Values(
        LineCase{Level::Info,
                 "Use default config",
                 {},
                 "level=info msg=\"Use default config\"\n",
                 "\x1b[36mINFO\x1b[0m " + pad("Use default config", 44) + " \n"},
        LineCase{Level::Info,
                 "vemora_exporter version: 1.0.0\n",
                 {},
                 "level=info msg=\"vemora_exporter version: 1.0.0\\n\"\n",
                 "\x1b[36mINFO\x1b[0m " + pad("vemora_exporter version: 1.0.0", 44) + " \n"},
        LineCase{Level::Warning,
                 "",
                 {},
                 "level=warning\n",
                 "\x1b[33mWARN\x1b[0m " + pad("", 44) + " \n"},
        LineCase{Level::Debug,
                 "ok",
                 {},
                 "level=debug msg=ok\n",
                 "\x1b[37mDEBU\x1b[0m " + pad("ok", 44) + " \n"},
        LineCase{Level::Trace,
                 "t",
                 {},
                 "level=trace msg=t\n",
                 "\x1b[37mTRAC\x1b[0m " + pad("t", 44) + " \n"},
        LineCase{Level::Panic,
                 "p",
                 {},
                 "level=panic msg=p\n",
                 "\x1b[31mPANI\x1b[0m " + pad("p", 44) + " \n"},
        LineCase{Level::Fatal,
                 "f",
                 {},
                 "level=fatal msg=f\n",
                 "\x1b[31mFATA\x1b[0m " + pad("f", 44) + " \n"},
        LineCase{static_cast<Level>(42),
                 "u",
                 {},
                 "level=unknown msg=u\n",
                 "\x1b[37mUNKN\x1b[0m " + pad("u", 44) + " \n"},
        // Only one trailing line feed is dropped in the coloured form.
        LineCase{Level::Info,
                 "two\n\n",
                 {},
                 "level=info msg=\"two\\n\\n\"\n",
                 "\x1b[36mINFO\x1b[0m " + pad("two\n", 44) + " \n"},
        // A long message is not cut.
        LineCase{Level::Info,
                 std::string(50, 'a'),
                 {},
                 "level=info msg=" + std::string(50, 'a') + "\n",
                 "\x1b[36mINFO\x1b[0m " + std::string(50, 'a') + " \n"},
        // Padding counts characters, not bytes.
        LineCase{Level::Info,
                 "caf\xc3\xa9",
                 {},
                 "level=info msg=\"caf\xc3\xa9\"\n",
                 "\x1b[36mINFO\x1b[0m caf\xc3\xa9" + std::string(40, ' ') + " \n"},
        LineCase{Level::Error, "Failed to write healthz response to client", kHealthFields,
                 "level=error msg=\"Failed to write healthz response to client\" count=-3 empty= "
                 "error=\"write tcp: broken pipe\" method=GET ok=true path=/healthz ratio=0.5\n",
                 "\x1b[31mERRO\x1b[0m " + pad("Failed to write healthz response to client", 44) +
                     " "
                     " \x1b[31mcount\x1b[0m=-3"
                     " \x1b[31mempty\x1b[0m="
                     " \x1b[31merror\x1b[0m=\"write tcp: broken pipe\""
                     " \x1b[31mmethod\x1b[0m=GET"
                     " \x1b[31mok\x1b[0m=true"
                     " \x1b[31mpath\x1b[0m=/healthz"
                     " \x1b[31mratio\x1b[0m=0.5\n"}));

TEST(ConsoleFormatterTest, DecidesTheTerminalQuestionOnceAtTheFirstLine) {
  // Both variables are captured by reference, so the test can count the calls and change the
  // answer between lines.
  int asked = 0;
  bool terminal = true;
  ConsoleFormatter formatter([&] {
    ++asked;
    return terminal;
  });
  EXPECT_EQ(asked, 0);
  // The colour start "\x1b[36m" is exactly five characters; a plain line would begin with "level"
  // instead.
  EXPECT_EQ(formatter.Format(entry(Level::Info, "a")).substr(0, 5), "\x1b[36m");
  // A second call to the callback would now return false and the next line would lose its colour,
  // so the same prefix shows that the first answer is kept.
  terminal = false;
  EXPECT_EQ(formatter.Format(entry(Level::Info, "b")).substr(0, 5), "\x1b[36m");
  EXPECT_EQ(asked, 1);
}

TEST(FieldValueTextTest, NaturalTexts) {
  // The space brings no quotes here: quoting belongs to AppendConsoleValue, and this function
  // returns the value's own text.
  EXPECT_EQ(FieldValueText(std::string("x y")), "x y");
  EXPECT_EQ(FieldValueText(false), "false");
  // Larger than 32 bits can hold, so a narrowing conversion on the way would show.
  EXPECT_EQ(FieldValueText(std::int64_t{1234567890123}), "1234567890123");
  // Doubles take the short exponent form instead of being written out as 1000000.
  EXPECT_EQ(FieldValueText(1e6), "1e+06");
  EXPECT_EQ(FieldValueText(vemora::Error("boom")), "boom");
}

}  // namespace
}  // namespace vemora::logger
