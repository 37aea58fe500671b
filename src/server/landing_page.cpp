/*
 * Builds the landing page as one finished HTML string and serves it from memory. A template is
 * first parsed into a tree of nodes, then the tree is walked with the page data and appended to an
 * output string, so syntax errors show up before any field is looked up. NewLandingPage runs both
 * steps once and hands the result to the handler, which does no rendering per request. Errors
 * carry the template name and a line number.
 */
#include "server/landing_page.hpp"

#include <memory>

#include "utils/text.hpp"

namespace vemora::server {

const std::string_view kLandingPageTemplate = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" type="image/x-icon" href="/favicon.ico">
	<title>{{.Name}}</title>
	<style>
{{.CSS}}
	</style>
</head>
<body>
	<h1>{{.Name}}</h1>
	<ul>
	{{range .Links}}
		<li><a href="{{.Address}}">{{.Text}}</a></li>
	{{end}}
	</ul>
	{{.Note}}
	<p class="version">Version: {{.Version}}</p>
</body>
</html>
)html";

namespace {

// A parsed template: text, field insertions and ranges over the links.
struct Node {
  enum class Kind { Text, Field, Range } kind;
  std::string value;  // the text, or the field name
  // Line on which the action or text began, kept because execute reports errors long after the
  // parser has moved on.
  int line = 1;
  std::vector<Node> body;  // for ranges
};

// Recursive descent with one cursor: parse and parseRange call each other and share pos_ and
// line_, so a nested body starts where its opening action ended. The parser holds views, so name
// and text must outlive it; the nodes own copies and may outlive both.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  // Parses until the end of the text (depth 0) or the matching "{{end}}".
  Error parse(std::vector<Node>& out, int depth) {
    // Each round takes the plain text before the next action, then the action itself. For
    // "a{{.Name}}b" the first round finds open = 1 and close = 8, emits the text "a" and the field
    // "Name", and leaves pos_ at 10; the second emits "b" and stops.
    while (pos_ < text_.size()) {
      std::size_t open = text_.find("{{", pos_);
      if (open == std::string_view::npos) open = text_.size();
      if (open > pos_) {
        out.push_back({Node::Kind::Text, std::string(text_.substr(pos_, open - pos_)), line_, {}});
        advance(open);
      }
      if (pos_ >= text_.size()) break;
      std::size_t close = text_.find("}}", pos_ + 2);
      if (close == std::string_view::npos) {
        return Errorf("template: {}:{}: unclosed action", name_, line_);
      }
      std::string_view action = utils::TrimSpace(text_.substr(pos_ + 2, close - pos_ - 2));
      // Saved before advance, since an action may contain line feeds and errors should name the
      // line where it opens.
      int line = line_;
      advance(close + 2);
      if (action == "end") {
        if (depth == 0) return Errorf("template: {}:{}: unexpected {{{{end}}}}", name_, line);
        // The cursor already stands behind the closing braces, so the enclosing parse goes on with
        // the text after the range.
        return {};
      }
      // The action is trimmed, so a bare "{{range}}" lacks the trailing space tested here and ends
      // up as an unknown action.
      if (action.starts_with("range ")) {
        if (Error err = parseRange(action, line, out, depth)) return err;
        continue;
      }
      // Checks the form alone: a dot, at least one more character, no inner blanks. Whether the
      // field exists is decided in execute.
      if (!action.starts_with(".") || action.size() < 2 ||
          action.find_first_of(" \t\n") != std::string_view::npos) {
        return Errorf("template: {}:{}: unknown action \"{}\"", name_, line, action);
      }
      out.push_back({Node::Kind::Field, std::string(action.substr(1)), line, {}});
    }
    if (depth > 0) return Errorf("template: {}:{}: unexpected EOF", name_, line_);
    return {};
  }

 private:
  // "{{range .Field}}" at `line`, its body up to the matching "{{end}}".
  Error parseRange(std::string_view action, int line, std::vector<Node>& out, int depth) {
    std::string_view field = utils::TrimSpace(action.substr(6));
    if (!field.starts_with(".") || field.size() < 2) {
      return Errorf("template: {}:{}: bad range \"{}\"", name_, line, field);
    }
    Node node{Node::Kind::Range, std::string(field.substr(1)), line, {}};
    // The deeper depth is what makes "{{end}}" legal and the end of the text an error. The node
    // joins the output after its body has parsed completely.
    if (Error err = parse(node.body, depth + 1)) return err;
    out.push_back(std::move(node));
    return {};
  }

  // The one place that moves pos_, so line_ stays in step with it.
  void advance(std::size_t to) {
    for (std::size_t i = pos_; i < to; ++i) {
      if (text_[i] == '\n') ++line_;
    }
    pos_ = to;
  }

  std::string_view name_;
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// The value of the field `name`: a link's inside a range over the links, else the page's.
const std::string* fieldValue(std::string_view name, const LandingPageConfig& data,
                              const LandingPageLinks* link) {
  // Inside a range there is no fallback to the page's fields: "{{.Name}}" there is an error, not
  // the page name.
  if (link != nullptr) {
    if (name == "Address") return &link->Address;
    if (name == "Text") return &link->Text;
    return nullptr;
  }
  if (name == "CSS") return &data.CSS;
  if (name == "Name") return &data.Name;
  if (name == "Version") return &data.Version;
  if (name == "Note") return &data.Note;
  return nullptr;
}

// Appends to `out` as it goes, so after an error `out` holds a partial page that the caller must
// drop. With no links a range body is never run, and an unknown field inside it goes unreported.
Error execute(std::string_view name, const std::vector<Node>& nodes, const LandingPageConfig& data,
              const LandingPageLinks* link, std::string& out) {
  for (const Node& node : nodes) {
    switch (node.kind) {
      case Node::Kind::Text:
        out += node.value;
        break;
      case Node::Kind::Field:
        if (const std::string* value = fieldValue(node.value, data, link)) {
          out += *value;
          break;
        }
        return Errorf("template: {}:{}: can't evaluate field {}", name, node.line, node.value);
      case Node::Kind::Range:
        // A non-null link means we are already inside a range, so ranges cannot nest.
        if (link != nullptr || node.value != "Links") {
          return Errorf("template: {}:{}: range can't iterate over {}", name, node.line,
                        node.value);
        }
        for (const LandingPageLinks& l : data.Links) {
          if (Error err = execute(name, node.body, data, &l, out)) return err;
        }
        break;
    }
  }
  return {};
}

}  // namespace

// All or nothing: on a parse or execution error the string is empty, even if part of the page had
// been rendered.
std::pair<std::string, Error> ExecuteTemplate(std::string_view name, std::string_view text,
                                              const LandingPageConfig& data) {
  std::vector<Node> nodes;
  Parser parser(name, text);
  if (Error err = parser.parse(nodes, 0)) return {"", err};
  std::string out;
  if (Error err = execute(name, nodes, data, nullptr, out)) return {"", err};
  return {std::move(out), Error{}};
}

// Returns markup, not plain text, for the unescaped Note field; the "note" class is styled by the
// built-in stylesheet.
std::string MeasurementNote(bool builtInDownload) {
  return std::string(
             "<p class=\"note\">Opening Metrics may run a measurement of this host's "
             "internet connection, when the latest result is more than 5 minutes old: ") +
         (builtInDownload ? "about 11.5 MB of traffic (10 MB down, 1 MiB up)"
                          : "a download from the configured endpoints and 1 MiB up") +
         " and a wait of a few seconds.</p>";
}

std::pair<LandingPageHandler, Error> NewLandingPage(std::string css, std::string name,
                                                    std::vector<LandingPageLinks> links,
                                                    std::string version, std::string note) {
  if (css.empty()) css = std::string(kDefaultCSS);
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version),
                           std::move(note)};
  auto [page, err] = ExecuteTemplate("landingPage", kLandingPageTemplate, config);
  // The handler has no default constructor, so a failure is paired with one that holds an empty
  // page.
  if (err) return {LandingPageHandler(""), err};
  return {LandingPageHandler(std::move(page)), {}};
}

void LandingPageHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  if (r.Path != "/") {
    http::ReplyError(w, "404 page not found", 404);
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=UTF-8");
  // Write failures of the page are ignored: the client is gone.
  if (w.Write(landingPage)) return;
}

}  // namespace vemora::server
