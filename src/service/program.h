// The agent under the service manager: the program the manager starts and
// stops, and the log handler that sends records to the manager's log.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "obs/logger.h"
#include "platform/service.h"

namespace corvane::service {

// How long Stop waits for the run to end before the manager is told the
// service stopped anyway.
inline constexpr Duration kStopWait = std::chrono::seconds(20);

// "agent: restarting into the updated binary"
extern const Error kRestarting;

// Records at or above level, as one line: the message, then " key=value" for
// each attribute (attrs first); error and above to the log's error call,
// below warning to its information call, the rest as warnings.
class serviceLogHandler final : public obs::Handler {
 public:
  serviceLogHandler(std::shared_ptr<platform::SystemLog> log, obs::Level level, std::vector<obs::Attr> attrs = {})
      : log_(std::move(log)), level_(level), attrs_(std::move(attrs)) {}
  bool Enabled(obs::Level l) const override { return l >= level_; }
  void Handle(const obs::Record& r) override;

 private:
  std::shared_ptr<platform::SystemLog> log_;
  obs::Level level_;
  std::vector<obs::Attr> attrs_;
};

// What the program runs, supplied by the command line.
struct ProgramRun {
  // Counts this start of the slot's executable; an error (a start that
  // rolled back a failing update) skips the run. May be empty.
  std::function<Error()> countStart;
  // The run itself, until ctx ends or it fails.
  std::function<Error(const Context&)> run;
  // Whether an error of the run asks for a restart into an update.
  std::function<bool(const Error&)> isRestart;
  // Where a run that ended on its own reports, before the process exits.
  std::function<std::shared_ptr<obs::Handler>()> failureLog;
  // Ends the process (status 1) after a failure or a restart request, so the
  // service manager starts it again.
  std::function<void(int)> exit;
};

class program final : public platform::ServiceProgram {
 public:
  explicit program(ProgramRun run, Duration stopWait = kStopWait)
      : st_(std::make_shared<State>(std::move(run))), stopWait_(stopWait) {}
  ~program() override;
  Error Start() override;
  // Cancels the run and waits for it at most stopWait; success either way.
  Error Stop() override;

 private:
  // Shared with the run's thread, which may outlive the program when Stop
  // gave up on it.
  struct State {
    explicit State(ProgramRun r) : run(std::move(r)) {}
    ProgramRun run;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> done;
  };
  static void task(const std::shared_ptr<State>& st, Context ctx);

  std::shared_ptr<State> st_;
  Duration stopWait_;
  Canceler cancel_;
  std::thread thread_;
};

}  // namespace corvane::service
