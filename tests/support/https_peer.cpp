/*
 * A TLS server run by threads inside the test process, together with gzip body builders and ports
 * that refuse or never answer a connect. The constructor finishes all setup before it starts one
 * accept thread, which gives each socket to a worker; the worker loops over head, optional early
 * reply, body, record and reply. The threads and the callers share one State: its mutex guards the
 * stop flag, sockets, workers, record and connection count. Stop sets the flag and shuts the
 * sockets down to wake blocked calls, then joins the acceptor before the workers.
 */
#include "support/https_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/http/http.hpp"

namespace vemora::testing {

// The fields from `handler` to `port` are set before the accept thread starts and stay unchanged
// after that, so the threads read them without a lock. The plain fields after `stopCv` are shared
// and need `mu`.
struct HttpsPeer::State {
  Handler handler;
  EarlyHandler early;
  std::chrono::milliseconds handshakeDelay{0};
  std::chrono::milliseconds bodyDelay{0};
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::vector<ReceivedRequest> requests;
  // Sockets being served. A worker removes its own entry and closes the socket under one lock, so
  // Stop cannot shut down a descriptor number that has since been reused.
  std::vector<int> openFds;
  // Finished threads stay here until Stop joins them, so the list grows by one for each connection
  // served.
  std::vector<std::thread> workers;
  int connections = 0;

  // Sleeps for `d` unless the peer stops first; false when stopping.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The wait gives back the predicate's value: a timeout yields false, so the sleep counts as
    // complete, while a stop that is already set ends it at once. `mu` is released during the
    // wait.
    return !stopCv.wait_for(lock, d, [this] { return stopping; });
  }
  bool isStopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }
};

namespace {

std::string lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Buffered reads and full writes over one TLS connection.
class TlsStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  // Reads more bytes into the buffer; false on end or error.
  bool fill() {
    char chunk[16384];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    // A closed connection, a TLS error and a socket shut down by Stop all end here alike; the
    // callers only need to know that no more bytes come.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Cuts one CRLF-ended line out of the buffer and hands it over without the CRLF. Whatever
  // follows stays buffered for the next read.
  bool readLine(std::string& line) {
    for (;;) {
      const auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      // Reached only while no CRLF is buffered, so this bounds an unterminated line: once more
      // than 65536 bytes are held without one, the read gives up.
      if (buf_.size() > 65536 || !fill()) return false;
    }
  }

  // Reads and discards `n` bytes.
  bool skip(std::uint64_t n) {
    while (n > 0) {
      if (buf_.empty() && !fill()) return false;
      // Takes no more than is buffered and no more than is wanted. With n = 100 and 30 bytes
      // buffered, 30 go first and 70 wait for the next fill; bytes beyond the body stay for the
      // next request.
      const auto take = std::min<std::uint64_t>(n, buf_.size());
      buf_.erase(0, static_cast<std::size_t>(take));
      n -= take;
    }
    return true;
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so a large view goes out in calls of at most 1 MiB. Empty
      // data makes no call and counts as written.
      const int n = SSL_write(ssl_, data.data(),
                              static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  // Not owned: `serve` frees it after the stream has gone out of scope.
  SSL* ssl_;
  // Received but not yet consumed. One fill can bring a head, its body and the start of the next
  // request, so one stream has to serve the whole connection.
  std::string buf_;
};

// Reads the head of one request; false when the connection has ended.
bool readHead(TlsStream& in, ReceivedRequest& req) {
  std::string line;
  if (!in.readLine(line)) return false;
  const auto sp1 = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which makes the target the 2 characters from
  // 4. With no space at all, sp1 + 1 wraps to 0 and the check below rejects the line.
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    if (!in.readLine(line)) return false;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // A value of blanks only finds no other character, and erasing up to npos leaves it empty.
    // Trailing blanks are kept.
    value.erase(0, value.find_first_not_of(" \t"));
    // Names are stored in lower case because the lookups in `readBody` and `serve` use lower-case
    // keys. When a header is repeated, the last value wins.
    req.headers[lower(line.substr(0, colon))] = value;
  }
  return true;
}

// Reads the body announced by the head.
bool readBody(TlsStream& in, ReceivedRequest& req) {
  // The body is counted and dropped, not kept. Chunked encoding takes precedence over
  // Content-Length, and a request with neither has no body.
  std::string line;
  if (auto it = req.headers.find("transfer-encoding");
      it != req.headers.end() && lower(it->second).find("chunked") != std::string::npos) {
    req.chunked = true;
    for (;;) {
      if (!in.readLine(line)) return false;
      // The size is hexadecimal and parsing stops at the first other character, so a chunk
      // extension is ignored: "1a;x=1" gives 26.
      const std::uint64_t size = std::stoull(line, nullptr, 16);
      if (size == 0) {
        // Trailers, then the blank line.
        do {
          if (!in.readLine(line)) return false;
        } while (!line.empty());
        break;
      }
      // The extra readLine takes the CRLF that closes the chunk's data; without it the next size
      // line would read as empty.
      if (!in.skip(size) || !in.readLine(line)) return false;
      req.bodyBytes += size;
    }
  } else if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
    // Set before the bytes are read, so a request whose body is cut off is recorded with the
    // length it announced. The chunked path counts only chunks that arrived in full.
    req.bodyBytes = std::stoull(cl->second);
    if (!in.skip(req.bodyBytes)) return false;
  }
  return true;
}

// False tells `serve` to end the connection: the peer is stopping, the reply is a hang-up, or a
// write failed.
bool writeReply(HttpsPeer::State& state, TlsStream& out, const ReceivedRequest& req,
                const Reply& reply) {
  if (reply.delay.count() > 0 && !state.sleepFor(reply.delay)) return false;
  if (reply.hangUp) return false;
  // Tests whether `generatedBytes` is set, not its value, so a set 0 still overrides `body` and
  // announces an empty one.
  const std::uint64_t length =
      reply.generatedBytes ? *reply.generatedBytes : static_cast<std::uint64_t>(reply.body.size());
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::StatusText(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (reply.close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!out.write(head)) return false;
  // A HEAD answer carries the Content-Length of the body but never the body itself.
  if (req.method == "HEAD") return true;
  if (!reply.generatedBytes && !reply.paceBody) return out.write(reply.body);
  if (!reply.generatedBytes) {
    for (std::string_view left = reply.body; !left.empty();) {
      if (reply.pieceDelay.count() > 0 && !state.sleepFor(reply.pieceDelay)) return false;
      // `pieceSize` has to be at least 1, since a zero-length piece would never shorten what is
      // left.
      const auto n = std::min(left.size(), reply.pieceSize);
      if (!out.write(left.substr(0, n))) return false;
      left.remove_prefix(n);
    }
    return true;
  }
  // One piece is reused for the whole body, so memory stays at `pieceSize` however large the
  // length. With 65536, a length of 150000 goes out as 65536, 65536 and 18928.
  const std::string piece(reply.pieceSize, 'x');
  for (std::uint64_t left = length; left > 0;) {
    if (reply.pieceDelay.count() > 0 && !state.sleepFor(reply.pieceDelay)) return false;
    // Without a `pieceDelay` there is no sleep to notice a stop, so the flag is polled before each
    // piece; a practically endless body ends this way too.
    if (state.isStopping()) return false;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (!out.write(std::string_view(piece).substr(0, n))) return false;
    left -= n;
  }
  return true;
}

std::string localAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  const void* raw =
      addr.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
  if (::inet_ntop(addr.ss_family, raw, text, sizeof text) == nullptr) return "";
  return text;
}

// Runs one connection on its own worker thread, from the handshake to the close, and closes `fd`
// at the end. Every way out of the loop leads through the same cleanup.
void serve(const std::shared_ptr<HttpsPeer::State>& state, int fd, int connection) {
  const std::string address = localAddress(fd);
  SSL* ssl = SSL_new(state->ctx);
  SSL_set_fd(ssl, fd);
  // The delay is spent on this worker, so the accept thread goes on taking other connections
  // meanwhile.
  const bool waited = state->handshakeDelay.count() == 0 || state->sleepFor(state->handshakeDelay);
  if (waited && SSL_accept(ssl) == 1) {
    TlsStream stream(ssl);
    for (;;) {
      ReceivedRequest req;
      if (!readHead(stream, req)) break;
      req.connection = connection;
      req.address = address;
      std::optional<Reply> early = state->early ? state->early(req) : std::nullopt;
      // A failed or hung-up early reply leaves the loop before the request is recorded.
      if (early && !writeReply(*state, stream, req, *early)) break;
      if (early && early->holdBody.count() > 0 && !state->sleepFor(early->holdBody)) break;
      if (state->bodyDelay.count() > 0 && !state->sleepFor(state->bodyDelay)) break;
      // The result is checked only after the request has been stored, so a request with a cut-off
      // body still shows up in `Requests`. It is stored before the handler runs, so a client that
      // holds an ordinary reply can rely on finding its request there.
      const bool bodyRead = readBody(stream, req);
      {
        std::lock_guard lock(state->mu);
        state->requests.push_back(req);
      }
      if (!bodyRead) break;
      // An early reply replaces the handler's, which is then not called. Copying it here lets the
      // `close` test below cover both kinds.
      const Reply reply = early ? *early : state->handler(req);
      if ((!early && !writeReply(*state, stream, req, reply)) || reply.close) break;
      if (auto it = req.headers.find("connection");
          it != req.headers.end() && lower(it->second) == "close") {
        break;
      }
    }
    // Sends the TLS close notification without waiting for the client's own, so a client can tell
    // an orderly end from a cut connection.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Held to the end of the function, so that removing the entry and closing the socket are one
  // step as seen by Stop.
  std::lock_guard lock(state->mu);
  state->openFds.erase(std::remove(state->openFds.begin(), state->openFds.end(), fd),
                       state->openFds.end());
  ::close(fd);
}

void acceptLoop(const std::shared_ptr<HttpsPeer::State>& state) {
  for (;;) {
    const int fd = ::accept(state->listenFd, nullptr, nullptr);
    if (fd < 0) {
      // Stop shuts the listener down to make accept fail; the flag set before that tells this
      // expected failure from others.
      if (state->isStopping()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // With Nagle's algorithm off, small pieces leave when they are written, which keeps the pacing
    // of `pieceDelay` visible on the wire.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(state->mu);
    // Stop may have walked `openFds` while this connection was being accepted. Nothing would shut
    // it down later, so it is closed here and gets no worker.
    if (state->stopping) {
      ::close(fd);
      return;
    }
    state->openFds.push_back(fd);
    const int connection = ++state->connections;
    // Started under `mu`, so Stop sees the socket and its thread together. The lambda's copy of
    // `state` keeps the state alive for the worker.
    state->workers.emplace_back([state, fd, connection] { serve(state, fd, connection); });
  }
}

// Shared by the whole file, so failures in the gzip builders and `BlackholePort` carry the same
// message prefix.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("HTTPS peer: ") + what);
}

}  // namespace

HttpsPeer::HttpsPeer(const TestCa& ca, Handler handler, PeerOptions options)
    : state_(std::make_shared<State>()) {
  // A client that hangs up mid-body must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  state_->handler = std::move(handler);
  state_->early = std::move(options.early);
  state_->handshakeDelay = options.handshakeDelay;
  state_->bodyDelay = options.bodyDelay;
  const CertKey leaf = ca.Issue(options.names);

  state_->ctx = SSL_CTX_new(TLS_server_method());
  check(state_->ctx != nullptr, "TLS context");
  // The memory BIO reads from the PEM string without copying it, so `leaf` has to live until the
  // certificate and key are parsed.
  BIO* certBio = BIO_new_mem_buf(leaf.certPem.data(), static_cast<int>(leaf.certPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(leaf.keyPem.data(), static_cast<int>(leaf.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  check(cert && key, "read certificate");
  check(SSL_CTX_use_certificate(state_->ctx, cert) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(state_->ctx, key) == 1, "use key");
  // The context took its own references above; these calls drop only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);

  const bool v6 = options.address.find(':') != std::string::npos;
  state_->listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(state_->listenFd >= 0, "socket");
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  if (v6) {
    // "::" answers over both families.
    const int off = 0;
    ::setsockopt(state_->listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    check(::inet_pton(AF_INET6, options.address.c_str(), &in6->sin6_addr) == 1, "listen address");
    in6->sin6_port = htons(options.port);
    addrLen = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    check(::inet_pton(AF_INET, options.address.c_str(), &in->sin_addr) == 1, "listen address");
    in->sin_port = htons(options.port);
    addrLen = sizeof *in;
  }
  check(::bind(state_->listenFd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0, "bind");
  if (options.receiveBuffer > 0) {
    // Set before listen, so that accepted connections inherit it with their
    // window scale.
    ::setsockopt(state_->listenFd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                 sizeof options.receiveBuffer);
  }
  if (!options.congestion.empty()) {
    // Accepted connections inherit a congestion control set on the listener.
    check(::setsockopt(state_->listenFd, IPPROTO_TCP, TCP_CONGESTION, options.congestion.data(),
                       static_cast<socklen_t>(options.congestion.size())) == 0,
          "congestion control");
  }
  // From here the kernel queues connections, so a client may connect as soon as the constructor
  // returns, even before the accept thread runs.
  check(::listen(state_->listenFd, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because port 0 in the options lets the system choose. The port
  // field's place depends on the family.
  state_->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Comes last, since the thread reads the state set above without a lock.
  state_->acceptor = std::thread([state = state_] { acceptLoop(state); });
}

HttpsPeer::~HttpsPeer() {
  Stop();
}

void HttpsPeer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    // A second call, such as the destructor's after an explicit Stop, ends here, so joining and
    // freeing happen once.
    if (state_->stopping) return;
    state_->stopping = true;
    // Wakes blocked accept/read/write calls; each thread closes its own socket.
    ::shutdown(state_->listenFd, SHUT_RDWR);
    for (const int fd : state_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopCv.notify_all();
  // Joined first: once the acceptor has ended no worker can be added, so the list taken below is
  // complete.
  state_->acceptor.join();
  {
    std::lock_guard lock(state_->mu);
    // Moved out so that the joins run without `mu`, which every worker needs to finish its
    // cleanup.
    workers = std::move(state_->workers);
  }
  for (auto& worker : workers) worker.join();
  ::close(state_->listenFd);
  // Freed after the joins, because workers create their TLS sessions from it.
  SSL_CTX_free(state_->ctx);
}

std::uint16_t HttpsPeer::Port() const {
  return state_->port;
}

std::string HttpsPeer::Url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

std::vector<ReceivedRequest> HttpsPeer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int HttpsPeer::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 selects the 32 KiB window and the added 16 asks zlib for a gzip header and trailer instead
  // of its own format.
  check(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "deflate");
  // deflateBound covers the worst case for a single finishing call, which is why one deflate below
  // must reach the end of the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Compresses three MiB of zeros at most and repeats the compressed block for the rest, then writes
// a trailer for the full size, so the cost hardly grows with `mebibytes`.
std::string GzipZeros(std::uint64_t mebibytes) {
  constexpr std::size_t kMiB = 1 << 20;
  check(mebibytes >= 1, "bomb size");
  const std::string zeros(kMiB, '\0');
  z_stream z{};
  check(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK,
        "deflate");
  std::string buf(kMiB, '\0');
  // A full flush ends each MiB byte-aligned with the history reset, so once the
  // output settles the same block stands for every further MiB.
  auto run = [&](int flush, std::size_t inputBytes) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(inputBytes);
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, flush);
    return buf.substr(0, buf.size() - z.avail_out);
  };
  const std::string first = run(Z_FULL_FLUSH, kMiB);  // gzip header + block
  const std::string block = run(Z_FULL_FLUSH, kMiB);
  // A third run has to match the second; otherwise repeating the block would not give a valid
  // stream.
  check(run(Z_FULL_FLUSH, kMiB) == block, "repeatable block");
  std::string finish = run(Z_FINISH, 0);  // final empty block + 8-byte trailer
  deflateEnd(&z);
  // Drops zlib's own trailer, whose checksum and length cover the three MiB fed in here and not
  // `mebibytes`.
  finish.resize(finish.size() - 8);

  std::string out = first;
  out.reserve(first.size() + block.size() * mebibytes + 16);
  // Starts at 1 because `first` already holds one MiB: for 3 MiB the stream is `first` and two
  // blocks.
  for (std::uint64_t i = 1; i < mebibytes; ++i) out += block;
  out += finish;
  const uLong crcMiB = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  uLong crc = crcMiB;
  // Derives the checksum of the joined data from the two checksums and the second length, without
  // going over the zeros again.
  for (std::uint64_t i = 1; i < mebibytes; ++i) crc = crc32_combine(crc, crcMiB, kMiB);
  // Gzip stores the length modulo 2^32, so 4096 MiB gives 0 and 4097 MiB gives 1048576.
  const auto size = static_cast<std::uint32_t>((mebibytes * kMiB) & 0xffffffffULL);
  // Both trailer fields are little-endian: a size of 3 MiB, 0x300000, is written as 00 00 30 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
}

std::uint16_t ClosedPort() {
  // The port is left at 0 for the system to choose and the socket never listens, so a connect is
  // refused. Nothing reserves the port after the close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

BlackholePort::BlackholePort() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 0) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Never accepted: these fill the queue (a backlog of 0 holds one).
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the
    // constructor. The sockets stay open in `fillers_` to keep their places.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Let the fillers' handshakes land in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

BlackholePort::~BlackholePort() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listenFd_);
}

}  // namespace vemora::testing
