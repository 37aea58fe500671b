// The landing page as a real browser shows it: the real binary serves, headless
// Chromium loads "/" at a desktop and a phone width, and the test reads the DOM,
// the layout, the console and the icon, and keeps a screenshot of each width
// beside the test program (e2e-artifacts/) for people to look at.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/devtools.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace vemora::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevToolsConnection;
using testing::DevToolsEvent;
using testing::Json;

struct Viewport {
  int width;
  int height;
  bool mobile;  // phone emulation: the page's viewport meta element takes effect
};

void PrintTo(const Viewport& v, std::ostream* os) {
  *os << v.width << "x" << v.height << (v.mobile ? " phone" : " desktop");
}

// The real exporter on a free loopback port, with its log in a temporary folder.
struct Exporter {
  std::uint16_t port = testing::FreePort();
  testing::TempDir dir;
  std::unique_ptr<testing::Process> process;

  Exporter() {
    std::string config = dir.path() + "/vemora-exporter.yaml";
    testing::WriteFile(config, "address: 127.0.0.1\nport: " + std::to_string(port) +
                                   "\nlog:\n  level: info\n  log_path: " + dir.path() +
                                   "/vemora_exporter.log\n");
    process = std::make_unique<testing::Process>(
        VEMORA_EXPORTER_BIN, std::vector<std::string>{"--config.file=" + config});
  }
  [[nodiscard]] std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

fs::path artifactDir() {
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "e2e-artifacts";
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> texts(const Json& array, const std::string& key = "") {
  std::vector<std::string> out;
  for (const auto& [ignored, item] : array) out.push_back(item.get<std::string>(key));
  return out;
}

// Console errors, uncaught exceptions, error log entries (failed loads among
// them) and failed requests, one line each.
std::vector<std::string> pageErrors(const std::vector<DevToolsEvent>& events) {
  std::vector<std::string> errors;
  for (const auto& e : events) {
    if (e.method == "Runtime.consoleAPICalled" && (e.params.get<std::string>("type") == "error" ||
                                                   e.params.get<std::string>("type") == "assert")) {
      std::string line = "console." + e.params.get<std::string>("type") + ":";
      for (const auto& [ignored, arg] : e.params.get_child("args", Json())) {
        line += " " + arg.get<std::string>("value", arg.get<std::string>("description", "?"));
      }
      errors.push_back(line);
    } else if (e.method == "Runtime.exceptionThrown") {
      errors.push_back("exception: " + e.params.get<std::string>(
                                           "exceptionDetails.exception.description",
                                           e.params.get<std::string>("exceptionDetails.text", "")));
    } else if (e.method == "Log.entryAdded" &&
               e.params.get<std::string>("entry.level") == "error") {
      errors.push_back("log: " + e.params.get<std::string>("entry.text") + " (" +
                       e.params.get<std::string>("entry.url", "") + ")");
    } else if (e.method == "Network.loadingFailed") {
      errors.push_back("request failed: " + e.params.get<std::string>("errorText"));
    }
  }
  return errors;
}

// Width, height of a PNG from its header; {0, 0} when `png` is not one.
std::pair<unsigned, unsigned> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// What the page holds, as the browser parsed it.
constexpr const char* kReadDom = R"js((() => {
  const text = (e) => (e ? e.textContent.trim() : null);
  const icon = document.querySelector('link[rel="icon"]');
  return {
    title: document.title,
    h1: [...document.querySelectorAll('h1')].map((e) => ({text: text(e)})),
    links: [...document.querySelectorAll('ul > li > a')].map((a) => ({
      href: a.getAttribute('href'), text: text(a), resolved: a.href})),
    anchors: document.querySelectorAll('a').length,
    version: [...document.querySelectorAll('p.version')].map((e) => ({text: text(e)})),
    note: [...document.querySelectorAll('p.note')].map((e) => ({text: text(e)})),
    iconHref: icon ? icon.getAttribute('href') : '',
    iconType: icon ? icon.getAttribute('type') : '',
  };
})())js";

// Where things landed. Animations move things only vertically or scale them
// about their centre, so horizontal centres hold at any moment.
constexpr const char* kReadLayout = R"js((() => {
  const centre = (e) => { const r = e.getBoundingClientRect(); return (r.left + r.right) / 2; };
  const box = (e) => { const r = e.getBoundingClientRect();
    return {centre: (r.left + r.right) / 2, width: r.width, top: r.top, bottom: r.bottom}; };
  const root = document.documentElement;
  return {
    viewport: root.clientWidth,
    pageHeight: root.scrollHeight,
    background: getComputedStyle(document.body).backgroundImage,
    textAlign: getComputedStyle(document.body).textAlign,
    h1: box(document.querySelector('h1')),
    cards: [...document.querySelectorAll('ul > li')].map((li) => {
      const b = box(li);
      // The label's lines: one unless it wraps inside its card.
      const range = document.createRange();
      range.selectNodeContents(li.querySelector('a'));
      b.lines = new Set([...range.getClientRects()].map((x) => Math.round(x.top))).size;
      b.height = li.getBoundingClientRect().height;
      return b;
    }),
    version: box(document.querySelector('p.version')),
    windowHeight: window.innerHeight,
    h1FontPx: parseFloat(getComputedStyle(document.querySelector('h1')).fontSize),
  };
})())js";

// Whether the page fits the window: the document's width against the window's,
// and the heading's text (its glyphs, not its box) against both window edges.
constexpr const char* kReadFit = R"js((() => {
  const root = document.documentElement;
  const h1 = document.querySelector('h1');
  const range = document.createRange();
  range.selectNodeContents(h1);
  const r = range.getBoundingClientRect();
  return {scrollWidth: root.scrollWidth, viewport: root.clientWidth, left: r.left, right: r.right,
          width: r.width, overflow: h1.scrollWidth - h1.clientWidth,
          lines: new Set([...range.getClientRects()].map((x) => Math.round(x.top))).size};
})())js";

// The WCAG contrast ratio of every element that holds text, against what is
// painted behind it: the backgrounds of the element and its ancestors composed
// from the bottom up (colours and each gradient layer, taking every stop of a
// gradient as a candidate), the text colour composed over that with its alpha and
// the element's effective opacity. The lowest ratio over the candidates counts.
// (Backdrop blur mixes colours lying between the stops; a gradient's stops bound
// its colours.)
constexpr const char* kReadContrast = R"js((() => {
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const v = m[1].split(/[\s,\/]+/).filter((x) => x !== '').map(Number);
    return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
  };
  const colours = (text) => (text.match(/rgba?\([^)]+\)/g) || []).map(parse);
  // Top layer first, as CSS lists them; each a list of colours (its stops).
  const layers = (image) => {
    const out = [];
    let depth = 0, start = 0;
    for (let i = 0; i < image.length; i++) {
      if (image[i] === '(') depth++;
      else if (image[i] === ')') depth--;
      else if (image[i] === ',' && depth === 0) { out.push(image.slice(start, i)); start = i + 1; }
    }
    out.push(image.slice(start));
    return out.filter((l) => l.includes('gradient')).map(colours);
  };
  const over = (fg, alpha, bg) => [0, 1, 2].map((i) => fg[i] * alpha + bg[i] * (1 - alpha));
  const lum = (c) => {
    const lin = c.map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  };
  const ratio = (a, b) => { const x = lum(a), y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const opacityOf = (e) => { let o = 1; for (; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };
  const backdrops = (e) => {
    const chain = [];
    for (let a = e; a; a = a.parentElement) chain.unshift(a);
    let candidates = [[255, 255, 255]];  // the canvas
    for (const a of chain) {
      const style = getComputedStyle(a), o = opacityOf(a);
      const paint = (stops) => {
        const next = [];
        for (const c of candidates) for (const s of stops) next.push(over(s, s[3] * o, c));
        candidates = next;
      };
      const colour = parse(style.backgroundColor);
      if (colour && colour[3] > 0) paint([colour]);
      for (const stops of layers(style.backgroundImage).reverse()) paint(stops);
    }
    return candidates;
  };
  const out = [];
  for (const e of document.body.querySelectorAll('*')) {
    const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (!own || e.getClientRects().length === 0) continue;
    const text = parse(getComputedStyle(e).color);
    let worst = Infinity, against = null;
    for (const bg of backdrops(e)) {
      const r = ratio(over(text, text[3] * opacityOf(e), bg), bg);
      if (r < worst) { worst = r; against = bg.map(Math.round); }
    }
    out.push({element: e.tagName.toLowerCase() + (e.className ? '.' + e.className : ''),
              text: e.textContent.trim(), ratio: worst, background: 'rgb(' + against.join(', ') + ')'});
  }
  return out;
})())js";

// Loads the page's own icon as an image and reads its decoded pixels back: its
// size, how many pixels show, and how many of the clearly visible ones (alpha at
// least 128, where unpremultiplied colours are exact to a step or two) stray
// from the icon's one blue, rgb(0, 68, 217).
constexpr const char* kLoadIcon = R"js(new Promise((resolve) => {
  const img = new Image();
  img.onload = () => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 32;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, 32, 32).data;
    let shown = 0, stray = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 0) shown++;
      if (px[i + 3] >= 128 && (Math.abs(px[i] - 0) > 3 || Math.abs(px[i + 1] - 68) > 3 ||
                               Math.abs(px[i + 2] - 217) > 3)) stray++;
    }
    resolve({ok: true, width: img.naturalWidth, height: img.naturalHeight, shown, stray});
  };
  img.onerror = () => resolve({ok: false, width: 0, height: 0, shown: 0, stray: 0});
  img.src = document.querySelector('link[rel="icon"]').href;
}))js";

class LandingPageBrowserTest : public ::testing::TestWithParam<Viewport> {
 protected:
  void SetUp() override {
    if (std::string reason = testing::ChromiumUnavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    exporter_ = std::make_unique<Exporter>();
    ASSERT_TRUE(testing::WaitForPort(exporter_->port, 60)) << exporter_->process->Stderr();
    browser_ = std::make_unique<testing::HeadlessChromium>();
    page_ = browser_->NewPage();
    for (const char* domain : {"Page", "Runtime", "Log", "Network"}) {
      page_->Call(std::string(domain) + ".enable");
    }
    // Every load reaches the server, so the icon check sees a real answer.
    page_->Call("Network.setCacheDisabled", R"({"cacheDisabled":true})");
    const Viewport& v = GetParam();
    page_->Call("Emulation.setDeviceMetricsOverride",
                "{\"width\":" + std::to_string(v.width) +
                    ",\"height\":" + std::to_string(v.height) +
                    ",\"deviceScaleFactor\":1,\"mobile\":" + (v.mobile ? "true" : "false") + "}");
  }

  void TearDown() override {
    if (!HasFailure() || !browser_) return;
    // Without a session bus Chromium logs many harmless D-Bus errors; leave them out.
    std::istringstream output(browser_->Output());
    std::cerr << "chromium output:\n";
    for (std::string line; std::getline(output, line);) {
      if (line.find("dbus") == std::string::npos) std::cerr << line << "\n";
    }
  }

  // Opens "/" and waits for its load event (not that of the blank page before).
  void open() {
    std::size_t from = page_->Events().size();
    Json nav =
        page_->Call("Page.navigate", "{\"url\":" + testing::JsonQuote(exporter_->Url("/")) + "}");
    ASSERT_EQ(nav.get<std::string>("errorText", ""), "");
    ASSERT_TRUE(page_->WaitForEvent(
        [](const DevToolsEvent& e) { return e.method == "Page.loadEventFired"; }, 60s, from))
        << "the page did not finish loading";
  }

  std::unique_ptr<Exporter> exporter_;
  std::unique_ptr<testing::HeadlessChromium> browser_;
  std::unique_ptr<DevToolsConnection> page_;
};

TEST_P(LandingPageBrowserTest, ShowsNameLinksVersionAndIconWithoutErrors) {
  ASSERT_NO_FATAL_FAILURE(open());
  const Viewport& v = GetParam();

  Json dom = page_->Evaluate(kReadDom);
  EXPECT_EQ(dom.get<std::string>("title"), "vemora_exporter");
  EXPECT_EQ(texts(dom.get_child("h1"), "text"), std::vector<std::string>{"vemora_exporter"});
  EXPECT_EQ(texts(dom.get_child("links"), "href"),
            (std::vector<std::string>{"/metrics", "/healthz"}));
  EXPECT_EQ(texts(dom.get_child("links"), "text"),
            (std::vector<std::string>{"Metrics", "Health Check"}));
  EXPECT_EQ(texts(dom.get_child("links"), "resolved"),
            (std::vector<std::string>{exporter_->Url("/metrics"), exporter_->Url("/healthz")}));
  EXPECT_EQ(dom.get<int>("anchors"), 2);
  EXPECT_EQ(texts(dom.get_child("version"), "text"), std::vector<std::string>{"Version: 1.0.0"});
  // Scrapes measure here: the page says what opening Metrics may cost.
  EXPECT_EQ(texts(dom.get_child("note"), "text"),
            std::vector<std::string>{
                "Opening Metrics may run a measurement of this host's internet connection, when "
                "the latest result is more than 5 minutes old: about 11.5 MB of traffic (10 MB "
                "down, 1 MiB up) and a wait of a few seconds."});
  EXPECT_EQ(dom.get<std::string>("iconHref"), "/favicon.ico");
  EXPECT_EQ(dom.get<std::string>("iconType"), "image/x-icon");

  // The icon the page names decodes as a 32x32 blue picture, served by the exporter.
  Json icon = page_->Evaluate(kLoadIcon);
  EXPECT_EQ(icon.get<std::string>("ok"), "true");
  EXPECT_EQ(icon.get<int>("width"), 32);
  EXPECT_EQ(icon.get<int>("height"), 32);
  EXPECT_GT(icon.get<int>("shown"), 0) << "the icon decodes to nothing visible";
  EXPECT_EQ(icon.get<int>("stray"), 0) << "the icon shows colours other than its blue";
  std::string iconUrl = exporter_->Url("/favicon.ico");
  auto iconResponse = page_->WaitForEvent(
      [&](const DevToolsEvent& e) {
        return e.method == "Network.responseReceived" &&
               e.params.get<std::string>("response.url") == iconUrl;
      },
      30s);
  ASSERT_TRUE(iconResponse) << "no answer to " << iconUrl << " seen by the browser";
  EXPECT_EQ(iconResponse->params.get<int>("response.status"), 200);
  EXPECT_EQ(iconResponse->params.get<std::string>("response.mimeType"), "image/x-icon");
  EXPECT_EQ(iconResponse->params.get<bool>("response.fromDiskCache", false), false);

  Json layout = page_->Evaluate(kReadLayout);
  // The layout width is the window's, less a scroll bar; a phone without the
  // viewport meta element would lay the page out 980 px wide.
  double viewport = layout.get<double>("viewport");
  EXPECT_LE(viewport, v.width);
  EXPECT_GE(viewport, v.width - 20);
  EXPECT_NE(layout.get<std::string>("background").find("linear-gradient"), std::string::npos)
      << layout.get<std::string>("background");
  EXPECT_EQ(layout.get<std::string>("textAlign"), "center");
  // One centred column: the heading, each card and the version line.
  std::vector<std::pair<std::string, Json>> column{{"h1", layout.get_child("h1")},
                                                   {"version", layout.get_child("version")}};
  for (const auto& [ignored, card] : layout.get_child("cards")) column.emplace_back("card", card);
  ASSERT_EQ(column.size(), 4u);
  for (const auto& [name, box] : column) {
    EXPECT_NEAR(box.get<double>("centre"), viewport / 2, 2.0) << name << " is off centre";
    EXPECT_GT(box.get<double>("width"), 0.0) << name;
    EXPECT_LE(box.get<double>("width"), viewport) << name << " is wider than the window";
  }
  // Heading above the cards, cards in order, the version last.
  // Cards of one size, each label on one line.
  std::vector<double> tops;
  const Json& first = layout.get_child("cards").front().second;
  for (const auto& [ignored, card] : layout.get_child("cards")) {
    EXPECT_LE(card.get<double>("width"), 600.0);
    EXPECT_NEAR(card.get<double>("width"), first.get<double>("width"), 0.5) << "cards differ";
    EXPECT_NEAR(card.get<double>("height"), first.get<double>("height"), 0.5) << "cards differ";
    EXPECT_EQ(card.get<int>("lines"), 1) << "a link label wraps in its card";
    tops.push_back(card.get<double>("top"));
  }
  // On the desktop the cards use the room they have, and the version line shows
  // without scrolling.
  if (!v.mobile) {
    EXPECT_DOUBLE_EQ(first.get<double>("width"), 600.0);
    EXPECT_LE(layout.get<double>("version.bottom"), layout.get<double>("windowHeight"))
        << "the version line is below the fold";
  }
  EXPECT_LT(layout.get<double>("h1.bottom"), tops.front());
  EXPECT_LT(tops.front(), tops.back());
  EXPECT_LT(tops.back(), layout.get<double>("version.top"));
  // Below 769 px the heading shrinks with the window (at most 3.5em of 18 px).
  if (v.width <= 768) {
    EXPECT_LE(layout.get<double>("h1FontPx"), 63.0);
  } else {
    EXPECT_DOUBLE_EQ(layout.get<double>("h1FontPx"), 81.0);
  }

  // Nothing sticks out sideways, and the whole name shows.
  Json fit = page_->Evaluate(kReadFit);
  EXPECT_LE(fit.get<double>("scrollWidth"), fit.get<double>("viewport"))
      << "the page scrolls sideways";
  EXPECT_GE(fit.get<double>("left"), 0.0) << "the title is cut at the left";
  EXPECT_LE(fit.get<double>("right"), fit.get<double>("viewport"))
      << "the title is cut at the right";
  EXPECT_LE(fit.get<double>("overflow"), 0.0) << "the title overflows its heading";
  EXPECT_GT(fit.get<double>("width"), 0.0);
  EXPECT_EQ(fit.get<int>("lines"), 1) << "the name breaks across lines";

  // Every text at WCAG AA contrast (4.5:1) against what lies behind it, at rest
  // and with the links hovered or pressed (their pills turn lighter).
  auto checkContrast = [&](const std::string& state) {
    std::vector<std::string> elements;
    for (const auto& [ignored, item] : page_->Evaluate(kReadContrast)) {
      const std::string what =
          item.get<std::string>("element") + " \"" + item.get<std::string>("text") + "\"" + state;
      elements.push_back(item.get<std::string>("element"));
      std::cout << "contrast " << what << ": " << item.get<double>("ratio") << ":1 (worst against "
                << item.get<std::string>("background") << ")\n";
      EXPECT_GE(item.get<double>("ratio"), 4.5)
          << what << " against " << item.get<std::string>("background");
    }
    EXPECT_EQ(elements, (std::vector<std::string>{"h1", "a", "a", "p.note", "p.version"})) << state;
  };
  checkContrast("");
  page_->Call("DOM.enable");
  page_->Call("CSS.enable");
  const std::string root = page_->Call("DOM.getDocument").get<std::string>("root.nodeId");
  Json anchors =
      page_->Call("DOM.querySelectorAll", "{\"nodeId\":" + root + ",\"selector\":\"ul > li > a\"}");
  ASSERT_EQ(anchors.get_child("nodeIds").size(), 2u);
  for (const char* pseudo : {"hover", "active"}) {
    for (const auto& [ignored, id] : anchors.get_child("nodeIds")) {
      page_->Call("CSS.forcePseudoState",
                  "{\"nodeId\":" + id.data() + ",\"forcedPseudoClasses\":[\"" + pseudo + "\"]}");
    }
    // Past the 0.4 s background transition.
    page_->WaitForEvent([](const DevToolsEvent&) { return false; }, 1s);
    checkContrast(std::string(" :") + pseudo);
  }
  for (const auto& [ignored, id] : anchors.get_child("nodeIds")) {
    page_->Call("CSS.forcePseudoState",
                "{\"nodeId\":" + id.data() + ",\"forcedPseudoClasses\":[]}");
  }

  // What the window shows; on the desktop also the whole page. (A phone sizes the
  // page against its zoomed-out viewport, which a capture beyond the window does
  // not reproduce.)
  std::string name = "landing_page_" + std::to_string(v.width) + "x" + std::to_string(v.height);
  std::vector<std::pair<fs::path, std::string>> shots;
  std::string png = testing::Base64Decode(
      page_->Call("Page.captureScreenshot", R"({"format":"png"})").get<std::string>("data"));
  EXPECT_EQ(pngSize(png),
            std::make_pair(static_cast<unsigned>(v.width), static_cast<unsigned>(v.height)));
  shots.emplace_back(artifactDir() / (name + ".png"), png);
  if (!v.mobile) {
    std::string height = layout.get<std::string>("pageHeight");
    std::string full = testing::Base64Decode(
        page_
            ->Call("Page.captureScreenshot",
                   R"({"format":"png","captureBeyondViewport":true,"clip":{"x":0,"y":0,"width":)" +
                       std::to_string(v.width) + ",\"height\":" + height + ",\"scale\":1}}")
            .get<std::string>("data"));
    EXPECT_EQ(pngSize(full).second, static_cast<unsigned>(std::stoi(height)));
    shots.emplace_back(artifactDir() / (name + "_full.png"), full);
  }
  for (const auto& [file, bytes] : shots) {
    std::ofstream(file, std::ios::binary) << bytes;
    std::cout << "screenshot: " << file.string() << "\n";
  }

  // Late events (the browser's own icon fetch among them) get a moment to arrive.
  page_->WaitForEvent([](const DevToolsEvent&) { return false; }, 2s);
  EXPECT_EQ(pageErrors(page_->Events()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Widths, LandingPageBrowserTest,
                         ::testing::Values(Viewport{1280, 800, false}, Viewport{375, 800, true}),
                         [](const auto& p) {
                           return std::to_string(p.param.width) + "x" +
                                  std::to_string(p.param.height);
                         });

// The error check above is only worth something if it sees errors: a page that
// logs one, throws, and loads a missing icon is caught on every count.
TEST(LandingPageBrowserHarnessTest, SeesConsoleErrorsExceptionsAndFailedLoads) {
  if (std::string reason = testing::ChromiumUnavailableReason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  Exporter exporter;
  ASSERT_TRUE(testing::WaitForPort(exporter.port, 60)) << exporter.process->Stderr();
  testing::HeadlessChromium browser;
  auto page = browser.NewPage();
  for (const char* domain : {"Page", "Runtime", "Log", "Network"}) {
    page->Call(std::string(domain) + ".enable");
  }
  std::size_t from = page->Events().size();
  page->Call("Page.navigate", "{\"url\":" + testing::JsonQuote(exporter.Url("/")) + "}");
  ASSERT_TRUE(page->WaitForEvent(
      [](const DevToolsEvent& e) { return e.method == "Page.loadEventFired"; }, 60s, from));
  ASSERT_EQ(pageErrors(page->Events()), std::vector<std::string>{});
  // A wait that finds nothing leaves the connection usable.
  EXPECT_FALSE(page->WaitForEvent([](const DevToolsEvent&) { return false; }, 1s));
  EXPECT_EQ(page->Evaluate("6 * 7").data(), "42");

  page->Evaluate("console.error('probe', 42)");
  page->Evaluate("setTimeout(() => { throw new Error('thrown probe'); }, 0)");
  Json missing = page->Evaluate(R"js(new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded');
    img.onerror = () => resolve('failed');
    img.src = '/no-such-icon.ico';
  }))js");
  EXPECT_EQ(missing.data(), "failed");
  page->WaitForEvent(
      [](const DevToolsEvent& e) {
        return e.method == "Log.entryAdded" &&
               e.params.get<std::string>("entry.text").find("404") != std::string::npos;
      },
      30s);
  page->WaitForEvent([](const DevToolsEvent& e) { return e.method == "Runtime.exceptionThrown"; },
                     30s);

  std::vector<std::string> errors = pageErrors(page->Events());
  auto has = [&](const std::string& part) {
    for (const auto& e : errors) {
      if (e.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("console.error: probe 42")) << ::testing::PrintToString(errors);
  EXPECT_TRUE(has("thrown probe")) << ::testing::PrintToString(errors);
  EXPECT_TRUE(has("404")) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace vemora::server
