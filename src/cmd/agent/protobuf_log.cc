#include "cmd/agent/protobuf_log.h"

#include <cassert>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace corvane::agentcmd {

namespace {

namespace gp = google::protobuf;

// Texts seen are remembered up to this many; beyond it the rest are
// dropped, so even texts that differ each time cannot flood the log.
constexpr size_t kMaxDistinctTexts = 64;

struct Route {
  std::mutex mu;
  std::optional<obs::Logger> log;
  std::unordered_set<std::string> seen;
};

// Never destroyed: protobuf may still log while static objects go away.
Route& TheRoute() {
  static Route* route = new Route;
  return *route;
}

void HandleProtobufLog(gp::LogLevel level, const char* /*filename*/, int /*line*/, const std::string& message) {
  Route& r = TheRoute();
  std::optional<obs::Logger> log;
  {
    std::lock_guard lock(r.mu);
    if (!r.log) return;
    const bool fatal = level == gp::LOGLEVEL_FATAL;
    if (!fatal && (r.seen.size() >= kMaxDistinctTexts || !r.seen.insert(message).second)) return;
    log = r.log;
  }
  // Logged outside the lock: the logger writes.
  log->Log(level == gp::LOGLEVEL_FATAL ? obs::kLevelError : obs::kLevelDebug, "protobuf log", {{"text", message}});
}

}  // namespace

ProtobufLogRoute::ProtobufLogRoute(obs::Logger log) {
  Route& r = TheRoute();
  {
    std::lock_guard lock(r.mu);
    assert(!r.log && "one protobuf log route at a time");
    r.log = std::move(log);
    r.seen.clear();
  }
  previous_ = gp::SetLogHandler(&HandleProtobufLog);
}

ProtobufLogRoute::~ProtobufLogRoute() {
  gp::SetLogHandler(previous_);
  Route& r = TheRoute();
  std::lock_guard lock(r.mu);
  r.log.reset();
  r.seen.clear();
}

}  // namespace corvane::agentcmd
