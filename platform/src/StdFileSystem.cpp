#include "haldrin/platform/StdFileSystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "haldrin/platform/Failure.h"
#include "haldrin/platform/Listing.h"

namespace haldrin::platform {
namespace {

class NamedItem : public FileSystemItem {
public:
    explicit NamedItem(std::string name) : name_(std::move(name)) {}
    std::string Name() const override { return name_; }

private:
    std::string name_;
};

class StdFolder : public Folder {
public:
    explicit StdFolder(std::string path) : path_(std::move(path)) {}

    ItemList SubFolders() override { return Select(true); }
    ItemList Files() override { return Select(false); }

private:
    ItemList Select(bool folders) {
        ItemList items;
        for (auto& entry : ListFolder(path_)) {
            if ((entry.type == EntryType::Folder) == folders) {
                items.push_back(std::make_unique<NamedItem>(std::move(entry.name)));
            }
        }
        return items;
    }

    std::string path_;
};

}  // namespace

std::unique_ptr<Folder> StdFileSystem::GetFolder(const std::string& path) {
    const std::string what = "open the folder";
    if (path.find('\0') != std::string::npos) {
        throw Failure(what, path, std::error_code(EINVAL, std::generic_category()));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno(what, path);
    if (!S_ISDIR(st.st_mode)) {
        throw Failure(what, path, std::error_code(ENOTDIR, std::generic_category()));
    }
    return std::make_unique<StdFolder>(path);
}

void StdFileSystem::CopyFolder(const std::string& source, const std::string& destination,
                               bool overwrite) {
    CopyMatching(CopyKind::Folders, source, destination, overwrite, options_);
}

void StdFileSystem::CopyFile(const std::string& source, const std::string& destination,
                             bool overwrite) {
    CopyMatching(CopyKind::Files, source, destination, overwrite, options_);
}

}  // namespace haldrin::platform
