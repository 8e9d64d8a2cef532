// The Windows bodies of the platform functions the updater and its HTTPS
// client use: new files under long non-ASCII paths, the system's trusted
// roots, TCP keep-alive and the directory check.
#include <winsock2.h>
#include <windows.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "core/file.h"
#include "platform/new_file.h"
#include "platform/self.h"
#include "platform/tcp_keepalive.h"
#include "platform/trust_roots.h"
#include "platform/windows/path_windows.h"
#include "windows_test_util.h"

namespace corvane::platform {
namespace {

using namespace update::windows_testing;

// A directory path past the classic 260-character limit, with non-ASCII
// names on the way.
std::string LongDir(const TempDir& base) {
  std::string p = base.str();
  while (p.size() < 300) p += "\\thư-mục-dài-" + std::to_string(p.size());
  return p;
}

// Creates each missing directory on the way to dir.
void MakeDirs(const std::string& dir) {
  for (size_t i = dir.find('\\', 3); i != std::string::npos; i = dir.find('\\', i + 1)) {
    ::CreateDirectoryW(Win32Path(dir.substr(0, i)).c_str(), nullptr);
  }
  ::CreateDirectoryW(Win32Path(dir).c_str(), nullptr);
}

// Removes what MakeDirs made below base, with the file in it: the
// temporary directory's own clean-up stops at the length limit.
void RemoveDirs(const std::string& dir, const std::string& file, const std::string& base) {
  ::DeleteFileW(Win32Path(file).c_str());
  for (std::string d = dir; d.size() > base.size(); d = d.substr(0, d.rfind('\\'))) {
    ::RemoveDirectoryW(Win32Path(d).c_str());
  }
}

std::string ReadWhole(const std::string& path) {
  HANDLE h = ::CreateFileW(Win32Path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return out;
}

TEST(NewFileWindows, WritesOnlyWhereNothingIsEvenPastTheLengthLimit) {
  TempDir tmp;
  for (const std::string& dir : {tmp.str(), LongDir(tmp)}) {
    MakeDirs(dir);
    const std::string path = dir + "\\tệp-mới.exe";
    auto f = NewFile::Create(path);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_FALSE(f->Write("first "));
    ASSERT_FALSE(f->Write(std::string(1 << 20, 'x')));
    EXPECT_FALSE(f->MakeExecutable());
    EXPECT_FALSE(f->Sync());
    EXPECT_FALSE(f->Close());

    auto again = NewFile::Create(path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "open " + path + ": file exists");

    const std::string read = ReadWhole(path);
    EXPECT_EQ(read.size(), 6u + (1 << 20));
    EXPECT_EQ(read.substr(0, 6), "first ");
    RemoveDirs(dir, path, tmp.str());
  }
}

TEST(NewFileWindows, MissingDirectoryIsNotExist) {
  TempDir tmp;
  auto f = NewFile::Create(tmp.str() + "\\missing\\file.exe");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(IsNotExist(f.error())) << f.error().Message();
}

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
