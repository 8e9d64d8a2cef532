// Agent: the sharing engine. One object keeps a tunnel session to the edge
// alive for as long as the program runs, reconnects with backoff when it
// drops, serves the streams the edge opens under the owner's limits, and
// watches the control files and the network.
//
// Run is a coroutine on one executor (an io_context run by one thread): the
// sessions, the streams and their relays all live there. The control-file
// watcher runs on a thread of its own, because it reads and writes files.
// Shared state is atomics and records published whole through atomic
// pointers; the only locks are small (settings, process sample, live set).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/controlfiles.h"
#include "agent/limits.h"
#include "agent/machine.h"
#include "agent/sharing.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/instant.h"
#include "netguard/guard.h"
#include "obs/logger.h"
#include "obs/metrics.h"
#include "relay/limiter.h"
#include "tunnel/dial.h"
#include "tunnel/handshake.h"
#include "tunnel/session.h"

namespace corvane::agent {

namespace pb = ::tunnel::v1;

namespace testing {
struct WatcherProbe;
}

// "agent: device revoked, pair it again"
extern const Error kDeviceRevoked;

// The edge asked the agent to leave and come back after a while.
class drainError final : public ErrorNode {
 public:
  explicit drainError(Duration after) : after(after) {}
  std::string Text() const override { return "agent: edge is draining"; }
  Duration after;
};

// Replaces the TLS dial to the edge (tests, other transports).
using DialFunc = std::function<boost::asio::awaitable<Result<std::unique_ptr<tunnel::mux::Conn>>>(Context)>;
// Signs the handshake nonce with the device key.
using SignFunc = tunnel::SignFunc;

struct Config {
  std::string Server;      // edge host:port
  std::string ServerName;  // TLS name; empty = host part of Server
  std::shared_ptr<const tunnel::CertPool> RootCAs;  // pinned CAs for the edge
  bool InsecureSkipVerify = false;
  SignFunc Sign;
  std::string Token;
  std::string DeviceID;
  std::string Version;  // "dev" when empty
  int MaxStreams = 0;   // 300
  int64_t MaxBytesPerSec = 0;
  Duration DialTimeout{0};   // 10 s
  Duration IdleTimeout{0};   // 5 min
  Duration PingInterval{0};  // 30 s
  int MissedPongs = 0;       // 3
  Duration BackoffMin{0};    // 1 s
  Duration BackoffMax{0};    // 5 min, or BackoffMin when larger
  Duration DrainGrace{0};    // 30 s
  agent::Limits Limits;
  std::string StateDir;
  std::string ControlDir;
  Duration LimitsPoll{0};          // 2 s
  Duration PauseGrace{0};          // 30 s
  Duration StatusInterval{0};      // 30 s
  Duration LiveStatusInterval{0};  // min(StatusInterval, 5 s)
  std::function<std::optional<UpdateInfo>()> Update;
  Duration NetworkPoll{0};  // 5 s when exactly 0; negative turns the watch off
  AddrSource InterfaceAddrs;
  std::function<int()> Interfaces;
  std::function<void(const std::string& device_id)> OnConnected;
  Clock Now;
  tunnel::Config Tunnel;
  std::optional<obs::Logger> Logger;
  std::shared_ptr<obs::Metrics> Metrics;
  DialFunc DialEdge;
  std::optional<netguard::Guard> Guard;
};

// The limits in force for new streams; replaced whole.
struct sessionState {
  int32_t maxStreams = 0;
  int64_t bytesPerSec = 0;
  std::shared_ptr<relay::Limiter> limiter;
  netguard::Guard guard = netguard::Guard::Default();
  Duration dialTimeout{0};
  Duration pingInterval{0};
};

struct StatsSnapshot {
  bool Connected = false;
  std::string DeviceID;
  int32_t Active = 0;
  uint64_t StreamsTotal = 0, StreamsFailed = 0;
  uint64_t BytesFromTarget = 0, BytesToTarget = 0;
  pb::SharingState Sharing = pb::SHARING_STATE_UNSPECIFIED;
  Time SharingChangesAt;
  int32_t MaxStreams = 0;
  int64_t MaxBytesPerSec = 0;
  Time PeriodStart;
  int64_t MonthlyUsed = 0;
  int64_t MonthlyCap = 0;
  Time ConnectedSince;
  int64_t TodayUsed = 0;
  int64_t Rate = 0;
};

// The closers of the streams being relayed, so a pause, a cap or a session's
// end can cut them all.
class liveStreams {
 public:
  using Closer = std::function<void()>;
  // Registers a closer; the returned remover takes it out again.
  std::function<void()> add(Closer c);
  // Calls every closer (outside the lock); returns how many.
  int closeAll();
  int size();

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, Closer> m_;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Applies the defaults, checks the configuration, reads the local limits,
  // applies the (absent) edge settings, restores the monthly count and reads
  // the pause files.
  static Result<std::shared_ptr<Agent>> New(Config cfg);
  ~Agent();

  // Keeps the tunnel up until ctx ends (success) or the device is revoked
  // (an error wrapping kDeviceRevoked). Call on the executor the tunnel
  // should run on.
  boost::asio::awaitable<Error> Run(Context ctx);

  StatsSnapshot Stats() const;
  void SetPaused(bool p) { share_->SetPaused(p); }

  // The configuration after defaults.
  const Config& config() const { return cfg_; }
  Sharing& sharingState() { return *share_; }
  // The status record at now (also what the watcher writes).
  Status status(Time now) const;
  // Applies edge settings (none: re-merge with the stored ones).
  void applySettings(const pb::Settings* s) { applySettingsAt(s, now()); }
  void applySettingsAt(const pb::Settings* s, Time now);
  std::shared_ptr<const sessionState> state() const { return state_.load(); }
  pb::Stats pingStats();

 private:
  explicit Agent(Config cfg);

  Time now() const;
  boost::asio::awaitable<Error> runSession(Context ctx);
  boost::asio::awaitable<Error> controlLoop(Context ctx, std::shared_ptr<tunnel::ClientSession> s);
  boost::asio::awaitable<void> handleStream(Context ctx, tunnel::IncomingStream in,
                                            std::shared_ptr<std::atomic<bool>> draining);
  boost::asio::awaitable<bool> wait(Context ctx, Duration d, bool ignoreNet);
  void setPeer(const pb::PeerInfo* p, Time at);
  void closeLive(const char* why);

  // Control watcher (runs on its own thread).
  friend struct testing::WatcherProbe;  // drives single polls in tests
  // What the watcher remembers from one poll to the next.
  struct watchState {
    rateMeter meter;
    pb::SharingState prevState = pb::SHARING_STATE_ACTIVE;
    std::optional<Time> stopAt;
    bool streamsClosed = false;
    bool prevConnected = false;
    bool first = true;
    std::chrono::steady_clock::time_point lastFull, lastWrite;
  };
  std::vector<std::string> controlDirs();
  void refreshPause();
  bool refreshLimits(Time now);
  void watchLimits(Context ctx);
  // One poll; mono is the reading of the clock that paces the status writes.
  void watchPoll(watchState& w, std::chrono::steady_clock::time_point mono);
  void saveStatus(Time now, bool full);
  void reportStatusErr(std::string& slot, const Error& err, const char* msg);
  std::string liveDir() const;
  void signalNetChange();

  Config cfg_;
  obs::Logger log_;
  DialFunc dial_;
  std::shared_ptr<Sharing> share_;
  std::shared_ptr<relay::Limiter> limiter_;
  std::atomic<bool> connected_{false};
  std::atomic<std::shared_ptr<const std::string>> deviceID_;
  std::atomic<int32_t> active_{0};
  std::atomic<std::shared_ptr<const sessionState>> state_;
  // The owner's own network, read by every guard the engine builds.
  std::shared_ptr<netguard::LocalNetworkHolder> localNet_ = std::make_shared<netguard::LocalNetworkHolder>();
  std::atomic<int64_t> lastPong_{0};
  std::atomic<uint64_t> streamsTotal_{0}, streamsFailed_{0};
  std::atomic<uint64_t> bytesFromTarget_{0}, bytesToTarget_{0};
  std::atomic<int64_t> connectedAt_{0};
  std::atomic<uint64_t> netChanges_{0};
  liveStreams live_;

  std::mutex settingsMu_;
  std::atomic<std::shared_ptr<const pb::Settings>> edge_;
  std::atomic<std::shared_ptr<const portalLimits>> portal_;
  std::atomic<std::shared_ptr<const PeerView>> peer_;

  // The session in progress: its tunnel's local address and how to end it.
  struct liveSession {
    std::optional<IP> local;
    std::function<void(Error)> end;
  };
  std::atomic<std::shared_ptr<const liveSession>> current_;
  // Room for one pending network-change signal.
  std::atomic<bool> netChanged_{false};
  std::mutex netMu_;
  std::function<void()> netWake_;  // wakes the reconnect wait; guarded by netMu_

  std::mutex procMu_;
  struct procSample {
    Time at;
    uint64_t rss = 0;
    Duration cpu{0};
  };
  std::optional<procSample> lastProc_;

  // Watcher-only state.
  std::string limitsRaw_, limitsReadErr_, pauseErr_, controlErr_, statusErr_, liveErr_;
  bool limitsKnown_ = false;
  std::atomic<std::shared_ptr<const std::string>> pauseErrShared_;
};

}  // namespace corvane::agent
