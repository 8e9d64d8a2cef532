// The tunnel messages' descriptors (a FileDescriptorSet written by protoc),
// built into the development edge.
#pragma once

#include <span>

#include "core/embedded_file.h"

namespace corvane::devedge::descriptors {

// One file: "proto/tunnel.desc".
std::span<const EmbeddedFile> Files();

}  // namespace corvane::devedge::descriptors
