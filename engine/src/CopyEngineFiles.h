#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CopyEnginePlan.h"

// The second half of a copy run for one entry: contents onto the device.
namespace haldrin::engine {

// Copies single files and symbolic links. Each worker thread holds its own, for its buffers.
class EntryCopier {
  public:
    EntryCopier(bool overwrite, bool namedTemporaries)
        : overwrite_(overwrite), namedTemporaries_(namedTemporaries) {}

    // Copies the regular file `source` to `destination` (in `folder`), with the source's mode
    // bits and times, put in place only when complete. With MaybeSame, a destination whose bytes
    // equal the source's is left as it is.
    void CopyFile(const std::string& source, const FolderWork& folder,
                  const std::string& destination, AtDestination existing);

    // Recreates the symbolic link `source` as a link with the same target, never following it.
    void CopyLink(const std::string& source, const FolderWork& folder,
                  const std::string& destination, AtDestination existing);

  private:
    bool SameContents(int source, const struct stat& sourceStat, const std::string& destination);
    void CopyContents(int in, const struct stat& st, int out, dev_t outDevice,
                      const std::string& source, const std::string& destination);
    void CopyHoles(int in, const struct stat& st, int out, const std::string& source,
                   const std::string& destination);
    void CopyRange(int in, int out, off_t offset, off_t length, const std::string& source,
                   const std::string& destination);

    bool overwrite_;
    bool namedTemporaries_;
    std::vector<char> buffer_;
    // What the file systems refused, remembered so that the next file does not ask again: the
    // kernel's copy between two devices, and nameless files on one.
    std::optional<std::pair<dev_t, dev_t>> kernelCopyRefused_;
    bool kernelCopyRefusedNow_ = false;
    std::optional<dev_t> namelessRefused_;
};

}  // namespace haldrin::engine
