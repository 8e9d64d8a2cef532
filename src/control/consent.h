// The consent texts the owner reads and accepts before a device is paired,
// in each language offered. They are built into the program (never read from
// disk), so the text a version names cannot change under it.
#pragma once

#include <array>
#include <string_view>

#include "control/records.h"  // kConsentVersion
#include "core/result.h"

namespace corvane::control {

// The languages of the consent texts, in the order they are offered.
inline constexpr std::array<std::string_view, 2> kConsentLanguages = {"vi", "en"};

// The text of the current consent version (kConsentVersion) in lang, which
// must be one of kConsentLanguages exactly: "agent: no consent text in %q
// (have [vi en])".
Result<std::string_view> ConsentText(std::string_view lang);

}  // namespace corvane::control
