// GatherSocket: the TCP socket under the tunnel's TLS stream. The TLS stream
// hands its socket one record (16 KiB at most) per write; while a large
// write is being encrypted the records are gathered here and sent in one
// call, which saves a system call per record on the relay's busiest path.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <vector>

namespace corvane::tunnel {

class GatherSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  explicit GatherSocket(socket_type s) : s_(std::move(s)) {}

  executor_type get_executor() { return s_.get_executor(); }
  lowest_layer_type& lowest_layer() { return s_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return s_.lowest_layer(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return s_.async_read_some(b, std::forward<Token>(token));
  }

  // Outside a gathered write, and with nothing gathered, writes go straight
  // to the socket. Otherwise the bytes join the gathered ones and the write
  // completes at once; Flush sends them, in order. The TLS stream never has
  // two of these writes outstanding.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (!gathering_ && !flushing_ && pending_.empty()) {
            s_.async_write_some(bufs, std::move(handler));
            return;
          }
          size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs);
               ++it) {
            boost::asio::const_buffer piece(*it);
            const auto* p = static_cast<const uint8_t*>(piece.data());
            pending_.insert(pending_.end(), p, p + piece.size());
            n += piece.size();
          }
          boost::asio::post(s_.get_executor(),
                            boost::asio::append(std::move(handler), boost::system::error_code(), n));
        },
        token, b);
  }

  // Between these, the TLS stream's writes are gathered.
  void BeginGather() { gathering_ = true; }
  void EndGather() { gathering_ = false; }

  // Sends everything gathered, including bytes that join while it runs.
  boost::asio::awaitable<boost::system::error_code> Flush() {
    while (!pending_.empty()) {
      sending_.swap(pending_);
      flushing_ = true;
      auto [ec, n] = co_await boost::asio::async_write(s_, boost::asio::buffer(sending_),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      flushing_ = false;
      sending_.clear();
      if (ec) {
        pending_.clear();
        co_return ec;
      }
    }
    co_return boost::system::error_code();
  }

 private:
  socket_type s_;
  bool gathering_ = false;
  bool flushing_ = false;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> sending_;
};

}  // namespace corvane::tunnel
