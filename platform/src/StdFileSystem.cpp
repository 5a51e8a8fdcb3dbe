/*
 * Lists, compares and copies folders for a copy run, handing the work to the copy engine.
 * PrepareCopy may build one plan for the folder and file copies; each Copy call uses it when its
 * kind is still planned and its arguments match, and otherwise copies on its own. The plan, the
 * kinds left in it and its arguments are the state that the two share.
 */
#include "haldrin/platform/StdFileSystem.h"

#include <string_view>
#include <utility>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/platform/Listing.h"

namespace haldrin::platform {
namespace {

bool Everything(std::string_view /*name*/) { return true; }

engine::CopyKind EngineKind(core::EntryKind kind) {
    return kind == core::EntryKind::Folders ? engine::CopyKind::Folders : engine::CopyKind::Files;
}

}  // namespace

StdFileSystem::StdFileSystem(engine::CopyOptions options) : options_(options) {}

StdFileSystem::~StdFileSystem() = default;

core::Listing StdFileSystem::List(const std::string& folder) {
    const std::string what = "open the folder";
    path::RequireNoNul(what, folder);
    RequireFolder(what, folder);
    core::Listing listing;
    for (DirEntry& entry : ListFolder(folder)) {
        (entry.type == EntryType::Folder ? listing.Folders : listing.Files)
            .push_back(std::move(entry.name));
    }
    return listing;
}

bool StdFileSystem::IsSameFolder(const std::string& a, const std::string& b) {
    const std::string what = "compare the folder";
    path::RequireNoNul(what, a);
    path::RequireNoNul(what, b);
    return engine::IsSameFolder(a, b);
}

void StdFileSystem::PrepareCopy(const std::string& source, const std::string& destination,
                                bool overwrite, core::CopyKinds kinds) {
    // The old plan goes first, so its folders are closed before new ones are opened, and a
    // constructor that throws leaves no plan behind.
    planned_.reset();
    if (!kinds.Folders && !kinds.Files) return;
    path::RequireNoNul("copy", source);
    const engine::NameFilter none;
    planned_ = std::make_unique<engine::PlannedCopy>(
        source, kinds.Folders ? engine::NameFilter(Everything) : none,
        kinds.Files ? engine::NameFilter(Everything) : none, destination, overwrite, options_);
    plannedKinds_ = kinds;
    plannedSource_ = source;
    plannedDestination_ = destination;
    plannedOverwrite_ = overwrite;
}

void StdFileSystem::Copy(core::EntryKind kind, const std::string& source,
                         const std::string& destination, bool overwrite) {
    const bool folders = kind == core::EntryKind::Folders;
    bool& stillPlanned = folders ? plannedKinds_.Folders : plannedKinds_.Files;
    if (planned_ && stillPlanned && source == plannedSource_ &&
        destination == plannedDestination_ && overwrite == plannedOverwrite_) {
        // Cleared before copying, so that the plan serves a kind once; a repeated call takes the
        // unplanned way below.
        stillPlanned = false;
        // The plan holds folders open: it goes once nothing more can be copied from it.
        std::unique_ptr<engine::PlannedCopy> planned = std::move(planned_);
        planned->Copy(EngineKind(kind));
        // With both kinds planned, copying the folders puts the plan back for the files. Copying
        // the files first drops it, and a later folder call runs unplanned. If the planned copy
        // throws, the local owner releases the plan.
        if (folders && plannedKinds_.Files) planned_ = std::move(planned);
        return;
    }
    path::RequireNoNul("copy", source);
    engine::CopyEntries(EngineKind(kind), source, Everything, destination, overwrite, options_);
}

}  // namespace haldrin::platform
