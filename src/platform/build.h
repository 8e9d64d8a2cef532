// The operating-system and processor names of this build, in the words the
// edge and the update server use ("windows", "linux", "darwin"; "amd64",
// "arm64", "386", "arm"), and what its executables' names end in.
#pragma once

namespace corvane::platform {

#if defined(_WIN32)
inline constexpr const char kBuildOS[] = "windows";
#elif defined(__APPLE__)
inline constexpr const char kBuildOS[] = "darwin";
#else
inline constexpr const char kBuildOS[] = "linux";
#endif

// What the names of executables end in.
#if defined(_WIN32)
inline constexpr const char kExecutableSuffix[] = ".exe";
#else
inline constexpr const char kExecutableSuffix[] = "";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char kBuildArch[] = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char kBuildArch[] = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char kBuildArch[] = "386";
#elif defined(__arm__)
inline constexpr const char kBuildArch[] = "arm";
#else
inline constexpr const char kBuildArch[] = "unknown";
#endif

}  // namespace corvane::platform
