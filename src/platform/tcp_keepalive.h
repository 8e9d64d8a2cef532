// TCP keep-alive with the agent's own timing: each system spells the probe
// timing differently.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/duration.h"

namespace corvane::platform {

// Turns keep-alive on for s, an open socket, with the first probe after
// idle time without traffic and the next ones every interval. Best effort:
// a system that refuses the timing keeps its own.
void SetKeepAlive(boost::asio::ip::tcp::socket& s, Duration idle, Duration interval);

}  // namespace corvane::platform
