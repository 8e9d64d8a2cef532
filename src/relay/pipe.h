// Pipe: copies bytes both ways between two connections until both directions
// are done, passing half-closes through, enforcing an idle timeout and a
// shared bandwidth limit, and reporting every chunk written.
//
// A and B are Asio AsyncReadStream/AsyncWriteStream types on one executor
// that does not run handlers concurrently (the agent's target socket and its
// tunnel stream). Between the tunnel's stream and a socket, bytes move in
// place (try_io.h): the pipe holds no buffer, and a chunk that can move at
// once makes no trip through the executor's queue. Otherwise (a limiter
// that must see each chunk first, other stream types) it uses one buffer
// per direction, made on first use and growing from 4 KiB to 64 KiB while
// reads fill it. Per chunk: no allocation, no coroutine frame unless the
// limiter makes the chunk wait. Closing either connection from outside (on
// its executor) ends both directions.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>

#include "core/context.h"
#include "core/duration.h"
#include "core/instant.h"
#include "relay/close.h"
#include "relay/limiter.h"
#include "relay/sleeper.h"
#include "relay/try_io.h"

namespace corvane::relay {

// The size each direction's buffer grows to, and so the largest chunk.
inline constexpr size_t kBufferSize = 65536;
// A copy that never has to wait hands the executor back after this many
// chunks, so one busy pipe cannot hold it.
inline constexpr int kChunksPerTurn = 16;
// Each direction starts with this much and doubles its buffer whenever a
// read fills it, up to kBufferSize: a stream that moves little (most of a
// thousand held ones) touches a page or two per direction instead of 32 KiB.
inline constexpr size_t kFirstBufferSize = 4096;

struct Options {
  // Both sides are closed when no byte has moved either way for this long;
  // zero or negative: never.
  Duration IdleTimeout{0};
  // The bucket every chunk draws from before it is written; may be shared by
  // many pipes; absent: no limit.
  std::shared_ptr<relay::Limiter> Limiter;
  // Told the bytes written to B (to A) after each write that wrote any.
  std::function<void(int64_t)> OnAToB;
  std::function<void(int64_t)> OnBToA;
  // Seams for tests: the clock the idle timeout reads (Now when empty) and
  // the sleeper of its ticker (system timers when empty).
  corvane::Clock Clock;
  std::shared_ptr<relay::Sleeper> Sleeper;
};

struct PipeResult {
  int64_t AToB = 0;  // bytes written to B
  int64_t BToA = 0;  // bytes written to A
  bool IdleTimedOut = false;
};

// How often the idle timeout is checked: a quarter of it, but not more often
// than every 10 ms nor less often than every 5 s.
Duration TickPeriod(Duration idle_timeout);

namespace detail {

// What both directions and the ticker of one pipe share. Everything runs on
// the pipe's executor, one handler at a time, so plain fields suffice.
class PipeCore {
 public:
  explicit PipeCore(const Options& opts);
  ~PipeCore() { cancel_(); }

  void Touch() {
    if (track_activity_) last_activity_ = clock_();
  }
  Duration SinceActivity() const { return clock_() - last_activity_; }
  bool Limited() const { return limiter_ != nullptr && !limiter_->Unlimited(); }
  relay::Limiter& limiter() { return *limiter_; }
  // Limiter waits run under this context; the idle timeout ends it.
  const Context& ctx() const { return ctx_; }
  relay::Sleeper& sleeper() { return *sleeper_; }
  // Made on first use: a direction that moves bytes in place never needs it.
  std::byte* buffer(int direction) {
    if (!buf_[direction]) buf_[direction].reset(new std::byte[cap_[direction]]);
    return buf_[direction].get();
  }
  size_t capacity(int direction) const { return cap_[direction]; }
  // The bytes of buffer this pipe holds now.
  size_t Held() const { return (buf_[0] ? cap_[0] : 0) + (buf_[1] ? cap_[1] : 0); }
  // After a read filled the buffer: the next one may take twice as much.
  // Nothing is in the buffer then (its bytes were written).
  void Grow(int direction) {
    if (cap_[direction] >= kBufferSize) return;
    cap_[direction] *= 2;
    buf_[direction].reset();
  }

  bool idle() const { return idle_; }
  void MarkIdle() {
    idle_ = true;
    cancel_();
  }
  void Finish() { cancel_(); }

 private:
  corvane::Clock clock_;
  std::shared_ptr<relay::Sleeper> sleeper_;
  std::shared_ptr<relay::Limiter> limiter_;
  Context ctx_;
  Canceler cancel_;
  bool track_activity_;
  Time last_activity_;
  bool idle_ = false;
  // A to B, B to A.
  std::unique_ptr<std::byte[]> buf_[2];
  size_t cap_[2] = {kFirstBufferSize, kFirstBufferSize};
};

// copy-half: read, draw from the limiter, write, count; until the read or
// the write fails or the limiter wait does. Then the destination's write
// side is closed. A read that fails other than by end of stream means the
// source was closed under us or broke: both sides are closed then, so the
// other direction ends too instead of waiting on a peer that may never
// close. try_src and try_dst: whether the non-blocking tries of try_io.h
// come first for that side.
template <typename Src, typename Dst, typename CloseBoth>
boost::asio::awaitable<void> CopyHalf(Src& src, Dst& dst, PipeCore& core, int direction,
                                      const std::function<void(int64_t)>& on_write, int64_t& total,
                                      CloseBoth& close_both, bool try_src, bool try_dst) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  // Chunks moved without waiting on anything: after this many in a row the
  // copy lets the executor's other work run before it goes on.
  int streak = 0;
  // Bytes that reached the destination: activity, reported and counted.
  auto written = [&](size_t w) {
    core.Touch();
    if (w > 0 && on_write) on_write(static_cast<int64_t>(w));
    total += static_cast<int64_t>(w);
  };
  for (;;) {
    // In place between the tunnel's stream and a socket, while no limiter
    // has to see a chunk before it is written.
    if constexpr (InPlaceStream<Src> && NonBlockingSocket<Dst>) {
      if (try_dst && !core.Limited()) {
        asio::const_buffer data = src.Buffered();
        if (data.size() == 0) {
          streak = 0;
          auto [end, unused] = co_await src.async_wait_readable(kAwait);
          if (end) {
            if (end != asio::error::eof) close_both();
            break;
          }
          continue;
        }
        error_code write_ec;
        size_t w = TryWrite(dst, data, write_ec);
        if (w > 0) {
          src.Consume(w);
          written(w);
        }
        if (write_ec == asio::error::would_block) {
          streak = 0;
          auto [wait_ec] = co_await dst.async_wait(Dst::wait_write, kAwait);
          if (wait_ec) break;
          continue;
        }
        if (write_ec) break;
        if (++streak >= kChunksPerTurn) {
          streak = 0;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        continue;
      }
    }
    if constexpr (NonBlockingSocket<Src> && InPlaceStream<Dst>) {
      if (try_src && !core.Limited()) {
        error_code room_ec;
        asio::mutable_buffer room = dst.BeginSend(kBufferSize, room_ec);
        if (room_ec == asio::error::would_block) {
          streak = 0;
          auto [wait_ec, unused] = co_await dst.async_wait_writable(kAwait);
          if (wait_ec) break;
          continue;
        }
        if (room_ec) break;  // the stream's write side has ended
        error_code read_ec;
        size_t n = TryRead(src, room, read_ec);
        dst.EndSend(n);
        if (n > 0) written(n);
        if (read_ec == asio::error::would_block) {
          streak = 0;
          auto [wait_ec] = co_await src.async_wait(Src::wait_read, kAwait);
          if (wait_ec) {
            close_both();
            break;
          }
          continue;
        }
        if (read_ec) {
          if (read_ec != asio::error::eof) close_both();
          break;
        }
        if (++streak >= kChunksPerTurn) {
          streak = 0;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        continue;
      }
    }
    std::byte* buf = core.buffer(direction);
    const size_t cap = core.capacity(direction);
    error_code read_ec;
    size_t n = 0;
    bool done = false;  // n and read_ec hold the read's outcome
    if (try_src) {
      n = TryRead(src, asio::buffer(buf, cap), read_ec);
      done = read_ec != asio::error::would_block;
      if constexpr (NonBlockingSocket<Src>) {
        if (!done) {
          // Wait until the socket is readable (or at its end, or closed),
          // then try again.
          streak = 0;
          auto [wait_ec] = co_await src.async_wait(Src::wait_read, kAwait);
          if (!wait_ec) continue;
          read_ec = wait_ec;
          done = true;
        }
      }
    }
    if (!done) {
      streak = 0;
      std::tie(read_ec, n) = co_await src.async_read_some(asio::buffer(buf, cap), kAwait);
    }
    // Bytes that came with an error are written before the error counts.
    if (n > 0) {
      core.Touch();
      if (core.Limited()) {
        // A failed wait drops the chunk: nothing of it is written.
        streak = 0;
        if (co_await WaitTokens(core.limiter(), core.ctx(), static_cast<int64_t>(n))) break;
      }
      error_code write_ec;
      size_t w = 0;
      if (try_dst) {
        w = TryWrite(dst, asio::buffer(buf, n), write_ec);
        if (write_ec == asio::error::would_block) write_ec = {};
      }
      if (!write_ec && w < n) {
        streak = 0;
        auto [rest_ec, rest] = co_await asio::async_write(dst, asio::buffer(buf + w, n - w), kAwait);
        write_ec = rest_ec;
        w += rest;
      }
      written(w);
      if (write_ec) break;
      if (n == cap) core.Grow(direction);
    }
    if (read_ec) {
      if (read_ec != asio::error::eof) close_both();
      break;
    }
    if (++streak >= kChunksPerTurn) {
      streak = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  (void)CloseWrite(dst);
}

}  // namespace detail

// Copies A to B and B to A until both directions are finished (end of stream
// or error); a half-close on one side reaches the other through CloseWrite,
// and a failed read (a connection closed from outside) ends both.
// When it returns, both connections are closed. Read and write errors end
// their direction silently: only the byte counts and the idle flag are
// reported. Cancelling the awaiting coroutine closes both connections; Pipe
// still returns, with the counts, once both directions have ended.
template <typename A, typename B>
boost::asio::awaitable<PipeResult> Pipe(A& a, B& b, Options opts) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  detail::PipeCore core(opts);
  bool closed = false;
  auto close_both = [&] {
    if (std::exchange(closed, true)) return;
    Close(a);
    Close(b);
  };
  PipeResult r;
  // The copies are tasks of their own, deliberately without a cancellation
  // slot: no per-operation cancellation handler is set up for every read and
  // write. They end when their connections do; this frame outlives them.
  auto [copies_done, all_done] = WithCancel(Context::Background());
  int running = 2;
  auto finished = [&running, all_done = all_done](std::exception_ptr) {
    if (--running == 0) all_done();
  };
  const bool try_a = EnableTries(a), try_b = EnableTries(b);
  asio::co_spawn(ex, detail::CopyHalf(a, b, core, 0, opts.OnAToB, r.AToB, close_both, try_a, try_b), finished);
  asio::co_spawn(ex, detail::CopyHalf(b, a, core, 1, opts.OnBToA, r.BToA, close_both, try_b, try_a), finished);

  // The caller's part: tick for the idle timeout (or just wait) until both
  // copies are done.
  const bool idle_check = opts.IdleTimeout > Duration::zero();
  const Duration period = idle_check ? TickPeriod(opts.IdleTimeout) : Duration::max();
  while (!copies_done.Done()) {
    bool cancelled = false;
    try {
      co_await core.sleeper().Sleep(copies_done, period);
    } catch (const boost::system::system_error&) {
      cancelled = true;  // the caller's coroutine throws on cancellation
    }
    if (copies_done.Done()) break;
    // Read directly: co_await of any awaitable throws once cancelled.
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled || state.cancelled() != asio::cancellation_type::none) {
      close_both();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    if (idle_check && !core.idle() && core.SinceActivity() >= opts.IdleTimeout) {
      core.MarkIdle();  // aborts limiter waits
      close_both();
    }
  }
  close_both();
  core.Finish();
  r.IdleTimedOut = core.idle();
  co_return r;
}

}  // namespace corvane::relay
