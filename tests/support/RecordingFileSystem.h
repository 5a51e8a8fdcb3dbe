#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "haldrin/core/ports/FileSystem.h"

namespace haldrin::testing {

// Wraps a file-system factory (usually the real one): records every call the copy run makes,
// in order, and can make any one of them fail. Calls are recorded as
//   "Create", "GetFolder <path>", "SubFolders", "Files", "Name <name>",
//   "CopyFolder <source> -> <destination>", "CopyFile <source> -> <destination>".
class RecordingFileSystem : public core::FileSystemFactory {
  public:
    explicit RecordingFileSystem(core::FileSystemFactory& inner) : inner_(inner) {}

    // The call with this index (0 = Create) fails instead of running.
    void failAtCall(std::size_t index) { failAt_ = index; }

    std::unique_ptr<core::FileSystemObject> Create() override;

    const std::vector<std::string>& calls() const noexcept { return calls_; }
    // Only the calls that start with `prefix`.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;

    // Records a call and throws if it is the one chosen to fail. Used by the wrappers.
    void enter(std::string call);

  private:
    core::FileSystemFactory& inner_;
    std::optional<std::size_t> failAt_;
    std::vector<std::string> calls_;
};

}  // namespace haldrin::testing
