#pragma once

#include <filesystem>

namespace haldrin::bench {

// How the floor moves a file's bytes: the kernel's own copy (copy_file_range, which falls back
// to read/write where the kernel refuses it, as across file systems), or read/write through a
// buffer of each thread's own.
enum class FloorMethod { kCopyFileRange, kReadWrite };

const char* FloorMethodName(FloorMethod method);  // "copy_file_range", "read/write"

struct FloorOptions {
    FloorMethod method = FloorMethod::kCopyFileRange;
    unsigned threads = 1;  // files copied at once
    // Each file's write-back started as soon as its bytes are written (sync_file_range), so
    // that the flush at the end has less left to wait for.
    bool startWriteBack = false;
};

// The fastest copy of a tree this machine can make when it keeps no promise, for the bench to
// measure the program against: every folder under `source` made first in the existing folder
// `dest`, then every file created in place under its final name (mode 0644 less the umask,
// no times, no temporaries, an existing file truncated) by a pool of threads, each file's
// bytes moved as `options.method` says, and one `syncfs` of `dest`'s file system at the end.
// Symbolic links are made as links; any other kind of entry, and any failing call, throws
// std::runtime_error naming the path.
//
// It keeps every folder of the tree open while it runs, and raises this process's limit of
// open files to the hard limit to do so.
void FloorCopy(const std::filesystem::path& source, const std::filesystem::path& dest,
               const FloorOptions& options);

}  // namespace haldrin::bench
