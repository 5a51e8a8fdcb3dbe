#pragma once

#include <memory>
#include <string>

#include "haldrin/core/ports/FileSystem.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::platform {

// The file system of a copy run: the real one, copying through the copy engine.
class StdFileSystem : public core::FileSystem {
  public:
    explicit StdFileSystem(engine::CopyOptions options = {});
    ~StdFileSystem() override;
    StdFileSystem(const StdFileSystem&) = delete;
    StdFileSystem& operator=(const StdFileSystem&) = delete;

    core::Listing List(const std::string& folder) override;
    // Compares the device and inode numbers of both, following symbolic links, and on a disk
    // that folds names the names as the disk spells them (engine::IsSameFolder).
    bool IsSameFolder(const std::string& a, const std::string& b) override;
    // Plans the copy calls as one run and keeps the plan, with its folders open, for the copy
    // calls that follow with the same arguments; it is let go once the files are copied (or the
    // folders, where no files are planned), or when a planned call fails.
    void PrepareCopy(const std::string& source, const std::string& destination, bool overwrite,
                     core::CopyKinds kinds) override;
    void Copy(core::EntryKind kind, const std::string& source, const std::string& destination,
              bool overwrite) override;

  private:
    engine::CopyOptions options_;
    std::unique_ptr<engine::PlannedCopy> planned_;
    core::CopyKinds plannedKinds_;  // the kinds still to be copied from the plan
    std::string plannedSource_;
    std::string plannedDestination_;
    bool plannedOverwrite_ = false;
};

}  // namespace haldrin::platform
