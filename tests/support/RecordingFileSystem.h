#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "haldrin/core/ports/FileSystem.h"

namespace haldrin::testing {

// Wraps a file-system factory (usually the real one): records every call the copy run makes,
// in order, and can make one of them fail. Calls are recorded as
//   "Create", "GetFolder <path>", "IsSameFolder <a>, <b>", "SubFolders", "Files",
//   "Name <name>", "PrepareCopy <folders> + <files> -> <destination>[ overwrite]",
//   "CopyFolder <source> -> <destination>[ overwrite]",
//   "CopyFile <source> -> <destination>[ overwrite]".
class RecordingFileSystem : public core::FileSystemFactory {
  public:
    explicit RecordingFileSystem(core::FileSystemFactory& inner) : inner_(inner) {}

    // The `occurrence`-th call (counting from 1) whose record starts with `prefix` fails with an
    // "injected failure" instead of running.
    void failOn(std::string prefix, std::size_t occurrence = 1) {
        failPrefix_ = std::move(prefix);
        failOccurrence_ = occurrence;
    }
    // Runs `observer` as each call starts, before the wrapped call (or its injected failure).
    void onCall(std::function<void(const std::string& call)> observer) {
        observer_ = std::move(observer);
    }

    std::unique_ptr<core::FileSystemObject> Create() override;

    const std::vector<std::string>& calls() const noexcept { return calls_; }
    // Only the calls that start with `prefix`.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;

    // Records a call and throws if it is the one chosen to fail. Used by the wrappers.
    void enter(std::string call);

  private:
    core::FileSystemFactory& inner_;
    std::optional<std::string> failPrefix_;
    std::size_t failOccurrence_ = 0;
    std::size_t seen_ = 0;
    std::function<void(const std::string&)> observer_;
    std::vector<std::string> calls_;
};

}  // namespace haldrin::testing
