// Byte buffers of the session: the send queue and a stream's receive buffer.
// Neither zero-fills what it is about to overwrite.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace corvane::tunnel::mux::detail {

// An append-only byte queue, emptied whole (the send loop swaps two).
class ByteQueue {
 public:
  // Room for n more bytes at the end; the caller fills them.
  uint8_t* Append(size_t n) {
    if (size_ + n > cap_) Grow(size_ + n);
    uint8_t* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Gives back the last n bytes appended (a reservation not filled).
  void Shrink(size_t n) { size_ -= std::min(n, size_); }
  void swap(ByteQueue& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  void Grow(size_t need) {
    size_t cap = std::max<size_t>({need, cap_ * 2, 16 * 1024});
    auto next = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (size_ > 0) std::memcpy(next.get(), buf_.get(), size_);
    buf_ = std::move(next);
    cap_ = cap;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Bytes received for a stream and not read yet. It holds no memory until
// data arrives and gives its block back once drained, so a stream that is
// not receiving costs nothing here (with a thousand streams open, a kept
// block each adds up). Its size never exceeds the stream's window.
class RecvBuffer {
 public:
  size_t size() const { return end_ - begin_; }

  void Append(const uint8_t* p, size_t n) {
    std::memcpy(Room(n), p, n);
    end_ += n;
  }

  // Space for n more bytes at the end, for the session to read payload into
  // straight from the connection; Commit(m) then adds the first m of them.
  // Until then the block stays where it is, even when the reader drains
  // what is buffered, and nothing is appended.
  uint8_t* Reserve(size_t n) {
    uint8_t* p = Room(n);
    reserved_ = true;
    return p;
  }
  void Commit(size_t m) {
    end_ += m;
    reserved_ = false;
    if (begin_ == end_) Drop(0);
  }

  size_t Read(uint8_t* out, size_t n) {
    n = std::min(n, size());
    std::memcpy(out, buf_.get() + begin_, n);
    Drop(n);
    return n;
  }

  // The buffered bytes, in one block, for a reader that writes them out
  // from here; Drop(n) then removes what it took.
  const uint8_t* data() const { return buf_.get() + begin_; }
  void Drop(size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_ && !reserved_) {
      begin_ = end_ = 0;
      buf_.reset();
      cap_ = 0;
    }
  }

 private:
  // Room for n more bytes at end_: moves what is buffered to the front, or
  // into a larger block, when the end has too little.
  uint8_t* Room(size_t n) {
    if (end_ + n > cap_) {
      size_t have = size();
      if (have + n <= cap_) {
        std::memmove(buf_.get(), buf_.get() + begin_, have);
      } else {
        size_t cap = std::max<size_t>({have + n, cap_ * 2, 4096});
        auto next = std::make_unique_for_overwrite<uint8_t[]>(cap);
        if (have > 0) std::memcpy(next.get(), buf_.get() + begin_, have);
        buf_ = std::move(next);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = have;
    }
    return buf_.get() + end_;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool reserved_ = false;  // a Reserve not committed yet: the block must stay
};

}  // namespace corvane::tunnel::mux::detail
