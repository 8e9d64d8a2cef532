#include "tunnel/gather_socket.h"

#include <openssl/bio.h>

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
  std::memcpy(out, g.rbuf_.data() + g.rbegin_, k);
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

}  // namespace corvane::tunnel
