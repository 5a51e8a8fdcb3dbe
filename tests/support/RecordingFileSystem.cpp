/*
 * Wraps another file system and logs each operation as a line of text before passing it on. All
 * operations go through enter, which records the call, tells the observer and may inject a
 * failure, in that order. A call that fails there is logged but does not reach the inner file
 * system.
 */
#include "RecordingFileSystem.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "haldrin/base/Failure.h"

namespace haldrin::testing {
namespace {

std::string Overwrite(bool overwrite) { return overwrite ? " overwrite" : ""; }

std::string KindsOf(core::CopyKinds kinds) {
    if (kinds.Folders) return kinds.Files ? "folders+files" : "folders";
    return kinds.Files ? "files" : "nothing";
}

}  // namespace

core::Listing RecordingFileSystem::List(const std::string& folder) {
    enter("List " + folder);
    return inner_.List(folder);
}

bool RecordingFileSystem::IsSameFolder(const std::string& a, const std::string& b) {
    enter("IsSameFolder " + a + ", " + b);
    return inner_.IsSameFolder(a, b);
}

void RecordingFileSystem::PrepareCopy(const std::string& source, const std::string& destination,
                                      bool overwrite, core::CopyKinds kinds) {
    // Reads for example "PrepareCopy folders+files of /a -> /b overwrite".
    enter("PrepareCopy " + KindsOf(kinds) + " of " + source + " -> " + destination +
          Overwrite(overwrite));
    inner_.PrepareCopy(source, destination, overwrite, kinds);
}

void RecordingFileSystem::Copy(core::EntryKind kind, const std::string& source,
                               const std::string& destination, bool overwrite) {
    enter((kind == core::EntryKind::Folders ? "CopyFolders " : "CopyFiles ") + source + " -> " +
          destination + Overwrite(overwrite));
    inner_.Copy(kind, source, destination, overwrite);
}

void RecordingFileSystem::enter(std::string call) {
    calls_.push_back(std::move(call));
    // A copy, because an observer that calls back into this object could grow calls_ and
    // invalidate a reference into it.
    const std::string entered = calls_.back();
    if (observer_) observer_(entered);
    // Only matching calls advance seen_. From 0 with failOccurrence_ 2, the first match passes,
    // the second throws and later ones pass.
    if (failPrefix_ && entered.starts_with(*failPrefix_) && ++seen_ == failOccurrence_) {
        throw Failure("injected failure", entered, Errno(EIO));
    }
}

std::vector<std::string> RecordingFileSystem::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls_) {
        // Anchored at the start: "Copy" finds CopyFiles and CopyFolders but not PrepareCopy.
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
}

}  // namespace haldrin::testing
