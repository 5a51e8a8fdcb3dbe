/*
 * Picks the destination folders that get a folder of temporaries and hands out, file by file, the
 * descriptor of the directory to make the next temporary in. Requests for a chosen folder take one
 * mutex, which guards the folders made and the list of those that failed. Making and renaming are
 * told to the journal before they happen, and RemoveAll must wait until no worker uses a
 * descriptor handed out.
 */
#include "TemporaryFolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Placement.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

// Few enough renames of the folder of temporaries, often enough to keep it near the front.
// Measured: bench/README.md, "Folders of temporaries".
constexpr std::size_t kRenameEvery = 64;

}  // namespace

std::vector<bool> FoldersForTemporaries(const Plan& plan, std::size_t fromFiles) {
    std::vector<std::size_t> files(plan.folders.size(), 0);
    for (const FileWork& file : plan.files) {
        if (file.type == EntryType::File) ++files[file.folder];
    }
    std::vector<bool> chosen(plan.folders.size(), false);
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        // With `fromFiles` 0 the second test holds for every folder, so the first one still keeps
        // out those that get no file.
        chosen[i] = files[i] > 0 && files[i] >= fromFiles &&
                    plan.disks[plan.folders[i].disk]->rules.walksFolders;
    }
    return chosen;
}

std::vector<std::size_t> EntriesToWrite(const Plan& plan) {
    std::vector<std::size_t> entries(plan.folders.size(), 0);
    for (const FileWork& file : plan.files) ++entries[file.folder];
    return entries;
}

Temporaries TemporaryFolders::For(std::size_t folder, const SharedFd& destination) {
    const Noting noting = NotingFor(folder);
    if (!chosen_[folder]) return {destination->get(), noting, {}};
    const std::lock_guard lock(mutex_);
    // One failure settles it for the run: later files go straight into the destination folder,
    // with no new mkdir for each.
    if (std::find(failed_.begin(), failed_.end(), folder) != failed_.end()) {
        return {destination->get(), noting, {}};
    }
    const auto found = own_.find(folder);
    if (found != own_.end()) {
        Own& own = found->second;
        // The request that made the folder is not counted, so the 65th request is the first to
        // rename it, then the 129th.
        if (++own.made % kRenameEvery == 0) {
            const std::string next = TemporaryName(noting);
            // Noted before and after: the next run finds it under one name or the other.
            journal_.RenamingFolder(noting.folder, own.label, next);
            try {
                RenameInto(own.parent->get(), own.name, own.parent->get(), next,
                           plan_.folders[folder].destination, IfTheNameIsTaken::Refuse);
                // Only the name changes: the descriptor follows the folder through the rename, and
                // the label stays the journal's key.
                own.name = next;
                journal_.RenamedFolder(noting.folder, own.label, next);
            } catch (const Failure&) {
                // It stays where it is, only further from the front.
            }
        }
        return {own.fd.get(), noting, own.label};
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TemporaryName(noting);
        // Noted before it is made, so that a kill cannot leave it unnoted.
        journal_.MakingFolder(noting.folder, name);
        if (Sys().Mkdirat(destination->get(), name.c_str(), 0700) != 0) {
            // Saved at once, since the journal call below may overwrite errno. Only a name already
            // taken is worth another draw.
            const int error = errno;
            journal_.NotMadeFolder(noting.folder, name);
            if (error == EEXIST) continue;
            break;
        }
        UniqueFd fd = FolderHandles::OpenChild(destination->get(), name.c_str());
        if (!fd) {
            if (Sys().Unlinkat(destination->get(), name.c_str(), AT_REMOVEDIR) != 0) {
                journal_.Keep();
            }
            break;
        }
        const int made = fd.get();
        std::string label = name;
        const auto [added, _] = own_.emplace(
            folder, Own{destination, std::move(fd), std::move(label), std::move(name)});
        return {made, noting, added->second.label};
    }
    failed_.push_back(folder);
    return {destination->get(), noting, {}};
}

void TemporaryFolders::RemoveAll() noexcept {
    const std::lock_guard lock(mutex_);
    for (auto& [folder, own] : own_) {
        own.fd = UniqueFd();
        if (Sys().Unlinkat(own.parent->get(), own.name.c_str(), AT_REMOVEDIR) != 0) {
            journal_.Keep();
        }
    }
    // The destructor calls this again after CopyFiles has; with the map empty it then does
    // nothing.
    own_.clear();
}

}  // namespace haldrin::engine
