// The settings of one multiplexer session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "tunnel/mux/header.h"

namespace corvane::tunnel::mux {

// One log line of the multiplexer ("[WARN] yamux: ..."), without a newline.
using LogSink = std::function<void(std::string_view line)>;

struct Config {
  // Peer-opened streams that may wait to be accepted; more are reset. Our
  // own opens also wait while this many are unacknowledged.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  Duration KeepAliveInterval = std::chrono::seconds(30);
  // A write to the connection that takes longer ends the session; it is also
  // how long a keep-alive ping may wait for its answer.
  Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // The receive window a stream may grow to (at least kInitialStreamWindow).
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // An opened stream not acknowledged within this ends the session; 0: never.
  Duration StreamOpenTimeout = std::chrono::seconds(75);
  // A stream we closed waits this long for the peer's FIN before it is reset;
  // 0: forever.
  Duration StreamCloseTimeout = std::chrono::minutes(5);
  // Receives the log lines; none: they are discarded.
  LogSink LogOutput;
};

// Checks the settings: "yamux: backlog must be positive", ...
Error VerifyConfig(const Config& c);

}  // namespace corvane::tunnel::mux
