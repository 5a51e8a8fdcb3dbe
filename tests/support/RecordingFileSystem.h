#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "haldrin/core/ports/FileSystem.h"

namespace haldrin::testing {

// Wraps a file system (usually the real one): records every call the copy run makes, in order,
// and can make one of them fail. Calls are recorded as
//   "List <folder>", "IsSameFolder <a>, <b>",
//   "PrepareCopy <kinds> of <source> -> <destination>[ overwrite]" (kinds "folders+files",
//   "folders", "files" or "nothing"),
//   "CopyFolders <source> -> <destination>[ overwrite]",
//   "CopyFiles <source> -> <destination>[ overwrite]".
class RecordingFileSystem : public core::FileSystem {
  public:
    explicit RecordingFileSystem(core::FileSystem& inner) : inner_(inner) {}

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

    core::Listing List(const std::string& folder) override;
    bool IsSameFolder(const std::string& a, const std::string& b) override;
    void PrepareCopy(const std::string& source, const std::string& destination, bool overwrite,
                     core::CopyKinds kinds) override;
    void Copy(core::EntryKind kind, const std::string& source, const std::string& destination,
              bool overwrite) override;

    const std::vector<std::string>& calls() const noexcept { return calls_; }
    // Only the calls that start with `prefix`.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;

  private:
    // Records a call and throws if it is the one chosen to fail.
    void enter(std::string call);

    core::FileSystem& inner_;
    std::optional<std::string> failPrefix_;
    std::size_t failOccurrence_ = 0;
    std::size_t seen_ = 0;
    std::function<void(const std::string&)> observer_;
    std::vector<std::string> calls_;
};

}  // namespace haldrin::testing
