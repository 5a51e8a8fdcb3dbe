#pragma once

#include <string>

namespace haldrin::platform {

enum class CopyKind {
    // The matching real folders (a link to a folder is none), each with all that lies under it,
    // merged into a destination folder of the same name.
    Folders,
    // Every other matching entry: files and symbolic links. A FIFO, socket or device, here or
    // anywhere under a copied folder, fails the call before anything is written.
    Files,
};

struct CopyOptions {
    // Worker threads for file contents; 0 takes as many as the machine has cores, at most 8.
    unsigned threads = 0;
    // A file is written without a name until it is complete where the file system allows it
    // (O_TMPFILE), else under a short temporary name beside its destination. True takes the
    // second way everywhere, so that tests reach it on any file system.
    bool namedTemporaries = false;
};

// Copies what `sourcePattern` (a folder path, a separator, then a wildcard name such as "*" or
// "*.*") matches into the existing folder `destination`. Each file is written beside its
// destination and put in place (renamed over the old one) only when complete; contents,
// modification time and permission bits are kept; symbolic links are copied as links; nothing is
// deleted. Fails before writing anything when the destination is missing, is the source folder,
// lies inside a folder being copied, or a file would be copied onto itself, and where a folder
// meets a non-folder of its name or (without `overwrite`) a file meets an existing one. Returns
// once what it wrote is flushed to the device. Throws Failure, naming the path and the system's
// reason, at the first error; what was already copied stays and no temporary file is left behind.
void CopyMatching(CopyKind kind, const std::string& sourcePattern, const std::string& destination,
                  bool overwrite, const CopyOptions& options = {});

}  // namespace haldrin::platform
