// A download streamed to a file as it arrives: each piece is written,
// counted and hashed (SHA-256) in one pass, so an artifact is never held in
// memory and its size and digest are known the moment the body ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::https {

// A running SHA-256.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  void Add(std::string_view data);
  // The digest in lower-case hexadecimal; ends the hash.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The body of an answer going into an open file. At most limit bytes are
// taken: a caller that wants to refuse a body one byte too long gives its
// size + 1 and checks Size() afterwards.
class FileBody {
 public:
  // Writes all of a piece to the file, or fails with the file's error.
  using Writer = std::function<Error(std::string_view piece)>;

  FileBody(Writer write, uint64_t limit) : write_(std::move(write)), limit_(limit) {}

  // Writes, counts and hashes the part of piece under the limit; a failed
  // write is the writer's error.
  Error Add(std::string_view piece);
  uint64_t Size() const { return size_; }
  bool Full() const { return size_ >= limit_; }
  std::string Digest() { return hash_.Hex(); }

 private:
  Writer write_;
  uint64_t limit_;
  uint64_t size_ = 0;
  SHA256 hash_;
};

}  // namespace corvane::https
