// The build's identity: the release version and the short commit id, fixed
// when the program is built.
//
// They are defined in an object of their own, generated at configure time
// from build_stamp.cc.in, and nothing else lives in that object. A program
// linked with another definition of both (the end-to-end tests build agents
// of several versions from one tree) therefore never pulls in the default one.
#pragma once

namespace corvane {
extern const char* const kBuildVersion;
extern const char* const kBuildCommit;
}  // namespace corvane
