// A download streamed to a file as it arrives: each piece is written,
// counted and hashed (SHA-256) in one pass, so an artifact is never held in
// memory and its size and digest are known the moment the body ends.
#pragma once

#include <cstdint>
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
  FileBody(int fd, std::string path, uint64_t limit) : fd_(fd), path_(std::move(path)), limit_(limit) {}

  // Writes, counts and hashes the part of piece under the limit; a failed
  // write is a path error.
  Error Add(std::string_view piece);
  uint64_t Size() const { return size_; }
  bool Full() const { return size_ >= limit_; }
  std::string Digest() { return hash_.Hex(); }

 private:
  int fd_;
  std::string path_;
  uint64_t limit_;
  uint64_t size_ = 0;
  SHA256 hash_;
};

}  // namespace corvane::https
