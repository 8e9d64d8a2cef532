// `agent pair` and `agent consent`: pairing from an administrator's
// terminal, with the consent text shown (or accepted ahead with
// -accept-consent for unattended installs) before anything is sent.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "pairing/client.h"

namespace corvane::agentcmd {

// "consent not given: nothing was sent and the device is not paired"
extern const Error kConsentNotGiven;

// The pair command: flags, consent, code, Pair, and what to do next.
Error pairCmd(const Context& ctx, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);

// Shows the consent text in lang and reads the owner's answer from in:
// "yes", "co" or "có" in any letter case accepts; with accepted, nothing is
// read and the acceptance is printed instead.
Error askConsent(std::istream& in, std::ostream& out, std::string_view lang, bool accepted);

// The consent command: prints the text in -lang.
Error consentCmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// "vi" when the first non-empty of LC_ALL, LC_MESSAGES and LANG begins with
// "vi", else "en".
std::string defaultLang();

// The pairing API's client: the system roots, or only the certificates of a
// PEM file ("read API CA: %w", "no certificate found in API CA file").
Result<pairing::APIClient> apiClient(const std::string& caFile);

}  // namespace corvane::agentcmd
