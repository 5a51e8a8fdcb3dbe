// <windows.h> comes first: the engine's Windows headers use its types.
// clang-format off
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "../TemporaryName.h"
#include "WinFiles.h"
#include "WinJournal.h"
#include "WinPlan.h"
#include "WinText.h"
#include "WinWriting.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using win::FileId;
using win::Handle;
using win::JoinPath;
using win::kKeptAttributes;
using win::kShareAll;
using win::Plan;
using win::PlanItem;
using win::Selection;
using win::ThrowLastError;

// Both PlannedCopy and CopyEntries get their plan here. Clearing up comes first, so that the plan
// is made from the destination as it stands afterwards.
Plan ClearUpAndPlan(const std::string& sourceFolder, const Selection& selection,
                    const std::string& destination, bool overwrite) {
    {
        const std::wstring given = win::LongPath(destination);
        // Backup semantics are what let CreateFileW open a folder. A link at the end is followed,
        // so RealPathOr sees the folder it leads to. A destination that cannot be opened is no
        // failure here: the clearing up is skipped and MakePlan still runs.
        Handle top(::CreateFileW(given.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (top) win::ClearUpAfterKilledRuns(win::RealPathOr(top.get(), given));
    }
    return win::MakePlan(sourceFolder, selection, destination, overwrite);
}

}  // namespace

// What the two calls of Copy share: one plan, made in the constructor, and which passes have been
// started.
struct PlannedCopy::Run {
    Plan plan;
    CopyOptions options;
    bool foldersDone = false;
    bool filesDone = false;
};

PlannedCopy::PlannedCopy(const std::string& sourceFolder, const NameFilter& folders,
                         const NameFilter& files, const std::string& destination, bool overwrite,
                         const CopyOptions& options)
    : run_(std::make_unique<Run>(Run{
          ClearUpAndPlan(sourceFolder, {&folders, &files}, destination, overwrite), options})) {}

// Defined here, where Run is complete, as the unique_ptr needs to delete it.
PlannedCopy::~PlannedCopy() = default;

// The folders go first or not at all: the files may be copied alone, but once they have been
// started a call for the folders throws.
void PlannedCopy::Copy(CopyKind kind) {
    Run& run = *run_;
    Plan& plan = run.plan;
    const std::string destination = win::ShownPath(plan.destinationPath);
    const std::string source = win::ShownPath(plan.folders[0].source);
    if (kind == CopyKind::Folders) {
        if (run.foldersDone || run.filesDone) {
            throw Failure("copy the folders into", destination,
                          "they are copied once, before the files");
        }
        // Set before anything can fail, so a pass that threw cannot be run again on the same plan.
        run.foldersDone = true;
        // Entry 0 is the source folder itself, so a size of 1 means that no folder below it was
        // chosen.
        if (plan.folders.size() == 1) {
            throw Failure("copy", source, "no entry of the folder is to be copied");
        }
        win::Write(plan, true, false, run.options);
        return;
    }
    if (run.filesDone) throw Failure("copy the files into", destination, "they are copied once");
    run.filesDone = true;
    // Only files directly in the source folder (folder index 0) count; a plan whose files all lie
    // in subfolders throws here.
    const bool anyTop = std::any_of(plan.files.begin(), plan.files.end(),
                                    [](const PlanItem& item) { return item.folder == 0; });
    if (!anyTop) throw Failure("copy", source, "no entry of the folder is to be copied");
    win::Write(plan, false, true, run.options);
}

void CopyEntries(CopyKind kind, const std::string& sourceFolder, const NameFilter& matches,
                 const std::string& destination, bool overwrite, const CopyOptions& options) {
    // Selection keeps only addresses, so this filter has to be a local that outlives the making of
    // the plan.
    const NameFilter none;
    const Selection selection =
        kind == CopyKind::Folders ? Selection{&matches, &none} : Selection{&none, &matches};
    Plan plan = ClearUpAndPlan(sourceFolder, selection, destination, overwrite);
    const bool folders = kind == CopyKind::Folders;
    win::Write(plan, folders, !folders, options);
}

void ReplaceFileContents(const std::string& path, std::string_view contents) {
    const std::wstring target = win::LongPath(path);
    // The temporary is made beside the target, so putting it in place stays within one folder. A
    // target ending in \data\list.txt gives the folder ending in \data.
    const std::wstring folder = target.substr(0, target.rfind(L'\\'));
    const DWORD old = ::GetFileAttributesW(target.c_str());
    // The owner must be able to write the file again: never read-only; hidden stays hidden.
    DWORD attributes = old == INVALID_FILE_ATTRIBUTES
                           ? FILE_ATTRIBUTE_NORMAL
                           : old & (kKeptAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    // Masking can leave no bit at all; Windows spells "no attributes" as FILE_ATTRIBUTE_NORMAL.
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    std::wstring temporary;
    Handle file;
    // CREATE_NEW never opens an existing file, so a taken name only costs another try: attempts 0
    // to 16, 17 names in all. Any other error throws at once.
    for (int attempt = 0; !file; ++attempt) {
        temporary = JoinPath(folder, win::Widen(RandomTemporaryName()));
        file = Handle(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    attributes, nullptr));
        if (!file && (::GetLastError() != ERROR_FILE_EXISTS || attempt == 16)) {
            ThrowLastError("write", temporary);
        }
    }
    try {
        std::string_view rest = contents;
        while (!rest.empty()) {
            DWORD wrote = 0;
            // WriteFile counts in a DWORD, so the size is capped before the cast. 2.5 MiB goes out
            // as 1, 1 and 0.5 MiB when each write is complete; after a short write the loop
            // resumes where it stopped.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
            if (!::WriteFile(file.get(), rest.data(), chunk, &wrote, nullptr) || wrote == 0) {
                ThrowLastError("write", temporary);
            }
            rest.remove_prefix(wrote);
        }
        // The contents must be on disk before the target's name leads to them.
        if (!::FlushFileBuffers(file.get())) ThrowLastError("write", temporary);
        // The handle shares nothing, so it must be closed before the file can be renamed by its
        // path.
        file.reset();
        win::PutInPlaceByPath(temporary, target);
    } catch (...) {
        // Closed first, as an open unshared handle would make the deletion fail.
        file.reset();
        ::DeleteFileW(temporary.c_str());
        throw;
    }
    // This makes the new name itself durable. A failure here is thrown although the new contents
    // are already in place.
    Handle parent = win::HoldFolder(folder);
    if (!parent || !::FlushFileBuffers(parent.get())) ThrowLastError("flush the folder", folder);
}

bool IsSameFolder(const std::string& a, const std::string& b) {
    const auto open = [](const std::string& path) {
        const std::wstring wide = win::LongPath(path);
        // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link to a folder and the folder itself
        // give the same id.
        Handle handle(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handle) ThrowLastError("find the folder", wide);
        FILE_BASIC_INFO basic{};
        const bool folder =
            ::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A path that opens but is no folder gives no id, and so the answer false; one that cannot
        // be opened throws.
        return folder ? win::IdOf(handle.get()) : std::nullopt;
    };
    const std::optional<FileId> first = open(a);
    const std::optional<FileId> second = open(b);
    // Both must have an id, since two empty optionals would compare equal.
    return first && second && *first == *second;
}

}  // namespace haldrin::engine
