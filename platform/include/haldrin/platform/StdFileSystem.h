#pragma once

#include <memory>
#include <string>

#include "haldrin/core/ports/FileSystem.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::platform {

// The file-system object over the real file system and the copy engine. A copy call's source is
// a folder path, a separator, then a wildcard name such as "*" or "*.*".
class StdFileSystem : public core::FileSystemObject {
  public:
    explicit StdFileSystem(engine::CopyOptions options = {});
    ~StdFileSystem() override;
    StdFileSystem(const StdFileSystem&) = delete;
    StdFileSystem& operator=(const StdFileSystem&) = delete;

    std::unique_ptr<core::Folder> GetFolder(const std::string& path) override;
    // Compares the device and inode numbers of both, following symbolic links, and on a disk
    // that folds names the names as the disk spells them (engine::IsSameFolder).
    bool IsSameFolder(const std::string& a, const std::string& b) override;
    // Plans both copy calls as one run (the patterns must name one folder) and keeps the plan,
    // with its folders open, for the copy calls that follow with the same arguments.
    void PrepareCopy(const std::string& folders, const std::string& files,
                     const std::string& destination, bool overwrite) override;
    void CopyFolder(const std::string& source, const std::string& destination,
                    bool overwrite) override;
    void CopyFile(const std::string& source, const std::string& destination,
                  bool overwrite) override;

  private:
    // Whether a copy call of `source` is the part `part` of the kept plan.
    bool IsPlanned(const std::string& part, const std::string& source,
                   const std::string& destination, bool overwrite) const;

    engine::CopyOptions options_;
    std::unique_ptr<engine::PlannedCopy> planned_;
    std::string plannedFolders_;  // empty once copied, or when not planned
    std::string plannedFiles_;
    std::string plannedDestination_;
    bool plannedOverwrite_ = false;
};

class StdFileSystemFactory : public core::FileSystemFactory {
  public:
    explicit StdFileSystemFactory(engine::CopyOptions options = {}) : options_(options) {}
    std::unique_ptr<core::FileSystemObject> Create() override {
        return std::make_unique<StdFileSystem>(options_);
    }

  private:
    engine::CopyOptions options_;
};

}  // namespace haldrin::platform
