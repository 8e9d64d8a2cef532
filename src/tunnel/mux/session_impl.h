// The inside of a session and its streams. Everything here runs on the
// session's executor, so nothing is locked.
#pragma once

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/context.h"
#include "tunnel/mux/buffers.h"
#include "tunnel/mux/config.h"
#include "tunnel/mux/conn.h"
#include "tunnel/mux/errors.h"
#include "tunnel/mux/header.h"
#include "tunnel/mux/stream.h"

namespace corvane::tunnel::mux::detail {

using SteadyClock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// A data frame carries at most this much, so one stream cannot hold the
// connection for long and the send queue stays bounded.
inline constexpr uint32_t kMaxDataFrame = 64 * 1024;
// Stream writes wait while this much is queued for the connection.
inline constexpr size_t kSendHighWater = 256 * 1024;
// Bytes the receive loop asks the connection for at once.
inline constexpr size_t kReadChunk = 64 * 1024;
// The least payload still to come that is read straight into its stream's
// buffer; smaller rests go through the read buffer with the headers behind
// them, in fewer reads.
inline constexpr size_t kInPlaceMin = 4 * 1024;

// A wake-up for coroutines of one executor: Wait suspends until Notify. A
// notification with no waiter is lost, so waiters check their condition
// first (safe: nothing runs between the check and the wait).
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex) : t_(ex, SteadyClock::time_point::max()) {}
  boost::asio::awaitable<void> Wait();
  void Notify() { t_.cancel(); }

 private:
  boost::asio::steady_timer t_;
};

class SessionImpl;

// The state of one stream, named as the protocol's state machine:
//   kInit        created, no SYN sent or received yet
//   kSYNSent     we opened it, the peer has not acknowledged
//   kSYNReceived the peer opened it, not accepted yet
//   kEstablished open both ways
//   kLocalClose  we sent FIN; still receiving
//   kRemoteClose the peer sent FIN; still sending
//   kClosed      both sent FIN, or the session or the close timeout ended it
//   kReset       RST sent or received, or aborted here
enum class StreamStateKind { kInit, kSYNSent, kSYNReceived, kEstablished, kLocalClose, kRemoteClose, kClosed, kReset };

// What can happen to a stream. Each is applied by StreamState::Transition,
// the only place a stream's state changes.
enum class StreamEvent {
  kSendSYN,       // we open it
  kRecvSYN,       // the peer opened it
  kSendACK,       // we accept it
  kRecvACK,       // the peer accepted our open
  kSendFIN,       // our half-close
  kRecvFIN,       // the peer's half-close
  kAbort,         // ended here in both directions at once (RST)
  kRecvRST,       // the peer's reset
  kCloseTimeout,  // the peer did not answer our FIN in time
  kSessionEnd,    // the session shut down
};

class StreamState : public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(std::shared_ptr<SessionImpl> session, uint32_t id);

  // Moves the stream to the state that ev leads to and carries out what that
  // means: the frame that tells the peer, the end of a direction (a blocked
  // read or write fails), the close timeout, leaving the session's table.
  // why: the error both directions end with, for kSessionEnd. An event that
  // does not apply to the current state changes nothing; a FIN the state
  // cannot take is the peer's protocol error (kUnexpectedFlag).
  error_code Transition(StreamEvent ev, error_code why = {});

  // Caller side.
  void StartRead(boost::asio::mutable_buffer b, IoHandler h);
  void StartWrite(boost::asio::const_buffer b, IoHandler h);
  // Without waiting: Stream::TryReadSome and TryWriteSome.
  size_t ReadNow(boost::asio::mutable_buffer b, error_code& ec);
  size_t WriteNow(boost::asio::const_buffer b, error_code& ec);
  // In place: Stream::Buffered, Consume, BeginSend, EndSend, and the waits
  // (a read or write with no buffer: wait_ marks it).
  boost::asio::const_buffer Buffered() const { return {buf_.data(), buf_.size()}; }
  void Consume(size_t n);
  boost::asio::mutable_buffer BeginSend(size_t max, error_code& ec);
  void EndSend(size_t n);
  void StartWaitRead(IoHandler h);
  void StartWaitWrite(IoHandler h);
  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);

  // Session side.
  // Applies ACK, FIN and RST of a received frame, in that order.
  error_code ProcessFlags(uint16_t flags);
  error_code IncrSendWindow(uint32_t delta);
  // Payload bytes of a data frame, already counted against the window;
  // more: the rest of the frame's payload is still to come.
  void Deliver(const uint8_t* p, size_t n, bool more);
  // Room for up to n payload bytes that the session may read into straight
  // from the connection (the end of the receive buffer), so they are never
  // copied on their way to the reader; empty when they must go through
  // Deliver (a reader waiting with a buffer of its own, or a reset stream).
  // The room stays valid until PayloadRead.
  boost::asio::mutable_buffer PayloadRoom(size_t n);
  // The first n bytes of that room were filled (0: the read failed), already
  // counted against the window.
  void PayloadRead(size_t n);
  // Retries a write waiting for the window or for room in the send queue.
  void TryWrite();
  void SetOpenDeadline(Deadline d);

  uint32_t id() const { return id_; }
  StreamStateKind state() const { return state_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  // The session, or null once it is gone.
  std::shared_ptr<SessionImpl> session() const { return session_.lock(); }

  uint32_t recv_window = kInitialStreamWindow;
  uint32_t send_window = kInitialStreamWindow;
  bool inflight = false;        // our open, not acknowledged yet
  bool waiting_space = false;   // in the session's list of writers waiting for room

 private:
  // Keeps the handler of a read (or wait) that has to wait, with its
  // cancellation and deadline.
  void ParkRead(IoHandler h);
  void ParkWrite(IoHandler h);
  void CompleteRead(error_code ec, size_t n);
  void CompleteWrite(error_code ec, size_t n);
  void WakeReader();
  // Queues one data frame of b's first bytes if the window and the
  // session's queue allow; else would_block (and, when the queue is full,
  // the stream joins the writers waiting for room), or how the direction
  // ended.
  size_t SendNow(boost::asio::const_buffer b, error_code& ec);
  // Sends a window update carrying flags; without flags only when the window
  // has shrunk by half its maximum (the reference's rule).
  void SendWindowUpdate(uint16_t flags);
  void ArmTimer();
  void OnTimer(Deadline armed);
  // A window-update frame with only flags.
  void Send(uint16_t flags);

  // Weak: the session owns its streams, and a stream handle that outlives
  // the session must not keep it (and through it every other stream) alive.
  std::weak_ptr<SessionImpl> session_;
  boost::asio::any_io_executor ex_;
  uint32_t max_window_;
  Duration close_timeout_;
  uint32_t id_;
  StreamStateKind state_ = StreamStateKind::kInit;
  // The peer opened the stream and has no ACK yet: it goes with our next
  // window update or FIN, once.
  bool ack_owed_ = false;

  RecvBuffer buf_;
  // What a read gets once the buffer is empty (eof after the peer's FIN),
  // and what a write gets; empty while the direction is open.
  error_code read_end_;
  error_code write_end_;

  boost::asio::mutable_buffer read_buf_;
  size_t read_filled_ = 0;  // bytes already placed in read_buf_
  IoHandler read_handler_;
  bool read_wait_ = false;  // read_handler_ only waits for bytes to arrive
  boost::asio::const_buffer write_buf_;
  IoHandler write_handler_;
  bool write_wait_ = false;  // write_handler_ only waits for room to write
  size_t reserved_ = 0;      // payload bytes between BeginSend and EndSend

  Deadline read_deadline_{};
  Deadline write_deadline_{};
  Deadline open_deadline_{};
  Deadline close_deadline_{};
  // One timer serves all four deadlines; created when first needed.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  Deadline timer_at_ = Deadline::max();
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::unique_ptr<Conn> conn, Config cfg, bool client);
  void Start();

  boost::asio::awaitable<Result<std::shared_ptr<StreamState>>> Open();
  // Ends with ctx's cause once ctx is done.
  boost::asio::awaitable<Result<std::shared_ptr<StreamState>>> Accept(Context ctx);
  boost::asio::awaitable<Result<Duration>> Ping();
  Error GoAway();
  // Shuts down with err as the cause; with flush, queued frames are written
  // before the connection closes.
  void Exit(Error err, bool flush);

  // Used by streams.
  void SendFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
  void SendData(uint32_t id, const uint8_t* p, uint32_t n);
  // A data frame filled in place: room for n payload bytes at the end of
  // the queue, then the count actually filled (0 takes the frame back).
  uint8_t* ReserveData(uint32_t id, uint32_t n);
  void CommitData(uint32_t reserved, uint32_t filled);
  bool HasSendSpace() const { return out_.size() < kSendHighWater; }
  void WaitSendSpace(std::shared_ptr<StreamState> s);
  void RemoveStream(uint32_t id);
  void EstablishStream(uint32_t id);
  void OpenTimedOut(uint32_t id);

  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    if (cfg_.LogOutput) cfg_.LogOutput(fmt::format(f, std::forward<Args>(args)...));
  }

  const Config& cfg() const { return cfg_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  Conn& conn() { return *conn_; }
  bool shutdown() const { return shutdown_; }
  const Error& err() const { return shutdown_err_; }
  const Context& done() const { return done_; }
  size_t num_streams() const { return streams_.size(); }

 private:
  struct PingWait {
    explicit PingWait(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool answered = false;
  };

  boost::asio::awaitable<void> RecvLoop();
  boost::asio::awaitable<void> SendLoop();
  boost::asio::awaitable<void> KeepAliveLoop();
  error_code HandleHeader(const Header& h);
  error_code HandleStreamMessage(const Header& h);
  error_code HandlePing(const Header& h);
  error_code HandleGoAway(const Header& h);
  error_code IncomingStream(uint32_t id);
  error_code FinishPayload();
  void ProtocolExit(error_code ec);
  void WakeSpaceWaiters();
  void ArmWriteWatchdog();
  void CloseConn();

  Config cfg_;
  std::unique_ptr<Conn> conn_;
  boost::asio::any_io_executor ex_;
  bool client_;
  uint32_t next_id_;

  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_q_;
  size_t inflight_ = 0;  // our opens not yet acknowledged
  Signal accept_sig_;
  Signal open_sig_;

  bool local_go_away_ = false;
  bool remote_go_away_ = false;

  bool shutdown_ = false;
  bool conn_closed_ = false;
  Error shutdown_err_;
  Context done_;
  Canceler end_done_;

  // Send side: streams append frames to out_; the send loop swaps it with
  // writing_ and writes that in one call while out_ fills again.
  ByteQueue out_;
  ByteQueue writing_;
  bool writing_now_ = false;
  Signal send_sig_;
  std::deque<std::shared_ptr<StreamState>> space_waiters_;
  SteadyClock::time_point write_deadline_{};
  boost::asio::steady_timer write_watchdog_;
  bool watchdog_armed_ = false;

  // Receive side: a data frame's payload may span several reads.
  std::unique_ptr<uint8_t[]> rbuf_;
  uint32_t payload_left_ = 0;
  std::shared_ptr<StreamState> payload_stream_;  // null: discard the payload
  uint16_t payload_flags_ = 0;

  uint32_t ping_id_ = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PingWait>> pings_;
  boost::asio::steady_timer keep_alive_timer_;
};

}  // namespace corvane::tunnel::mux::detail
