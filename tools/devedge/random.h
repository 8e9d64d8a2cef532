// Random values of the development servers, from the system's secure source.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::devedge {

std::string RandomBytes(size_t n);
// A random (version 4) UUID in canonical lower-case form.
std::string NewDeviceID();

}  // namespace corvane::devedge
