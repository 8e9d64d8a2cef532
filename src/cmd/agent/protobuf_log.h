// Protobuf's own log. The library writes it to standard error, one line per
// occurrence, so an edge that keeps sending malformed messages (a string
// field that is not UTF-8) could flood the agent's log with it.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include "obs/logger.h"

namespace corvane::agentcmd {

// While one lives, protobuf's log goes to log at debug level, each distinct
// text once (a fatal one, which ends the process, at error level every
// time); afterwards the handler found before is back. At most one lives at a
// time, created before and destroyed after the threads that parse messages,
// as protobuf's handler may not change while it is in use.
class ProtobufLogRoute {
 public:
  explicit ProtobufLogRoute(obs::Logger log);
  ~ProtobufLogRoute();
  ProtobufLogRoute(const ProtobufLogRoute&) = delete;
  ProtobufLogRoute& operator=(const ProtobufLogRoute&) = delete;

 private:
  google::protobuf::LogHandler* previous_;
};

}  // namespace corvane::agentcmd
