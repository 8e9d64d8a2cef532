// Reads and writes that complete now or fail with would_block, for the
// connection types that offer them: a type with TryReadSome/TryWriteSome
// (the tunnel's stream) or a socket switched to non-blocking mode. The pipe
// tries them before the async calls, so a chunk that can move at once costs
// no trip through the executor's queue, and a socket is read only once it
// is readable instead of by an async read that begins with a call bound to
// fail. Other types (the tests' memory streams) always take the async path.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>

namespace corvane::relay {

template <typename S>
concept HasTryIo = requires(S& s, boost::asio::mutable_buffer m, boost::asio::const_buffer c,
                            boost::system::error_code& ec) {
  { s.TryReadSome(m, ec) } -> std::convertible_to<size_t>;
  { s.TryWriteSome(c, ec) } -> std::convertible_to<size_t>;
};

template <typename S>
concept NonBlockingSocket = !HasTryIo<S> && requires(S& s, boost::asio::mutable_buffer m, boost::asio::const_buffer c,
                                                     boost::system::error_code& ec) {
  s.non_blocking(true, ec);
  { s.read_some(m, ec) } -> std::convertible_to<size_t>;
  { s.write_some(c, ec) } -> std::convertible_to<size_t>;
  s.async_wait(S::wait_read, boost::asio::use_awaitable);
};

// A stream the pipe can move bytes through in place (the tunnel's stream):
// its received bytes are written out from its own buffer and a socket is
// read straight into its send queue, so the pipe needs no buffer of its own
// for that direction, not even while it waits.
template <typename S>
concept InPlaceStream = requires(S& s, size_t n, boost::system::error_code& ec) {
  { s.Buffered() } -> std::convertible_to<boost::asio::const_buffer>;
  s.Consume(n);
  { s.BeginSend(n, ec) } -> std::convertible_to<boost::asio::mutable_buffer>;
  s.EndSend(n);
  s.async_wait_readable(boost::asio::use_awaitable);
  s.async_wait_writable(boost::asio::use_awaitable);
};

// Makes s ready for the tries; false when it offers none (or a socket
// cannot be switched): then every read and write takes the async path.
template <typename S>
bool EnableTries(S& s) {
  if constexpr (HasTryIo<S>) {
    return true;
  } else if constexpr (NonBlockingSocket<S>) {
    boost::system::error_code ec;
    s.non_blocking(true, ec);
    return !ec;
  } else {
    (void)s;
    return false;
  }
}

// Only after EnableTries(s) returned true; other types refuse.
template <typename S>
size_t TryRead(S& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  if constexpr (HasTryIo<S>) {
    return s.TryReadSome(b, ec);
  } else if constexpr (NonBlockingSocket<S>) {
    size_t n = s.read_some(b, ec);
    if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
    return n;
  } else {
    (void)s, (void)b;
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
}

template <typename S>
size_t TryWrite(S& s, boost::asio::const_buffer b, boost::system::error_code& ec) {
  if constexpr (HasTryIo<S>) {
    return s.TryWriteSome(b, ec);
  } else if constexpr (NonBlockingSocket<S>) {
    size_t n = s.write_some(b, ec);
    if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
    return n;
  } else {
    (void)s, (void)b;
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
}

}  // namespace corvane::relay
