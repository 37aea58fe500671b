/*
 * Runs a real Prometheus child process against one scrape target, and a small HTTP endpoint that
 * serves a metrics registry and notes what its scrapers negotiated. Start writes a config into a
 * fresh temporary directory, launches the process and polls it until ready; queries then go
 * through HttpGet to its loopback port. The endpoint works on its own thread and shares its list
 * of exchanges with the test thread under a mutex. EnterPrivateNetwork has to come before servers
 * and threads are started, because sockets and threads keep the network namespace they were
 * created in.
 */
#include "e2e/prometheus_harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace vemora::e2e {
namespace {

using namespace std::chrono_literals;

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make curl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Percent-encodes everything outside the RFC 3986 unreserved set. For example '{' is 0x7B: the
// high nibble 7 and low nibble 11 index the table and give "%7B". A '+' in an expression becomes
// "%2B", as it could otherwise be decoded as a space.
std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte would be negative, which is invalid for isalnum and would
    // index before the hex table.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writeFile(const std::string& path, const std::string& text) {
  // Without O_CREAT this only writes to files that already exist, such as the /proc entries below.
  // The text goes out in a single write because the kernel takes an id map in one call.
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string lowerCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back.
// The socket is closed before returning, so the port is not reserved; 0 means no port was found.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

HttpAnswer HttpGet(const std::string& url, const std::vector<std::string>& headers) {
  ensureCurl();
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy string also overrides proxy environment variables, so loopback requests go
  // direct.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // On a transport failure or timeout the status keeps its initial value, though the body may
  // already hold partial data. Callers should therefore check the status first.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    // The string belongs to the curl handle and must be copied before the cleanup below. The
    // header list likewise has to outlive the transfer, since curl does not copy it.
    if (type) answer.contentType = type;
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return answer;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Close-on-exec drops this descriptor in the child, while the copies made by dup2 stay open as
  // stdout and stderr. Appending lets successive processes share one log.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The child calls execv without a PATH search, so argv[0] must be a path. If exec fails,
  // _exit(127) ends the child without running the parent's exit handlers or flushing its copied
  // stdio buffers.
  pid_ = ::fork();
  if (pid_ == 0) {
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
}

ChildProcess::~ChildProcess() {
  Stop();
}

// Besides answering, this reaps a child that has ended and stores its status: the exit code, or -1
// after a signal. Once status_ is set the pid is never waited for or signalled again, which
// matters because the system may reuse it.
bool ChildProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
  }
  return true;
}

int ChildProcess::Stop() {
  if (pid_ <= 0) return -1;
  // With a positive pid, Running returns false only once status_ is set, so the dereference is
  // valid. This also makes repeated calls harmless: they return the stored result.
  if (!Running()) return *status_;
  ::kill(pid_, SIGTERM);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;) {
    if (!Running()) return *status_;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait collects the child after the ten-second grace
  // period has run out.
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  status_ = -1;
  return *status_;
}

std::unique_ptr<PrometheusServer> PrometheusServer::Start(const std::string& target,
                                                          const std::vector<std::string>& extraArgs,
                                                          std::string& error) {
  std::unique_ptr<PrometheusServer> server(new PrometheusServer());
  char dirTemplate[] = "/tmp/vemora-prometheus-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  server->dir_ = dirTemplate;
  // The temporary stream is flushed and closed at the end of this statement, so the config is
  // complete before the server reads it.
  std::ofstream(server->dir_ / "prometheus.yml") << "global:\n"
                                                    "  scrape_interval: 1s\n"
                                                    "  scrape_timeout: 1s\n"
                                                    "scrape_configs:\n"
                                                    "  - job_name: vemora\n"
                                                    "    static_configs:\n"
                                                    "      - targets: ['"
                                                 << target << "']\n";

  // The port may be taken between FreePort and the server's bind: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = FreePort();
    std::vector<std::string> argv = {
        "/usr/bin/prometheus", "--config.file=" + (server->dir_ / "prometheus.yml").string(),
        "--storage.tsdb.path=" + (server->dir_ / "data").string(),
        "--web.listen-address=127.0.0.1:" + std::to_string(server->port_), "--log.level=warn"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    server->process_ = std::make_unique<ChildProcess>(argv, server->dir_ / "prometheus.log");
    const std::string ready = "http://127.0.0.1:" + std::to_string(server->port_) + "/-/ready";
    // A child that exits early, for instance because its port was taken, ends this loop at once
    // and the next attempt picks a new port. One that runs but never becomes ready uses up the
    // deadline and is stopped.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline && server->process_->Running();) {
      if (HttpGet(ready).status == 200) return server;
      std::this_thread::sleep_for(200ms);
    }
    server->process_->Stop();
  }
  // The log is copied into the error now, because returning destroys the server object and its
  // directory with it.
  error = "Prometheus did not become ready; its log:\n" + server->Log();
  return nullptr;
}

PrometheusServer::~PrometheusServer() {
  // The process has to end before its directory is removed, or it could still be writing there.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (process_) process_->Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PrometheusServer::Log() const {
  return readFile(dir_ / "prometheus.log");
}

std::optional<std::string> PrometheusServer::QueryValue(const std::string& expression) const {
  auto answer = HttpGet("http://127.0.0.1:" + std::to_string(port_) +
                        "/api/v1/query?query=" + urlEncode(expression));
  if (answer.status != 200) return std::nullopt;
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},
  //  "value":[1765800000.123,"42"]}]}}: exactly one series expected.
  static const std::regex value(R"re("value":\[[0-9.e+]+,"([^"]*)"\])re");
  // The iterators refer to both the body and the regex, so both must outlive them. The sample
  // above yields "42"; an empty result or two series gives nullopt.
  auto begin = std::sregex_iterator(answer.body.begin(), answer.body.end(), value);
  if (std::distance(begin, std::sregex_iterator()) != 1) return std::nullopt;
  return (*begin)[1].str();
}

// Polls until the value equals `expected` as text, so "1" does not match "1.0"; an empty
// `expected` accepts any value. On timeout the last result is returned even if it differs, so the
// caller must still compare it.
std::optional<std::string> PrometheusServer::WaitForValue(const std::string& expression,
                                                          const std::string& expected,
                                                          int seconds) const {
  std::optional<std::string> last;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < deadline;) {
    last = QueryValue(expression);
    if (last && (expected.empty() || *last == expected)) return last;
    std::this_thread::sleep_for(250ms);
  }
  return last;
}

StandInExporter::StandInExporter(std::shared_ptr<prom::Registry> registry)
    : handler_(std::move(registry)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  // The port is stored before the thread starts. If setup failed above, no thread exists and the
  // destructor skips the join.
  thread_ = std::thread([this] { serve(); });
}

StandInExporter::~StandInExporter() {
  stop_ = true;
  // The thread must be finished before the listening socket is closed, as it still polls that
  // descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

std::vector<std::pair<std::string, std::string>> StandInExporter::Exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

void StandInExporter::serve() {
  while (!stop_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    // The 100 ms timeout lets the loop notice stop_ when no client connects. Connections are
    // handled one at a time.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void StandInExporter::handle(int fd) {
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the headers, or until the size cap. A client that stays
  // silent for five seconds is dropped without a reply or a recorded exchange.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string accept, acceptEncoding;
  std::istringstream lines(request.substr(0, request.find("\r\n\r\n")));
  std::string line;
  // "Accept: text/plain\r" loses its '\r' and leading space and is stored as "text/plain". The
  // path is not examined, and a repeated header keeps its last value.
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = lowerCase(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "accept") accept = value;
    if (name == "accept-encoding") acceptEncoding = value;
  }
  auto response = handler_.Serve(accept, acceptEncoding);
  std::string contentType;
  // The status line keeps the space before its empty reason phrase, as HTTP/1.1 requires.
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " \r\n";
  for (const auto& [key, value] : response.headers) {
    out += key + ": " + value + "\r\n";
    if (key == "Content-Type") contentType = value;
  }
  out +=
      "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += response.body;
  {
    // Recorded before sending, so a client that has its answer can already find the exchange in
    // Exchanges().
    std::lock_guard lock(mu_);
    exchanges_.emplace_back(accept, contentType);
  }
  std::size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    auto n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string EnterPrivateNetwork() {
  // The static initializer runs once and later calls return the same result; an empty string means
  // success.
  static std::string result = [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      // Without root: a user namespace of our own grants the right to a network one.
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("cannot create a network namespace: ") + std::strerror(errno);
      }
      // Without privileges the kernel refuses a gid_map write until setgroups is denied, so this
      // comes first.
      writeFile("/proc/self/setgroups", "deny");
      // The fields are inside id, outside id and count: "0 1000 1" makes user 1000 appear as root
      // inside.
      if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return std::string("cannot map the user into the namespace");
      }
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with loopback down. The current flags are read first so that setting
    // IFF_UP keeps the others.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up ? std::string() : std::string("cannot bring the loopback interface up");
  }();
  return result;
}

}  // namespace vemora::e2e
