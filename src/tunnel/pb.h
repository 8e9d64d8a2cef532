// The generated tunnel messages under one short name: `pb::Settings`,
// `pb::STREAM_STATUS_OK`. Include this instead of the generated header.
#pragma once

#include "tunnel/v1/tunnel.pb.h"

namespace corvane {
namespace pb = ::tunnel::v1;
}  // namespace corvane
