// The parts of the TLS dial that need no peer: address splitting and the
// root pool. The dial itself is tested against the reference peer in
// tests/interop.
#include <gtest/gtest.h>

#include "tunnel/dial.h"

namespace corvane::tunnel {
namespace {

TEST(SplitHostPort, SplitsOrNamesWhatIsWrong) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  const Case cases[] = {
      {"edge.example.com:443", "edge.example.com", "443", nullptr},
      {"127.0.0.1:8443", "127.0.0.1", "8443", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":443", "", "443", nullptr},
      {"edge.example.com", nullptr, nullptr, "address edge.example.com: missing port in address"},
      {"::1:443", nullptr, nullptr, "address ::1:443: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:443", nullptr, nullptr, "address [::1:443: missing ']' in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = SplitHostPort(tc.in);
    if (tc.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), tc.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->first, tc.host);
      EXPECT_EQ(r->second, tc.port);
    }
  }
}

TEST(CertPool, RefusesTextWithoutCertificates) {
  CertPool pool;
  EXPECT_TRUE(pool.AppendPEM("not a certificate"));
  EXPECT_TRUE(pool.empty());
}

}  // namespace
}  // namespace corvane::tunnel
