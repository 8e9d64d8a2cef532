/*
 * Fills in tunnel settings, maps them onto the multiplexer and runs this side of the header
 * exchange on streams the edge opens. AcceptStream wraps a multiplexer stream in an
 * IncomingStream; ReadOpen takes one StreamOpen frame from it, and Accept or Reject answers with
 * one StreamResult frame. A frame that fails to be read or written closes the stream.
 */
#include "tunnel/session.h"

#include <chrono>

#include "tunnel/frame.h"

namespace asio = boost::asio;

namespace corvane::tunnel {

const Error kAcceptBeforeReadOpen = Error::New("tunnel: Accept before ReadOpen");

namespace {
constexpr uint32_t kInitialWindow = 256 * 1024;
constexpr uint32_t kDefaultMaxStreamWindow = 1024 * 1024;
// The multiplexer's own default, deliberately not changed: it also bounds
// the wait for a keep-alive answer.
constexpr Duration kConnectionWriteTimeout = std::chrono::seconds(10);
}  // namespace

Config WithDefaults(Config c) {
  if (c.HandshakeTimeout <= Duration::zero()) c.HandshakeTimeout = std::chrono::seconds(15);
  if (c.KeepAliveInterval <= Duration::zero()) c.KeepAliveInterval = std::chrono::seconds(30);
  // A window that is too small is replaced, not raised to the minimum: 100 KiB becomes 1 MiB,
  // while 256 KiB stays.
  if (c.MaxStreamWindow < kInitialWindow) c.MaxStreamWindow = kDefaultMaxStreamWindow;
  if (c.StreamCloseTimeout <= Duration::zero()) c.StreamCloseTimeout = std::chrono::seconds(60);
  if (c.StreamOpenTimeout <= Duration::zero()) c.StreamOpenTimeout = std::chrono::seconds(15);
  if (c.AcceptBacklog <= 0) c.AcceptBacklog = 512;
  return c;
}

mux::Config MuxConfig(const Config& c) {
  mux::Config m;
  m.AcceptBacklog = c.AcceptBacklog;
  m.EnableKeepAlive = true;
  m.KeepAliveInterval = c.KeepAliveInterval;
  m.ConnectionWriteTimeout = kConnectionWriteTimeout;
  m.MaxStreamWindowSize = c.MaxStreamWindow;
  m.StreamCloseTimeout = c.StreamCloseTimeout;
  m.StreamOpenTimeout = c.StreamOpenTimeout;
  if (c.Logger) m.LogOutput = LineSink(*c.Logger);
  return m;
}

mux::LogSink LineSink(obs::Logger logger) {
  return [logger = std::move(logger)](std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger.Debug("yamux", {{"msg", line}});
  };
}

// ---- IncomingStream ----

asio::awaitable<Result<pb::StreamOpen>> IncomingStream::ReadOpen() {
  // One absolute point in time bounds the whole frame, so a header arriving in slow pieces gains
  // no extra time.
  stream_.SetReadDeadline(std::chrono::steady_clock::now() + open_timeout_);
  pb::StreamOpen open;
  if (Error err = co_await ReadFrame(stream_, open)) {
    stream_.Close();
    co_return err;
  }
  // Lifts the deadline, which would otherwise cut off the raw bytes that follow once the open
  // timeout had passed.
  stream_.SetReadDeadline({});
  open_ = open;
  co_return open;
}

asio::awaitable<Result<Stream>> IncomingStream::Accept(std::string remote_addr) {
  // Nothing is written or closed here, so ReadOpen can still follow.
  if (!open_) co_return kAcceptBeforeReadOpen;
  pb::StreamResult result;
  result.set_status(pb::STREAM_STATUS_OK);
  result.set_remote_addr(std::move(remote_addr));
  if (Error err = co_await WriteFrame(stream_, result)) {
    stream_.Close();
    co_return err;
  }
  co_return stream_;
}

asio::awaitable<Error> IncomingStream::Reject(pb::StreamStatus status, std::string message) {
  pb::StreamResult result;
  result.set_status(status);
  result.set_message(std::move(message));
  Error err = co_await WriteFrame(stream_, result);
  stream_.Close();
  co_return err;
}

// ---- ClientSession ----

asio::awaitable<Result<IncomingStream>> ClientSession::AcceptStream(const Context& ctx) {
  auto st = co_await mux_.AcceptStream(ctx);
  if (!st.ok()) co_return st.error();
  // The timeout is used as configured: a zero would make ReadOpen's deadline due at once, so
  // config_ needs its defaults applied beforehand.
  co_return IncomingStream(std::move(*st), config_.StreamOpenTimeout);
}

std::string ClientSession::LocalAddr() const {
  std::string a = mux_.LocalAddr();
  return a.empty() ? "local" : a;
}

}  // namespace corvane::tunnel
