#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "Placement.h"
#include "Plan.h"

// A file's times on a share whose server gives the file the time of its close (gvfs, smbnetfs:
// DiskRules::closeSetsTime). The daemon closes the file on the server when the kernel tells it
// of the release, which comes after close() has returned and, on a busy machine, well after: a
// time set by the file's name before then is stamped over. So the open file gets a mark, a time
// no close gives; once the share shows another time, the daemon has closed the file there, and
// the times set by name then are the last the file gets.
namespace haldrin::engine {

// The times to set on a run's open file on `disk`: `times`, or the mark where the close takes
// them.
const timespec* TimesWhileOpen(const DestinationDisk& disk, const timespec times[2]);

// What the file placed on `disk` (inode `inode`, `path` for messages) needs once it is closed,
// before it gets its name: nothing, or where the close takes the times, waiting for the close on
// the server and setting `times` by the name it has then, checked. A time that does not hold
// fails the run, and the destination's name keeps what it had.
PendingFile::WhenClosed TimesOnceClosed(DestinationDisk& disk, const timespec times[2], ino_t inode,
                                        const std::string& path);

}  // namespace haldrin::engine
