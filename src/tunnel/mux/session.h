// Session: one multiplexed connection in the client or server role (yamux
// protocol version 0). It runs a receive loop, a send loop that coalesces the
// queued frames of all streams into one write, and the keep-alive, all on the
// connection's executor; every call must be made on that executor too (an
// io_context run by one thread, or a strand).
//
// The session shuts down on Close, on a connection error, on a protocol
// error of the peer, when a keep-alive ping goes unanswered, when a write to
// the connection stalls for ConnectionWriteTimeout, and when one of our opened
// streams is not acknowledged within StreamOpenTimeout. Shutdown ends every
// stream and ends Done() with the cause.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"
#include "tunnel/mux/config.h"
#include "tunnel/mux/conn.h"
#include "tunnel/mux/errors.h"
#include "tunnel/mux/stream.h"

namespace corvane::tunnel::mux {

namespace detail {
class SessionImpl;
// Shared by the copies of one Session; closes it when the last goes.
struct SessionHandle {
  explicit SessionHandle(std::shared_ptr<SessionImpl> s) : impl(std::move(s)) {}
  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  std::shared_ptr<SessionImpl> impl;
};
}  // namespace detail

class Session {
 public:
  // Starts a session over conn; fails only on an invalid Config.
  static Result<Session> Client(std::unique_ptr<Conn> conn, Config cfg = {});
  static Result<Session> Server(std::unique_ptr<Conn> conn, Config cfg = {});

  Session() = default;
  bool valid() const { return h_ != nullptr; }

  boost::asio::any_io_executor get_executor() const;

  // Opens a stream (SYN). Waits while AcceptBacklog of our opens are still
  // unacknowledged. Fails after shutdown or the peer's go-away.
  boost::asio::awaitable<Result<Stream>> OpenStream();
  // The next stream the peer opened (acknowledged now). Cancelling the
  // awaiting coroutine (e.g. through WithContext) ends the wait.
  boost::asio::awaitable<Result<Stream>> AcceptStream();
  // The same, ending with ctx's cause once ctx is done (checked first).
  // Cheaper than WithContext around the plain one: the context's end wakes
  // the wait itself.
  boost::asio::awaitable<Result<Stream>> AcceptStream(Context ctx);
  // One ping round trip, bounded by ConnectionWriteTimeout.
  boost::asio::awaitable<Result<Duration>> Ping();

  // Tells the peer we accept no more streams; later opens by the peer are reset.
  Error GoAway();
  // Shuts the session down: queued frames are flushed (bounded by
  // ConnectionWriteTimeout), then the connection is closed.
  Error Close();

  bool IsClosed() const;
  // Why the session shut down; success while it runs.
  Error Err() const;
  // Ends, with Err() as its cause, when the session shuts down.
  Context Done() const;
  // Streams in the table: open, half-closed, or waiting to be accepted.
  size_t NumStreams() const;

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionHandle> h) : h_(std::move(h)) {}
  static Result<Session> Start(std::unique_ptr<Conn> conn, Config cfg, bool client);
  std::shared_ptr<detail::SessionHandle> h_;
};

}  // namespace corvane::tunnel::mux
