// Stream: one multiplexed stream, usable like a TCP socket. It is an Asio
// AsyncReadStream and AsyncWriteStream, so asio::async_read/async_write, the
// frame templates and the relay pipe work on it unchanged.
//
// All calls happen on the session's executor (the one its connection runs
// on). A Stream is a cheap handle: copies refer to the same stream; when the
// last copy goes away an open stream is closed (FIN).
//
// Reading returns buffered bytes first; after the peer's FIN it then ends with
// asio::error::eof; after a reset (the peer's or our Abort) with
// Errc::kConnectionReset; when the session shut down before the peer closed,
// with Errc::kSessionShutdown.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "tunnel/mux/errors.h"

namespace corvane::tunnel::mux {

// A point in time after which a blocked read or write fails with
// Errc::kTimeout; the default value means "no deadline".
using Deadline = std::chrono::steady_clock::time_point;

namespace detail {

class StreamState;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

void StartRead(const std::shared_ptr<StreamState>& s, boost::asio::mutable_buffer b, IoHandler h);
void StartWrite(const std::shared_ptr<StreamState>& s, boost::asio::const_buffer b, IoHandler h);
void StartWaitRead(const std::shared_ptr<StreamState>& s, IoHandler h);
void StartWaitWrite(const std::shared_ptr<StreamState>& s, IoHandler h);

// An operation on a Stream that was never opened.
template <typename Handler>
void NotOpen(Handler h) {
  auto ex = boost::asio::get_associated_executor(h);
  boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code(boost::asio::error::bad_descriptor),
                                            std::size_t{0}));
}

// Shared by the copies of one Stream; closes the stream when the last goes.
struct StreamHandle {
  StreamHandle(std::shared_ptr<StreamState> s, boost::asio::any_io_executor e);
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  std::shared_ptr<StreamState> state;
  boost::asio::any_io_executor ex;
};

// The first non-empty buffer of a sequence: a read or write moves at most
// that much, as read_some/write_some may.
template <typename Buffer, typename Sequence>
Buffer FirstBuffer(const Sequence& seq) {
  auto end = boost::asio::buffer_sequence_end(seq);
  for (auto it = boost::asio::buffer_sequence_begin(seq); it != end; ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

}  // namespace detail

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}

  bool valid() const { return h_ != nullptr; }
  executor_type get_executor() const { return h_->ex; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamHandle> h, boost::asio::mutable_buffer b) {
          if (!h) return detail::NotOpen(std::move(handler));
          detail::StartRead(h->state, b, detail::IoHandler(std::move(handler)));
        },
        token, h_, detail::FirstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamHandle> h, boost::asio::const_buffer b) {
          if (!h) return detail::NotOpen(std::move(handler));
          detail::StartWrite(h->state, b, detail::IoHandler(std::move(handler)));
        },
        token, h_, detail::FirstBuffer<boost::asio::const_buffer>(buffers));
  }

  // Non-blocking forms of the two above: what can move now moves, at once
  // and without a trip through the executor's queue; otherwise they fail
  // with asio::error::would_block (nothing buffered; no window, or no room
  // in the session's send queue) and the caller falls back to the async
  // call. A read or write in progress makes them fail with in_progress.
  // The end of either direction is reported as the async calls report it.
  size_t TryReadSome(boost::asio::mutable_buffer b, boost::system::error_code& ec);
  size_t TryWriteSome(boost::asio::const_buffer b, boost::system::error_code& ec);

  // In place, for a relay that moves bytes between this stream and a socket
  // without a buffer of its own (and so without holding one while it
  // waits):
  // - Buffered() is what has arrived and not been read, in one block;
  //   Consume(n) removes the first n bytes of it, as a read would.
  // - BeginSend(max) returns room for up to max bytes of one data frame in
  //   the session's send queue (empty with would_block when the window or
  //   the queue is full, or with how the direction ended); EndSend(n) sends
  //   the first n bytes of it (0: none). Nothing may run in between: fill
  //   it with a non-blocking call.
  // - async_wait_readable completes when bytes have arrived or the read
  //   direction has ended (with that end's error); async_wait_writable
  //   when BeginSend could give room, or with how the direction ended.
  //   Both honour the deadlines and cancellation like reads and writes.
  boost::asio::const_buffer Buffered() const;
  void Consume(size_t n);
  boost::asio::mutable_buffer BeginSend(size_t max, boost::system::error_code& ec);
  void EndSend(size_t n);

  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamHandle> h) {
          if (!h) return detail::NotOpen(std::move(handler));
          detail::StartWaitRead(h->state, detail::IoHandler(std::move(handler)));
        },
        token, h_);
  }

  template <typename Token>
  auto async_wait_writable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamHandle> h) {
          if (!h) return detail::NotOpen(std::move(handler));
          detail::StartWaitWrite(h->state, detail::IoHandler(std::move(handler)));
        },
        token, h_);
  }

  // Half-close: sends FIN; reading goes on until the peer's FIN, or until the
  // session's stream close timeout resets the stream.
  Error CloseWrite();
  // The same half-close as CloseWrite (the multiplexer's close).
  Error Close();
  // Ends the stream here in both directions at once, for "stop now" (unlike
  // Close, which waits for the peer): a pending read or write and every later
  // one fail with Errc::kConnectionReset, buffered bytes are dropped, the
  // peer gets RST unless it is done with the stream already, and the stream
  // leaves the session's table.
  void Abort();

  void SetDeadline(Deadline d);
  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);

  uint32_t ID() const;
  // The session connection's endpoints ("" when it has none).
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  std::shared_ptr<detail::StreamHandle> h_;
};

}  // namespace corvane::tunnel::mux
