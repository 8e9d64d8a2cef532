// What the install slot (the directory the service runs its own copy of the
// agent from) needs of the operating system: its protection, the owner of
// the files put into it, and replacing an executable that may be running.
//
// POSIX systems replace a file in one rename whatever runs from it, so the
// old executable only needs a second name to be kept. Windows refuses to
// delete or replace a running executable but lets it be renamed, so there
// the old one is moved to its second name, leaving its own name free for the
// rename that follows.
#pragma once

#include <string>

#include "core/error.h"
#include "core/file.h"

namespace corvane::platform {

// Protects the slot directory dir, which exists. Linux: mode 0700 on the
// directory examined (never through a link), its owner kept; a slot that
// belongs to root with mode 0755 (an older installation's) keeps its bits.
// Windows: the owner Administrators and a protected access list giving full
// control to SYSTEM, Administrators and LocalService, inherited by what is
// inside; the access list alone when the owner may not be set.
Error RestrictSlotDir(const std::string& dir);

// Gives path, a regular file with one name that this process has just made
// in dir, to dir's owner as AdoptDirOwner does (only when this process runs
// as the superuser). A missing path is left for the caller's next step to
// report. Nothing to do on Windows, where the slot's access list decides.
Error AdoptSlotFile(const std::string& path, const std::string& dir);

// Whether no other account may change the file described by info, which was
// opened for running: on POSIX systems it belongs to this process's account
// and neither its group nor others may write it. On Windows the slot's
// protected access list is what keeps other accounts out, so any file
// qualifies.
bool OnlyThisAccountMayChange(const FileInfo& info);

// Gives the file at path (which exists) the name aside as well, so that a
// rename can then put another file at path while aside keeps the old one:
// a hard link on POSIX systems (path names the old file until the rename),
// a rename on Windows (path is free until the rename). aside must not exist:
// "link PATH ASIDE: file exists", "rename PATH ASIDE: ...".
Error SetAside(const std::string& path, const std::string& aside);

// Undoes SetAside when the rename that was to follow it failed: path names
// the old file again and aside names nothing. Errors are ignored: there is
// nothing better to do.
void UndoSetAside(const std::string& path, const std::string& aside);

}  // namespace corvane::platform
