// The TLS dial: which pinned certificates end the chain a server on loopback
// presents (the certificates are made here, per run), and a lookup of the
// edge's name that hangs.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/dial.h"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Both pointers are given OpenSSL's free functions as deleters in Issue, so copies share one key
// and one certificate, freed with the last copy.
struct Issued {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// A P-256 certificate for cn, signed by issuer (self-signed without one). A
// CA may sign certificates; a server certificate names edge.test.
Issued Issue(const char* cn, const Issued* issuer, bool ca) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* c = out.cert.get();
  // Static, so that each certificate made in this process gets a serial number of its own.
  static long serial = 1;
  // Version numbers count from zero, so 2 means X.509 version 3, the one that allows the
  // extensions added below.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Validity starts an hour in the past and ends 24 hours ahead, so the certificate is already
  // valid when the handshake follows at once.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate is its own signer, and its own name and key are used below.
  // The subject has to be set before this point, since a self-signed certificate copies it as the
  // issuer name.
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  auto ext = [&](int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, signer, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    EXPECT_NE(e, nullptr) << value;
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  };
  if (ca) {
    ext(NID_basic_constraints, "critical,CA:TRUE");
    ext(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ext(NID_basic_constraints, "critical,CA:FALSE");
    ext(NID_key_usage, "critical,digitalSignature");
    ext(NID_ext_key_usage, "serverAuth");
    // The client asks for edge.test by ServerName, and host names are matched against this entry.
    ext(NID_subject_alt_name, "DNS:edge.test");
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would make it invalid.
  EXPECT_NE(X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()), 0);
  return out;
}

std::string Pem(const Issued& i) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), i.cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into memory that the BIO owns, so the text is copied out before the BIO is freed
  // on return.
  return std::string(data, static_cast<size_t>(n));
}

class DialTLSTest : public ::testing::Test {
 protected:
  // A server that presents leaf (and the intermediate when sendIntermediate)
  // to one client; returns the dial's outcome.
  Result<std::unique_ptr<mux::Conn>> DialPinned(const Issued& pinned, bool sendIntermediate) {
    ssl::context server(ssl::context::tls_server);
    SSL_CTX* h = server.native_handle();
    EXPECT_EQ(SSL_CTX_use_certificate(h, leaf_.cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(h, leaf_.key.get()), 1);
    if (sendIntermediate) {
      // The add1 form takes a reference of its own, so the fixture keeps its certificate for the
      // next call.
      EXPECT_EQ(SSL_CTX_add1_chain_cert(h, intermediate_.cert.get()), 1);
    }

    tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    bool serverDone = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [aec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          if (!aec) {
            ssl::stream<tcp::socket> tls(std::move(sock), server);
            // The outcome is ignored: when the client rejects the certificate this side fails too,
            // and the test judges the client's result.
            co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
          }
          // Set after a failed accept or handshake as well, otherwise the loop below could not
          // tell that the server is finished.
          serverDone = true;
        },
        asio::detached);

    auto pool = std::make_shared<CertPool>();
    EXPECT_FALSE(pool->AppendPEM(Pem(pinned)));
    DialConfig cfg;
    cfg.Server = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    // The connection goes to an IP address, so the name to verify has to be given separately.
    cfg.ServerName = "edge.test";
    cfg.RootCAs = pool;
    std::optional<Result<std::unique_ptr<mux::Conn>>> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await DialTLS(Context::Background(), cfg)); },
        asio::detached);
    // An io_context that ran out of work stays stopped, and run_one would return 0 at once on the
    // next call without this.
    io_.restart();
    // Waits for both coroutines, not just for the dial, because the server one refers to local
    // variables of this function. run_one returns 0 when no work is left, which ends the loop even
    // if the dial gave no result.
    while ((!out || !serverDone) && io_.run_one() != 0) {
    }
    if (!out) return Error::New("the dial never finished");
    return std::move(*out);
  }

  // Runs the io_context until done holds; false when it never does. The
  // limit only stops a broken dial from hanging the test.
  bool RunUntil(const std::function<bool()>& done) {
    io_.restart();
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < give_up) io_.run_one_for(100ms);
    // Asks once more, so a condition met in the last round counts even if the time is up.
    return done();
  }

  asio::io_context io_;
  // Members are initialised in the order of declaration, and each issuer is used by the
  // certificate after it: root, then intermediate, then leaf. Reordering them would sign with a
  // key that does not exist yet.
  const Issued root_ = Issue("test root", nullptr, true);
  const Issued intermediate_ = Issue("test intermediate", &root_, true);
  const Issued leaf_ = Issue("edge.test", &intermediate_, false);
  const Issued unrelated_ = Issue("unrelated root", nullptr, true);
};

TEST_F(DialTLSTest, APinnedCertificateEndsTheChainWhereverItSits) {
  struct Case {
    const char* name;
    const Issued& pinned;
    bool sendIntermediate;
    bool accepted;
  };
  // With the root pinned, the client needs the intermediate from the server to link the leaf to
  // it, so the second row fails. With the intermediate pinned, the leaf's issuer is already at
  // hand, and the chain may end there although that certificate is not self-signed.
  const Case cases[] = {
      {"the root, the server sends the intermediate", root_, true, true},
      {"the root, the server sends only its own certificate", root_, false, false},
      {"the intermediate, the server sends it too", intermediate_, true, true},
      {"the intermediate, the server sends only its own certificate", intermediate_, false, true},
      {"an unrelated CA", unrelated_, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DialPinned(c.pinned, c.sendIntermediate);
    if (c.accepted) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Message().starts_with("tls: failed to verify certificate: ")) << r.error().Message();
    }
  }
}

// A lookup that, like the system resolver's, ignores cancellation and answers
// only when the test releases it.
struct HungLookup {
  // With its expiry at the far end of time the timer does not fire by itself; the test releases
  // the lookup by moving the expiry.
  explicit HungLookup(asio::io_context& io) : release(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer release;
  int calls = 0;
  bool finished = false;

  static EdgeResolver Resolver(std::shared_ptr<HungLookup> self) {
    return [self](std::string, std::string) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
      self->calls++;
      // From here on a cancellation passed down to this coroutine has no effect, which is what
      // makes the lookup hang.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      boost::system::error_code ec;
      // Moving the expiry cancels the pending wait, which then ends with an error; it goes into ec
      // instead of being thrown, and the lookup finishes normally.
      co_await self->release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      self->finished = true;
      co_return std::vector<tcp::endpoint>{};
    };
  }
};

TEST_F(DialTLSTest, AHungLookupIsLeftBehindWhenTheContextEnds) {
  const Error shutdown = Error::New("shutting down");
  struct Case {
    const char* name;
    bool deadline;  // else the test cancels once the lookup runs
  };
  const Case cases[] = {{"cancelled", false}, {"past its deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = std::make_shared<HungLookup>(io_);
    DialConfig cfg;
    cfg.Server = "edge.test:443";
    cfg.InsecureSkipVerify = true;
    cfg.Resolve = HungLookup::Resolver(lookup);
    // The timeout is given the executor of io_, the context that RunUntil drives, so the 50ms can
    // run out while the test waits.
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), io_.get_executor(), 50ms)
                                    : WithCancel(Context::Background());
    std::optional<Result<std::unique_ptr<mux::Conn>>> out;
    asio::co_spawn(
        io_, [&, ctx = ctx]() -> asio::awaitable<void> { out.emplace(co_await DialTLS(ctx, cfg)); },
        asio::detached);
    if (!c.deadline) {
      // Cancelling before the lookup has begun would test a different case, so the test first
      // waits for the call to be counted.
      ASSERT_TRUE(RunUntil([&] { return lookup->calls == 1; }));
      cancel(shutdown);
    }
    ASSERT_TRUE(RunUntil([&] { return out.has_value(); })) << "the dial waited for the lookup";
    // The dial has returned while the lookup is still waiting, which proves that it did not wait
    // for the answer.
    EXPECT_FALSE(lookup->finished);
    ASSERT_FALSE(out->ok());
    // The error tells the two endings apart: the deadline gives kDeadlineExceeded, and a
    // cancellation gives the very error passed to cancel.
    EXPECT_TRUE(Is(out->error(), c.deadline ? kDeadlineExceeded : shutdown)) << out->error().Message();
    // Released later, the lookup ends and its answer goes nowhere.
    lookup->release.expires_at(asio::steady_timer::time_point::min());
    cancel();
  }
}

}  // namespace
}  // namespace corvane::tunnel
