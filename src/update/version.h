// Release versions: MAJOR.MINOR.PATCH with an optional pre-release part, an
// optional leading "v", and the order releases follow. Development builds
// (a version described from an unreleased commit, or a dirty tree) parse as
// versions but are not releases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::update {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Pre;  // the pre-release part; empty for a plain release

  // -1, 0 or 1. A plain release ranks above any pre-release of the same
  // core; pre-release identifiers compare as numbers when both are numbers,
  // a number below a word, words byte by byte, a shorter list lower.
  int Compare(const Version& other) const;
};

// "version %q is not MAJOR.MINOR.PATCH" or "version %q has an invalid
// pre-release" (the text without its "v"). Build metadata ("+...") is refused.
Result<Version> ParseVersion(std::string_view text);

// Whether text is a version of a release, not of a development build.
bool IsRelease(std::string_view text);

// Both parse and a is later than b / both parse and compare equal. False
// when either does not parse.
bool Newer(std::string_view a, std::string_view b);
bool SameVersion(std::string_view a, std::string_view b);

}  // namespace corvane::update
