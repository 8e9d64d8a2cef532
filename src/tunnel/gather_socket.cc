#include "tunnel/gather_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <climits>
#include <cstring>

namespace corvane::tunnel {

namespace {

// What the session's BIO points at: the socket, and the session's old read
// BIO (the TLS stream's buffer pair), which may still hold received bytes.
struct BioState {
  GatherSocket* socket;
  BIO* old_read;
};

long BioCtrl(BIO*, int cmd, long, void*) {
  // The session flushes after each write; a flush here has nothing to do.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioDestroy(BIO* b) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  if (st) {
    BIO_free(st->old_read);
    delete st;
  }
  BIO_set_data(b, nullptr);
  return 1;
}

}  // namespace

int GatherSocket::BioRead(BIO* b, char* out, int n) {
  BIO_clear_retry_flags(b);
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  if (st->old_read && BIO_ctrl_pending(st->old_read) > 0) return BIO_read(st->old_read, out, n);
  GatherSocket& g = *st->socket;
  size_t have = g.rend_ - g.rbegin_;
  if (have == 0 || n <= 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  size_t k = std::min(have, static_cast<size_t>(n));
  std::memcpy(out, g.rbuf_.get() + g.rbegin_, k);
  g.rbegin_ += k;
  return static_cast<int>(k);
}

int GatherSocket::BioWrite(BIO* b, const char* in, int n) {
  BIO_clear_retry_flags(b);
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  if (n <= 0) return 0;
  // Same element type both sides, so this is one memmove, not a loop.
  const auto* p = reinterpret_cast<const uint8_t*>(in);
  st->socket->pending_.insert(st->socket->pending_.end(), p, p + n);
  return n;
}

void GatherSocket::AttachTo(SSL* ssl) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane gather socket");
    BIO_meth_set_read(m, &GatherSocket::BioRead);
    BIO_meth_set_write(m, &GatherSocket::BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  BIO* b = BIO_new(method);
  BIO* old = SSL_get_rbio(ssl);
  if (old) BIO_up_ref(old);  // SSL_set_bio below lets go of the session's reference
  BIO_set_data(b, new BioState{this, old});
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b);
  buffer_reads_ = true;
  attached_ = true;
}

namespace asio = boost::asio;
using boost::system::error_code;

TlsConn::TlsConn(TlsStream s, std::shared_ptr<void> keep)
    : keep_(std::move(keep)),
      conn_(std::move(s)),
      ssl_(conn_.stream().native_handle()),
      socket_(conn_.stream().next_layer()) {
  socket_.BufferReads();
  socket_.AttachTo(ssl_);
}

error_code TlsConn::SslError(int r) {
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    default:
      break;
  }
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return asio::ssl::error::stream_truncated;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

size_t TlsConn::Decrypt(asio::mutable_buffer b, error_code& ec) {
  auto* p = static_cast<uint8_t*>(b.data());
  size_t got = 0;
  ec = {};
  while (got < b.size()) {
    ERR_clear_error();
    size_t want = std::min<size_t>(b.size() - got, INT_MAX);
    int r = SSL_read(ssl_, p + got, static_cast<int>(want));
    if (r <= 0) {
      ec = SslError(r);
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

asio::awaitable<TlsConn::ReadResult> TlsConn::ReadSome(asio::mutable_buffer b) {
  if (read_end_) co_return ReadResult{read_end_, 0};
  if (b.size() == 0) co_return ReadResult{error_code(), 0};
  for (;;) {
    error_code ec;
    size_t n = Decrypt(b, ec);
    if (ec && ec != asio::error::would_block) {
      read_end_ = ec;
      // Bytes decrypted before the end go first.
      co_return n > 0 ? ReadResult{error_code(), n} : ReadResult{ec, 0};
    }
    if (n > 0) co_return ReadResult{error_code(), n};
    // No whole record is here: receive more.
    if (error_code rec = co_await socket_.Receive()) {
      // The peer's close without its TLS close notice is a truncation.
      if (rec == asio::error::eof && !(SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)) {
        rec = asio::ssl::error::stream_truncated;
      }
      read_end_ = rec;
      co_return ReadResult{rec, 0};
    }
  }
}

asio::awaitable<error_code> TlsConn::Write(asio::const_buffer b) {
  // The session writes into the gathered bytes and never waits there, so
  // all the records are encrypted before anything is sent; they leave in
  // one call, with any record a read produced meanwhile.
  socket_.BeginGather();
  const auto* p = static_cast<const uint8_t*>(b.data());
  size_t left = b.size();
  error_code ec;
  while (left > 0) {
    ERR_clear_error();
    int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(left, INT_MAX)));
    if (r <= 0) {
      ec = SslError(r);
      break;
    }
    p += r;
    left -= static_cast<size_t>(r);
  }
  socket_.EndGather();
  auto flushed = co_await socket_.Flush();
  co_return ec ? ec : flushed;
}

}  // namespace corvane::tunnel
