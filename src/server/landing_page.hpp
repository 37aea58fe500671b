#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "utils/error.hpp"

namespace vemora::server {

// One link of the landing page.
struct LandingPageLinks {
  std::string Address;
  std::string Text;
};

// The data of the page template.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
  // HTML put between the links and the version line; empty for none.
  std::string Note;
};

// The landing page, rendered once. Read-only afterwards, so any number of threads
// may serve it at once.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}
  // Serves the page at "/" exactly; every other path gets the 404 reply.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;
  [[nodiscard]] const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

// The built-in stylesheet, used when NewLandingPage gets an empty one.
extern const std::string_view kDefaultCSS;

// The page template, named "landingPage".
extern const std::string_view kLandingPageTemplate;

// Renders the page template with the given data (values inserted verbatim).
std::pair<LandingPageHandler, Error> NewLandingPage(std::string css, std::string name,
                                                    std::vector<LandingPageLinks> links,
                                                    std::string version, std::string note = {});

// The note for a page whose metrics path measures on demand (no background
// measurement): opening it may start a measurement, and what that moves; with own
// download endpoints, whose size is theirs, the download is named without a figure.
std::string MeasurementNote(bool builtInDownload);

// Renders `text`, a template named `name`, with `data`. The template language is
// the little the page needs: "{{.Field}}" inserts a field as it is (no escaping),
// "{{range .Links}}...{{end}}" repeats its body for every link, inside which
// "{{.Address}}" and "{{.Text}}" are the link's fields.
std::pair<std::string, Error> ExecuteTemplate(std::string_view name, std::string_view text,
                                              const LandingPageConfig& data);

}  // namespace vemora::server
