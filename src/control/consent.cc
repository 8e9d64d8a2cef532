/*
 * Picks the built-in consent text by exact code, so "EN" fails; a language added to
 * kConsentLanguages needs its own branch here too.
 */
#include "control/consent.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/consent_texts.h"
#include "core/quote.h"

namespace corvane::control {

Result<std::string_view> ConsentText(std::string_view lang) {
  if (lang == "vi") return consent_texts::kAgentV1Vi;
  if (lang == "en") return consent_texts::kAgentV1En;
  return Errorf("agent: no consent text in {} (have [{}])", Quote(lang), fmt::join(kConsentLanguages, " "));
}

}  // namespace corvane::control
