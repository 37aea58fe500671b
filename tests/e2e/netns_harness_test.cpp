// The simulated internet itself: a made-up host name served over HTTPS by a
// local peer inside a fresh namespace, trusted there and nowhere else.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace vemora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHost = "speed.vemora-simulated.test";
constexpr const char* kPort = "8443";  // the namespace is ours alone: no clash possible

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void mustRun(const std::vector<std::string>& argv) {
  CommandResult r = RunCommand(argv, 60s);
  ASSERT_EQ(r.exitCode, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                           << r.output;
}

// A CA and a server certificate for `host` signed by it, made with the openssl
// tool in `dir`: ca.crt, server.crt, server.key.
void makeCertificates(const fs::path& dir, const std::string& host) {
  auto p = [&](const char* name) { return (dir / name).string(); };
  mustRun({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           p("ca.key"),
           "-out",
           p("ca.crt"),
           "-days",
           "2",
           "-subj",
           "/CN=Vemora Simulated Test CA",
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + host});
  {
    std::ofstream ext(p("server.ext"));
    ext << "subjectAltName=DNS:" << host << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  mustRun({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey",
           p("ca.key"), "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile",
           p("server.ext")});
}

class NetnsHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << "network namespace harness unavailable: " << reason;
    for (const char* tool : {"openssl", "curl"}) {
      if (RunCommand({"sh", "-c", std::string("command -v ") + tool}).exitCode != 0) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
  }
};

TEST_F(NetnsHarnessTest, MadeUpHostIsServedAndTrustedOnlyInsideTheNamespace) {
  std::string systemBundleBefore = readAll("/etc/ssl/certs/ca-certificates.crt");
  auto ns = NetworkNamespace::Create({kHost});
  const fs::path& dir = ns->TempDir();
  ASSERT_NO_FATAL_FAILURE(makeCertificates(dir, kHost));
  ns->TrustCa(dir / "ca.crt");

  BackgroundProcess& server =
      ns->Start({"openssl", "s_server", "-accept", kPort, "-cert", (dir / "server.crt").string(),
                 "-key", (dir / "server.key").string(), "-www"});

  const std::string url = std::string("https://") + kHost + ":" + kPort + "/";
  const std::vector<std::string> curl = {"curl", "-sS", "--fail", "--max-time", "20", url};

  // Wait generously for the server to listen; fail early if it died.
  CommandResult inside;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    ASSERT_TRUE(server.Running()) << "s_server ended: " << server.Output();
    inside = ns->Run(curl, 30s);
    if (inside.exitCode == 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);

  // Name resolved through the namespace's hosts file, certificate verified
  // against the test CA, no -k.
  ASSERT_EQ(inside.exitCode, 0) << inside.output;
  EXPECT_NE(inside.output.find("s_server"), std::string::npos) << inside.output;

  // In the namespace but without the bundle: the peer is there, the CA is not
  // trusted (curl's certificate-problem exit code).
  CommandResult untrusted =
      RunCommand({"ip", "netns", "exec", ns->Name(), "curl", "-sS", "--max-time", "20", url}, 30s);
  EXPECT_EQ(untrusted.exitCode, 60) << untrusted.output;

  // On the host: the name does not resolve, the CA is not trusted, and the
  // system bundle is untouched.
  EXPECT_NE(RunCommand({"getent", "hosts", kHost}).exitCode, 0);
  CommandResult verify =
      RunCommand({"openssl", "verify", "-CAfile", "/etc/ssl/certs/ca-certificates.crt",
                  (dir / "server.crt").string()});
  EXPECT_NE(verify.exitCode, 0) << verify.output;
  CommandResult verifyInside =
      ns->Run({"openssl", "verify", "-CAfile", "/etc/ssl/certs/ca-certificates.crt",
               (dir / "server.crt").string()});
  EXPECT_EQ(verifyInside.exitCode, 0) << verifyInside.output;
  EXPECT_EQ(readAll("/etc/ssl/certs/ca-certificates.crt"), systemBundleBefore);
}

TEST_F(NetnsHarnessTest, LoopbackIsUpAndHostsMapToIt) {
  auto ns = NetworkNamespace::Create({"a.example.test", "b.example.test"});
  CommandResult hosts = ns->Run({"getent", "hosts", "b.example.test"});
  EXPECT_EQ(hosts.exitCode, 0) << hosts.output;
  EXPECT_NE(hosts.output.find("127.0.0.1"), std::string::npos) << hosts.output;

  CommandResult lo = ns->Run({"ip", "-o", "link", "show", "lo"});
  EXPECT_NE(lo.output.find("UP"), std::string::npos) << lo.output;

  // Nothing but loopback: no route out of the namespace.
  CommandResult out = ns->Run({"ip", "route", "get", "192.0.2.1"});
  EXPECT_NE(out.exitCode, 0) << out.output;
}

TEST_F(NetnsHarnessTest, EverythingIsRemovedAlsoWhenATestFailsHalfway) {
  std::string name;
  fs::path tempDir;
  int pid = -1;
  try {
    auto ns = NetworkNamespace::Create({"c.example.test"});
    name = ns->Name();
    tempDir = ns->TempDir();
    pid = ns->Start({"sleep", "600"}).Pid();
    ASSERT_TRUE(fs::exists(fs::path("/etc/netns") / name / "hosts"));
    throw std::runtime_error("test step failed");
  } catch (const std::runtime_error&) {
  }

  EXPECT_EQ(RunCommand({"ip", "netns", "list"}).output.find(name), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path("/run/netns") / name));
  EXPECT_FALSE(fs::exists(fs::path("/etc/netns") / name));
  EXPECT_FALSE(fs::exists(tempDir));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(NetnsHarnessTest, LeftoversOfAProcessThatIsGoneAreSweptAway) {
  // A process id that is certainly free: a child that has ended and been reaped.
  BackgroundProcess gone({"true"}, fs::temp_directory_path() / "vemora-netns-gone.log");
  gone.Stop();
  fs::remove(fs::temp_directory_path() / "vemora-netns-gone.log");
  std::string stale = "vemora-t" + std::to_string(gone.Pid()) + "-1";
  mustRun({"ip", "netns", "add", stale});
  fs::create_directories(fs::path("/etc/netns") / stale);

  auto ns = NetworkNamespace::Create({});

  EXPECT_FALSE(fs::exists(fs::path("/run/netns") / stale));
  EXPECT_FALSE(fs::exists(fs::path("/etc/netns") / stale));
  if (fs::exists(fs::path("/run/netns") / stale)) RunCommand({"ip", "netns", "del", stale});
  fs::remove_all(fs::path("/etc/netns") / stale);
}

}  // namespace
}  // namespace vemora::testing
