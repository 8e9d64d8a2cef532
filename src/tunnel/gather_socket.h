// GatherSocket: the TCP socket under the tunnel's TLS stream. The TLS stream
// hands its socket one record (16 KiB at most) per write and asks for one
// record's worth per read. While a large write is being encrypted the
// records are gathered here and sent in one call; once reads are buffered,
// one receive takes whatever has arrived and the records are served from
// it. Each saves a system call per record on the relay's busiest paths.
//
// Once the handshake is done, AttachTo goes further: the TLS session reads
// and writes through this socket's buffers itself, instead of through the
// TLS stream's own pair of buffers. A record is then encrypted straight into
// the gathered bytes and decrypted straight from the receive buffer, which
// saves two copies of every byte each way.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tunnel/mux/conn.h"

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

  // From the receive buffer while it holds bytes; otherwise one receive of
  // up to kReadBuffer bytes fills it. Unbuffered (the handshake), straight
  // from the socket.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (attached_ && boost::asio::buffer_size(bufs) > 0) return ReceiveForSession(std::move(handler));
          // The TLS stream reads nothing to have its handler run as if
          // posted: that must not wait for data.
          if (boost::asio::buffer_size(bufs) == 0 || rbegin_ < rend_) {
            size_t n = boost::asio::buffer_copy(bufs, boost::asio::buffer(rbuf_.get() + rbegin_, rend_ - rbegin_));
            rbegin_ += n;
            boost::asio::post(s_.get_executor(),
                              boost::asio::append(std::move(handler), boost::system::error_code(), n));
            return;
          }
          if (!buffer_reads_) {
            s_.async_read_some(bufs, std::move(handler));
            return;
          }
          auto ex = boost::asio::get_associated_executor(handler, s_.get_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          s_.async_read_some(
              ReceiveBuffer(),
              boost::asio::bind_cancellation_slot(
                  slot, boost::asio::bind_executor(ex, [this, bufs, h = std::move(handler)](
                                                           boost::system::error_code ec, size_t n) mutable {
                    rbegin_ = 0;
                    rend_ = n;
                    size_t m = boost::asio::buffer_copy(bufs, boost::asio::buffer(rbuf_.get(), n));
                    rbegin_ = m;
                    std::move(h)(m > 0 ? boost::system::error_code() : ec, m);
                  })));
        },
        token, b);
  }

  // From now on reads go through the receive buffer.
  void BufferReads() { buffer_reads_ = true; }

  // From now on ssl, whose handshake is done, reads records from the receive
  // buffer and writes them to the gathered bytes itself; the TLS stream's
  // reads of this socket only fill the receive buffer (and report no
  // bytes), and its writes no longer reach it. Bytes the session already
  // holds in its old buffers are read first. Records a read produces (an
  // alert, a key update's answer) leave with the next Flush. The socket must
  // outlive ssl and stay where it is.
  void AttachTo(SSL* ssl);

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

  // Attached: one receive into the drained receive buffer, for the session
  // to read from.
  boost::asio::awaitable<boost::system::error_code> Receive() {
    auto [ec, n] = co_await async_read_some(boost::asio::buffer(&one_byte_, 1),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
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
  static constexpr size_t kReadBuffer = 256 * 1024;

  // The session's BIO: reads from the receive buffer, writes to the gathered
  // bytes.
  static int BioRead(BIO* b, char* out, int n);
  static int BioWrite(BIO* b, const char* in, int n);

  // The receive buffer, made on first use and left uninitialised: an idle
  // tunnel's small reads then keep only the pages they fill resident.
  boost::asio::mutable_buffer ReceiveBuffer() {
    if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
    return boost::asio::buffer(rbuf_.get(), kReadBuffer);
  }

  // One receive into the (drained) receive buffer; the handler gets its
  // error, or none and 0 bytes when something arrived: the session takes
  // the bytes from the buffer itself.
  template <typename Handler>
  void ReceiveForSession(Handler handler) {
    if (rbegin_ < rend_) {
      boost::asio::post(s_.get_executor(), boost::asio::append(std::move(handler), boost::system::error_code(), 0));
      return;
    }
    rbegin_ = rend_ = 0;
    auto ex = boost::asio::get_associated_executor(handler, s_.get_executor());
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    s_.async_read_some(ReceiveBuffer(),
                       boost::asio::bind_cancellation_slot(
                           slot, boost::asio::bind_executor(ex, [this, h = std::move(handler)](
                                                                    boost::system::error_code ec, size_t n) mutable {
                             rend_ = n;
                             std::move(h)(n > 0 ? boost::system::error_code() : ec, size_t{0});
                           })));
  }

  bool attached_ = false;
  uint8_t one_byte_ = 0;  // a non-empty buffer for Receive (never written)

  socket_type s_;
  bool buffer_reads_ = false;
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rbegin_ = 0;
  size_t rend_ = 0;
  bool gathering_ = false;
  bool flushing_ = false;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> sending_;
};

using TlsStream = boost::asio::ssl::stream<GatherSocket>;

// The tunnel connection over a TLS stream whose handshake is done. keep
// holds what must outlive the stream (its TLS context), if anything.
//
// Reads and writes call the TLS session directly, not through the TLS
// stream's composed operations: a write encrypts all its records into the
// gathered bytes and sends them in one call, and a read decrypts every
// record already received that fits the caller's buffer. Neither makes a
// trip through the executor's queue per record, which the stream's
// operations do.
class TlsConn final : public mux::Conn {
 public:
  TlsConn(TlsStream s, std::shared_ptr<void> keep);
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  boost::asio::any_io_executor GetExecutor() override { return conn_.GetExecutor(); }
  boost::asio::awaitable<ReadResult> ReadSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer b) override;
  void Close() override { conn_.Close(); }
  std::string LocalAddr() const override { return conn_.LocalAddr(); }
  std::string RemoteAddr() const override { return conn_.RemoteAddr(); }

 private:
  // Decrypts into b what the received bytes hold; would_block when they
  // hold no whole record.
  size_t Decrypt(boost::asio::mutable_buffer b, boost::system::error_code& ec);
  // The error of a failed TLS call that returned r.
  boost::system::error_code SslError(int r);

  std::shared_ptr<void> keep_;
  mux::StreamConn<TlsStream> conn_;
  SSL* ssl_;
  GatherSocket& socket_;
  // An end of the stream or a failure found while bytes were handed over:
  // the next read reports it.
  boost::system::error_code read_end_;
};

}  // namespace corvane::tunnel
