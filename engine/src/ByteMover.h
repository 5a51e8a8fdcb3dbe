#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Flush.h"

// Moving a file's bytes from one descriptor to another: the kernel's copy where it is allowed,
// else sendfile, else reads and writes; holes stay holes.
namespace haldrin::engine {

// Onto a disk that lays a file's clusters out in the order its writes arrive, a file of this
// many bytes or more gets its length ahead of its bytes, a step of kLengthStepBytes at a time,
// so that its clusters lie in runs of a step however many files are written at once.
// Measured: bench/README.md, "Where the read-back's time goes, and what was tried".
inline constexpr off_t kLengthFirstBytes = off_t{1} << 20;
inline constexpr off_t kLengthStepBytes = off_t{16} << 20;

// Each worker holds its own, for its buffer and for what the kernel refused.
class ByteMover {
  public:
    // `writeBack`: told of each piece written, to start its write-back.
    explicit ByteMover(const WriteBack& writeBack) : writeBack_(writeBack) {}

    // Copies the whole file `in` (as `st` describes it) into the empty file `out` on the device
    // `outDevice`. With `lengthFirst` (a disk that lays clusters out in the order of writes,
    // DiskRules::laysOutInWriteOrder), a file of kLengthFirstBytes or more without holes is
    // given its length a step ahead of its bytes. Throws Failure naming `source` or
    // `destination`.
    void Copy(int in, const struct stat& st, int out, dev_t outDevice, const std::string& source,
              const std::string& destination, bool lengthFirst = false);

    // The worker's buffer, for comparing contents too.
    std::vector<char>& Buffer();

  private:
    const WriteBack& writeBack_;
    std::vector<char> buffer_;
    // The kernel's copy between two devices, once refused as unsupported, is not asked again.
    std::optional<std::pair<dev_t, dev_t>> kernelCopyRefused_;
};

}  // namespace haldrin::engine
