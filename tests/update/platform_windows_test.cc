// The Windows bodies of the platform functions under the updater, the HTTPS
// client, the dial and the watcher: the system's trusted roots, TCP
// keep-alive, the directory check and the process id.
#include <winsock2.h>
#include <windows.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "core/file.h"
#include "platform/self.h"
#include "platform/tcp_keepalive.h"
#include "platform/trust_roots.h"
#include "windows_test_util.h"

namespace corvane::platform {
namespace {

using namespace update::windows_testing;

TEST(TrustRootsWindows, TheRootStoreFillsTheVerifyStore) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  Error err = LoadSystemRoots(ctx);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 0);
  SSL_CTX_free(ctx);
}

TEST(KeepAliveWindows, TurnsKeepAliveOn) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket s(io);
  s.connect(acceptor.local_endpoint());
  SetKeepAlive(s, std::chrono::seconds(30), std::chrono::seconds(30));
  asio::socket_base::keep_alive on;
  s.get_option(on);
  EXPECT_TRUE(on.value());
}

TEST(DirAccessWindows, ExistingAndMissingDirectories) {
  TempDir tmp;
  EXPECT_FALSE(CheckDirAccess(tmp.str()));
  Error err = CheckDirAccess(tmp.str() + "\\missing");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  EXPECT_EQ(ProcessID(), static_cast<int64_t>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace corvane::platform
