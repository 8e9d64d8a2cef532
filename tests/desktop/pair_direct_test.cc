// Pairing without an agent: the desktop calls the development pairing API
// itself, over HTTPS on loopback, and writes the identity into the state
// directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "desktop/client/client.h"
#include "desktop/test_dirs.h"
#include "devauth/devauth.h"
#include "devedge/pair_api.h"
#include "device/identity.h"
#include "pairing/api_server.h"

namespace corvane::desktop::client {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PairDirectly : public testing::AgentDirs {
 protected:
  void SetUp() override {
    AgentDirs::SetUp();
    devedge::PairAPIOptions o;
    o.max_failures = 2;
    o.block = std::chrono::seconds(60);
    o.partner_id = "8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a";
    api_ = std::make_unique<devedge::PairAPI>(o, [this](const std::string& id, const std::string& key) {
      std::lock_guard l(mu_);
      registered_[id] = key;
    });
    server_ = std::make_unique<corvane::testing::APIServer>(
        [this](const devedge::HTTPRequest& r) { return api_->Handle(r); });
  }

  // No control directory: the agent was set up without one, and does not run.
  Client Make() const {
    Client c;
    c.Dirs = {state(), ""};
    c.HTTPClient = server_->Client();
    return c;
  }
  PairResult Pair(const Client& c, std::string_view code) const {
    return c.Pair(Context::Background(), code, "agent-v1", "en", server_->Base());
  }

  std::mutex mu_;
  std::map<std::string, std::string> registered_;
  std::unique_ptr<devedge::PairAPI> api_;
  std::unique_ptr<corvane::testing::APIServer> server_;
};

TEST_F(PairDirectly, AGoodCodeRegistersTheDeviceInTheStateDirectory) {
  const auto code = api_->IssueCode();
  // As the owner may type it.
  std::string typed = " " + code.code.substr(0, 4) + "-" + code.code.substr(4) + " ";
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  PairResult r = Pair(Make(), typed);
  ASSERT_TRUE(r.OK) << r.Error << ": " << r.Detail;
  EXPECT_TRUE(device::ValidDeviceID(r.DeviceID)) << r.DeviceID;
  EXPECT_EQ(r.Error, "");

  auto id = device::LoadIdentity(state());
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->DeviceID, r.DeviceID);
  EXPECT_EQ(id->PartnerID, "8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a");
  EXPECT_EQ(id->API, server_->Base());
  EXPECT_EQ(id->ConsentVersion, "agent-v1");
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(devauth::EncodeBase64(registered_.at(r.DeviceID)), id->PublicKey);
  }
  // The pairing service was told who asked.
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("agent_version":"desktop")"));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("code":")" + code.code + "\""));

  // Paired now: a second code is refused here, before the network.
  PairResult again = Pair(Make(), api_->IssueCode().code);
  EXPECT_FALSE(again.OK);
  EXPECT_EQ(again.Error, "already_paired");
  EXPECT_EQ(again.Detail, device::kAlreadyPaired.Message());
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(PairDirectly, RefusalsCarryTheirCodeAndText) {
  PairResult wrong = Pair(Make(), "WRONG000");
  EXPECT_EQ(wrong.Error, "code_rejected");
  EXPECT_EQ(wrong.Detail,
            "the pairing code is invalid, expired or already used; create a new one on the partner portal");
  EXPECT_EQ(wrong.RetryAfterSec, 0);
  // Nothing is left behind when the API refuses.
  EXPECT_THAT(List(state()), IsEmpty());

  (void)Pair(Make(), "WRONG001");
  PairResult limited = Pair(Make(), api_->IssueCode().code);
  EXPECT_EQ(limited.Error, "rate_limited");
  EXPECT_EQ(limited.RetryAfterSec, 60);
  EXPECT_EQ(limited.Detail, "too many pairing attempts; try again in 1m0s");

  // An API that cannot be reached.
  Client c = Make();
  corvane::testing::SilentPort silent;
  c.HTTPClient = pairing::APIClient(pairing::Transport{}, std::chrono::milliseconds(200));
  PairResult unreachable = c.Pair(Context::Background(), "ABCD2345", "agent-v1", "en",
                                  "https://127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(unreachable.Error, "network_error");
  EXPECT_THAT(unreachable.Detail, HasSubstr("agent: pairing API unreachable"));

  PairResult badURL = Pair(Make(), api_->IssueCode().code);
  badURL = c.Pair(Context::Background(), "ABCD2345", "agent-v1", "en", "http://pair.example");
  EXPECT_EQ(badURL.Error, "failed");
  EXPECT_EQ(badURL.Detail, "agent: API URL must use https (plain http is only for localhost)");
  EXPECT_THAT(List(state()), IsEmpty());
}

TEST_F(PairDirectly, NotWithAControlDirectory) {
  // An installed agent that is not running pairs itself when it runs; the
  // desktop does not register a second identity behind its back.
  Client c = Make();
  c.Dirs.Control = control();
  PairResult r = Pair(c, api_->IssueCode().code);
  EXPECT_EQ(r.Error, "no_agent");
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_THAT(List(state()), IsEmpty());
}

}  // namespace
}  // namespace corvane::desktop::client
