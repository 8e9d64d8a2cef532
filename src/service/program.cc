#include "service/program.h"

#include <cstdio>

namespace corvane::service {

const Error kRestarting = Error::New("agent: restarting into the updated binary");

void serviceLogHandler::Handle(const obs::Record& r) {
  std::string line = r.msg;
  auto add = [&line](const obs::Attr& a) {
    if (a.key.empty() && obs::PlainText(a.value).empty()) return;
    // Quoted as in the text format: the values come from outside too (a
    // request's fields, a file's error), and a line break in one must not
    // make a line of its own in the journal.
    line += " " + a.key + "=" + obs::TextValue(a.value);
  };
  for (const auto& a : attrs_) add(a);
  for (const auto& a : r.attrs) add(a);
  if (r.level >= obs::kLevelError) {
    log_->Error(line);
  } else if (r.level < obs::kLevelWarn) {
    log_->Info(line);
  } else {
    log_->Warning(line);
  }
}

program::~program() {
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::lock_guard lock(st_->mu);
    finished = st_->done.has_value();
  }
  // A run that outlived Stop's wait is left to the process's end.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

Error program::Start() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  thread_ = std::thread([st = st_, ctx = ctx] { task(st, ctx); });
  return {};
}

void program::task(const std::shared_ptr<State>& st, Context ctx) {
  const ProgramRun& run = st->run;
  Error err;
  if (Error counted = run.countStart ? run.countStart() : Error()) {
    err = counted;
  } else {
    err = run.run(ctx);
    if (err && run.isRestart && run.isRestart(err)) err = kRestarting;
  }
  {
    std::lock_guard lock(st->mu);
    st->done = err;
  }
  st->cv.notify_all();
  if (!err || ctx.Done()) return;
  // The run ended on its own: say why where an administrator looks, then
  // let the service manager start the executable again.
  std::shared_ptr<obs::Handler> handler = run.failureLog ? run.failureLog() : nullptr;
  if (!handler) {
    handler = obs::NewTextHandler([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); },
                                  obs::kLevelWarn);
  }
  obs::Logger log(handler);
  if (Is(err, kRestarting)) {
    log.Warn("exiting so the service manager starts the updated agent", {{"err", err}});
  } else {
    log.Error("agent failed", {{"err", err}});
  }
  run.exit(1);
}

Error program::Stop() {
  cancel_();
  std::unique_lock lock(st_->mu);
  st_->cv.wait_for(lock, stopWait_, [this] { return st_->done.has_value(); });
  return {};
}

}  // namespace corvane::service
