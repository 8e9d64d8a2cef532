#include "tunnel/mux/stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <cassert>
#include <cstring>

#include "core/io_error.h"
#include "tunnel/mux/session_impl.h"

namespace asio = boost::asio;

namespace corvane::tunnel::mux {
namespace detail {

namespace {

// Completions never run inside the call that started the operation, nor
// inside the session's loops: they are posted to the handler's executor.
void Post(IoHandler h, const asio::any_io_executor& fallback, error_code ec, size_t n) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  // Runs on the handler's own executor, by way of the session's. (Asio 1.26
  // cannot hand an any_completion_handler to asio::append: it wraps itself.)
  auto ex = asio::get_associated_executor(h, fallback);
  asio::post(fallback, asio::bind_executor(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); }));
}

bool IsOpen(StreamStateKind s) {
  return s == StreamStateKind::kSYNSent || s == StreamStateKind::kSYNReceived || s == StreamStateKind::kEstablished;
}

// Nothing moves either way any more: the stream has left the session's table.
bool IsEnded(StreamStateKind s) { return s == StreamStateKind::kClosed || s == StreamStateKind::kReset; }

}  // namespace

StreamState::StreamState(std::shared_ptr<SessionImpl> session, uint32_t id)
    : session_(session),
      ex_(session->executor()),
      max_window_(session->cfg().MaxStreamWindowSize),
      close_timeout_(session->cfg().StreamCloseTimeout),
      id_(id) {}

void StartRead(const std::shared_ptr<StreamState>& s, asio::mutable_buffer b, IoHandler h) {
  s->StartRead(b, std::move(h));
}

void StartWrite(const std::shared_ptr<StreamState>& s, asio::const_buffer b, IoHandler h) {
  s->StartWrite(b, std::move(h));
}

void StartWaitRead(const std::shared_ptr<StreamState>& s, IoHandler h) { s->StartWaitRead(std::move(h)); }

void StartWaitWrite(const std::shared_ptr<StreamState>& s, IoHandler h) { s->StartWaitWrite(std::move(h)); }

void StreamState::StartRead(asio::mutable_buffer b, IoHandler h) {
  const auto& ex = ex_;
  if (read_handler_) return Post(std::move(h), ex, asio::error::in_progress, 0);
  if (b.size() == 0) return Post(std::move(h), ex, {}, 0);
  // A reset discards what was buffered, as the reference does.
  if (state_ == StreamStateKind::kReset) return Post(std::move(h), ex, read_end_, 0);
  if (buf_.size() > 0) {
    size_t n = buf_.Read(static_cast<uint8_t*>(b.data()), b.size());
    Post(std::move(h), ex, {}, n);
    SendWindowUpdate(0);
    return;
  }
  if (read_end_) return Post(std::move(h), ex, read_end_, 0);
  read_buf_ = b;
  read_wait_ = false;
  ParkRead(std::move(h));
}

void StreamState::StartWaitRead(IoHandler h) {
  const auto& ex = ex_;
  if (read_handler_) return Post(std::move(h), ex, asio::error::in_progress, 0);
  if (state_ == StreamStateKind::kReset) return Post(std::move(h), ex, read_end_, 0);
  if (buf_.size() > 0) return Post(std::move(h), ex, {}, 0);
  if (read_end_) return Post(std::move(h), ex, read_end_, 0);
  read_buf_ = {};
  read_wait_ = true;
  ParkRead(std::move(h));
}

void StreamState::ParkRead(IoHandler h) {
  read_handler_.swap(h);  // Asio 1.26: move-assigning this type recurses forever
  auto slot = asio::get_associated_cancellation_slot(read_handler_);
  if (slot.is_connected()) {
    slot.assign([w = weak_from_this()](asio::cancellation_type) {
      if (auto s = w.lock()) s->CompleteRead(asio::error::operation_aborted, 0);
    });
  }
  ArmTimer();
}

void StreamState::StartWrite(asio::const_buffer b, IoHandler h) {
  const auto& ex = ex_;
  if (write_handler_) return Post(std::move(h), ex, asio::error::in_progress, 0);
  if (b.size() == 0) return Post(std::move(h), ex, {}, 0);
  write_buf_ = b;
  write_wait_ = false;
  ParkWrite(std::move(h));
}

void StreamState::StartWaitWrite(IoHandler h) {
  if (write_handler_) return Post(std::move(h), ex_, asio::error::in_progress, 0);
  write_buf_ = {};
  write_wait_ = true;
  ParkWrite(std::move(h));
}

void StreamState::ParkWrite(IoHandler h) {
  write_handler_.swap(h);
  auto slot = asio::get_associated_cancellation_slot(write_handler_);
  if (slot.is_connected()) {
    slot.assign([w = weak_from_this()](asio::cancellation_type) {
      if (auto s = w.lock()) s->CompleteWrite(asio::error::operation_aborted, 0);
    });
  }
  TryWrite();
}

void StreamState::TryWrite() {
  if (!write_handler_) return;
  error_code ec;
  // A wait completes once a write could queue a byte: SendNow of nothing
  // checks exactly that.
  size_t n = SendNow(write_wait_ ? asio::const_buffer() : write_buf_, ec);
  if (ec == asio::error::would_block) return ArmTimer();
  CompleteWrite(ec, n);
}

size_t StreamState::SendNow(asio::const_buffer b, error_code& ec) {
  ec = {};
  if (write_end_) {
    ec = write_end_;
    return 0;
  }
  auto session = session_.lock();
  if (!session) {
    ec = Errc::kSessionShutdown;
    return 0;
  }
  if (send_window == 0) {
    ec = asio::error::would_block;
    return 0;
  }
  if (!session->HasSendSpace()) {
    if (!waiting_space) session->WaitSendSpace(shared_from_this());
    ec = asio::error::would_block;
    return 0;
  }
  auto n = static_cast<uint32_t>(std::min<size_t>({send_window, kMaxDataFrame, b.size()}));
  if (n == 0) return 0;
  session->SendData(id_, static_cast<const uint8_t*>(b.data()), n);
  send_window -= n;
  return n;
}

size_t StreamState::ReadNow(asio::mutable_buffer b, error_code& ec) {
  ec = {};
  if (read_handler_) {
    ec = asio::error::in_progress;
    return 0;
  }
  if (b.size() == 0) return 0;
  if (state_ == StreamStateKind::kReset) {
    ec = read_end_;
    return 0;
  }
  if (buf_.size() > 0) {
    size_t n = buf_.Read(static_cast<uint8_t*>(b.data()), b.size());
    SendWindowUpdate(0);
    return n;
  }
  ec = read_end_ ? read_end_ : error_code(asio::error::would_block);
  return 0;
}

size_t StreamState::WriteNow(asio::const_buffer b, error_code& ec) {
  if (write_handler_) {
    ec = asio::error::in_progress;
    return 0;
  }
  if (b.size() == 0) {
    ec = {};
    return 0;
  }
  return SendNow(b, ec);
}

asio::mutable_buffer StreamState::BeginSend(size_t max, error_code& ec) {
  if (write_handler_) {
    ec = asio::error::in_progress;
    return {};
  }
  size_t n = SendNow(asio::const_buffer(), ec);  // may a byte go now?
  (void)n;
  if (ec) return {};
  auto session = session_.lock();
  auto want = static_cast<uint32_t>(std::min<size_t>({send_window, kMaxDataFrame, max}));
  uint8_t* p = want > 0 ? session->ReserveData(id_, want) : nullptr;
  if (!p) {
    ec = want > 0 ? error_code(Errc::kSessionShutdown) : error_code();
    return {};
  }
  reserved_ = want;
  return {p, want};
}

void StreamState::EndSend(size_t n) {
  auto reserved = static_cast<uint32_t>(std::exchange(reserved_, 0));
  if (reserved == 0) return;
  auto filled = static_cast<uint32_t>(std::min<size_t>(n, reserved));
  if (auto session = session_.lock()) session->CommitData(reserved, filled);
  send_window -= filled;
}

void StreamState::Consume(size_t n) {
  if (n == 0) return;
  buf_.Drop(n);
  SendWindowUpdate(0);
}

void StreamState::CompleteRead(error_code ec, size_t n) {
  if (!read_handler_) return;
  // Bytes already placed in the caller's buffer are handed over whatever
  // ends the read (a deadline, cancellation, the stream's end): the error
  // comes with the next read.
  if (read_filled_ > 0) {
    ec = {};
    n = read_filled_;
    read_filled_ = 0;
  }
  read_buf_ = {};
  Post(std::move(read_handler_), ex_, ec, n);
  read_handler_ = nullptr;
  ArmTimer();
}

void StreamState::CompleteWrite(error_code ec, size_t n) {
  if (!write_handler_) return;
  write_buf_ = {};
  Post(std::move(write_handler_), ex_, ec, n);
  write_handler_ = nullptr;
  ArmTimer();
}

void StreamState::WakeReader() {
  if (!read_handler_) return;
  if (state_ == StreamStateKind::kReset || buf_.size() == 0) CompleteRead(read_end_, 0);
}

void StreamState::SendWindowUpdate(uint16_t flags) {
  if (state_ == StreamStateKind::kReset || state_ == StreamStateKind::kClosed) return;
  uint32_t max = max_window_;
  // Invariant: what is buffered plus what the peer may still send never
  // exceeds the maximum window.
  assert(buf_.size() + recv_window <= max);
  uint32_t delta = (max - static_cast<uint32_t>(buf_.size())) - recv_window;
  if (delta < max / 2 && flags == 0) return;
  recv_window += delta;
  if (auto session = session_.lock()) session->SendFrame(kTypeWindowUpdate, flags, id_, delta);
}

error_code StreamState::ProcessFlags(uint16_t flags) {
  auto self = shared_from_this();  // a transition may drop the session's reference
  if (flags & kFlagACK) Transition(StreamEvent::kRecvACK);
  if (flags & kFlagFIN) {
    if (error_code ec = Transition(StreamEvent::kRecvFIN)) return ec;
  }
  if (flags & kFlagRST) Transition(StreamEvent::kRecvRST);
  return {};
}

error_code StreamState::IncrSendWindow(uint32_t delta) {
  if (uint64_t{send_window} + delta > UINT32_MAX) return Errc::kWindowOverflow;
  send_window += delta;
  TryWrite();
  return {};
}

void StreamState::Deliver(const uint8_t* p, size_t n, bool more) {
  if (state_ == StreamStateKind::kReset) return;
  bool direct = false;
  if (read_handler_ && read_wait_) {
    buf_.Append(p, n);
    CompleteRead({}, 0);
    return;
  }
  if (read_handler_) {
    // A pending read means the buffer is empty: hand the bytes straight over.
    assert(buf_.size() == 0);
    size_t m = std::min(n, read_buf_.size() - read_filled_);
    std::memcpy(static_cast<uint8_t*>(read_buf_.data()) + read_filled_, p, m);
    read_filled_ += m;
    p += m;
    n -= m;
    direct = true;
    // The read completes at the frame's end or when the buffer is full, not
    // per piece of the frame (a TLS record at most): the rest of the frame
    // is already on its way, and the reader wakes once instead of 2-4 times.
    if (!more || read_filled_ == read_buf_.size()) CompleteRead({}, read_filled_);
  }
  if (n > 0) buf_.Append(p, n);
  if (direct) SendWindowUpdate(0);
}

asio::mutable_buffer StreamState::PayloadRoom(size_t n) {
  if (state_ == StreamStateKind::kReset || (read_handler_ && !read_wait_)) return {};
  return {buf_.Reserve(n), n};
}

void StreamState::PayloadRead(size_t n) {
  buf_.Commit(n);
  if (n == 0) return;
  // A reset while the bytes were on their way discards them, as Deliver does.
  if (state_ == StreamStateKind::kReset) return buf_.Drop(buf_.size());
  if (!read_handler_) return;
  if (read_wait_) return CompleteRead({}, 0);
  // A read with its own buffer began meanwhile: it takes what fits.
  const size_t m = buf_.Read(static_cast<uint8_t*>(read_buf_.data()) + read_filled_, read_buf_.size() - read_filled_);
  read_filled_ += m;
  CompleteRead({}, read_filled_);
  SendWindowUpdate(0);
}

error_code StreamState::Transition(StreamEvent ev, error_code why) {
  using K = StreamStateKind;
  auto self = shared_from_this();  // leaving the table may drop the session's reference
  const K from = state_;
  K to = from;
  uint16_t flags = 0;              // the frame that tells the peer, if any
  error_code read_end, write_end;  // the directions that end here, and how
  bool reset = false;              // a reset replaces an end already set (eof)

  switch (ev) {
    case StreamEvent::kSendSYN:
      assert(from == K::kInit);
      to = K::kSYNSent;
      flags = kFlagSYN;
      break;
    case StreamEvent::kRecvSYN:
      assert(from == K::kInit);
      to = K::kSYNReceived;
      ack_owed_ = true;
      break;
    case StreamEvent::kSendACK:
      if (IsEnded(from)) return {};
      if (from == K::kSYNReceived) to = K::kEstablished;
      flags = kFlagACK;
      break;
    case StreamEvent::kRecvACK:
      if (from == K::kSYNSent) to = K::kEstablished;
      break;
    case StreamEvent::kSendFIN:
      if (IsOpen(from)) {
        to = K::kLocalClose;
      } else if (from == K::kRemoteClose) {
        to = K::kClosed;
      } else {
        return {};
      }
      flags = kFlagFIN;
      if (ack_owed_) flags |= kFlagACK;
      write_end = Errc::kStreamClosed;
      break;
    case StreamEvent::kRecvFIN:
      if (IsOpen(from)) {
        to = K::kRemoteClose;
      } else if (from == K::kLocalClose) {
        to = K::kClosed;
      } else {
        if (auto session = session_.lock()) {
          session->Log("[ERR] yamux: unexpected FIN flag in state {} (stream {})", static_cast<int>(from), id_);
        }
        return Errc::kUnexpectedFlag;
      }
      read_end = asio::error::eof;
      break;
    case StreamEvent::kAbort:
      if (from == K::kReset) return {};
      to = K::kReset;
      // A stream closed both ways is one the peer has forgotten: nothing to
      // tell it, but what is still buffered here is dropped all the same.
      if (from != K::kClosed) flags = kFlagRST;
      read_end = write_end = Errc::kConnectionReset;
      reset = true;
      break;
    case StreamEvent::kRecvRST:
      to = K::kReset;
      read_end = write_end = Errc::kConnectionReset;
      reset = true;
      break;
    case StreamEvent::kCloseTimeout:
      // The peer never closed its side: the stream is shut anyway, and the
      // peer is told with a reset.
      if (from != K::kLocalClose) return {};
      to = K::kClosed;
      flags = kFlagRST;
      read_end = asio::error::eof;
      break;
    case StreamEvent::kSessionEnd:
      assert(why);
      if (from != K::kReset) to = K::kClosed;
      read_end = write_end = why;
      waiting_space = false;  // the session has dropped its waiting writers
      break;
  }
  state_ = to;

  // Tell the peer.
  if (flags & kFlagACK) ack_owed_ = false;
  if (flags & (kFlagFIN | kFlagRST)) {
    Send(flags);
  } else if (flags != 0) {
    SendWindowUpdate(flags);
  }

  // A direction that ends fails its blocked call; a reset discards what
  // was buffered, so it overrides an earlier end of stream.
  if (read_end) {
    if (reset || !read_end_) read_end_ = read_end;
    WakeReader();
  }
  if (write_end) {
    if (reset || !write_end_) write_end_ = write_end;
    TryWrite();
  }

  if (ev == StreamEvent::kRecvACK && inflight) {
    if (auto session = session_.lock()) session->EstablishStream(id_);
    open_deadline_ = {};
    ArmTimer();
  }
  if (to == K::kLocalClose && from != K::kLocalClose && close_timeout_ > Duration::zero()) {
    close_deadline_ = SteadyClock::now() + close_timeout_;
    ArmTimer();
  }
  if (IsEnded(to)) {
    open_deadline_ = close_deadline_ = {};
    ArmTimer();
    if (auto session = session_.lock()) session->RemoveStream(id_);
  }
  return {};
}

void StreamState::Send(uint16_t flags) {
  if (auto session = session_.lock()) session->SendFrame(kTypeWindowUpdate, flags, id_, 0);
}

void StreamState::SetReadDeadline(Deadline d) {
  read_deadline_ = d;
  ArmTimer();
}

void StreamState::SetWriteDeadline(Deadline d) {
  write_deadline_ = d;
  ArmTimer();
}

void StreamState::SetOpenDeadline(Deadline d) {
  open_deadline_ = d;
  ArmTimer();
}

// The earliest deadline that matters now decides when the timer fires.
void StreamState::ArmTimer() {
  Deadline want = Deadline::max();
  auto consider = [&want](Deadline d) {
    if (d != Deadline{} && d < want) want = d;
  };
  if (read_handler_) consider(read_deadline_);
  if (write_handler_) consider(write_deadline_);
  consider(open_deadline_);
  consider(close_deadline_);
  if (want == timer_at_) return;
  timer_at_ = want;
  if (want == Deadline::max()) {
    if (timer_) timer_->cancel();
    return;
  }
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex_);
  timer_->expires_at(want);
  timer_->async_wait([w = weak_from_this(), want](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto s = w.lock()) s->OnTimer(want);
  });
}

void StreamState::OnTimer(Deadline armed) {
  auto self = shared_from_this();
  if (armed == timer_at_) timer_at_ = Deadline::max();
  auto now = SteadyClock::now();
  auto passed = [now](Deadline d) { return d != Deadline{} && d <= now; };
  if (read_handler_ && passed(read_deadline_)) CompleteRead(Errc::kTimeout, 0);
  if (write_handler_ && passed(write_deadline_)) CompleteWrite(Errc::kTimeout, 0);
  if (passed(open_deadline_)) {
    open_deadline_ = {};
    if (inflight) {
      if (auto session = session_.lock()) session->OpenTimedOut(id_);
    }
  }
  if (passed(close_deadline_)) {
    close_deadline_ = {};
    Transition(StreamEvent::kCloseTimeout);
  }
  ArmTimer();
}

StreamHandle::StreamHandle(std::shared_ptr<StreamState> s, asio::any_io_executor e)
    : state(std::move(s)), ex(std::move(e)) {}

StreamHandle::~StreamHandle() {
  // Like a socket going out of scope: an open stream is closed.
  if (!state) return;
  asio::dispatch(ex, [s = std::move(state)] { s->Transition(StreamEvent::kSendFIN); });
}

}  // namespace detail

Error Stream::CloseWrite() {
  if (!h_) return FromErrorCode(asio::error::bad_descriptor, "close");
  h_->state->Transition(detail::StreamEvent::kSendFIN);
  return {};
}

Error Stream::Close() { return CloseWrite(); }

void Stream::Abort() {
  if (h_) h_->state->Transition(detail::StreamEvent::kAbort);
}

void Stream::SetDeadline(Deadline d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}

void Stream::SetReadDeadline(Deadline d) {
  if (h_) h_->state->SetReadDeadline(d);
}

void Stream::SetWriteDeadline(Deadline d) {
  if (h_) h_->state->SetWriteDeadline(d);
}

size_t Stream::TryReadSome(asio::mutable_buffer b, boost::system::error_code& ec) {
  if (!h_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  return h_->state->ReadNow(b, ec);
}

size_t Stream::TryWriteSome(asio::const_buffer b, boost::system::error_code& ec) {
  if (!h_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  return h_->state->WriteNow(b, ec);
}

asio::const_buffer Stream::Buffered() const { return h_ ? h_->state->Buffered() : asio::const_buffer(); }

void Stream::Consume(size_t n) {
  if (h_) h_->state->Consume(n);
}

asio::mutable_buffer Stream::BeginSend(size_t max, boost::system::error_code& ec) {
  if (!h_) {
    ec = asio::error::bad_descriptor;
    return {};
  }
  return h_->state->BeginSend(max, ec);
}

void Stream::EndSend(size_t n) {
  if (h_) h_->state->EndSend(n);
}

uint32_t Stream::ID() const { return h_ ? h_->state->id() : 0; }

std::string Stream::LocalAddr() const {
  auto session = h_ ? h_->state->session() : nullptr;
  return session ? session->conn().LocalAddr() : std::string();
}

std::string Stream::RemoteAddr() const {
  auto session = h_ ? h_->state->session() : nullptr;
  return session ? session->conn().RemoteAddr() : std::string();
}

}  // namespace corvane::tunnel::mux
