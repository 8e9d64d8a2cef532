// The tunnel messages' descriptors (a FileDescriptorSet written by protoc),
// built into the development edge.
#pragma once

#include <cstddef>
#include <span>

namespace corvane::devedge::descriptors {

struct EmbeddedFile {
  const char* path;  // "proto/tunnel.desc"
  const char* data;
  size_t size;
};

std::span<const EmbeddedFile> Files();

}  // namespace corvane::devedge::descriptors
