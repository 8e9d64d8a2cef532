#include "https/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pairing/api_server.h"

namespace corvane::https {
namespace {

using corvane::testing::APIServer;
using corvane::testing::ReadFileText;
using ::testing::HasSubstr;

Options Trusting(const APIServer& api) {
  Options o;
  o.caPEM = ReadFileText(api.certs().ca_cert);
  o.timeout = std::chrono::minutes(1);
  return o;
}

devedge::HTTPResponse Answer(int status, std::string body, std::string location = "") {
  devedge::HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  if (!location.empty()) r.headers.push_back({"Location", std::move(location)});
  return r;
}

// What goes on the wire: the host with its port, the user agent, the URL's
// user information as Basic credentials, and a POST body with its length.
TEST(Client, SendsTheRequestHead) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, "ok"); });
  Options o = Trusting(api);
  o.userAgent = "corvane/1.2.0 (linux/amd64)";
  const std::string base = "https://us%40er:pa:ss@localhost:" + std::to_string(api.port());
  auto got = Client(o).Do(Context::Background(), {"GET", base + "/m?x=1", {{"Accept", "text/plain"}}, ""}, 1024);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "ok");
  auto post = Client(o).Do(Context::Background(), {"POST", api.Endpoint(), {{"User-Agent", "other"}}, "{}"}, 1024);
  ASSERT_TRUE(post.ok()) << post.error().Message();

  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/m?x=1");
  EXPECT_EQ(reqs[0].Header("Host"), "localhost:" + std::to_string(api.port()));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "corvane/1.2.0 (linux/amd64)");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/plain");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic dXNAZXI6cGE6c3M=");  // us@er:pa:ss
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "other");  // the request's own wins
  EXPECT_EQ(reqs[1].Header("Authorization"), "");
}

// The hook sees every redirect status with its resolved target, and only
// those: a 300 or a 304 with a Location is an answer.
TEST(Client, RedirectHookSeesEveryRedirect) {
  APIServer api([](const devedge::HTTPRequest& r) {
    if (r.target.starts_with("/s")) return Answer(std::stoi(r.target.substr(2)), "", "../m");
    if (r.target == "/m") return Answer(200, r.method);
    return Answer(404, "");
  });
  for (int status : {300, 301, 302, 303, 304, 307, 308}) {
    SCOPED_TRACE(status);
    std::vector<std::string> seen;
    Options o = Trusting(api);
    o.redirect = [&](const Redirect& r) -> Result<bool> {
      seen.push_back(r.target);
      EXPECT_EQ(r.answer.status, status);
      EXPECT_EQ(r.requests, 1);
      return true;
    };
    auto got = Client(o).Do(Context::Background(),
                            {"GET", api.Base() + "/s" + std::to_string(status), {}, ""}, 1024);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (IsRedirect(status)) {
      EXPECT_EQ(seen, std::vector<std::string>{api.Base() + "/m"});
      EXPECT_EQ(got->status, 200);
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(got->status, status);
    }
  }

  // Declined: the redirect is the answer; refused: the hook's error as it is.
  Options o = Trusting(api);
  o.redirect = [](const Redirect&) -> Result<bool> { return false; };
  EXPECT_EQ(Client(o).Do(Context::Background(), {"GET", api.Base() + "/s302", {}, ""}, 1024)->status, 302);
  const Error refused = Error::New("not there");
  o.redirect = [&](const Redirect&) -> Result<bool> { return refused; };
  EXPECT_EQ(Client(o).Do(Context::Background(), {"GET", api.Base() + "/s307", {}, ""}, 1024).error(), refused);
  // No hook: never followed.
  EXPECT_EQ(Client(Trusting(api)).Do(Context::Background(), {"GET", api.Base() + "/s301", {}, ""}, 1024)->status, 301);

  // A POST sent on by a 303 becomes a GET; by a 307 it stays a POST.
  o.redirect = [](const Redirect&) -> Result<bool> { return true; };
  EXPECT_EQ(Client(o).Do(Context::Background(), {"POST", api.Base() + "/s303", {}, "x"}, 1024)->body, "GET");
  EXPECT_EQ(Client(o).Do(Context::Background(), {"POST", api.Base() + "/s307", {}, "x"}, 1024)->body, "POST");
}

TEST(Client, BodyLimitCutsWithoutFailing) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, std::string(100000, 'b')); });
  for (size_t limit : {size_t{0}, size_t{10}, size_t{100000}}) {
    auto got = Client(Trusting(api)).Do(Context::Background(), {"GET", api.Base() + "/", {}, ""}, limit);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->body.size(), std::min<size_t>(limit, 100000));
    EXPECT_EQ(got->truncated, limit < 100000);
  }
}

// The certificate must name the host the URL names: the development
// certificate names 127.0.0.1, not 127.0.0.2, though both reach this
// machine.
TEST(Client, ChecksTheHostTheURLNames) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, "ok"); }, "127.0.0.2:0");
  const std::string url = "https://127.0.0.2:" + std::to_string(api.port()) + "/";
  auto got = Client(Trusting(api)).Do(Context::Background(), {"GET", url, {}, ""}, 16);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("Get \"" + url + "\": tls handshake"));
  EXPECT_THAT(got.error().Message(), HasSubstr("IP address mismatch"));
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
}  // namespace corvane::https
