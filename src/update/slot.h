// The install slot: the directory beside the state directory (its path
// followed by "-bin") from which the service runs its own copy of the agent.
// Only the system, administrators and the service account may write it.
//
//   agent                        the executable the service runs
//   agent-previous               the one before the last install, for rollback
//   agent-failed                 one taken out by a rollback, until deleted
//   agent-release.json           the signed envelope agent came from (absent
//                                after an unsigned install)
//   agent-previous-release.json  the envelope of agent-previous, if it had one
//   .download-*, .install-*      a download or a copy in progress
//   .install.lock                held by whoever installs into the slot
//
// Every change keeps `agent` naming a runnable executable at every instant:
// the new executable is renamed over it in one step, after the old one got a
// second name (a hard link), so a crash at any point leaves either the old or
// the new executable in place, never none. Windows neither replaces nor
// deletes a running executable, so there the old one is renamed aside first;
// only a crash between that rename and the next leaves no `agent`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/file.h"
#include "core/error.h"
#include "core/result.h"
#include "update/manifest.h"

namespace corvane::update {

// The lock file that serialises installs into one slot.
inline constexpr std::string_view kLockFile = ".install.lock";

// How long the preflight run of a new executable may take.
inline constexpr Duration kPreflightTimeout = std::chrono::seconds(30);

class Slot {
 public:
  // The slot of a state directory: the directory made absolute and cleaned,
  // followed by "-bin".
  static Slot For(const std::string& stateDir);

  std::string Dir;
  std::string stateDir;

  std::string Binary() const;
  std::string Previous() const;
  std::string failed() const;
  std::string release() const;
  std::string prevRelease() const;

  // Creates Dir (with parents) private to the service account (0700, its
  // owner kept; an older Linux service's slot, root's with 0755, keeps its
  // bits), and removes what installs cut short left in it more than a
  // minute ago.
  Error Prepare() const;
  // Makes newExecutable (a file in Dir) the current executable with its
  // signed release record, and keeps the old one as previous.
  Error Install(const std::string& newExecutable, std::string_view envelope) const;
  // Puts a copy of a local executable into a clean slot without a release
  // record (the service's own copy at installation).
  Error InstallUnsigned(const std::string& source) const;
  // Puts the previous executable and its record back.
  Error Rollback() const;
  // Holds the slot's install lock until the File closes; waits while
  // another install (another process, or another File here) holds it.
  Result<File> Lock(const Context& ctx) const;
  // The version of the signed release the current executable matches.
  Result<std::string> Verify(const PublicKeys& keys) const;

 private:
  std::string lockPath() const;
  // Swaps newExecutable in as agent; with an envelope, its record becomes
  // agent-release.json, without one agent-release.json is removed first.
  Error swapIn(const std::string& newExecutable, const std::string* envelope) const;
};

// The state directory of a slot executable: its file name is "agent" (plus
// the system's executable extension) and its directory's name ends in
// "-bin", both ignoring letter case. None for any other path.
std::optional<std::string> SlotStateDir(const std::string& executable);

// Writes bytes as path through a temporary file in the same directory (0600)
// and a rename; flushed to disk.
Error writeFile(const std::string& path, std::string_view bytes);

// Runs executable with the argument "version" (at most 30 s, and no longer
// than ctx; the file held open and refused when another account may change
// it) and checks that it answers "agent <want> ...". "update: new
// binary does not run: %w" or "update: new binary reports %q, want version
// %s".
Error Preflight(const Context& ctx, const std::string& executable, const std::string& want);

}  // namespace corvane::update
