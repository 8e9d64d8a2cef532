/*
 * Tests the pairing command and its consent step with scripted input and captured output. The
 * smaller tests call the language choice, the consent question and the consent command directly.
 * The PairCommand tests run the whole command over a local server backed by the development
 * pairing API, then load the saved identity to see what really happened. Language and pairing code
 * can come from environment variables, so ScopedEnv fixes those for a test and restores them
 * afterwards.
 */
#include "cmd/agent/pair_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "control/consent.h"
#include "core/file.h"
#include "core/flags.h"
#include "devedge/pair_api.h"
#include "device/identity.h"
#include "pairing/api_server.h"
#include "pairing/pairing.h"
#include "test_support.h"

namespace corvane::agentcmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A null value unsets the variable. Name each variable once per list: a second entry would save
  // the value that the first had just set.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      // Copied before the change below, since the pointer from getenv may no longer be valid once
      // the environment is modified.
      saved_[k] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (v != nullptr) {
        test_support::SetEnv(k, v);
      } else {
        test_support::UnsetEnv(k);
      }
    }
  }
  // Scopes can be nested: the inner one puts back what the outer one had set, and the outer one
  // then restores the original.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        test_support::SetEnv(k.c_str(), v->c_str());
      } else {
        test_support::UnsetEnv(k.c_str());
      }
    }
  }

 private:
  // No value means the variable was unset, which is kept apart from a variable set to the empty
  // string.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The order is LC_ALL, LC_MESSAGES, LANG, and an empty value counts as unset. The first non-empty
// one settles it even when it names neither language: "C" gives English although LANG is
// Vietnamese. The match is case-sensitive, so "VI_vn" gives English.
TEST(DefaultLang, FirstNonEmptyLocaleVariableDecides) {
  const struct {
    const char *lcAll, *lcMessages, *lang, *want;
  } cases[] = {
      {nullptr, nullptr, "vi_VN.UTF-8", "vi"},
      {"C", nullptr, "vi_VN", "en"},  // LC_ALL is not empty
      {"", "vi", "en_US.UTF-8", "vi"},
      {"", "", "", "en"},
      {nullptr, nullptr, nullptr, "en"},
      {nullptr, nullptr, "VI_vn", "en"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}});
    EXPECT_EQ(defaultLang(), c.want) << (c.lang ? c.lang : "(unset)");
  }
}

// Both words are accepted in either language, in any case, with surrounding blanks or a carriage
// return, and "co" works without its accent. A lone "y" does not count as consent.
TEST(AskConsent, AnswersThatAcceptAndThatDoNot) {
  // Used when the input ends before any answer, as in an unattended install. An empty line is an
  // answer and gets the plain refusal instead.
  const std::string hint =
      "consent not given: nothing was sent and the device is not paired (no answer; for unattended installs use "
      "-accept-consent after the owner has read \"agent consent\")";
  const struct {
    const char* lang;
    const char* input;
    std::string want;  // "" accepts, else the error's text
  } cases[] = {
      {"vi", "có\n", ""},
      {"vi", "CÓ\n", ""},
      {"vi", "  Có  \r\n", ""},
      {"en", "YES\n", ""},
      {"en", "yes", ""},  // the input ends without a line break
      {"en", "co\n", ""},
      {"vi", "CO\n", ""},
      {"en", "y\n", kConsentNotGiven.Message()},
      {"vi", "không\n", kConsentNotGiven.Message()},
      {"en", "\n", kConsentNotGiven.Message()},
      {"en", "", hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    Error err = askConsent(in, out, c.lang, false);
    EXPECT_EQ(err.Message(), c.want);
    if (err) {
      // The longer hint must still match the same error, so that callers need to test for one
      // value only.
      EXPECT_TRUE(Is(err, kConsentNotGiven));
    }
    // The whole text, then the prompt in the text's language.
    EXPECT_THAT(out.str(), StartsWith(std::string(*control::ConsentText(c.lang)) + "\n"));
    EXPECT_THAT(out.str(), ::testing::EndsWith(std::string_view(c.lang) == "vi"
                                                   ? "Gõ CÓ (hoặc YES) để đồng ý, gõ khác để huỷ: "
                                                   : "Type YES to accept, anything else to cancel: "));
  }
}

TEST(AskConsent, AcceptedAheadReadsNothing) {
  std::istringstream in("no\n");
  std::ostringstream out;
  ASSERT_FALSE(askConsent(in, out, "vi", true));
  EXPECT_EQ(out.str(), "Consent agent-v1 accepted with -accept-consent.\n");
  // The untouched line proves that the input was left for whoever reads next, such as the pairing
  // code prompt.
  std::string left;
  std::getline(in, left);
  EXPECT_EQ(left, "no");
  // The language is checked even when consent is given ahead, so nobody can accept a text that
  // does not exist.
  EXPECT_EQ(askConsent(in, out, "fr", true).Message(), "agent: no consent text in \"fr\" (have [vi en])");
}

// The two stronger variables are unset so that LANG decides the default. The command prints the
// text exactly, without the extra line break that the consent question adds.
TEST(ConsentCommand, PrintsTheTextInTheLanguageAsked) {
  ScopedEnv env({{"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", "vi_VN.UTF-8"}});
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_FALSE(consentCmd({}, in, out, err));
  EXPECT_EQ(out.str(), *control::ConsentText("vi"));
  // Empties the stream; otherwise the second text would be compared together with the first.
  out.str("");
  ASSERT_FALSE(consentCmd({"-lang", "en"}, in, out, err));
  EXPECT_EQ(out.str(), *control::ConsentText("en"));
  EXPECT_EQ(consentCmd({"-lang", "de"}, in, out, err).Message(), "agent: no consent text in \"de\" (have [vi en])");
  EXPECT_TRUE(Is(consentCmd({"-h"}, in, out, err), kHelp));
}

// ---------------------------------------------------------------------------
// `agent pair` against the development pairing API.

class PairCommand : public ::testing::Test {
 protected:
  PairCommand()
      : api_({}, [](const std::string&, const std::string&) {}),
        server_([this](const devedge::HTTPRequest& r) { return api_.Handle(r); }) {}

  // Only a path: nothing creates the directory here, so its existence later shows that a command
  // wrote to it.
  std::string state() const { return dir_ / "state"; }

  struct Run {
    Error err;
    std::string out;
  };
  // Without input the command meets the end of the stream at its first prompt. Text on the error
  // stream is not part of the result.
  Run Pair(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    Error e = pairCmd(Context::Background(), args, in, out, err);
    return {e, out.str()};
  }
  // The usual flags: this API with its CA, this state directory.
  std::vector<std::string> Flags(std::vector<std::string> more = {}) const {
    // The language is fixed so that the expected prompts do not depend on the machine's locale.
    std::vector<std::string> args = {"-api", server_.Base(), "-api-ca", server_.certs().ca_cert, "-state-dir",
                                     state(), "-lang", "en"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The order of these members matters: server_ calls into api_, so it is declared after it and
  // destroyed before it.
  testing::ScratchDir dir_;
  devedge::PairAPI api_;
  testing::APIServer server_;
  // A code left in the developer's environment would otherwise be picked up by the tests that
  // expect a prompt or an error.
  ScopedEnv env_{{"CORVANE_PAIRING_CODE", nullptr}};
};

TEST_F(PairCommand, PairsAndSaysWhatToDoNext) {
  const std::string code = api_.IssueCode().code;
  // The code is typed as two groups of four with a hyphen; the command has to drop the hyphen
  // before it is checked and sent.
  auto r = Pair(Flags({"-code", code.substr(0, 4) + "-" + code.substr(4), "-accept-consent"}));
  ASSERT_FALSE(r.err) << r.err.Message();
  // The device id in the expected text is loaded from disk, so the output is checked against what
  // was really saved.
  auto id = device::LoadIdentity(state());
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(r.out, "Consent agent-v1 accepted with -accept-consent.\n"
                   "Paired: device " + id->DeviceID + " (partner " + api_.partner_id() + ")\n"
                   "Identity saved in " + state() + "\n"
                   "Next: agent service install -server <edge:443> -ca <edge-ca.pem>, then agent service start\n");
  EXPECT_EQ(id->API, server_.Base());
  EXPECT_EQ(id->ConsentVersion, "agent-v1");
}

// The code comes from the flag, else the environment, else a prompt after
// the consent answer on the same input.
TEST_F(PairCommand, CodeFromTheEnvironmentOrThePrompt) {
  {
    // Ends with the block, so the next run finds no code in the environment and has to prompt. The
    // run inside also pairs the device, which is why the later ones need -force.
    ScopedEnv env({{"CORVANE_PAIRING_CODE", api_.IssueCode().code.c_str()}});
    auto r = Pair(Flags({"-accept-consent"}));
    ASSERT_FALSE(r.err) << r.err.Message();
  }
  // Two lines for two prompts: the consent question may consume only the first, or the code would
  // be lost.
  auto r = Pair(Flags({"-force"}), "yes\n" + api_.IssueCode().code + "\n");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("Type YES to accept, anything else to cancel: Pairing code / Mã ghép nối: Paired: "));

  auto none = Pair(Flags({"-force", "-accept-consent"}), "");
  EXPECT_EQ(none.err.Message(), "no pairing code: use -code or CORVANE_PAIRING_CODE");
}

// Mistakes on the command line are reported before the consent text, and
// nothing is written.
TEST_F(PairCommand, CommandLineMistakesComeBeforeTheConsentText) {
  // The first path is not created; the second exists but holds no certificate, so reading and
  // parsing fail separately.
  const std::string none = dir_ / "no-ca.pem", empty = dir_ / "empty.pem";
  std::ofstream(empty) << "not a certificate\n";
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-code", "ABCD1234"}, "-api is required"},
      {Flags({"-code", "ABCD123"}), "the pairing code has 8 letters or digits"},
      {Flags({"-code", "ABCD1234", "extra"}), "unexpected argument \"extra\""},
      {{"-api", "http://pair.example.com", "-state-dir", state()},
       "agent: API URL must use https (plain http is only for localhost)"},
      {{"-api", server_.Base(), "-api-ca", none, "-state-dir", state()}, "read API CA: open " + none + ": "},
      {{"-api", server_.Base(), "-api-ca", empty, "-state-dir", state()}, "no certificate found in API CA file"},
  };
  for (const auto& c : cases) {
    // The "yes" would satisfy the consent question, so a mistake noticed too late would show up as
    // printed text.
    auto r = Pair(c.args, "yes\n");
    // Only the start is compared because a failed open ends with the system's own wording.
    EXPECT_THAT(r.err.Message(), StartsWith(c.want));
    EXPECT_EQ(r.out, "") << "the consent text was shown";
  }
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(PairCommand, APairedDeviceNeedsForceAndTheRefusalNamesTheDirectory) {
  ASSERT_FALSE(Pair(Flags({"-code", api_.IssueCode().code, "-accept-consent"})).err);
  const auto first = *device::LoadIdentity(state());

  // The refusal comes before the consent text: the output is empty although the input would have
  // accepted.
  auto again = Pair(Flags({"-code", api_.IssueCode().code}), "yes\n");
  EXPECT_TRUE(Is(again.err, device::kAlreadyPaired));
  EXPECT_EQ(again.err.Message(), device::kAlreadyPaired.Message() + " (state directory " + state() + ")");
  EXPECT_EQ(again.out, "");

  // Refused by the API (the code was used): the identity stays, no pending key.
  const std::string used = api_.IssueCode().code;
  // This run succeeds and uses up the code, which prepares the rejection below. It also shows that
  // -force replaces the identity with a new device.
  ASSERT_FALSE(Pair(Flags({"-code", used, "-force", "-accept-consent"})).err);
  const auto second = *device::LoadIdentity(state());
  EXPECT_NE(second.DeviceID, first.DeviceID);
  auto refused = Pair(Flags({"-code", used, "-force", "-accept-consent"}));
  EXPECT_TRUE(Is(refused.err, pairing::kCodeRejected));
  // A forced pairing that fails must leave the working identity as it was; the key made for the
  // attempt is gone too.
  EXPECT_EQ(*device::LoadIdentity(state()), second);
  EXPECT_FALSE(fs::exists(JoinPath(state(), device::kPendingKeyFile)));

  // Consent refused: nothing is sent.
  auto declined = Pair(Flags({"-code", api_.IssueCode().code, "-force"}), "y\n");
  EXPECT_TRUE(Is(declined.err, kConsentNotGiven));
  // With a fresh code the API had no reason to refuse, so the unchanged identity is due to the
  // declined consent.
  EXPECT_EQ(*device::LoadIdentity(state()), second);
}

}  // namespace
}  // namespace corvane::agentcmd
