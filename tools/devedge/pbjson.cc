/*
 * Converts lite protobuf messages to and from JSON in two steps, with the wire bytes in the
 * middle. The message classes contribute only their type name and wire coding; field names and
 * types come from a descriptor pool that is filled on first use and shared by both directions.
 */
#include "devedge/pbjson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "devedge/descriptors.h"

namespace corvane::devedge {

namespace {

namespace gp = google::protobuf;

constexpr std::string_view kTypeURLPrefix = "type.googleapis.com";

struct Types {
  gp::DescriptorPool pool;
  std::unique_ptr<gp::util::TypeResolver> resolver;
};

// Built on first use and never destroyed. The descriptors come from this
// build's own .proto, so failing to read them is a build fault.
const Types& TheTypes() {
  static const Types* types = [] {
    auto* t = new Types;
    gp::FileDescriptorSet set;
    auto files = descriptors::Files();
    if (files.size() != 1 || !set.ParseFromArray(files[0].data, static_cast<int>(files[0].size))) {
      std::fprintf(stderr, "devedge: the built-in message descriptors are unreadable\n");
      std::abort();
    }
    // BuildFile needs a file's imports in the pool already, so the set must list dependencies
    // before the files that use them.
    for (const auto& f : set.file()) {
      if (t->pool.BuildFile(f) == nullptr) {
        std::fprintf(stderr, "devedge: the built-in descriptor of %s is invalid\n", f.name().c_str());
        std::abort();
      }
    }
    // The resolver keeps a pointer to the pool, so both live in one heap object that never moves.
    t->resolver.reset(gp::util::NewTypeResolverForDescriptorPool(std::string(kTypeURLPrefix), &t->pool));
    return t;
  }();
  return *types;
}

// The resolver finds a type by this URL, so the prefix must be the one it was created with.
std::string TypeURL(const gp::MessageLite& msg) { return std::string(kTypeURLPrefix) + "/" + msg.GetTypeName(); }

}  // namespace

Error MessageFromJSON(std::string_view json, gp::MessageLite& msg) {
  std::string wire;
  auto st = gp::util::JsonToBinaryString(TheTypes().resolver.get(), TypeURL(msg), json, &wire);
  if (!st.ok()) return Error::New(std::string(st.message()));
  if (!msg.ParseFromString(wire)) return Error::New("cannot decode " + msg.GetTypeName());
  return {};
}

std::string MessageToJSON(const gp::MessageLite& msg) {
  gp::util::JsonPrintOptions o;
  // Without this the printer would turn a name like key_id into keyId.
  o.preserve_proto_field_names = true;
  std::string json;
  (void)gp::util::BinaryToJsonString(TheTypes().resolver.get(), TypeURL(msg), msg.SerializeAsString(), &json, o);
  return json;
}

}  // namespace corvane::devedge
