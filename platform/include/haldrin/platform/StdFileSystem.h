#pragma once

#include "haldrin/platform/CopyEngine.h"
#include "haldrin/platform/FileSystem.h"

namespace haldrin::platform {

// The file-system object over the real file system.
class StdFileSystem : public FileSystemObject {
public:
    explicit StdFileSystem(CopyOptions options = {}) : options_(options) {}

    std::unique_ptr<Folder> GetFolder(const std::string& path) override;
    void CopyFolder(const std::string& source, const std::string& destination,
                    bool overwrite) override;
    void CopyFile(const std::string& source, const std::string& destination,
                  bool overwrite) override;

private:
    CopyOptions options_;
};

class StdFileSystemFactory : public FileSystemFactory {
public:
    explicit StdFileSystemFactory(CopyOptions options = {}) : options_(options) {}
    std::unique_ptr<FileSystemObject> Create() override {
        return std::make_unique<StdFileSystem>(options_);
    }

private:
    CopyOptions options_;
};

}  // namespace haldrin::platform
