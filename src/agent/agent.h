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

#include "control/files.h"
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
  std::function<std::optional<control::UpdateInfo>()> Update;
  Duration NetworkPoll{0};  // 5 s when exactly 0; negative turns the watch off
  AddrSource InterfaceAddrs;
  // Notices that wake the network watch between its listings. The system's
  // when InterfaceAddrs is left to its default; none (listing every
  // NetworkPoll) for a given address source unless set too.
  NoticeSource NetworkNotices;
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

class Watcher;

// What the engine's executor and the control watcher's thread both touch.
// Every member is safe to read and write from either side without a lock of
// the caller's: atomics, records published whole through atomic pointers
// (never changed after publication), or objects with a small lock of their own
// (Sharing, liveStreams). Anything else of the engine belongs to one side only.
struct Shared {
  std::atomic<bool> connected{false};
  std::atomic<int64_t> connectedAt{0};  // Unix nanoseconds; 0 while no session is up
  std::atomic<int64_t> lastPong{0};     // Unix nanoseconds of the last pong
  std::atomic<int32_t> active{0};       // streams past the limit check
  std::atomic<uint64_t> streamsTotal{0}, streamsFailed{0};
  std::atomic<uint64_t> bytesFromTarget{0}, bytesToTarget{0};
  std::atomic<std::shared_ptr<const std::string>> deviceID;
  // The limits in force for new streams.
  std::atomic<std::shared_ptr<const sessionState>> session;
  // The edge's last settings, the portal side built from them, and the peer.
  std::atomic<std::shared_ptr<const pb::Settings>> edge;
  std::atomic<std::shared_ptr<const portalLimits>> portal;
  std::atomic<std::shared_ptr<const control::PeerView>> peer;
  // Why the pause files could not be read ("" when they could).
  std::atomic<std::shared_ptr<const std::string>> pauseErr;
  std::shared_ptr<Sharing> sharing;
  liveStreams live;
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
  void SetPaused(bool p) { shared_.sharing->SetPaused(p); }

  // The configuration after defaults.
  const Config& config() const { return cfg_; }
  const obs::Logger& logger() const { return log_; }
  Sharing& sharingState() { return *shared_.sharing; }
  // The state shared with the watcher thread.
  Shared& shared() { return shared_; }
  const Shared& shared() const { return shared_; }
  // The control watcher; Run drives it on a thread of its own.
  Watcher& watcher() { return *watcher_; }
  // The engine's clock.
  Time now() const;
  // The status record at now (also what the watcher writes).
  control::Status status(Time now) const;
  // Applies edge settings (none: re-merge with the stored ones).
  void applySettings(const pb::Settings* s) { applySettingsAt(s, now()); }
  void applySettingsAt(const pb::Settings* s, Time now);
  std::shared_ptr<const sessionState> state() const { return shared_.session.load(); }
  pb::Stats pingStats();

 private:
  explicit Agent(Config cfg);

  // One session's steps, in order: dial, handshake, come up, serve until the
  // first way out, let a drain finish.
  struct session;
  boost::asio::awaitable<Error> runSession(Context ctx);
  boost::asio::awaitable<Result<std::unique_ptr<tunnel::mux::Conn>>> dialEdge(Context ctx);
  boost::asio::awaitable<Result<std::shared_ptr<tunnel::ClientSession>>> handshake(
      Context ctx, std::unique_ptr<tunnel::mux::Conn> conn, const std::optional<IP>& local);
  void sessionUp(session& s);
  void startServing(session& s, const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<Error> firstWayOut(session& s);
  boost::asio::awaitable<void> finishDrain(session& s);
  void sessionDown(session& s);

  boost::asio::awaitable<Error> controlLoop(Context ctx, std::shared_ptr<tunnel::ClientSession> s);
  boost::asio::awaitable<void> handleStream(Context ctx, tunnel::IncomingStream in,
                                            std::shared_ptr<std::atomic<bool>> draining);
  boost::asio::awaitable<bool> wait(Context ctx, Duration d, bool ignoreNet);
  void setPeer(const pb::PeerInfo* p, Time at);
  void closeLive(const char* why);
  void signalNetChange();
  void streamEnded();

  Config cfg_;
  obs::Logger log_;
  DialFunc dial_;
  std::shared_ptr<relay::Limiter> limiter_;
  Shared shared_;
  std::unique_ptr<Watcher> watcher_;
  // The owner's own network, read by every guard the engine builds.
  std::shared_ptr<netguard::LocalNetworkHolder> localNet_ = std::make_shared<netguard::LocalNetworkHolder>();
  std::atomic<uint64_t> netChanges_{0};
  std::atomic<int64_t> lastTrim_{0};  // engine-clock nanoseconds of the last heap trim

  std::mutex settingsMu_;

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
};

}  // namespace corvane::agent
