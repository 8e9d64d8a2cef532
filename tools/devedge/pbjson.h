// Protobuf's JSON form of the tunnel messages, for the edge's commands and
// settings file. The messages are built for the lite runtime (the agent
// carries no reflection), so the conversion goes through their descriptors,
// built into the edge, and their wire form.
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::devedge {

// Reads json into msg as protobuf's JSON parser does (either spelling of a
// field name; an unknown field is an error, whose text is the parser's).
Error MessageFromJSON(std::string_view json, google::protobuf::MessageLite& msg);

// msg in JSON, field names as the .proto spells them.
std::string MessageToJSON(const google::protobuf::MessageLite& msg);

}  // namespace corvane::devedge
