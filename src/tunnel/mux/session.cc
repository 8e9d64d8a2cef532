/*
 * Carries many streams over one connection by passing everything through two queues: received
 * headers and payload go from the receive loop to the stream they name, and outgoing frames are
 * appended to one byte queue that the send loop empties. Opens, accepts and pings are coroutines
 * that sleep on timers and recheck shared state when woken. Exit is the single way down: it sets
 * shutdown_ first, which stops new frames, then ends streams, waiters and pings and lets the send
 * loop or CloseConn finish the connection. State checks stay valid only until the next co_await.
 */
#include "tunnel/mux/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/io_error.h"
#include "tunnel/mux/session_impl.h"

namespace asio = boost::asio;

namespace corvane::tunnel::mux {

std::string HeaderString(const Header& h) {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", h.version, h.type, h.flags, h.stream_id,
                     h.length);
}

// Returns the first rule broken, or an empty Error. The backlog must be positive because it is
// later cast to size_t for comparisons, where a negative value would become huge.
// StreamOpenTimeout is not checked here: zero or less simply means no open deadline.
Error VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return Error::New("yamux: backlog must be positive");
  if (c.KeepAliveInterval <= Duration::zero()) return Error::New("yamux: keep-alive interval must be positive");
  if (c.ConnectionWriteTimeout <= Duration::zero()) {
    return Error::New("yamux: connection write timeout must be positive");
  }
  // The window every stream starts with must fit under the maximum: 262144 passes, 262143 fails.
  if (c.MaxStreamWindowSize < kInitialStreamWindow) {
    return Errorf("yamux: MaxStreamWindowSize must be larger than {}", kInitialStreamWindow);
  }
  return {};
}

namespace detail {

namespace {

Error CodeError(error_code ec) { return FromErrorCode(ec); }

// True for any kind of cancellation that the coroutine's state lets through.
bool Cancelled(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

}  // namespace

// The timer is set to the end of time, so only Notify or a cancelled coroutine ends the wait. The
// error code is dropped, which makes both look alike: callers must recheck their condition and
// then the cancellation state.
asio::awaitable<void> Signal::Wait() {
  error_code ec;
  co_await t_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Initialisation follows the order of the members in the class: conn_ must come before ex_, which
// is taken from it, and ex_ before the signals and timers built on it. A client hands out ids 1,
// 3, 5 and a server 2, 4, 6, so the two sides never pick the same one.
SessionImpl::SessionImpl(std::unique_ptr<Conn> conn, Config cfg, bool client)
    : cfg_(std::move(cfg)),
      conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      client_(client),
      next_id_(client ? 1 : 2),
      accept_sig_(ex_),
      open_sig_(ex_),
      send_sig_(ex_),
      write_watchdog_(ex_),
      rbuf_(std::make_unique_for_overwrite<uint8_t[]>(kReadChunk)),
      keep_alive_timer_(ex_) {
  // The context has no parent that could end it, so done_ ends only when Exit calls end_done_ with
  // the cause.
  auto [ctx, cancel] = WithCancel(Context::Background());
  done_ = ctx;
  end_done_ = cancel;
}

// Kept out of the constructor because shared_from_this needs an owning shared_ptr. Each loop holds
// the session until it returns, so dropping outside references does not stop it; Exit does.
void SessionImpl::Start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->RecvLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->SendLoop(); }, asio::detached);
  if (cfg_.EnableKeepAlive) asio::co_spawn(ex_, [self]() { return self->KeepAliveLoop(); }, asio::detached);
}

// ---- opening and accepting ----

asio::awaitable<Result<std::shared_ptr<StreamState>>> SessionImpl::Open() {
  auto self = shared_from_this();
  for (;;) {
    if (shutdown_) co_return CodeError(Errc::kSessionShutdown);
    if (remote_go_away_) co_return CodeError(Errc::kRemoteGoAway);
    if (inflight_ < static_cast<size_t>(cfg_.AcceptBacklog)) break;
    // Too many of our opens are unacknowledged: wait, as the peer's backlog
    // would refuse more.
    co_await open_sig_.Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return CodeError(asio::error::operation_aborted);
  }
  // Keeps the addition below from wrapping round to ids already used. The last id a client gets is
  // 4294967293 and the last for a server 4294967292.
  if (next_id_ >= UINT32_MAX - 1) co_return CodeError(Errc::kStreamsExhausted);
  uint32_t id = next_id_;
  next_id_ += 2;
  auto s = std::make_shared<StreamState>(self, id);
  streams_.emplace(id, s);
  // Nothing suspends between the backlog check and this count, so several coroutines woken
  // together cannot overshoot the limit: each one rechecks after the previous has counted itself.
  s->inflight = true;
  inflight_++;
  // The stream is already in the table when its SYN is queued, so the peer's answer will find it.
  s->Transition(StreamEvent::kSendSYN);
  if (cfg_.StreamOpenTimeout > Duration::zero()) s->SetOpenDeadline(SteadyClock::now() + cfg_.StreamOpenTimeout);
  co_return s;
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> SessionImpl::Accept(Context ctx) {
  auto self = shared_from_this();
  // Registered only before the first wait: a stream already queued costs
  // nothing more.
  CancelRegistration wake;
  bool watching = false;
  for (;;) {
    // Checked before the queue, so a finished context never takes a stream; one that is waiting
    // stays queued for another Accept.
    if (ctx.Done()) co_return ctx.Cause();
    if (!accept_q_.empty()) {
      auto s = std::move(accept_q_.front());
      accept_q_.pop_front();
      s->Transition(StreamEvent::kSendACK);
      co_return s;
    }
    if (shutdown_) co_return shutdown_err_;
    if (!watching) {
      watching = true;
      // The context may end on any thread; the wake-up runs here.
      wake = ctx.OnCancel([w = weak_from_this(), ex = ex_] {
        asio::post(ex, [w] {
          if (auto s = w.lock()) s->accept_sig_.Notify();
        });
      });
      continue;  // it may have ended meanwhile
    }
    co_await accept_sig_.Wait();
    if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return CodeError(asio::error::operation_aborted);
  }
}

// Called for an open the peer has acknowledged. The inflight flag lets each stream give its slot
// back once; a repeated ACK would otherwise push the unsigned count below zero.
void SessionImpl::EstablishStream(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->inflight) return;
  it->second->inflight = false;
  inflight_--;
  open_sig_.Notify();
}

void SessionImpl::RemoveStream(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // A stream that goes before its ACK must free its slot too, or enough refused opens would leave
  // Open waiting for good.
  if (it->second->inflight) {
    it->second->inflight = false;
    inflight_--;
    open_sig_.Notify();
  }
  streams_.erase(it);
}

// One unacknowledged open ends the whole session, not just that stream.
void SessionImpl::OpenTimedOut(uint32_t id) {
  Log("[ERR] yamux: aborted stream open (destination={}): {}", conn_->RemoteAddr(),
      make_error_code(Errc::kTimeout).message());
  Exit(CodeError(Errc::kStreamOpenTimeout), true);
}

// ---- pings and go-away ----

asio::awaitable<Result<Duration>> SessionImpl::Ping() {
  auto self = shared_from_this();
  if (shutdown_) co_return CodeError(Errc::kSessionShutdown);
  // The id travels in the header's length field and comes back in the answer, so pings running at
  // the same time are told apart.
  uint32_t id = ping_id_++;
  auto wait = std::make_shared<PingWait>(ex_);
  pings_[id] = wait;
  auto start = SteadyClock::now();
  SendFrame(kTypePing, kFlagSYN, 0, id);
  // Armed after the frame is queued, which loses no answer: the receive loop cannot run before the
  // wait below suspends.
  wait->timer.expires_after(cfg_.ConnectionWriteTimeout);
  error_code ec;
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  pings_.erase(id);
  // The flag decides, not the timer's error: an answer that arrives just as the timer expires
  // still counts as success.
  if (wait->answered) co_return std::chrono::duration_cast<Duration>(SteadyClock::now() - start);
  if (shutdown_) co_return CodeError(Errc::kSessionShutdown);
  if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return CodeError(asio::error::operation_aborted);
  co_return CodeError(Errc::kTimeout);
}

// Only streams the peer opens later are refused; existing streams and our own opens carry on.
Error SessionImpl::GoAway() {
  if (shutdown_) return CodeError(Errc::kSessionShutdown);
  local_go_away_ = true;
  SendFrame(kTypeGoAway, 0, 0, kGoAwayNormal);
  return {};
}

asio::awaitable<void> SessionImpl::KeepAliveLoop() {
  auto self = shared_from_this();
  for (;;) {
    keep_alive_timer_.expires_after(cfg_.KeepAliveInterval);
    error_code ec;
    co_await keep_alive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (shutdown_) co_return;
    auto rtt = co_await Ping();
    // Ping also fails when the session shuts down during it, and that must not be logged as a
    // keep-alive failure.
    if (shutdown_) co_return;
    if (!rtt.ok()) {
      Log("[ERR] yamux: keepalive failed: {}", rtt.error());
      Exit(CodeError(Errc::kKeepAliveTimeout), true);
      co_return;
    }
  }
}

// ---- shutdown ----

void SessionImpl::Exit(Error err, bool flush) {
  // The first cause stands; later calls change nothing.
  if (shutdown_) return;
  auto self = shared_from_this();
  shutdown_ = true;
  shutdown_err_ = err ? err : CodeError(Errc::kSessionShutdown);

  // Emptied before the streams are told, because ending a stream can call RemoveStream, which
  // would otherwise erase from the map while it is being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  auto queued = std::move(accept_q_);
  accept_q_.clear();
  space_waiters_.clear();
  // Streams hold their session: drop every reference the session holds back.
  payload_stream_ = nullptr;
  payload_left_ = 0;
  for (auto& [id, s] : streams) s->Transition(StreamEvent::kSessionEnd, Errc::kSessionShutdown);
  for (auto& s : queued) s->Transition(StreamEvent::kSessionEnd, Errc::kSessionShutdown);
  // Each Ping resumes later, sees shutdown_ and erases its own entry, so the map does not change
  // during this loop.
  for (auto& [id, p] : pings_) p->timer.cancel();
  accept_sig_.Notify();
  open_sig_.Notify();
  keep_alive_timer_.cancel();
  end_done_(shutdown_err_);

  // With flush and frames still queued or being written, closing is left to the send loop, which
  // does it once the queue is empty.
  if (!flush || (out_.empty() && !writing_now_)) CloseConn();
  send_sig_.Notify();
}

void SessionImpl::CloseConn() {
  // Reached from both Exit and the send loop, so the second call must do nothing.
  if (conn_closed_) return;
  conn_closed_ = true;
  write_watchdog_.cancel();
  conn_->Close();
}

// The order matters: SendFrame drops everything once Exit has set shutdown_, and the flush then
// gives this last frame its chance to go out.
void SessionImpl::ProtocolExit(error_code ec) {
  // Tell the peer why before the connection goes.
  SendFrame(kTypeGoAway, 0, 0, kGoAwayProtoErr);
  Exit(CodeError(ec), true);
}

// ---- sending ----

void SessionImpl::SendFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  // Dropping frames after shutdown lets ending streams call this freely and keeps the queue from
  // growing while it is flushed.
  if (shutdown_) return;
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, out_.Append(kHeaderSize));
  send_sig_.Notify();
}

void SessionImpl::SendData(uint32_t id, const uint8_t* p, uint32_t n) {
  if (shutdown_) return;
  uint8_t* dst = out_.Append(kHeaderSize + n);
  EncodeHeader(Header{kProtoVersion, kTypeData, 0, id, n}, dst);
  std::memcpy(dst + kHeaderSize, p, n);
  send_sig_.Notify();
}

// The header claims all n bytes for now and the send loop is not woken; CommitData does both the
// correction and the wake-up. Null after shutdown, when there is nothing to commit.
uint8_t* SessionImpl::ReserveData(uint32_t id, uint32_t n) {
  if (shutdown_) return nullptr;
  uint8_t* dst = out_.Append(kHeaderSize + n);
  EncodeHeader(Header{kProtoVersion, kTypeData, 0, id, n}, dst);
  return dst + kHeaderSize;
}

void SessionImpl::CommitData(uint32_t reserved, uint32_t filled) {
  // Nothing ran since ReserveData: the frame is still the queue's last.
  if (filled == 0) {
    out_.Shrink(kHeaderSize + reserved);
    return;
  }
  // With 1000 bytes reserved and 600 filled, 400 are cut from the tail; the header then starts 612
  // bytes before the end and its length is rewritten to 600. A full frame needs neither step.
  if (filled < reserved) {
    out_.Shrink(reserved - filled);
    uint8_t* h = const_cast<uint8_t*>(out_.data()) + out_.size() - filled - kHeaderSize;
    Header hdr = DecodeHeader(h);
    hdr.length = filled;
    EncodeHeader(hdr, h);
  }
  send_sig_.Notify();
}

void SessionImpl::WaitSendSpace(std::shared_ptr<StreamState> s) {
  // Set before the move, which leaves s empty.
  s->waiting_space = true;
  space_waiters_.push_back(std::move(s));
}

void SessionImpl::WakeSpaceWaiters() {
  // In arrival order; a writer that finds the queue full again goes back to
  // the end of the line.
  size_t n = space_waiters_.size();
  // Room is checked before each writer, so the queue may pass its limit by what the last one adds.
  // With full frames of 65548 bytes, three make 196644, below 262144, so a fourth goes in and a
  // fifth waits. The count taken beforehand gives each writer one turn, and the empty check covers
  // a list cleared meanwhile.
  for (size_t i = 0; i < n && HasSendSpace() && !space_waiters_.empty(); i++) {
    auto s = std::move(space_waiters_.front());
    space_waiters_.pop_front();
    // Cleared first, so that TryWrite can put the stream back in line.
    s->waiting_space = false;
    s->TryWrite();
  }
}

asio::awaitable<void> SessionImpl::SendLoop() {
  auto self = shared_from_this();
  for (;;) {
    while (out_.empty() && !shutdown_) co_await send_sig_.Wait();
    // After shutdown the loop goes on while frames remain, which is how a flush happens.
    if (out_.empty() || conn_closed_) break;
    out_.swap(writing_);
    // Runs right after the swap, when out_ is empty and has the most room; what the writers add
    // goes into the next write.
    WakeSpaceWaiters();
    writing_now_ = true;
    write_deadline_ = SteadyClock::now() + cfg_.ConnectionWriteTimeout;
    ArmWriteWatchdog();
    error_code ec = co_await conn_->Write(asio::buffer(writing_.data(), writing_.size()));
    writing_now_ = false;
    writing_.clear();
    if (ec) {
      // A write that fails after shutdown is expected, since closing the connection breaks it off.
      if (!shutdown_) Log("[ERR] yamux: Failed to write frames: {}", ec.message());
      Exit(CodeError(ec), false);
      break;
    }
  }
  CloseConn();
}

// One timer watches all writes: it fires at the deadline of the write that
// was running when it was armed and re-arms for the current one.
void SessionImpl::ArmWriteWatchdog() {
  // The timer is not cancelled after each write, which saves a timer operation per write. With a
  // 10 s timeout, a write at 0 s arms it for 10 s; if that ends and another starts at 8 s, the
  // timer fires at 10 s, sees the deadline 18 s and re-arms for it.
  if (watchdog_armed_ || conn_closed_) return;
  watchdog_armed_ = true;
  write_watchdog_.expires_at(write_deadline_);
  write_watchdog_.async_wait([self = shared_from_this()](error_code ec) {
    self->watchdog_armed_ = false;
    // With no write running it stays unarmed until the send loop starts the next one.
    if (ec || self->conn_closed_ || !self->writing_now_) return;
    if (SteadyClock::now() >= self->write_deadline_) {
      self->Log("[ERR] yamux: {}", make_error_code(Errc::kConnectionWriteTimeout).message());
      self->Exit(CodeError(Errc::kConnectionWriteTimeout), false);
      return;
    }
    self->ArmWriteWatchdog();
  });
}

// ---- receiving ----

asio::awaitable<void> SessionImpl::RecvLoop() {
  auto self = shared_from_this();
  // Unread bytes lie in rbuf_ from begin up to end.
  size_t begin = 0, end = 0;
  for (;;) {
    // Take every complete header and every payload byte that is here.
    while (!shutdown_) {
      size_t avail = end - begin;
      if (payload_left_ > 0) {
        if (avail == 0) break;
        auto n = static_cast<uint32_t>(std::min<size_t>(avail, payload_left_));
        if (payload_stream_) {
          // The window shrinks as the bytes arrive, not when the header
          // does: a window update computed meanwhile must not credit bytes
          // still on the way.
          payload_stream_->recv_window -= n;
          payload_stream_->Deliver(rbuf_.get() + begin, n, payload_left_ > n);
        }
        begin += n;
        payload_left_ -= n;
        if (payload_left_ == 0) {
          // Applies the frame's flags only now that its last byte has been handed over.
          if (error_code ec = FinishPayload()) {
            ProtocolExit(ec);
            co_return;
          }
        }
        continue;
      }
      if (avail < kHeaderSize) break;
      Header h = DecodeHeader(rbuf_.get() + begin);
      begin += kHeaderSize;
      if (error_code ec = HandleHeader(h)) {
        // These three come from the peer's own go-away: it is already leaving, so it is not sent
        // one in return.
        if (ec == Errc::kRemoteProtocolError || ec == Errc::kRemoteInternalError || ec == Errc::kUnexpectedGoAway) {
          Exit(CodeError(ec), true);
        } else {
          ProtocolExit(ec);
        }
        co_return;
      }
    }
    if (shutdown_) co_return;
    // Inside a payload with nothing left in the read buffer: decrypt the
    // rest of it straight into the stream's receive buffer, where its reader
    // takes it, instead of into ours and copying it over.
    std::shared_ptr<StreamState> in_place;  // held: it may leave the table meanwhile
    asio::mutable_buffer room;
    // Take a 100000-byte payload whose header starts a full 65536-byte read: 65524 bytes go
    // through the read buffer, and the remaining 34476 exceed the 4096 minimum and are read in
    // place. The room never exceeds the payload left, so the next frame's header cannot land in a
    // stream's buffer.
    if (begin == end && payload_left_ >= kInPlaceMin && payload_stream_) {
      room = payload_stream_->PayloadRoom(std::min<size_t>(payload_left_, kReadChunk));
      if (room.size() > 0) in_place = payload_stream_;
    }
    if (!in_place) {
      // Keep a partial header at the front and read more behind it.
      size_t rest = end - begin;
      // At most 11 bytes of a header are left here, so there is always room to read into. The two
      // ranges may overlap, hence memmove.
      if (rest > 0 && begin > 0) std::memmove(rbuf_.get(), rbuf_.get() + begin, rest);
      begin = 0;
      end = rest;
      room = asio::buffer(rbuf_.get() + end, kReadChunk - end);
    }
    auto [ec, n] = co_await conn_->ReadSome(room);
    if (in_place) {
      in_place->recv_window -= static_cast<uint32_t>(n);
      // Called even when the read failed with n at 0, because the stream must learn that its room
      // is no longer in use.
      in_place->PayloadRead(n);
      payload_left_ -= static_cast<uint32_t>(n);
    } else {
      end += n;
    }
    if (shutdown_) co_return;
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        Log("[ERR] yamux: Failed to read header: {}", ec.message());
      }
      Exit(CodeError(ec), false);
      co_return;
    }
    // Only the in-place path ends a payload here; bytes in the read buffer are finished by the
    // inner loop.
    if (in_place && payload_left_ == 0) {
      if (error_code fec = FinishPayload()) {
        ProtocolExit(fec);
        co_return;
      }
    }
  }
}

error_code SessionImpl::HandleHeader(const Header& h) {
  if (h.version != kProtoVersion) {
    Log("[ERR] yamux: Invalid protocol version: {}", h.version);
    return Errc::kInvalidVersion;
  }
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate:
      return HandleStreamMessage(h);
    case kTypePing:
      return HandlePing(h);
    case kTypeGoAway:
      return HandleGoAway(h);
    default:
      Log("[ERR] yamux: Invalid message type: {}", h.type);
      return Errc::kInvalidMsgType;
  }
}

error_code SessionImpl::HandleStreamMessage(const Header& h) {
  // Handled before the lookup, so a new stream is found below. A refused SYN returns success but
  // leaves no table entry, and any payload it carries is then skipped like that of a missing
  // stream.
  if (h.flags & kFlagSYN) {
    if (error_code ec = IncomingStream(h.stream_id)) return ec;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    // Likely a stream we reset or closed: frames may still be on the way.
    if (h.type == kTypeData && h.length > 0) {
      Log("[WARN] yamux: Discarding data for stream: {}", h.stream_id);
      // The bytes must still be counted off, or the loop would take payload for the next header.
      payload_left_ = h.length;
      payload_stream_ = nullptr;
    } else {
      Log("[WARN] yamux: frame for missing stream: {}", HeaderString(h));
    }
    return {};
  }
  // A copy of the pointer, since the flags may remove the stream from the table before the window
  // is raised.
  auto s = it->second;
  if (h.type == kTypeWindowUpdate) {
    if (error_code ec = s->ProcessFlags(h.flags)) return ec;
    return s->IncrSendWindow(h.length);
  }
  if (h.length > s->recv_window) {
    Log("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", h.stream_id, s->recv_window,
        h.length);
    return Errc::kRecvWindowExceeded;
  }
  // Flags take effect after the payload, so a FIN carried with data ends
  // the stream behind that data.
  payload_flags_ = h.flags & ~kFlagSYN;
  payload_stream_ = std::move(s);
  if (h.length == 0) return FinishPayload();
  payload_left_ = h.length;
  return {};
}

error_code SessionImpl::FinishPayload() {
  auto s = std::move(payload_stream_);
  payload_stream_ = nullptr;
  if (!s || payload_flags_ == 0) return {};
  // Clears the flags as it takes them, so they cannot be applied twice.
  return s->ProcessFlags(std::exchange(payload_flags_, 0));
}

error_code SessionImpl::IncomingStream(uint32_t id) {
  if (local_go_away_) {
    SendFrame(kTypeWindowUpdate, kFlagRST, id, 0);
    return {};
  }
  // The client opens odd ids and the server even ones; 0 is the session's.
  bool peer_is_client = !client_;
  // On a client the peer is the server, so id 2 passes and id 3 is refused; on a server it is the
  // other way round.
  if (id == 0 || (id % 2 == 1) != peer_is_client) {
    Log("[ERR] yamux: invalid stream id {} opened by the peer", id);
    return Errc::kInvalidStreamID;
  }
  if (streams_.count(id) > 0) {
    Log("[ERR] yamux: duplicate stream declared");
    return Errc::kDuplicateStream;
  }
  // Resets just this stream; the session and those already queued carry on.
  if (accept_q_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) {
    Log("[WARN] yamux: backlog exceeded, forcing connection reset");
    SendFrame(kTypeWindowUpdate, kFlagRST, id, 0);
    return {};
  }
  auto s = std::make_shared<StreamState>(shared_from_this(), id);
  s->Transition(StreamEvent::kRecvSYN);
  streams_.emplace(id, s);
  accept_q_.push_back(std::move(s));
  accept_sig_.Notify();
  return {};
}

error_code SessionImpl::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    SendFrame(kTypePing, kFlagACK, 0, h.length);
    return {};
  }
  // An answer that comes after its Ping gave up finds no entry and is ignored.
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second->answered = true;
    it->second->timer.cancel();
    pings_.erase(it);
  }
  return {};
}

error_code SessionImpl::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal:
      // Stops new opens only; streams already running continue.
      remote_go_away_ = true;
      return {};
    case kGoAwayProtoErr:
      Log("[ERR] yamux: received protocol error go away");
      return Errc::kRemoteProtocolError;
    case kGoAwayInternalErr:
      Log("[ERR] yamux: received internal error go away");
      return Errc::kRemoteInternalError;
    default:
      Log("[ERR] yamux: received unexpected go away");
      return Errc::kUnexpectedGoAway;
  }
}

SessionHandle::~SessionHandle() {
  if (!impl) return;
  // The executor is copied first because impl is moved into the handler. The last handle may go on
  // another thread, and dispatch brings Exit to the session's executor; the handler keeps the
  // session alive until then.
  auto ex = impl->executor();
  asio::dispatch(ex, [s = std::move(impl)] { s->Exit({}, true); });
}

}  // namespace detail

// ---- the public handle ----

Result<Session> Session::Client(std::unique_ptr<Conn> conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), true);
}

Result<Session> Session::Server(std::unique_ptr<Conn> conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), false);
}

Result<Session> Session::Start(std::unique_ptr<Conn> conn, Config cfg, bool client) {
  if (Error err = VerifyConfig(cfg)) return err;
  auto impl = std::make_shared<detail::SessionImpl>(std::move(conn), std::move(cfg), client);
  impl->Start();
  return Session(std::make_shared<detail::SessionHandle>(std::move(impl)));
}

// A default-constructed Session has no handle, so this and the calls below need valid() to be
// true.
asio::any_io_executor Session::get_executor() const { return h_->impl->executor(); }

namespace {
Stream Wrap(std::shared_ptr<detail::StreamState> s) {
  // Taken before s is moved into the handle.
  auto ex = s->executor();
  return Stream(std::make_shared<detail::StreamHandle>(std::move(s), std::move(ex)));
}
}  // namespace

asio::awaitable<Result<Stream>> Session::OpenStream() {
  // Held by the coroutine, so the session outlives the wait even if the last Session copy goes;
  // that shuts it down, and the wait then fails.
  auto impl = h_->impl;
  auto r = co_await impl->Open();
  if (!r.ok()) co_return r.error();
  co_return Wrap(std::move(*r));
}

asio::awaitable<Result<Stream>> Session::AcceptStream() { return AcceptStream(Context::Background()); }

asio::awaitable<Result<Stream>> Session::AcceptStream(Context ctx) {
  auto impl = h_->impl;
  auto r = co_await impl->Accept(std::move(ctx));
  if (!r.ok()) co_return r.error();
  co_return Wrap(std::move(*r));
}

asio::awaitable<Result<Duration>> Session::Ping() {
  auto impl = h_->impl;
  co_return co_await impl->Ping();
}

Error Session::GoAway() { return h_->impl->GoAway(); }

Error Session::Close() {
  // An empty error is recorded as kSessionShutdown, so Err() is not success after a plain close.
  // Closing again is harmless.
  h_->impl->Exit({}, true);
  return {};
}

bool Session::IsClosed() const { return h_->impl->shutdown(); }
Error Session::Err() const { return h_->impl->err(); }
Context Session::Done() const { return h_->impl->done(); }
size_t Session::NumStreams() const { return h_->impl->num_streams(); }
std::string Session::LocalAddr() const { return h_->impl->conn().LocalAddr(); }
std::string Session::RemoteAddr() const { return h_->impl->conn().RemoteAddr(); }

}  // namespace corvane::tunnel::mux
