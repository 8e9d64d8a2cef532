// Conn: the byte stream under a session (the TLS stream in production, a
// socket in tests), behind a small virtual interface so the session is not a
// template. All calls happen on the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace corvane::tunnel::mux {

class Conn {
 public:
  using ReadResult = std::tuple<boost::system::error_code, size_t>;

  virtual ~Conn() = default;
  virtual boost::asio::any_io_executor GetExecutor() = 0;
  virtual boost::asio::awaitable<ReadResult> ReadSome(boost::asio::mutable_buffer b) = 0;
  // Writes all of b.
  virtual boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer b) = 0;
  // Closes the transport; pending reads and writes fail.
  virtual void Close() = 0;
  // Endpoint texts ("127.0.0.1:443"); empty when the transport has none.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A Conn over any Asio stream whose lowest layer is a socket.
template <typename S>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(S s) : s_(std::move(s)) {}

  boost::asio::any_io_executor GetExecutor() override { return s_.get_executor(); }

  boost::asio::awaitable<ReadResult> ReadSome(boost::asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer b) override {
    auto [ec, n] = co_await boost::asio::async_write(s_, b, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  void Close() override {
    boost::system::error_code ec;
    s_.lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
    s_.lowest_layer().close(ec);
  }

  std::string LocalAddr() const override {
    boost::system::error_code ec;
    auto e = s_.lowest_layer().local_endpoint(ec);
    return ec ? std::string() : Text(e);
  }
  std::string RemoteAddr() const override {
    boost::system::error_code ec;
    auto e = s_.lowest_layer().remote_endpoint(ec);
    return ec ? std::string() : Text(e);
  }

  S& stream() { return s_; }

 private:
  template <typename E>
  static std::string Text(const E& e) {
    std::ostringstream out;
    out << e;
    return out.str();
  }

  S s_;
};

template <typename S>
std::unique_ptr<Conn> MakeConn(S s) {
  return std::make_unique<StreamConn<S>>(std::move(s));
}

}  // namespace corvane::tunnel::mux
