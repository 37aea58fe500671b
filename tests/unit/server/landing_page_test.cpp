/*
 * Checks the landing page from building to serving. NewLandingPage turns a stylesheet, a name,
 * links, a version and an optional note into a page or an error, Page() returns its HTML and
 * ServeHTTP answers requests with that same text. The HTML is compared once with a golden file and
 * once with an ordered list of fragments. ExecuteTemplate is also called directly, so that the
 * exact text of its errors can be compared. No test depends on state left by another.
 */
#include "server/landing_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/golden.hpp"
#include "support/response_recorder.hpp"

namespace vemora::server {
namespace {

// The golden file holds these links in this order, so changing them means changing that file too.
std::vector<LandingPageLinks> defaultLinks() {
  return {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}};
}

TEST(LandingPageTest, MatchesGoldenFile) {
  auto [page, err] = NewLandingPage("", "vemora_exporter", defaultLinks(), "1.0.0");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(vemora::testing::MatchesGolden("landing_page.html", page.Page()));
}

TEST(LandingPageTest, StructureAndValuesVerbatim) {
  for (const std::string& note : {std::string(), std::string("<p class=\"note\">N & n</p>")}) {
    SCOPED_TRACE("note: " + note);
    // The name and the second link hold bare < and & characters, which must reach the HTML
    // unescaped. A caller therefore has to pass text that is already fit for HTML.
    auto [page, err] =
        NewLandingPage("p{}", "n<&>", {{"/custom", "Metrics"}, {"/h", "H & C"}}, "9.9.9", note);
    ASSERT_FALSE(err);
    const std::string& html = page.Page();
    EXPECT_TRUE(html.starts_with("\n<!DOCTYPE html>"));
    std::vector<std::string> inOrder = {
        "<meta charset=\"UTF-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
        "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
        "<title>n<&></title>",
        "<style>\np{}",
        "<h1>n<&></h1>",
        "<li><a href=\"/custom\">Metrics</a></li>",
        "<li><a href=\"/h\">H & C</a></li>",
        "</ul>",
        note,
        "<p class=\"version\">Version: 9.9.9</p>",
        "</html>"};
    std::size_t pos = 0;
    // Each search starts where the last match ended, so the parts must appear in this order, and
    // the name has to occur in both the title and the heading. With an empty note, find("")
    // matches at pos itself and moves it by nothing.
    for (const std::string& part : inOrder) {
      std::size_t at = html.find(part, pos);
      ASSERT_NE(at, std::string::npos) << part;
      pos = at + part.size();
    }
    // Nothing of a note when there is none.
    EXPECT_EQ(html.find("class=\"note\"") == std::string::npos, note.empty());
  }
}

// The note names what opening Metrics may cost: the built-in download's figure, or,
// with own download endpoints, no figure it cannot know.
TEST(LandingPageTest, MeasurementNoteNamesTheTraffic) {
  const std::string builtIn = MeasurementNote(true);
  EXPECT_TRUE(builtIn.starts_with("<p class=\"note\">Opening Metrics may run a measurement"));
  EXPECT_NE(builtIn.find("about 11.5 MB of traffic (10 MB down, 1 MiB up)"), std::string::npos);
  EXPECT_TRUE(builtIn.ends_with("</p>"));
  const std::string own = MeasurementNote(false);
  EXPECT_EQ(own.find("11.5 MB"), std::string::npos);
  EXPECT_NE(own.find("a download from the configured endpoints and 1 MiB up"), std::string::npos);
}

TEST(LandingPageTest, BuiltInStylesheet) {
  EXPECT_GT(kDefaultCSS.size(), 4000U);
  for (const char* rule : {"linear-gradient(45deg, #6e7dff, #00b5e2)", "@media (max-width: 768px)",
                           "animation: bounce 3s", "animation: float 5s", "animation: pulse 3s",
                           "animation: gradientShift 8s"}) {
    EXPECT_NE(kDefaultCSS.find(rule), std::string_view::npos) << rule;
  }
  // An empty stylesheet argument selects kDefaultCSS, which must appear in the page whole and
  // unchanged.
  auto [page, err] = NewLandingPage("", "x", {}, "1");
  EXPECT_NE(page.Page().find(std::string(kDefaultCSS)), std::string::npos);
}

TEST(LandingPageTest, ServesOnlyTheRoot) {
  auto [page, err] = NewLandingPage("", "vemora_exporter", defaultLinks(), "1.0.0");
  testing::ResponseRecorder ok;
  // The query is not part of the path comparison, so "/?x=1" still gets the page.
  page.ServeHTTP(ok, testing::MakeRequest("GET", "/", "x=1"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(ok.body, page.Page());
  // Only the exact path "/" is served here; the page does not answer for the paths it links to.
  for (const char* path : {"/index.html", "/favicon.ico/", "/metrics/"}) {
    testing::ResponseRecorder w;
    page.ServeHTTP(w, testing::MakeRequest("GET", path));
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.body, "404 page not found\n");
  }
}

TEST(TemplateTest, ErrorsNameTheTemplateAndLine) {
  LandingPageConfig data{"", "n", {{"/a", "A"}}, "v", ""};
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a {{.Name", "template: t:1: unclosed action"},
      {"\n{{.Nope}}", "template: t:2: can't evaluate field Nope"},
      {"{{range .Links}}x", "template: t:1: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{if .Name}}", "template: t:1: unknown action \"if .Name\""},
      {"{{range .Links}}{{.Name}}{{end}}", "template: t:1: can't evaluate field Name"},
  };
  // The line in an error counts the newlines before the action, hence t:2 for "\n{{.Nope}}". In
  // the last case .Name exists in the page data, but inside range the dot stands for a link, which
  // has no such field.
  for (const Case& c : cases) {
    auto [out, err] = ExecuteTemplate("t", c.text, data);
    EXPECT_EQ(err.Message(), c.error) << c.text;
  }
  auto [out, err] = ExecuteTemplate("t", "{{ .Name }}:{{range .Links}}[{{.Address}}]{{end}}", data);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "n:[/a]");
}

}  // namespace
}  // namespace vemora::server
