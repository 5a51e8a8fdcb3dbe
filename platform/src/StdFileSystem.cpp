#include "haldrin/platform/StdFileSystem.h"

#include <sys/stat.h>

#include <cerrno>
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

// Splits "folder/wildcard" and copies what the wildcard matches.
void CopyMatching(engine::CopyKind kind, const std::string& pattern, const std::string& destination,
                  bool overwrite, const engine::CopyOptions& options) {
    path::RequireNoNul("copy", pattern);
    const std::size_t slash = pattern.rfind('/');
    // "/*" names the root; built whole, since g++ 12 at -O3 misreads assigning "/" later.
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : pattern.substr(0, slash);
    const std::string wildcard = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (wildcard.empty()) throw Failure("copy", pattern, "the pattern names no entries");
    engine::CopyEntries(
        kind, folder, [&wildcard](std::string_view name) { return MatchesPattern(wildcard, name); },
        destination, overwrite, options);
}

}  // namespace

std::unique_ptr<core::Folder> StdFileSystem::GetFolder(const std::string& path) {
    const std::string what = "open the folder";
    path::RequireNoNul(what, path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno(what, path);
    if (!S_ISDIR(st.st_mode)) {
        throw Failure(what, path, std::error_code(ENOTDIR, std::generic_category()));
    }
    return std::make_unique<StdFolder>(path);
}

bool StdFileSystem::IsSameFolder(const std::string& a, const std::string& b) {
    const std::string what = "compare the folder";
    path::RequireNoNul(what, a);
    path::RequireNoNul(what, b);
    return engine::IsSameFolder(a, b);
}

void StdFileSystem::CopyFolder(const std::string& source, const std::string& destination,
                               bool overwrite) {
    CopyMatching(engine::CopyKind::Folders, source, destination, overwrite, options_);
}

void StdFileSystem::CopyFile(const std::string& source, const std::string& destination,
                             bool overwrite) {
    CopyMatching(engine::CopyKind::Files, source, destination, overwrite, options_);
}

}  // namespace haldrin::platform
