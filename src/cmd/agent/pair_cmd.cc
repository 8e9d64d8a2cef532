/*
 * Pairs this device with a partner account from the command line, and can print the consent text
 * on its own. Pairing first checks the flags, any existing identity and the API client, then asks
 * for consent, and only after that looks for a code in the environment or at the prompt and calls
 * pairing::Pair. Both prompts read whole lines from the same input, so scripted input must give
 * the consent answer first and the code second.
 */
#include "cmd/agent/pair_cmd.h"

#include <fmt/format.h>

#include <cstdlib>
#include <istream>
#include <ostream>

#include "core/build_info.h"
#include "core/file.h"
#include "core/flags.h"
#include "core/quote.h"
#include "device/identity.h"
#include "pairing/pairing.h"
#include "platform/console.h"

namespace corvane::agentcmd {

// The text states that nothing was sent, so this may only be returned before pairing::Pair is
// called.
const Error kConsentNotGiven = Error::New("consent not given: nothing was sent and the device is not paired");

namespace {

// A CA bundle of a few hundred certificates stays well below this.
constexpr size_t kMaxAPICAFileSize = 1 << 20;

// One line of in, without its line break; none when the input ended before
// anything was read.
std::optional<std::string> ReadLine(std::istream& in) {
  std::string line;
  // A last line without a line break still counts, and an empty line is an empty answer, not a
  // missing one.
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

// Lower case for ASCII and for the one accented capital an answer may hold.
std::string LowerAnswer(std::string s) {
  // Changes only ASCII letters, leaving the bytes of multi-byte UTF-8 characters alone.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Ends because the replacement no longer contains the capital: "CÓ" arrives here as "cÓ" and
  // leaves as "có".
  for (size_t at; (at = s.find("Ó")) != std::string::npos;) s.replace(at, std::string("Ó").size(), "ó");
  return s;
}

}  // namespace

// The first variable that is set and not empty decides alone: LANG=vi_VN.UTF-8 gives vi, but with
// LC_ALL=C beside it the answer is en.
std::string defaultLang() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string_view(v).starts_with("vi") ? "vi" : "en";
  }
  return "en";
}

Result<pairing::APIClient> apiClient(const std::string& caFile) {
  if (caFile.empty()) return pairing::NewAPIClient();
  auto pem = ReadRegularFile(caFile, kMaxAPICAFileSize);
  if (!pem.ok()) return Wrap(pem.error(), "read API CA");
  // Refuses a file without certificates here, which in pairCmd is before the owner is asked for
  // consent.
  if (pairing::CountCertificates(*pem) == 0) return Error::New("no certificate found in API CA file");
  return pairing::NewAPIClient(pairing::Transport{*pem});
}

Error askConsent(std::istream& in, std::ostream& out, std::string_view lang, bool accepted) {
  // Looked up even when consent was given by flag, so a language without a text fails in both
  // modes.
  auto text = pairing::ConsentText(lang);
  if (!text.ok()) return text.error();
  platform::ConsoleUTF8();
  if (accepted) {
    out << fmt::format("Consent {} accepted with -accept-consent.\n", pairing::kConsentVersion);
    return {};
  }
  out << *text << "\n";
  out << (lang == "vi" ? "Gõ CÓ (hoặc YES) để đồng ý, gõ khác để huỷ: "
                       : "Type YES to accept, anything else to cancel: ");
  // The prompt has no line break and could otherwise sit in the buffer while the read below waits.
  out.flush();
  auto answer = ReadLine(in);
  // The end of input is not consent; the longer message points unattended installs to the flag.
  if (!answer) {
    return Errorf("{} (no answer; for unattended installs use -accept-consent after the owner has read \"agent "
                  "consent\")",
                  kConsentNotGiven);
  }
  const std::string a = LowerAnswer(TrimSpace(*answer));
  // Either language's word is accepted whatever the prompt's language. " Yes " and "CÓ" pass; "y"
  // or an empty line cancels.
  if (a == "yes" || a == "co" || a == "có") return {};
  return kConsentNotGiven;
}

Error consentCmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string lang = defaultLang();
  FlagSet fs("consent", &err);
  fs.String(&lang, "lang", "vi or en");
  if (Error e = fs.Parse(args)) return e;
  auto text = pairing::ConsentText(lang);
  if (!text.ok()) return text.error();
  platform::ConsoleUTF8();
  out << *text;
  return {};
}

Error pairCmd(const Context& ctx, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  // Everything that can be wrong with the command line is reported before
  // the consent text, so the owner never agrees to something that then fails
  // on a typing error.
  std::string api, code, stateDir, lang = defaultLang(), apiCA;
  bool acceptConsent = false, force = false;
  FlagSet fs("pair", &err);
  fs.String(&api, "api", "pairing API base URL, e.g. https://pair.example.com (required)");
  fs.String(&code, "code", "pairing code from the partner portal (or set CORVANE_PAIRING_CODE, or type it when asked)");
  fs.String(&stateDir, "state-dir", "where to store the device key and identity (default: per-OS location)");
  fs.Bool(&acceptConsent, "accept-consent",
          "accept the consent text without asking, for unattended installs; the owner must have read it (agent "
          "consent)");
  fs.String(&lang, "lang", "language of the consent text: vi or en");
  fs.Bool(&force, "force", "pair again as a new device even if this one is already paired");
  fs.String(&apiCA, "api-ca", "PEM CA to trust for the API instead of the system roots (development)");
  if (Error e = fs.Parse(args)) return e;
  if (!fs.Args().empty()) return Errorf("unexpected argument {}", Quote(fs.Args()[0]));

  if (api.empty()) return Error::New("-api is required");
  if (auto endpoint = pairing::PairURL(api); !endpoint.ok()) return endpoint.error();
  // Only checks the code given by flag, and the normalized form is dropped: Pair receives the code
  // as typed.
  if (!code.empty()) {
    if (auto normalized = pairing::NormalizePairingCode(code); !normalized.ok()) return normalized.error();
  }
  if (stateDir.empty()) {
    auto def = device::DefaultStateDir();
    if (!def.ok()) return def.error();
    stateDir = *def;
  }
  if (device::IsPaired(stateDir) && !force) return Errorf("{} (state directory {})", pairing::kAlreadyPaired, stateDir);
  auto client = apiClient(apiCA);
  if (!client.ok()) return client.error();

  // Nothing above this line has called Pair, and a refusal returns before a code is asked for.
  if (Error e = askConsent(in, out, lang, acceptConsent)) return e;

  // The flag wins over the environment, and the environment over the prompt; a variable that is
  // set but empty still leads to the prompt.
  if (code.empty()) {
    if (const char* env = std::getenv("CORVANE_PAIRING_CODE")) code = env;
  }
  if (code.empty()) {
    out << "Pairing code / Mã ghép nối: ";
    out.flush();
    auto line = ReadLine(in);
    if (!line) return Error::New("no pairing code: use -code or CORVANE_PAIRING_CODE");
    code = *line;
  }

  // Passes on the version of the consent text accepted above, and force again, since Pair is told
  // separately that an existing identity may be replaced.
  auto id = pairing::Pair(ctx, api, code, stateDir, pairing::kConsentVersion, kBuildVersion, force, *client, Now);
  if (!id.ok()) return id.error();
  out << fmt::format("Paired: device {} (partner {})\nIdentity saved in {}\n", id->DeviceID, id->PartnerID, stateDir);
  out << "Next: agent service install -server <edge:443> -ca <edge-ca.pem>, then agent service start\n";
  return {};
}

}  // namespace corvane::agentcmd
