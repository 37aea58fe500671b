/*
 * Tests the health endpoint, from its JSON encoding to its behaviour when encoding or writing
 * fails, along with creating a server and its exit signal. The handler is called through
 * ServerPeer with a ResponseRecorder, so no socket is opened. Failures are provoked by swapping
 * the encoder or by making the recorder refuse writes, and are then looked for in the captured
 * log.
 */
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "support/log_capture.hpp"
#include "support/response_recorder.hpp"
#include "support/server_peer.hpp"

namespace vemora::server {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

TEST(EncodeHealthzTest, CompactOrderedAndEscaped) {
  struct Case {
    std::string message;
    std::string json;
  } cases[] = {
      {"vemora_exporter is running normally.",
       R"({"status":"ok","message":"vemora_exporter is running normally."})"},
      {"<b>&</b>", R"({"status":"ok","message":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"a\"b\\c\n\r\t", R"({"status":"ok","message":"a\"b\\c\n\r\t"})"},
      {std::string("\x01\x1f", 2), R"({"status":"ok","message":"\u0001\u001f"})"},
      {"x\u2028y\u2029z", R"({"status":"ok","message":"x\u2028y\u2029z"})"},
      {"caf\u00e9 \u20ac", "{\"status\":\"ok\",\"message\":\"caf\u00e9 \u20ac\"}"},
  };
  for (const Case& c : cases) {
    auto [json, err] = encodeHealthz({"ok", c.message});
    EXPECT_FALSE(err);
    // The encoder ends its output with a line feed, which the table leaves out.
    EXPECT_EQ(json, c.json + "\n") << c.message;
  }
}

TEST(HealthzHandlerTest, AnswersJSONForAnyMethod) {
  auto s = NewServer("vemora_exporter", "");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    ResponseRecorder w;
    ServerPeer::Healthz(*s, w, MakeRequest(method, "/healthz"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"status\":\"ok\",\"message\":\"vemora_exporter is running normally.\"}\n");
  }
}

TEST(HealthzHandlerTest, EncodeFailureAnswers500AndLogs) {
  testing::LogCapture log;
  auto s = NewServer("vemora_exporter", "1.0.0");
  // Replaces the encoder of this one server so that the handler has to take its error path.
  ServerPeer::SetHealthzEncoder(*s, [](const healthzResponse&) {
    return std::pair<std::string, vemora::Error>{"", vemora::Error("json: unsupported value")};
  });
  ResponseRecorder w;
  ServerPeer::Healthz(*s, w, MakeRequest("GET", "/healthz"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  // The client gets a generic text, and the encoder's error message is not passed on to it.
  EXPECT_EQ(w.body, "Internal Server Error\n");
  EXPECT_TRUE(log.Contains("ERROR Failed to encode healthz response"));
}

// Records the fields of every line as well, to check method, path and error.
class FieldCapture final : public logger::Formatter {
 public:
  std::string Format(const logger::Entry& e) override {
    std::string line = e.message;
    for (const auto& f : e.fields) {
      line += " " + f.key + "=";
      // get_if returns null for a value of another type, so such a field appears as its key and
      // "=" only.
      if (auto* s = std::get_if<std::string>(&f.value)) line += *s;
      if (auto* err = std::get_if<vemora::Error>(&f.value)) line += err->Message();
    }
    return line;
  }
};

TEST(HealthzHandlerTest, WriteFailureIsLoggedWithFields) {
  testing::LogCapture log;
  logger::SetFormatter(std::make_unique<FieldCapture>());
  auto s = NewServer("vemora_exporter", "1.0.0");
  ResponseRecorder w;
  w.failWrites = true;
  ServerPeer::Healthz(*s, w, MakeRequest("POST", "/healthz"));
  // The status was already set when the body write failed, so the failure can only be logged and
  // not turned into a 500.
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(
      log.Contains("Failed to write healthz response to client method=POST path=/healthz "
                   "error=write tcp 127.0.0.1:9119->127.0.0.1:50000: broken pipe"))
      << ::testing::PrintToString(log.Lines());
}

TEST(NewServerTest, DefaultsAndVersion) {
  auto s = NewServer("vemora_exporter", "");
  EXPECT_EQ(s->Name, "vemora_exporter");
  // An empty version is replaced by a default, while a given one is kept, as the last check shows.
  EXPECT_EQ(s->Version, "1.0.0");
  EXPECT_EQ(s->CommonConfig, exporter::DefaultConfig());
  EXPECT_FALSE(s->Error);
  EXPECT_FALSE(s->ExitSignal.Fired());
  EXPECT_EQ(NewServer("x", "2.3.4")->Version, "2.3.4");
}

TEST(NewServerTest, PrintVersionLine) {
  testing::LogCapture log;
  NewServer("vemora_exporter", "")->PrintVersion();
  // Comparing all lines also shows that NewServer logs nothing itself.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO vemora_exporter version: 1.0.0\n"});
}

TEST(ExitTest, ClosesTheSignalOnceFromManyThreads) {
  auto s = NewServer("vemora_exporter", "1.0.0");
  std::vector<std::thread> threads;
  // The threads race to call Exit while this one waits for the signal. They hold s by reference,
  // so all of them must be joined before it goes out of scope.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&s] { s->Exit(); });
  s->ExitSignal.Wait();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(s->ExitSignal.Fired());
  // A further call after the signal has fired must have no effect.
  s->Exit();
  s->ExitSignal.Wait();  // a fired signal returns at once
}

}  // namespace
}  // namespace vemora::server
