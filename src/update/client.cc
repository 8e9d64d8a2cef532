#include "update/client.h"

#include <openssl/rand.h>

#include <atomic>
#include <functional>
#include <memory>

#include "core/file.h"
#include "core/hex.h"
#include "core/quote.h"
#include "core/scope_exit.h"
#include "https/client.h"
#include "https/download.h"
#include "https/url.h"
#include "platform/self.h"

namespace corvane::update {

namespace {

// Redirects followed before a request is refused: a redirect when this many
// requests have been made fails, so at most four are followed.
constexpr int kMaxRequests = 5;

// Receives the body of a 200 answer, piece by piece; an error stops the
// transfer and is returned as it is.
using BodySink = std::function<Error(std::string_view chunk)>;

// GETs url, following redirects to https only, and streams a 200 answer's
// body into sink. A body that fails after it started is reported as
// "<bodyContext>: %w".
Error get(const Context& ctx, const HTTPClient& http, const std::string& url, size_t limit, const BodySink& sink,
          std::string_view bodyContext) {
  std::string current = url;  // the request under way, for messages
  Error own;                  // an error of ours that ended the transfer
  bool inBody = false;
  https::Options o;
  o.caPEM = http.caPEM;
  o.timeout = http.timeout;
  o.redirect = [&](const https::Redirect& r) -> Result<bool> {
    auto target = https::ParseURL(r.target);
    if (!target.ok() || target->scheme != "https") {
      own = Errorf("update: refusing redirect to {}", redactURL(r.target));
    } else if (r.requests >= kMaxRequests) {
      own = Error::New("update: too many redirects");
    }
    if (own) return own;
    current = r.target;
    return true;
  };
  https::BodySink body{
      [&](const https::Response& head) -> Error {
        if (head.status != 200) {
          own = Errorf("update: GET {}: {}", redactURL(current), head.StatusText());
        } else if (head.contentLength && *head.contentLength > limit) {
          own = Errorf("update: {} is larger than expected", redactURL(current));
        }
        inBody = !own;
        return own;
      },
      [&](std::string_view piece) -> Error {
        own = sink(piece);
        return own;
      },
  };
  Error err = https::Client(std::move(o)).Stream(ctx, https::Request{"GET", url, {}, {}}, body);
  if (!err) return {};
  if (own) return own;
  if (ctx.Done()) return Wrap(ctx.Err() ? ctx.Err() : kCanceled, "update");
  return Wrap(err, inBody ? bodyContext : "update");
}

}  // namespace

std::string newTempPath(const std::string& dir, std::string_view prefix) {
  // The names need to differ, not to be secret: the file is created with
  // O_EXCL. A failing random source still gives a name unique in this
  // process.
  static std::atomic<uint64_t> fallback{0};
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    uint64_t v = (static_cast<uint64_t>(platform::ProcessID()) << 32) ^ ++fallback;
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return JoinPath(dir, std::string(prefix) + HexLower(b, sizeof b) + std::string(kExeSuffix));
}

Result<HTTPClient> HTTPClient::WithCA(std::string pem) {
  if (https::CountCertificates(pem) == 0) return Error::New("no certificate found in update CA file");
  HTTPClient c;
  c.caPEM = std::move(pem);
  return c;
}

std::string redactURL(const std::string& url) { return https::RedactURL(url); }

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
  auto created = CreateNewFile(path, 0600);
  if (!created.ok()) return Wrap(created.error(), "update: download");
  File f = std::move(*created);
  ScopeExit remove([&] {
    (void)f.Close();
    (void)RemoveFile(path);
  });

  // At most size + 1 bytes are taken: one more than declared is enough to
  // refuse a body that would never end.
  https::FileBody body([&f](std::string_view piece) { return f.Write(piece); }, static_cast<uint64_t>(size) + 1);
  BodySink sink = [&](std::string_view chunk) -> Error {
    if (Error err = body.Add(chunk)) return Wrap(err, "update: download");
    if (body.Full()) return Errorf("update: downloaded {} bytes, manifest says {}", body.Size(), size);
    return {};
  };
  if (Error err = get(ctx, HTTP.value_or(HTTPClient{}), url, static_cast<size_t>(size), sink, "update: download")) {
    return err;
  }
  if (body.Size() != static_cast<uint64_t>(size)) {
    return Errorf("update: downloaded {} bytes, manifest says {}", body.Size(), size);
  }
  std::string digest = body.Digest();
  if (digest != sha256) return Errorf("update: SHA-256 {} does not match the manifest", digest);
  if (Error err = f.Chmod(0755)) return err;
  if (Error err = f.Sync()) return err;
  if (Error err = f.Close()) return err;
  remove.Dismiss();
  return path;
}

Result<std::pair<std::string, int64_t>> FileSHA256(const std::string& path) {
  auto f = OpenFile(path);
  if (!f.ok()) return f.error();
  https::SHA256 hash;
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
