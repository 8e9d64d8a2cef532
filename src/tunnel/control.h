// Control: the control stream of a session and its send lock. Send may be
// called by several tasks at once (two frames never interleave); Recv is
// called by one task only (the handshake, then the control reader).
#pragma once

#include <memory>

#include "core/async_mutex.h"
#include "tunnel/frame.h"

namespace corvane::tunnel {

template <typename Stream>
class BasicControl {
 public:
  explicit BasicControl(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<Error> Send(const pb::ControlMessage& msg) {
    auto guard = co_await mu_.Lock();
    co_return co_await WriteFrame(*stream_, msg);
  }

  boost::asio::awaitable<Result<pb::ControlMessage>> Recv() {
    pb::ControlMessage msg;
    if (Error err = co_await ReadFrame(*stream_, msg)) co_return err;
    co_return msg;
  }

  Stream& stream() { return *stream_; }
  const std::shared_ptr<Stream>& shared_stream() const { return stream_; }

 private:
  std::shared_ptr<Stream> stream_;
  AsyncMutex mu_;
};

}  // namespace corvane::tunnel
