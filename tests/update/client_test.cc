#include "update/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/file.h"
#include "https_fixture.h"

namespace corvane::update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;
using namespace std::chrono_literals;

class ClientTest : public HttpsFixture {
 protected:
  Key key = Key::New();
  Time now = Now();

  std::string Envelope(const std::string& version = "1.2.0", const std::string& channel = "stable") {
    return Signed(devrelease::EncodeManifest(MakeManifest(version, URL("/a"), "x", now, channel)), key);
  }
  std::vector<std::string> Entries(const TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(ClientTest, CheckReturnsTheVerifiedManifestAndItsBytes) {
  const std::string env = Envelope();
  Serve("/stable/manifest.json", env);
  auto got = MakeClient("/stable/manifest.json", {key.pub}).Check(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->manifest.Version, "1.2.0");
  EXPECT_EQ(got->raw, env);
}

TEST_F(ClientTest, ChannelMustMatchUnlessAnyIsWanted) {
  Serve("/m", Envelope("1.2.0", "beta"));
  Client c = MakeClient("/m", {key.pub});
  auto refused = c.Check(Context::Background());
  EXPECT_TRUE(Is(refused.error(), kOtherChannel));
  EXPECT_EQ(refused.error().Message(), "update: manifest is for another channel: got \"beta\", want \"stable\"");
  c.Channel = "";
  EXPECT_TRUE(c.Check(Context::Background()).ok());
}

TEST_F(ClientTest, RefusedBeforeAnyRequest) {
  Serve("/m", Envelope());
  Client plain = MakeClient("/m", {key.pub});
  plain.URL = "http" + plain.URL.substr(5);
  EXPECT_EQ(plain.Check(Context::Background()).error().Message(),
            "update: manifest URL \"" + plain.URL + "\" is not https");
  EXPECT_EQ(MakeClient("/m", {}).Check(Context::Background()).error(), kNoKey);
  EXPECT_EQ(server_->requests(), 0);
}

TEST_F(ClientTest, OnlyA200IsSuccess) {
  Serve("/m", Envelope());
  // A Location header makes no answer a redirect but the redirect statuses:
  // following one from a 304 or a 300 would take an answer that says "no
  // body here" or "choose" for the manifest.
  struct Case {
    const char* path;
    int status;
    const char* reason;
    bool location;
  };
  for (const Case& c : {Case{"/304", 304, "Not Modified", false}, Case{"/304-located", 304, "Not Modified", true},
                        Case{"/300-located", 300, "Multiple Choices", true},
                        Case{"/500", 500, "Internal Server Error", false}}) {
    Route(c.path, [c, target = URL("/m")](const devrelease::Request&) {
      devrelease::Response r = devrelease::TextResponse(c.status, c.reason, c.status == 304 ? "" : "x");
      if (c.location) r.headers.push_back({"Location", target});
      return r;
    });
    auto got = MakeClient(c.path, {key.pub}).Check(Context::Background());
    EXPECT_EQ(got.error().Message(), "update: GET " + URL(c.path) + ": " + std::to_string(c.status) + " " + c.reason)
        << c.path;
  }
  EXPECT_EQ(MakeClient("/missing", {key.pub}).Check(Context::Background()).error().Message(),
            "update: GET " + URL("/missing") + ": 404 Not Found");
}

TEST_F(ClientTest, RedirectsOnlyToHTTPSAndAtMostFour) {
  Serve("/m", Envelope());
  // Four redirects are followed, relative and absolute.
  Redirect("/r1", "/r2");
  Redirect("/r2", URL("/r3"));
  Redirect("/r3", "/r4");
  Redirect("/r4", URL("/m"));
  EXPECT_TRUE(MakeClient("/r1", {key.pub}).Check(Context::Background()).ok());
  // Every redirect status is followed.
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string path = "/s" + std::to_string(status);
    Route(path, [status, target = URL("/m")](const devrelease::Request&) {
      devrelease::Response r = devrelease::TextResponse(status, "Moved", "");
      r.headers.push_back({"Location", target});
      return r;
    });
    EXPECT_TRUE(MakeClient(path, {key.pub}).Check(Context::Background()).ok()) << status;
  }
  // The fifth is refused.
  Redirect("/r0", "/r1");
  EXPECT_EQ(MakeClient("/r0", {key.pub}).Check(Context::Background()).error().Message(), "update: too many redirects");

  const std::string plain = "http://user:secret@127.0.0.1:" + std::to_string(server_->port()) + "/m";
  Redirect("/down", plain);
  const int before = server_->requests();
  auto got = MakeClient("/down", {key.pub}).Check(Context::Background());
  EXPECT_EQ(got.error().Message(),
            "update: refusing redirect to http://user:xxxxx@127.0.0.1:" + std::to_string(server_->port()) + "/m");
  EXPECT_EQ(server_->requests(), before + 1);  // the plain URL was never asked
}

TEST_F(ClientTest, ManifestBodyIsBounded) {
  std::string env = Envelope();
  std::string exact = env + std::string(kMaxManifestSize - env.size(), ' ');
  Serve("/exact", exact);
  auto got = MakeClient("/exact", {key.pub}).Check(Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->raw.size(), kMaxManifestSize);

  Serve("/declared", exact + " ");
  EXPECT_EQ(MakeClient("/declared", {key.pub}).Check(Context::Background()).error().Message(),
            "update: " + URL("/declared") + " is larger than expected");
  Route("/undeclared", [exact](const devrelease::Request&) {
    devrelease::Response r;
    r.body = exact + " ";
    r.omitLength = true;
    return r;
  });
  EXPECT_EQ(MakeClient("/undeclared", {key.pub}).Check(Context::Background()).error().Message(),
            "update: manifest too large");
}

TEST_F(ClientTest, DownloadChecksSizeAndDigestWhileStreaming) {
  const std::string data = "0123456789";
  const Manifest m = MakeManifest("1.2.0", URL("/a"), data, now);
  const Artifact& a = m.Platforms.begin()->second;
  Client c = MakeClient("/m", {key.pub});
  TempDir dir;

  Serve("/a", data);
  auto path = c.Download(Context::Background(), a.URL, a.Size, a.SHA256, dir.str());
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_THAT(fs::path(*path).filename().string(), StartsWith(".download-"));
  EXPECT_EQ(fs::path(*path).parent_path(), dir.path());
  EXPECT_EQ(ReadAll(*path), data);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  fs::remove(*path);

  auto endless = [](const devrelease::Request&) {
    devrelease::Response r;
    r.omitLength = true;
    r.more = [](std::string& chunk) {
      chunk.assign(4096, 'z');
      return true;
    };
    return r;
  };
  auto longer = [&](const devrelease::Request&) {
    devrelease::Response r;
    r.body = data + "!";
    r.omitLength = true;
    return r;
  };
  auto lying = [&](const devrelease::Request&) {
    devrelease::Response r;
    r.body = data;
    r.declaredLength = 11;
    return r;
  };
  struct Case {
    const char* name;
    devrelease::Handler handler;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one byte more", longer, "update: downloaded 11 bytes, manifest says 10"},
      {"shorter", [&](const devrelease::Request&) {
         devrelease::Response r;
         r.body = data.substr(0, 7);
         return r;
       },
       "update: downloaded 7 bytes, manifest says 10"},
      {"body that never ends", endless, "update: downloaded 11 bytes, manifest says 10"},
      {"declared length above the size", lying, "update: " + URL("/a") + " is larger than expected"},
      {"other bytes", [&](const devrelease::Request&) {
         devrelease::Response r;
         r.body = "9876543210";
         return r;
       },
       "update: SHA-256 "},
      {"not found", [](const devrelease::Request&) { return devrelease::TextResponse(404, "Not Found", ""); },
       "update: GET " + URL("/a") + ": 404 Not Found"},
  };
  for (const auto& cs : cases) {
    Route("/a", cs.handler);
    auto got = c.Download(Context::Background(), a.URL, a.Size, a.SHA256, dir.str());
    EXPECT_THAT(got.error().Message(), StartsWith(cs.want)) << cs.name;
    EXPECT_THAT(Entries(dir), ::testing::IsEmpty()) << cs.name << ": a download was left behind";
  }
  EXPECT_EQ(c.Download(Context::Background(), "http://127.0.0.1/a", 10, a.SHA256, dir.str()).error().Message(),
            "update: URL \"http://127.0.0.1/a\" is not https");
  EXPECT_EQ(c.Download(Context::Background(), a.URL, 0, a.SHA256, dir.str()).error().Message(),
            "update: size 0 out of range");
}

TEST_F(ClientTest, CancellingStopsADownload) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> chunks{0};
  Route("/a", [&, cancel = cancel](const devrelease::Request&) {
    devrelease::Response r;
    r.omitLength = true;
    r.more = [&, cancel](std::string& chunk) {
      if (++chunks == 10) cancel();
      // Once cancelled, slowly: the client must stop for the cancellation,
      // not for the size.
      if (chunks > 10) std::this_thread::sleep_for(20ms);
      chunk.assign(1024, 'z');
      return true;
    };
    return r;
  });
  Client c = MakeClient("/m", {key.pub});
  auto got = c.Download(ctx, URL("/a"), kMaxArtifactSize, std::string(64, 'a'), dir.str());
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "update: context canceled");
  EXPECT_THAT(Entries(dir), ::testing::IsEmpty());
}

TEST_F(ClientTest, TrustsOnlyTheGivenCA) {
  Serve("/m", Envelope());
  TempDir other;
  auto otherCerts = devedge::EnsureDevCerts((other / "certs").string(), {});
  ASSERT_TRUE(otherCerts.ok());
  Client c = MakeClient("/m", {key.pub});
  c.HTTP = HTTPClient::WithCA(ReadAll(otherCerts->ca_cert)).value();
  EXPECT_THAT(c.Check(Context::Background()).error().Message(), HasSubstr("update: Get \"" + URL("/m") + "\": "));
  EXPECT_EQ(HTTPClient::WithCA("no certificate here").error().Message(), "no certificate found in update CA file");
}

TEST(FileSHA256, HashesTheWholeFile) {
  TempDir dir;
  WriteAll(dir / "f", "abc");
  auto sum = FileSHA256((dir / "f").string());
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sum->second, 3);
  EXPECT_TRUE(IsNotExist(FileSHA256((dir / "none").string()).error()));
}

}  // namespace
}  // namespace corvane::update
