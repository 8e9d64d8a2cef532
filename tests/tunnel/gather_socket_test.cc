// The socket under the tunnel's TLS stream: gathered writes leave in order,
// including bytes that join while a flush runs, and nothing is held back
// outside a gathered write; a TLS session attached to it carries bytes both
// ways, key updates included.
#include "tunnel/gather_socket.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <thread>

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class GatherSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(io_);
    a.connect(acc.local_endpoint());
    peer_ = acc.accept();
    g_.emplace(std::move(a));
  }

  template <typename T>
  T Run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    io_.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    return f.get();
  }

  // Bytes the peer can read without waiting.
  std::string Arrived() {
    std::string out;
    boost::system::error_code ec;
    peer_.non_blocking(true);
    char buf[4096];
    for (;;) {
      size_t n = peer_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    peer_.non_blocking(false);
    return out;
  }

  asio::io_context io_;
  tcp::socket peer_{io_};
  std::optional<GatherSocket> g_;
};

asio::awaitable<size_t> WriteSome(GatherSocket& g, std::string s) {
  auto [ec, n] = co_await g.async_write_some(asio::buffer(s), asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : n;
}

TEST_F(GatherSocketTest, GatheredWritesLeaveInOrderOnFlush) {
  EXPECT_EQ(Run(WriteSome(*g_, "direct ")), 7u);
  g_->BeginGather();
  EXPECT_EQ(Run(WriteSome(*g_, "one ")), 4u);
  EXPECT_EQ(Run(WriteSome(*g_, "two ")), 4u);
  g_->EndGather();
  // Not gathering, but bytes are waiting: this one must queue behind them.
  EXPECT_EQ(Run(WriteSome(*g_, "three")), 5u);
  // The direct write reaches the peer (waited for: loopback may deliver it
  // late on a busy machine); nothing else does before the flush.
  std::string got(7, '\0');
  asio::read(peer_, asio::buffer(got));
  EXPECT_EQ(got, "direct ");
  EXPECT_EQ(Arrived(), "");
  EXPECT_FALSE(Run(g_->Flush()));
  got.assign(13, '\0');
  asio::read(peer_, asio::buffer(got));
  EXPECT_EQ(got, "one two three");
  // Drained: writes go straight out again.
  Run(WriteSome(*g_, "after"));
  got.assign(5, '\0');
  asio::read(peer_, asio::buffer(got));
  EXPECT_EQ(got, "after");
}

TEST_F(GatherSocketTest, BytesJoiningDuringAFlushAreSentByIt) {
  // Small socket buffers, so the flush has to wait for the reader.
  g_->lowest_layer().set_option(asio::socket_base::send_buffer_size(64 * 1024));
  peer_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  g_->BeginGather();
  std::string big(4 << 20, 'x');
  Run(WriteSome(*g_, big));
  g_->EndGather();
  auto flushed = asio::co_spawn(io_, g_->Flush(), asio::use_future);
  io_.restart();
  io_.poll();  // the flush is under way and waits for the peer to read
  ASSERT_NE(flushed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  Run(WriteSome(*g_, "tail"));
  std::string got(big.size() + 4, '\0');
  std::thread reader([&] { asio::read(peer_, asio::buffer(got)); });
  while (flushed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
  reader.join();
  EXPECT_FALSE(flushed.get());
  EXPECT_EQ(got.substr(big.size()), "tail");
  EXPECT_EQ(got.substr(0, big.size()), big);
}

asio::awaitable<std::string> ReadSome(GatherSocket& g, size_t max) {
  std::string buf(max, '\0');
  auto [ec, n] = co_await g.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  buf.resize(ec ? 0 : n);
  co_return buf;
}

TEST_F(GatherSocketTest, BufferedReadsServeOneReceiveInOrderAndEmptyReadsDoNotWait) {
  g_->BufferReads();
  // Nothing has arrived: a read of nothing still completes at once.
  EXPECT_EQ(Run(ReadSome(*g_, 0)), "");
  asio::write(peer_, asio::buffer(std::string("abcdefghij")));
  EXPECT_EQ(Run(ReadSome(*g_, 4)), "abcd");
  // The rest is served from what the first receive took.
  EXPECT_EQ(Run(ReadSome(*g_, 0)), "");
  EXPECT_EQ(Run(ReadSome(*g_, 4)), "efgh");
  EXPECT_EQ(Run(ReadSome(*g_, 100)), "ij");
  asio::write(peer_, asio::buffer(std::string("k")));
  EXPECT_EQ(Run(ReadSome(*g_, 100)), "k");
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
  return s;
}

// A server context with a throwaway self-signed P-256 certificate.
void UseThrowawayCertificate(asio::ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  ASSERT_NE(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get()), 1);
}

asio::awaitable<std::string> ReadAll(mux::Conn& c, size_t n) {
  std::string got;
  std::vector<char> buf(40000);
  while (got.size() < n) {
    auto [ec, k] = co_await c.ReadSome(asio::buffer(buf));
    got.append(buf.data(), k);
    if (ec) break;
  }
  co_return got;
}

TEST_F(GatherSocketTest, AttachedSessionCarriesBothWaysAndAnswersKeyUpdatesWithTheNextWrite) {
  asio::ssl::context server_ctx(asio::ssl::context::tls_server), client_ctx(asio::ssl::context::tls_client);
  UseThrowawayCertificate(server_ctx);
  asio::ssl::stream<tcp::socket> server(std::move(peer_), server_ctx);
  TlsStream client(std::move(*g_), client_ctx);
  auto shook = asio::co_spawn(io_, server.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable),
                              asio::use_future);
  Run(client.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable));
  while (shook.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
  TlsConn conn(std::move(client), nullptr);

  // Down: more than the receive buffer holds, behind a key update the
  // client has to answer.
  const std::string down = Pattern(3 << 20, 1), up = Pattern(2 << 20, 2);
  ASSERT_EQ(SSL_key_update(server.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
  auto sent = asio::co_spawn(io_, asio::async_write(server, asio::buffer(down), asio::use_awaitable), asio::use_future);
  EXPECT_EQ(Run(ReadAll(conn, down.size())), down);
  // Up: the answer leaves first, so the server reads what follows with the
  // client's new key.
  std::string got(up.size(), '\0');
  auto received =
      asio::co_spawn(io_, asio::async_read(server, asio::buffer(got), asio::use_awaitable), asio::use_future);
  EXPECT_FALSE(Run(conn.Write(asio::buffer(up))));
  while (received.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
  EXPECT_EQ(received.get(), up.size());
  EXPECT_EQ(got, up);
  EXPECT_EQ(sent.get(), down.size());
}

}  // namespace
}  // namespace corvane::tunnel
