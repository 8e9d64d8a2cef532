/*
 * Serves pairing requests found in a control directory in two situations: a blocking wait carries
 * them out while the device has no usable identity, and a coroutine turns them down while an
 * engine runs. Both take requests through the same function, which remembers the last read error
 * per directory under a mutex, so the log follows changes and not polls. When carried out, a
 * request passes a fixed series of checks before the pairing API is called, and the answer bears
 * the request's ID. Neither loop polls unless the control directory differs from the state
 * directory.
 */
#include "cmd/agent/pairing_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "cmd/agent/pair_cmd.h"
#include "control/files.h"
#include "core/build_info.h"
#include "device/identity.h"
#include "pairing/pairing.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace corvane::agentcmd {

namespace {

// The path as the system would resolve it lexically, without a trailing
// separator, so that "a/b/" and "a/./b" name the same directory.
std::string CleanPath(const std::string& p) {
  // Normalising keeps a trailing separator, so it is stripped afterwards; the size check leaves
  // the root "/" whole.
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A zero time is stale too. Both bounds are strict: a request exactly 10 minutes old still passes,
// one dated 61 seconds ahead does not.
bool Stale(Time requestedAt, Time now) {
  return requestedAt.IsZero() || now - requestedAt > kRequestMaxAge || requestedAt - now > kRequestMaxSkew;
}

// The control directories whose pairing request could not be read at the
// last look, with the error logged then. Such a condition lasts (a
// directory in the file's place) across polls and engine runs, so it is
// logged when it begins or changes and when it ends, not at every poll.
struct UnreadableRequests {
  std::mutex mu;
  // An entry exists only while the last look at that directory failed.
  std::map<std::string, std::string> logged;
};

UnreadableRequests& unreadableRequests() {
  static UnreadableRequests u;
  return u;
}

void Answer(const obs::Logger& log, const std::string& controlDir, const control::PairingResult& res) {
  if (Error err = control::WritePairResult(controlDir, res)) {
    log.Warn("cannot answer the pairing request", {{"err", err}});
  }
}

}  // namespace

std::optional<control::PairingRequest> takePairRequest(const obs::Logger& log, const std::string& controlDir) {
  auto req = control::TakePairRequest(controlDir);
  UnreadableRequests& u = unreadableRequests();
  std::lock_guard lock(u.mu);
  auto it = u.logged.find(controlDir);
  if (!req.ok()) {
    std::string text = req.error().Message();
    // Polls failing with texts A, A, B log the first and the third; a good look then erases the
    // entry, so a later A is logged afresh.
    if (it == u.logged.end() || it->second != text) {
      log.Warn("unreadable pairing request ignored", {{"err", req.error()}});
      u.logged[controlDir] = std::move(text);
    }
    return std::nullopt;
  }
  if (it != u.logged.end()) {
    log.Info("pairing requests are readable again", {{"control_dir", controlDir}});
    u.logged.erase(it);
  }
  return std::move(*req);
}

bool separateControlDir(const std::string& stateDir, const std::string& controlDir) {
  return !controlDir.empty() && CleanPath(controlDir) != CleanPath(stateDir);
}

bool replaceable(const std::string& stateDir, const std::string& revoked) {
  auto id = device::LoadIdentity(stateDir);
  // Of the load errors only kNotPaired allows a pairing: an identity that is there but cannot be
  // loaded must not be overwritten.
  if (!id.ok()) return Is(id.error(), device::kNotPaired);
  return !revoked.empty() && id->DeviceID == revoked;
}

control::PairingResult pairFromRequest(const Context& ctx, const control::PairingRequest& req,
                                       const std::string& revoked, const obs::Logger& log, const RunConfig& cfg,
                                       const Clock& clock) {
  control::PairingResult res;
  res.ID = req.ID;
  auto refuse = [&res](std::string code, std::string message) {
    res.Error = std::move(code);
    res.Message = std::move(message);
  };
  // The first check that fails names the error, and nothing goes to the API until all have passed.
  if (cfg.PairAPI.empty()) {
    refuse("unavailable", "the service has no pair_api; pair from an administrator terminal: agent pair");
  } else if (Stale(req.RequestedAt, clock())) {
    refuse("stale_request", "the pairing request is too old");
  } else if (req.ConsentVersion != control::kConsentVersion) {
    refuse("consent_required", "the request did not accept consent agent-v1");
  } else if (replaceable(cfg.StateDir, revoked)) {
    // A revoked identity still on disk is replaced; the pairing keeps it in
    // place until the new one is saved.
    const bool force = !revoked.empty() && device::IsPaired(cfg.StateDir);
    // A client that cannot be built, for instance over a bad CA file, becomes a failed Result, so
    // it is reported like a failed pairing.
    auto client = apiClient(cfg.PairAPICAFile);
    auto id = client.ok() ? pairing::Pair(ctx, cfg.PairAPI, req.Code, cfg.StateDir, req.ConsentVersion,
                                          kBuildVersion, force, *client, clock)
                          : Result<device::Identity>(client.error());
    if (id.ok()) {
      res.OK = true;
      res.DeviceID = id->DeviceID;
    } else {
      pairing::ErrorCode code = pairing::PairingErrorCode(id.error());
      refuse(code.code, id.error().Message());
      res.RetryAfterSec = code.retryAfterSec;
    }
  } else {
    refuse("already_paired", pairing::kAlreadyPaired.Message());
  }
  res.FinishedAt = clock();
  if (res.OK) {
    log.Info("paired from the desktop app", {{"device_id", res.DeviceID}, {"lang", req.Lang}});
  } else {
    log.Warn("pairing request from the desktop app failed", {{"error", res.Error}, {"detail", res.Message}});
  }
  Answer(log, cfg.ControlDir.empty() ? cfg.StateDir : cfg.ControlDir, res);
  return res;
}

bool waitForIdentity(const Context& ctx, const std::string& revoked, const obs::Logger& log, const RunConfig& cfg) {
  if (!separateControlDir(cfg.StateDir, cfg.ControlDir)) return SleepFor(ctx, kIdentityRecheck);
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + kIdentityRecheck;
  for (;;) {
    if (Error err = control::WriteWaitingStatus(cfg.ControlDir, revoked.empty() ? "unpaired" : "revoked",
                                                kBuildVersion, !cfg.PairAPI.empty(), Now())) {
      log.Debug("cannot write the status for the desktop app", {{"err", err}});
    }
    // A refused or failed pairing does not end the wait: the app can send another request before
    // the deadline.
    if (auto req = takePairRequest(log, cfg.ControlDir); req && pairFromRequest(ctx, *req, revoked, log, cfg).OK) {
      return true;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return true;
    // The last sleep is cut to the time left: with 0.5 s to go it sleeps 0.5 s, not 2 s, then
    // looks once more before returning true.
    if (!SleepFor(ctx, std::min<Duration>(kRequestPoll, left))) return false;
  }
}

// The parameters are copies because the coroutine is suspended and resumed after the call that
// created it has returned.
asio::awaitable<void> refusePairing(Context ctx, obs::Logger log, std::string stateDir, std::string controlDir) {
  if (!separateControlDir(stateDir, controlDir)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ctx.Done()) {
    if (auto req = takePairRequest(log, controlDir)) {
      control::PairingResult res;
      res.ID = req->ID;
      res.Error = "already_paired";
      res.Message = pairing::kAlreadyPaired.Message();
      res.FinishedAt = Now();
      Answer(log, controlDir, res);
    }
    timer.expires_after(kRequestPoll);
    // Whichever ends first cancels the other; as_tuple hands back the timer's error as a value, so
    // a cancelled timer does not throw.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  }
}

}  // namespace corvane::agentcmd
