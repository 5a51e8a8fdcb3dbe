#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Moving a file's bytes from one descriptor to another: the kernel's copy where it is allowed,
// else sendfile, else reads and writes; holes stay holes.
namespace haldrin::engine {

// Each worker holds its own, for its buffer and for what the kernel refused.
class ByteMover {
  public:
    // `startWriteBack`: after each piece, tell the device to start writing it back, in the
    // calling thread (otherwise the kernel's flusher writes it when asked or when it sees fit).
    explicit ByteMover(bool startWriteBack) : startWriteBack_(startWriteBack) {}

    // Copies the whole file `in` (as `st` describes it) into the empty file `out` on the device
    // `outDevice`. Throws Failure naming `source` or `destination`.
    void Copy(int in, const struct stat& st, int out, dev_t outDevice, const std::string& source,
              const std::string& destination);

    // The worker's buffer, for comparing contents too.
    std::vector<char>& Buffer();

  private:
    bool startWriteBack_;
    std::vector<char> buffer_;
    // The kernel's copy between two devices, once refused as unsupported, is not asked again.
    std::optional<std::pair<dev_t, dev_t>> kernelCopyRefused_;
};

}  // namespace haldrin::engine
