// The tunnel client session: an authenticated, multiplexed tunnel to the
// edge (built by Handshake), the edge-opened streams it hands out, and the
// StreamOpen / StreamResult exchange at the start of each of them.
//
// Everything here runs on the executor of the session's connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"
#include "obs/logger.h"
#include "tunnel/control.h"
#include "tunnel/errors.h"
#include "tunnel/mux/session.h"

namespace corvane::tunnel {

// The control stream: frames of ControlMessage with a send lock.
using Control = BasicControl<mux::Stream>;

// An accepted data stream, carrying raw bytes. The multiplexer stream already
// behaves like a connection: reads and writes, deadlines, endpoint texts,
// CloseWrite / Close that both send FIN and keep receiving until the edge
// closes too or the stream close timeout passes, and Abort that ends both
// directions at once and resets the edge's side.
using Stream = mux::Stream;

// Tunnel settings; a zero or negative value means the default.
struct Config {
  Duration HandshakeTimeout{};    // 15 s
  Duration KeepAliveInterval{};   // 30 s
  uint32_t MaxStreamWindow = 0;   // 1 MiB when below 256 KiB
  Duration StreamCloseTimeout{};  // 60 s
  Duration StreamOpenTimeout{};   // 15 s; also the time to read a StreamOpen
  int AcceptBacklog = 0;          // 512
  // Receives the multiplexer's log lines; none: they are discarded.
  std::optional<obs::Logger> Logger;
};

// The Config with every default applied.
Config WithDefaults(Config c);

// The multiplexer settings of a session with config c (defaults applied).
mux::Config MuxConfig(const Config& c);

// Turns each multiplexer log line into a DEBUG record "yamux" with the line,
// without its trailing newline, in "msg".
mux::LogSink LineSink(obs::Logger logger);

// "tunnel: Accept before ReadOpen".
extern const Error kAcceptBeforeReadOpen;

// One edge-opened stream before it is accepted or rejected. Call ReadOpen
// once, then exactly one of Accept or Reject.
class IncomingStream {
 public:
  IncomingStream(mux::Stream stream, Duration open_timeout) : stream_(std::move(stream)), open_timeout_(open_timeout) {}

  // Reads the StreamOpen header within the open timeout. On any error the
  // stream is closed, with no StreamResult.
  boost::asio::awaitable<Result<pb::StreamOpen>> ReadOpen();
  // Answers STREAM_STATUS_OK with remote_addr; the stream then carries raw
  // bytes. A write error closes the stream.
  boost::asio::awaitable<Result<Stream>> Accept(std::string remote_addr);
  // Answers with status and message, then closes the stream whatever the
  // write did; returns the write's error.
  boost::asio::awaitable<Error> Reject(pb::StreamStatus status, std::string message);

  const std::optional<pb::StreamOpen>& open() const { return open_; }
  mux::Stream& stream() { return stream_; }

 private:
  mux::Stream stream_;
  Duration open_timeout_;
  std::optional<pb::StreamOpen> open_;
};

// One authenticated tunnel. It owns the multiplexer session and, through it,
// the connection. Copies share the session.
class ClientSession {
 public:
  ClientSession(mux::Session mux, std::shared_ptr<tunnel::Control> control, std::string device_id,
                pb::Settings settings, tunnel::Config config)
      : mux_(std::move(mux)),
        control_(std::move(control)),
        device_id_(std::move(device_id)),
        settings_(std::move(settings)),
        config_(std::move(config)) {}

  // The next edge-opened stream; ends with ctx or when the session shuts down.
  boost::asio::awaitable<Result<IncomingStream>> AcceptStream(const Context& ctx);

  // The local address of the connection ("ip:port"), or "local" when it has none.
  std::string LocalAddr() const;
  // The identifier from Accept.device_id.
  const std::string& DeviceID() const { return device_id_; }
  // Ends when the multiplexer session shuts down, for any reason.
  Context Done() const { return mux_.Done(); }
  // Shuts the session and the connection down.
  Error Close() { return mux_.Close(); }

  // The initial settings from Accept (empty when the edge sent none).
  const pb::Settings& Settings() const { return settings_; }
  tunnel::Control& Control() const { return *control_; }
  const std::shared_ptr<tunnel::Control>& SharedControl() const { return control_; }
  const tunnel::Config& Config() const { return config_; }
  mux::Session& Mux() { return mux_; }

 private:
  mux::Session mux_;
  std::shared_ptr<tunnel::Control> control_;
  std::string device_id_;
  pb::Settings settings_;
  tunnel::Config config_;
};

}  // namespace corvane::tunnel
