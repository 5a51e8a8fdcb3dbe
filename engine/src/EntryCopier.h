#pragma once

#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "ByteMover.h"
#include "Flush.h"
#include "FolderHandles.h"
#include "Placement.h"
#include "Plan.h"

// The second half of a copy run for one entry: a file or link onto the device, in place.
namespace haldrin::engine {

// A file copied whole and checked, without its name yet: it waits for its flush and its name
// (EntryCopier::Flush, EntryCopier::Name). Dropped before it has its name, it is removed and
// the destination keeps what it had.
struct WrittenFile {
    const FileWork* file = nullptr;
    DestinationDisk* disk = nullptr;
    SharedFd to;              // the destination folder, open until the file has its name
    std::string destination;  // the file's path, for messages
    timespec times[2] = {};
    ino_t inode = 0;
    std::optional<PendingFile> out;  // last: it refers to `destination`
};

// Copies single files and symbolic links. Each worker thread holds its own, for its buffers.
class EntryCopier {
  public:
    // `umask`: the process's, so that a file is made with its final bits where it lets them be.
    // `writeBack`: the run's, told of each piece of a file written.
    EntryCopier(IfTheNameIsTaken ifTaken, TemporaryNaming naming, mode_t umask,
                const WriteBack& writeBack)
        : ifTaken_(ifTaken), naming_(naming), umask_(umask), bytes_(writeBack) {}

    // Copies the regular file `file` from the open source folder `from` into the open
    // destination folder `to`, with the source's mode bits, ACL and times, not yet under its
    // name; a temporary name it needs is made in `temporaries` (`to`, or a folder of the run's
    // own in it). With MaybeSame, a destination whose bytes equal the source's is left: then
    // returns nothing.
    std::unique_ptr<WrittenFile> CopyFile(const FileWork& file, const FolderWork& folder,
                                          DestinationDisk& disk, int from, const SharedFd& to,
                                          const Temporaries& temporaries);

    // Puts `written` in place under its name, after its flush (made here if it was not yet).
    // Returns the inode number of the copy put in place.
    ino_t Name(WrittenFile& written) const;

    // Recreates the symbolic link `file` as a link with the same target, never following it; a
    // temporary name it needs is noted in `noting`.
    void CopyLink(const FileWork& file, const FolderWork& folder, DestinationDisk& disk, int from,
                  int to, const Noting& noting) const;

  private:
    IfTheNameIsTaken ifTaken_;
    TemporaryNaming naming_;
    mode_t umask_;
    ByteMover bytes_;
};

}  // namespace haldrin::engine
