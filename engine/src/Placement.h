#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "haldrin/base/UniqueFd.h"

// Putting a file in place so that whoever looks, even after a crash, finds the old file whole or
// the new one whole, never a part.
namespace haldrin::engine {

// A file being written for the entry `name` in the open folder `folder`. Where the file system
// allows it, the file has no name until it is complete (O_TMPFILE); elsewhere it is written
// under a temporary name ".haldrin-XXXXXX.tmp" in `temporaries`: `folder` itself, or a folder of
// the run's own inside it (TemporaryFolders). `folder` must hold the shared lock that tells a
// running copy's temporaries from a killed run's (FolderLock::Shared) from before the temporary
// has a name until it is in place. On failure the temporary is removed.
class PendingFile {
  public:
    // `nameless`: try a nameless file first; set to false when the file system has none.
    // `mode`: what the file is created with (the umask applies).
    PendingFile(int folder, int temporaries, const std::string& name, const std::string& path,
                std::atomic<bool>& nameless, bool namedTemporaries, mode_t mode = 0600);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const noexcept { return fd_.get(); }

    // Gives the complete file the destination's name. `existing`: something had that name when
    // the copy was planned; only with `overwrite` may it be replaced.
    void Place(bool existing, bool overwrite);

  private:
    void LinkTemporary();

    int folder_;
    int temporaries_;  // where temp_ is
    const std::string& name_;
    const std::string& path_;
    UniqueFd fd_;
    std::string temp_;  // empty while the file has no name
};

// Puts the complete entry `temp` of the open folder `from` in place as `name` in `folder` (the
// same folder or its parent); without `overwrite` only where nothing is. Where the disk will not
// rename onto a taken name (fusefat 0.3), the old file or link is moved aside under a temporary
// name in `folder` first and removed once the new one has the name. Throws Failure naming
// `path`.
void RenameInto(int from, const std::string& temp, int folder, const std::string& name,
                const std::string& path, bool overwrite);

// A fresh temporary name: ".haldrin-" six letters or digits ".tmp".
std::string TemporaryName();

// Removes the temporaries `names` from the open folder `folder` when no other run has that
// folder open: a killed run left them. Files and links go; a folder of temporaries goes with the
// temporaries in it, and stays where anything else is in it. `folder` holds the shared lock
// before and after. What cannot be removed is left; the run goes on.
void RemoveStaleTemporaries(int folder, const std::vector<std::string>& names);

}  // namespace haldrin::engine
