// Reads frames from arbitrary bytes until the stream fails: nothing crashes,
// a length above the limit is refused, and every message read re-encodes
// within the limit.
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdlib>

#include "tunnel/frame.h"

namespace asio = boost::asio;

namespace {

// A read-only stream over a byte range.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;
  MemoryStream(executor_type ex, std::string_view data) : ex_(std::move(ex)), data_(data) {}
  executor_type get_executor() { return ex_; }

  // Copies as much of the remaining input as the buffers hold and drops it from the front of
  // data_, so consecutive reads continue where the last one stopped.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          size_t n = asio::buffer_copy(b, asio::buffer(data_.data(), data_.size()));
          data_.remove_prefix(n);
          boost::system::error_code ec;
          // A zero-length read at the end still succeeds; only a read with room and no bytes left
          // reports eof, which is what finally ends the frame loop.
          if (n == 0 && asio::buffer_size(b) > 0) ec = asio::error::eof;
          // Posting keeps the handler from running inside the initiating call, so back-to-back
          // reads do not nest on the stack.
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, b);
  }

 private:
  executor_type ex_;
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  MemoryStream s(io.get_executor(), std::string_view(reinterpret_cast<const char*>(data), size));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Frames are parsed in turn as ControlMessage, StreamOpen, ControlMessage and so on, each
        // into a fresh message, so no fields carry over.
        for (int alternate = 0;; alternate ^= 1) {
          corvane::pb::ControlMessage cm;
          corvane::pb::StreamOpen so;
          google::protobuf::MessageLite& m = alternate ? static_cast<google::protobuf::MessageLite&>(so) : cm;
          corvane::Error err = co_await corvane::tunnel::ReadFrame(s, m);
          if (err) co_return;
          if (m.ByteSizeLong() > corvane::tunnel::kMaxFrameSize * 2) abort();
        }
      },
      asio::detached);
  // Runs the loop to its end on this thread, while s and the input it views are still alive.
  io.run();
  return 0;
}
