#include "pairing/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/quote.h"
#include "core/scope_exit.h"
#include "pairing/pairing.h"

namespace corvane::pairing {

int CountCertificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               &BIO_free);
  if (!bio) return 0;
  int n = 0;
  // PEM_read_bio_X509 skips blocks of other types on its way to the next
  // certificate, and fails at the end of the text.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();  // the end of the text is reported as an error
  return n;
}

APIClient NewAPIClient(std::optional<Transport> transport) {
  return APIClient(transport ? std::move(*transport) : Transport{}, kAPITimeout);
}

namespace {

constexpr size_t kMaxTransportErrorChars = 300;

// libcurl's global set-up is not thread-safe: done once, before any request.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The hosts reached without the environment's proxy: those the environment
// names, and always this machine itself, as a proxy elsewhere could never
// reach a service on its loopback.
std::string NoProxy() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      // "*" alone means every host; joined with others it would not.
      return std::string_view(v) == "*" ? std::string(v) : std::string(v) + "," + list;
    }
  }
  return list;
}

// What the transfer collects as it runs.
struct Exchange {
  size_t maxBody = 0;
  HTTPResponse resp;

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const size_t len = size * n;
    const size_t room = ex->maxBody - ex->resp.body.size();
    if (len > room) {
      // Keep what fits and stop reading: the rest is never wanted, and a
      // peer sending without end must not keep us busy.
      ex->resp.body.append(data, room);
      ex->resp.truncated = true;
      return 0;
    }
    ex->resp.body.append(data, len);
    return len;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim one): forget the old headers.
      ex->resp.retryAfter.clear();
      return line.size();
    }
    constexpr std::string_view kName = "retry-after:";
    if (line.size() >= kName.size()) {
      bool match = true;
      for (size_t i = 0; i < kName.size() && match; ++i) {
        match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
      }
      if (match) {
        std::string_view v = line.substr(kName.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
          v.remove_suffix(1);
        ex->resp.retryAfter = std::string(v);
      }
    }
    return line.size();
  }
};

// The multi handle, as a cancellation callback on another thread sees it:
// the callback wakes the transfer's poll, and must not once the handle is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard l(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Forget() {
    std::lock_guard l(mu);
    multi = nullptr;
  }
};

}  // namespace

Result<HTTPResponse> APIClient::Post(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& headers, std::string_view body,
                                     size_t maxBody) const {
  InitCurl();
  auto fail = [&url](std::string_view cause) { return Errorf("Post {}: {}", Quote(url), cause); };
  if (ctx.Done()) return Errorf("Post {}: {}", Quote(url), ctx.Cause());

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* list = nullptr;
  ScopeExit cleanup([&] {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(list);
  });
  if (easy == nullptr || multi == nullptr) return fail("cannot start an HTTP request");

  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // No "Expect: 100-continue" round trip: the request is one small body.
  list = curl_slist_append(list, "Expect:");

  Exchange ex;
  ex.maxBody = maxBody;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // Never a null pointer: curl would read the body from standard input.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const std::string noProxy = NoProxy();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!transport_.rootCAs.empty()) {
    curl_blob blob{const_cast<char*>(transport_.rootCAs.data()), transport_.rootCAs.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Only these: the built-in bundle and directory are not consulted.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail("cannot start an HTTP request");

  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto reg = ctx.OnCancel([waker] { waker->Wake(); });
  ScopeExit forget([&] {
    reg.Reset();
    waker->Forget();
  });

  int running = 1;
  while (running > 0) {
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    if (ctx.Done()) return Errorf("Post {}: {}", Quote(url), ctx.Cause());
    if (running > 0) {
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        return fail(curl_multi_strerror(mc));
      }
    }
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  // A body cut at the limit ends the transfer from our side: that is the
  // answer, not a failure.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ex.resp.truncated)) {
    // The library's text may quote what the server sent.
    return fail(printable(errbuf[0] != '\0' ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(result)),
                          kMaxTransportErrorChars));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

}  // namespace corvane::pairing
