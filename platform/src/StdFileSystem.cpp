#include "haldrin/platform/StdFileSystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/platform/Listing.h"

namespace haldrin::platform {
namespace {

class NamedItem : public core::FileSystemItem {
  public:
    explicit NamedItem(std::string name) : name_(std::move(name)) {}
    std::string Name() const override { return name_; }

  private:
    std::string name_;
};

class StdFolder : public core::Folder {
  public:
    explicit StdFolder(std::string path) : path_(std::move(path)) {}

    core::ItemList SubFolders() override { return Select(true); }
    core::ItemList Files() override { return Select(false); }

  private:
    core::ItemList Select(bool folders) {
        core::ItemList items;
        for (auto& entry : ListFolder(path_)) {
            if ((entry.type == EntryType::Folder) == folders) {
                items.push_back(std::make_unique<NamedItem>(std::move(entry.name)));
            }
        }
        return items;
    }

    std::string path_;
};

// "folder/wildcard": the folder, and a filter taking what the wildcard matches.
struct Pattern {
    std::string folder;
    engine::NameFilter matches;
};

Pattern SplitPattern(const std::string& pattern) {
    path::RequireNoNul("copy", pattern);
    const std::size_t slash = pattern.rfind('/');
    // "/*" names the root; built whole, since g++ 12 at -O3 misreads assigning "/" later.
    std::string folder = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? std::string("/")
                                                    : pattern.substr(0, slash);
    std::string wildcard = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (wildcard.empty()) throw Failure("copy", pattern, "the pattern names no entries");
    return {std::move(folder), [wildcard = std::move(wildcard)](std::string_view name) {
                return MatchesPattern(wildcard, name);
            }};
}

// Copies what the pattern matches.
void CopyMatching(engine::CopyKind kind, const std::string& pattern, const std::string& destination,
                  bool overwrite, const engine::CopyOptions& options) {
    const Pattern split = SplitPattern(pattern);
    engine::CopyEntries(kind, split.folder, split.matches, destination, overwrite, options);
}

}  // namespace

std::unique_ptr<core::Folder> StdFileSystem::GetFolder(const std::string& path) {
    const std::string what = "open the folder";
    path::RequireNoNul(what, path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno(what, path);
    if (!S_ISDIR(st.st_mode)) {
        throw Failure(what, path, Errno(ENOTDIR));
    }
    return std::make_unique<StdFolder>(path);
}

bool StdFileSystem::IsSameFolder(const std::string& a, const std::string& b) {
    const std::string what = "compare the folder";
    path::RequireNoNul(what, a);
    path::RequireNoNul(what, b);
    return engine::IsSameFolder(a, b);
}

StdFileSystem::StdFileSystem(engine::CopyOptions options) : options_(options) {}

StdFileSystem::~StdFileSystem() = default;

void StdFileSystem::PrepareCopy(const std::string& folders, const std::string& files,
                                const std::string& destination, bool overwrite) {
    planned_.reset();
    if (folders.empty() && files.empty()) return;
    Pattern folderPart;
    Pattern filePart;
    if (!folders.empty()) folderPart = SplitPattern(folders);
    if (!files.empty()) filePart = SplitPattern(files);
    if (!folders.empty() && !files.empty() && folderPart.folder != filePart.folder) {
        throw Failure("copy", files, "the folders and the files come from different folders");
    }
    planned_ = std::make_unique<engine::PlannedCopy>(
        folders.empty() ? filePart.folder : folderPart.folder, folderPart.matches, filePart.matches,
        destination, overwrite, options_);
    plannedFolders_ = folders;
    plannedFiles_ = files;
    plannedDestination_ = destination;
    plannedOverwrite_ = overwrite;
}

void StdFileSystem::CopyFolder(const std::string& source, const std::string& destination,
                               bool overwrite) {
    if (IsPlanned(plannedFolders_, source, destination, overwrite)) {
        plannedFolders_.clear();
        planned_->Copy(engine::CopyKind::Folders);
        return;
    }
    CopyMatching(engine::CopyKind::Folders, source, destination, overwrite, options_);
}

void StdFileSystem::CopyFile(const std::string& source, const std::string& destination,
                             bool overwrite) {
    if (IsPlanned(plannedFiles_, source, destination, overwrite)) {
        const std::unique_ptr<engine::PlannedCopy> planned = std::move(planned_);
        planned->Copy(engine::CopyKind::Files);
        return;
    }
    CopyMatching(engine::CopyKind::Files, source, destination, overwrite, options_);
}

bool StdFileSystem::IsPlanned(const std::string& part, const std::string& source,
                              const std::string& destination, bool overwrite) const {
    return planned_ && !part.empty() && part == source && destination == plannedDestination_ &&
           overwrite == plannedOverwrite_;
}

}  // namespace haldrin::platform
