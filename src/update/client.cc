#include "update/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>

#include "core/file.h"
#include "core/quote.h"
#include "core/scope_exit.h"

namespace corvane::update {

namespace {

// Redirects followed before a request is refused: a redirect when this many
// requests have been made fails, so at most four are followed.
constexpr int kMaxRequests = 5;
// A redirect's own body is read and dropped; it is never large.
constexpr size_t kMaxRedirectBody = 64 * 1024;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerScheme(const std::string& url) {
  size_t colon = url.find(':');
  std::string s = url.substr(0, colon == std::string::npos ? 0 : colon);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// A running SHA-256.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return hexOf(md, n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Receives the body of a 200 answer, chunk by chunk; an error stops the
// transfer and is returned as it is.
using BodySink = std::function<Error(std::string_view chunk)>;

// One request's progress, shared with libcurl's callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  size_t limit = 0;
  const BodySink* sink = nullptr;
  std::string url;  // as requested, redacted
  std::string statusLine;
  std::string location;  // of a redirect
  long code = 0;
  bool headersDone = false;
  bool redirect = false;
  size_t dropped = 0;  // bytes of a redirect's body
  Error stop;          // why a callback ended the transfer
  CURL* curl = nullptr;
};

// Only these answers send the client elsewhere; a 300 or a 304 with a
// Location header is an answer like any other that is not 200.
bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The status line without its protocol: "404 Not Found". HTTP/1.1 servers
// may leave out the reason phrase.
std::string statusText(const std::string& line, long code) {
  std::string s = line;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  size_t sp = s.find(' ');
  if (sp != std::string::npos) s = s.substr(sp + 1);
  if (s.empty()) s = std::to_string(code);
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x->statusLine = std::string(line);
    x->location.clear();
    x->headersDone = false;
    return line.size();
  }
  if (line != "\r\n" && line != "\n") {
    constexpr std::string_view kLocation = "location:";
    if (line.size() > kLocation.size() &&
        std::equal(kLocation.begin(), kLocation.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      std::string_view v = line.substr(kLocation.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      x->location = std::string(v);
    }
    return line.size();
  }
  // The end of one header block; an informational answer has another after it.
  curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &x->code);
  if (x->code >= 100 && x->code < 200) return line.size();
  x->headersDone = true;
  if (isRedirect(x->code) && !x->location.empty()) {
    x->redirect = true;
    return line.size();
  }
  if (x->code != 200) {
    x->stop = Errorf("update: GET {}: {}", x->url, statusText(x->statusLine, x->code));
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<uint64_t>(length) > x->limit) {
    x->stop = Errorf("update: {} is larger than expected", x->url);
    return 0;
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->redirect) {
    x->dropped += len;
    return x->dropped > kMaxRedirectBody ? 0 : len;
  }
  if (!x->headersDone) return 0;
  if (Error err = (*x->sink)(std::string_view(data, len))) {
    x->stop = err;
    return 0;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->Done() ? 1 : 0;
}

// A Location value resolved against the URL that answered with it.
std::string resolveURL(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return ref;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return ref;
  std::string s = out;
  curl_free(out);
  return s;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// GETs url, following redirects to https only, and streams a 200 answer's
// body into sink. A body that fails after it started is reported as
// "<bodyContext>: %w".
Error get(const Context& ctx, const HTTPClient& http, const std::string& url, size_t limit, const BodySink& sink,
          std::string_view bodyContext) {
  initCurl();
  std::string current = url;
  for (int requests = 0;;) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return Error::New("update: cannot start a request");
    Exchange x;
    x.ctx = &ctx;
    x.limit = limit;
    x.sink = &sink;
    x.url = redactURL(current);
    x.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(http.timeout).count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    if (!http.caPEM.empty()) {
      // Only the given certificates: neither the system's bundle nor its
      // directory of roots.
      curl_blob blob{const_cast<char*>(http.caPEM.data()), http.caPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    CURLcode rc = ctx.Done() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(c);
    ++requests;
    if (x.stop) return x.stop;
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Wrap(ctx.Err() ? ctx.Err() : kCanceled, "update");
    if (rc != CURLE_OK) {
      Error cause = Errorf("Get {}: {}", Quote(x.url), errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
      if (x.headersDone && !x.redirect) return Wrap(cause, bodyContext);
      return Wrap(cause, "update");
    }
    if (!x.redirect) return {};
    std::string next = resolveURL(current, x.location);
    if (lowerScheme(next) != "https") return Errorf("update: refusing redirect to {}", redactURL(next));
    if (requests >= kMaxRequests) return Error::New("update: too many redirects");
    current = next;
  }
}

}  // namespace

std::string newTempPath(const std::string& dir, std::string_view prefix) {
  // The names need to differ, not to be secret: the file is created with
  // O_EXCL. A failing random source still gives a name unique in this
  // process.
  static std::atomic<uint64_t> fallback{0};
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    uint64_t v = (static_cast<uint64_t>(::getpid()) << 32) ^ ++fallback;
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return JoinPath(dir, std::string(prefix) + hexOf(b, sizeof b) + std::string(kExeSuffix));
}

Result<HTTPClient> HTTPClient::WithCA(std::string pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int certs = 0;
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    X509_free(cert);
    ++certs;
  }
  ERR_clear_error();
  if (certs == 0) return Error::New("no certificate found in update CA file");
  HTTPClient c;
  c.caPEM = std::move(pem);
  return c;
}

std::string redactURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  char* password = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK || password == nullptr) return url;
  curl_free(password);
  curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return url;
  std::string s = out;
  curl_free(out);
  return s;
}

Result<CheckResult> Client::Check(const Context& ctx) const {
  if (Error err = checkHTTPS(URL)) return Errorf("update: manifest {}", err);
  if (Keys.empty()) return kNoKey;
  std::string body;
  BodySink sink = [&body](std::string_view chunk) -> Error {
    body.append(chunk.substr(0, kMaxManifestSize + 1 - body.size()));
    if (body.size() > kMaxManifestSize) return Error::New("update: manifest too large");
    return {};
  };
  if (Error err = get(ctx, HTTP.value_or(HTTPClient{}), URL, kMaxManifestSize, sink, "update: read manifest")) {
    return err;
  }
  auto m = Open(body, Keys, now());
  if (!m.ok()) return m.error();
  if (!Channel.empty() && m->Channel != Channel) {
    return Errorf("{}: got {}, want {}", kOtherChannel, Quote(m->Channel), Quote(Channel));
  }
  return CheckResult{std::move(*m), std::move(body)};
}

Result<std::string> Client::Download(const Context& ctx, const std::string& url, int64_t size,
                                     const std::string& sha256, const std::string& directory) const {
  if (Error err = Artifact{url, size, sha256}.validate()) return Wrap(err, "update");
  const std::string path = newTempPath(directory, ".download-");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap(NewPathError("open", path, errno), "update: download");
  File f(fd, path);
  ScopeExit remove([&] {
    f.Close();
    ::unlink(path.c_str());
  });

  // At most size + 1 bytes are taken: one more than declared is enough to
  // refuse a body that would never end.
  const uint64_t cap = static_cast<uint64_t>(size) + 1;
  uint64_t count = 0;
  Hasher hash;
  BodySink sink = [&](std::string_view chunk) -> Error {
    chunk = chunk.substr(0, cap - count);
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(f.fd(), chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wrap(NewPathError("write", path, errno), "update: download");
      }
      off += static_cast<size_t>(n);
    }
    hash.Add(chunk);
    count += chunk.size();
    if (count >= cap) return Errorf("update: downloaded {} bytes, manifest says {}", count, size);
    return {};
  };
  if (Error err = get(ctx, HTTP.value_or(HTTPClient{}), url, static_cast<size_t>(size), sink, "update: download")) {
    return err;
  }
  if (count != static_cast<uint64_t>(size)) return Errorf("update: downloaded {} bytes, manifest says {}", count, size);
  std::string digest = hash.Hex();
  if (digest != sha256) return Errorf("update: SHA-256 {} does not match the manifest", digest);
  if (::fchmod(f.fd(), 0755) != 0) return NewPathError("chmod", path, errno);
  if (::fsync(f.fd()) != 0) return NewPathError("sync", path, errno);
  if (Error err = f.Close()) return err;
  remove.Dismiss();
  return path;
}

Result<std::pair<std::string, int64_t>> FileSHA256(const std::string& path) {
  auto f = OpenFile(path);
  if (!f.ok()) return f.error();
  Hasher hash;
  int64_t total = 0;
  for (;;) {
    auto chunk = f->ReadAtMost(1 << 16);
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    hash.Add(*chunk);
    total += static_cast<int64_t>(chunk->size());
  }
  if (Error err = f->Close()) return err;
  return std::pair{hash.Hex(), total};
}

}  // namespace corvane::update
