// The development release tool's server and publisher, as the update client
// meets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "https_fixture.h"

namespace corvane::update {
namespace {

using namespace testing;
using ::testing::HasSubstr;

class DevReleaseTest : public HttpsFixture {
 protected:
  TempDir dir;
  void SetUp() override {
    HttpsFixture::SetUp();
    fs::create_directories(dir / "releases" / "sub");
    fs::create_directories(dir / "secret");
    WriteAll(dir / "secret" / "key", "private");
    WriteAll(dir / "releases" / "sub" / "file", "served");
    fs::create_symlink(dir / "secret" / "key", dir / "releases" / "link");
  }
};

TEST_F(DevReleaseTest, ServesOnlyFilesInsideItsDirectory) {
  auto serve = devrelease::ServeDir((dir / "releases").string());
  EXPECT_EQ(serve({"GET", "/sub/file"}).status, 200);
  EXPECT_EQ(serve({"GET", "/sub/file?x=1"}).status, 200);
  EXPECT_EQ(serve({"GET", "/sub"}).status, 404);
  EXPECT_EQ(serve({"GET", "/../secret/key"}).status, 404);
  EXPECT_EQ(serve({"GET", "/sub/../../secret/key"}).status, 404);
  EXPECT_EQ(serve({"GET", "/link"}).status, 404);
  EXPECT_EQ(serve({"GET", "/%2e%2e/secret/key"}).status, 404);
  EXPECT_EQ(serve({"GET", "relative"}).status, 404);
  EXPECT_EQ(serve({"POST", "/sub/file"}).status, 405);
}

TEST_F(DevReleaseTest, APublishedReleaseIsWhatTheClientAccepts) {
  Key key = Key::New();
  TempDir src;
  WriteExecutable(src / "agent", FakeAgent("1.4.0"));
  devrelease::PublishOptions o;
  o.dir = (dir / "releases").string();
  o.baseURL = server_->BaseURL();
  o.binary = (src / "agent").string();
  o.version = "1.4.0";
  auto url = devrelease::Publish(o, key.priv);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, URL("/stable/manifest.json"));
  auto serve = devrelease::ServeDir(o.dir);
  std::string file = "agent-" + Platform();
  std::replace(file.begin(), file.end(), '/', '-');
  Route("/stable/manifest.json", serve);
  Route("/releases/1.4.0/" + file, serve);
  Client c = MakeClient("/stable/manifest.json", {key.pub});
  auto checked = c.Check(Context::Background());
  ASSERT_TRUE(checked.ok()) << checked.error().Message();
  const Artifact& a = checked->manifest.Platforms.at(Platform());
  auto path = c.Download(Context::Background(), a.URL, a.Size, a.SHA256, dir.str());
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(ReadAll(*path), FakeAgent("1.4.0"));
  o.version = "1.4";
  EXPECT_EQ(devrelease::Publish(o, key.priv).error().Message(), "update: \"1.4\" is not a release version");
}

}  // namespace
}  // namespace corvane::update
