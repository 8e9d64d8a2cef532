// A guard for tests that dial local targets: the built-in list and ports,
// but loopback (127.0.0.0/8, ::1/128) is allowed.
#pragma once

#include <algorithm>
#include <vector>

#include "netguard/guard.h"

namespace corvane::netguard::testing {

inline Guard LoopbackGuard() {
  std::vector<Prefix> prefixes = BuiltinPrefixes();
  std::erase_if(prefixes, [](const Prefix& p) { return p.String() == "127.0.0.0/8" || p.String() == "::1/128"; });
  return Guard(std::move(prefixes), BuiltinBlockedPorts());
}

}  // namespace corvane::netguard::testing
