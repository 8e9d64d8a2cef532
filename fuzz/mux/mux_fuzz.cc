// Feeds bytes to a multiplexer session as everything its peer sent: the
// frame decoder and the session and stream state machines. The session's
// own streams read, write, close and reset while the bytes arrive, so the
// paths that meet the peer's frames run too. Nothing may crash, hang or
// allocate from an untrusted length beyond the window.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tunnel/mux/session.h"

namespace asio = boost::asio;
namespace mux = corvane::tunnel::mux;

namespace {

// A connection whose peer sends the fuzz input in chunks and then closes;
// what the session writes is dropped.
class InputConn final : public mux::Conn {
 public:
  InputConn(asio::io_context& io, const uint8_t* data, size_t size, size_t chunk)
      : ex_(io.get_executor()), data_(data), size_(size), chunk_(chunk) {}

  asio::any_io_executor GetExecutor() override { return ex_; }
  asio::awaitable<ReadResult> ReadSome(asio::mutable_buffer b) override {
    if (closed_) co_return ReadResult{asio::error::operation_aborted, 0};
    if (pos_ >= size_) co_return ReadResult{asio::error::eof, 0};
    size_t n = std::min({b.size(), chunk_, size_ - pos_});
    std::memcpy(b.data(), data_ + pos_, n);
    pos_ += n;
    co_return ReadResult{{}, n};
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer) override {
    co_return closed_ ? boost::system::error_code(asio::error::operation_aborted) : boost::system::error_code();
  }
  void Close() override { closed_ = true; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }

 private:
  asio::any_io_executor ex_;
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// What our side does with an accepted stream, chosen by its id.
asio::awaitable<void> UseStream(mux::Stream st) {
  char buf[512];
  switch (st.ID() % 4) {
    case 0:
      st.Abort();
      break;
    case 1:
      st.CloseWrite();
      [[fallthrough]];
    default:
      for (;;) {
        auto [ec, n] = co_await st.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        co_await st.async_write_some(asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      }
      st.Close();
  }
}

asio::awaitable<void> AcceptAll(mux::Session s) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await s.AcceptStream();
    if (!st.ok()) co_return;
    asio::co_spawn(ex, UseStream(*st), asio::detached);
  }
}

asio::awaitable<void> OpenOne(mux::Session s) {
  auto st = co_await s.OpenStream();
  if (st.ok()) co_await UseStream(*st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the role and how the input is split into reads.
  bool client = data[0] & 1;
  size_t chunk = 1 + (data[0] >> 1) * 97;
  asio::io_context io;
  mux::Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.StreamOpenTimeout = {};
  cfg.StreamCloseTimeout = {};
  cfg.AcceptBacklog = 8;
  auto conn = std::make_unique<InputConn>(io, data + 1, size - 1, chunk);
  auto s = client ? mux::Session::Client(std::move(conn), cfg) : mux::Session::Server(std::move(conn), cfg);
  if (!s.ok()) return 0;
  asio::co_spawn(io, AcceptAll(*s), asio::detached);
  asio::co_spawn(io, OpenOne(*s), asio::detached);
  s = mux::Session();  // the loops end when the input does
  io.run();
  return 0;
}
