// MemoryStream: an in-memory, connected pair of Asio streams for tests, with
// the half-close a tunnel stream has (`Error CloseWrite()`) and a full
// `Close()`. Reads and writes complete through the executor (never inline),
// writes never block, and a pending read honours per-operation cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/io_error.h"

namespace corvane::relay::testing {

namespace detail {

// One direction: what one end wrote and the other has not read yet.
struct Lane {
  explicit Lane(const boost::asio::any_io_executor& ex) : wake(ex, boost::asio::steady_timer::time_point::max()) {}
  std::string data;
  bool eof = false;  // the writer half-closed or closed
  boost::asio::steady_timer wake;  // cancelled to wake a waiting reader
};

struct End {
  End(std::shared_ptr<Lane> in, std::shared_ptr<Lane> out, boost::asio::any_io_executor ex)
      : in(std::move(in)), out(std::move(out)), ex(std::move(ex)) {}
  std::shared_ptr<Lane> in, out;
  boost::asio::any_io_executor ex;
  bool closed = false;        // Close() was called here
  bool write_closed = false;  // CloseWrite() or Close() was called here
  int close_calls = 0;
  int close_write_calls = 0;
  std::weak_ptr<End> peer;
};

}  // namespace detail

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit MemoryStream(std::shared_ptr<detail::End> e) : e_(std::move(e)) {}

  executor_type get_executor() const { return e_->ex; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [e = e_, buffers, started = false](auto& self, boost::system::error_code = {}) mutable {
          if (!started) {
            started = true;
            asio::post(e->ex, std::move(self));
            return;
          }
          if (e->closed) return self.complete(asio::error::operation_aborted, 0);
          if (!e->in->data.empty()) {
            size_t n = asio::buffer_copy(buffers, asio::buffer(e->in->data));
            e->in->data.erase(0, n);
            return self.complete({}, n);
          }
          if (e->in->eof) return self.complete(asio::error::eof, 0);
          if (asio::buffer_size(buffers) == 0) return self.complete({}, 0);
          if (self.cancelled() != asio::cancellation_type::none) {
            return self.complete(asio::error::operation_aborted, 0);
          }
          e->in->wake.async_wait(std::move(self));
        },
        token, e_->ex);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [e = e_, buffers, started = false](auto& self) mutable {
          if (!started) {
            started = true;
            asio::post(e->ex, std::move(self));
            return;
          }
          if (e->closed) return self.complete(asio::error::operation_aborted, 0);
          auto peer = e->peer.lock();
          if (e->write_closed || !peer || peer->closed) return self.complete(asio::error::broken_pipe, 0);
          const size_t n = asio::buffer_size(buffers);
          const size_t at = e->out->data.size();
          e->out->data.resize(at + n);
          asio::buffer_copy(asio::buffer(e->out->data.data() + at, n), buffers);
          e->out->wake.cancel();
          self.complete({}, n);
        },
        token, e_->ex);
  }

  // The peer reads what was written, then end of stream.
  Error CloseWrite() {
    e_->close_write_calls++;
    if (e_->closed) return FromErrorCode(boost::asio::error::bad_descriptor, "close write");
    EndWrites();
    return {};
  }

  // Ends both directions: pending and later operations here fail, the peer
  // reads end of stream and its writes fail.
  void Close() {
    e_->close_calls++;
    if (e_->closed) return;
    e_->closed = true;
    EndWrites();
    e_->in->wake.cancel();
  }

  bool closed() const { return e_->closed; }
  bool write_closed() const { return e_->write_closed; }
  int close_calls() const { return e_->close_calls; }
  int close_write_calls() const { return e_->close_write_calls; }

 private:
  void EndWrites() {
    e_->write_closed = true;
    e_->out->eof = true;
    e_->out->wake.cancel();
  }

  std::shared_ptr<detail::End> e_;
};

// Two connected ends: what one writes the other reads.
inline std::pair<MemoryStream, MemoryStream> MemoryPipe(const boost::asio::any_io_executor& ex) {
  auto ab = std::make_shared<detail::Lane>(ex);
  auto ba = std::make_shared<detail::Lane>(ex);
  auto a = std::make_shared<detail::End>(ba, ab, ex);
  auto b = std::make_shared<detail::End>(ab, ba, ex);
  a->peer = b;
  b->peer = a;
  return {MemoryStream(a), MemoryStream(b)};
}

}  // namespace corvane::relay::testing
