/*
 * Runs a small HTTPS server with one accepting thread and one thread for each connection, and
 * supplies a handler that serves the files below a directory. Start loads the certificate, binds
 * and launches acceptLoop; each accepted socket goes to serve, which reads one request head, calls
 * the handler, writes the answer and closes. mu_ guards the open sockets and the connection
 * threads, which Stop needs to wake and join them.
 */
#include "devrelease/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace corvane::devrelease {

namespace {

// A request head larger than this is refused.
constexpr size_t kMaxHead = 16 * 1024;
// A client that stops reading or writing for this long is dropped.
constexpr int kIdleSeconds = 30;

// SSL_write takes an int length, so one call gets at most 1 MiB; the loop then drops the n bytes
// that were taken. False means that the connection is no longer usable.
bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Owns the TLS context. ~HttpsServer runs Stop before its members are destroyed, so the connection
// threads are joined by the time the context is freed.
struct HttpsServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& host, uint16_t port,
                                                        const devedge::CertFiles& certs, Handler handler) {
  // A client that hangs up mid-body (as the update client does with a body
  // that never ends) must fail a write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->impl_ = std::make_unique<Impl>();
  s->handler_ = std::move(handler);
  s->host_ = host;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  s->impl_->ctx = ctx;
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, certs.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return Errorf("devrelease: cannot load the certificate {}", certs.server_cert);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("devrelease: socket: {}", std::strerror(errno));
  // Stored at once, so that the early returns below close the socket through the destructor of s.
  s->listenFd_ = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return Errorf("devrelease: bad IPv4 address {}", host);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    return Errorf("devrelease: listen {}:{}: {}", host, port, std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // getsockname has put the bound address into sa, so for port 0 this is the port that the kernel
  // chose.
  s->port_ = ntohs(sa.sin_port);
  // The thread keeps a bare pointer. It stays valid when the unique_ptr is handed to the caller,
  // since the object itself does not move, and the destructor joins the thread.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

HttpsServer::~HttpsServer() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string HttpsServer::BaseURL() const { return "https://" + host_ + ":" + std::to_string(port_); }

// The acceptor is joined first, so that nothing is added to conns_ after the swap. shutdown then
// wakes threads blocked on their sockets, and they are joined outside mu_ because each takes it in
// order to finish. A repeated call returns at once, without waiting for a first one still at work.
void HttpsServer::Stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void HttpsServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit bounds how long the loop takes to notice stop_; a plain accept could block
    // with no client in sight.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Covers both insertions, so a connection that ends at once cannot erase its descriptor before
    // it was added.
    std::lock_guard lock(mu_);
    open_.insert(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // A client that closes, times out or reaches the size limit without sending the blank line
    // gets no HTTP answer, only a closed connection.
    if (head.find("\r\n\r\n") != std::string::npos) {
      Request req;
      std::string line = head.substr(0, head.find("\r\n"));
      size_t a = line.find(' '), b = line.find(' ', a + 1);
      req.method = line.substr(0, a);
      // For "GET /x HTTP/1.1", a is 3 and b is 6, so the target is the 6 - 3 - 1 = 2 characters
      // "/x". Without a second space it runs to the end of the line.
      if (a != std::string::npos) req.target = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      Response r = handler_(req);
      ++requests_;
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason) + "\r\n";
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      if (!r.omitLength) {
        // declaredLength wins over the body size; ServeDir needs that, as its content comes from
        // r.more while r.body stays empty.
        out += "Content-Length: " + std::to_string(r.declaredLength.value_or(static_cast<int64_t>(r.body.size()))) +
               "\r\n";
      }
      out += "Connection: close\r\n\r\n";
      // HEAD gets the same headers, length included, but no content.
      if (req.method != "HEAD") out += r.body;
      bool ok = writeAll(ssl, out);
      std::string chunk;
      while (ok && r.more && req.method != "HEAD" && !stop_ && r.more(chunk)) ok = writeAll(ssl, chunk);
      // Sent only after a complete answer, so a client can tell a finished transfer from one that
      // was cut off.
      if (ok) SSL_shutdown(ssl);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  // Erased and closed under one lock, so that Stop cannot shut down a descriptor number already
  // reused for something else.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

Response TextResponse(int status, std::string reason, std::string body) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

Handler ServeDir(const std::string& dir, std::function<void(const Request&, int)> logRequest) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Symbolic links are resolved here as they are for each requested file, so that the two paths
  // can be compared.
  fs::path root = fs::weakly_canonical(fs::absolute(dir), ec);
  return [root, logRequest](const Request& req) {
    auto answer = [&](Response r) {
      if (logRequest) logRequest(req, r.status);
      return r;
    };
    const Response notFound = TextResponse(404, "Not Found", "not found\n");
    if (req.method != "GET" && req.method != "HEAD") {
      return answer(TextResponse(405, "Method Not Allowed", "GET only\n"));
    }
    std::string path = req.target.substr(0, req.target.find('?'));
    // Percent escapes are not decoded; a target that contains one is answered 404.
    if (path.empty() || path[0] != '/' || path.find('%') != std::string::npos) return answer(notFound);
    std::error_code err;
    fs::path file = fs::weakly_canonical(root / path.substr(1), err);
    // The file lies below root only if every component of root matches. With root /srv/rel,
    // "/../x" resolves to /srv/x and differs at "rel"; /srv/release differs there too, although it
    // would pass a plain string prefix test.
    auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (err || rootEnd != root.end() || !fs::is_regular_file(file, err)) return answer(notFound);
    // Shared, so that copies of the response use one open stream and one read position.
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*in) return answer(notFound);
    Response r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.declaredLength = static_cast<int64_t>(fs::file_size(file, err));
    r.more = [in](std::string& chunk) {
      // Hands out up to 64 KiB a call and returns false at the end: a file of 70,000 bytes gives
      // 65,536, then 4,464, then an empty chunk that stops the loop in serve.
      chunk.resize(1 << 16);
      in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.resize(static_cast<size_t>(in->gcount()));
      return !chunk.empty();
    };
    return answer(r);
  };
}

}  // namespace corvane::devrelease
