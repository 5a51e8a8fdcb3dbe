#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinHandle.h"
#include "WinNames.h"
#include "haldrin/engine/CopyEngine.h"

// What a run on Windows will write, looked at and checked whole before anything is written.
// Included only by the engine's Windows files, after <windows.h>.
namespace haldrin::engine::win {

// What the destination's volume holds, from its name and flags.
struct Volume {
    win::Folding folding = win::Folding::Ntfs;
    bool holdsLinks = true;
    std::uint64_t largestFile = UINT64_MAX;
    std::size_t longestName = 255;
    std::uint64_t cluster = 4096;
    std::string name = "destination";
    // One people carry away: the FAT family, exFAT, and any removable or USB disk.
    bool carried = false;
};

struct PlanFolder {
    std::wstring source;
    std::wstring destination;  // from the destination's real path
    std::size_t parent = 0;
    bool existed = false;
    FileId id{};  // the destination folder's, once known
    LARGE_INTEGER lastWrite{};
    DWORD attributes = 0;
    Handle handle;  // held from when it is made or opened until the run ends
};

struct PlanItem {
    std::size_t folder = 0;
    std::wstring source;
    std::wstring destination;
    bool link = false;
    bool linkToFolder = false;
    std::uint64_t size = 0;
    LARGE_INTEGER lastWrite{};
    DWORD attributes = 0;
    bool replaces = false;
    std::vector<unsigned char> reparse;  // a link's own data
};

struct Plan {
    std::vector<PlanFolder> folders;  // [0]: the destination itself
    std::vector<PlanItem> files;
    std::wstring destinationPath;  // as given, long form
    Volume volume;
    bool overwrite = false;
    bool symbolicLinks = false;
};

struct Selection {
    const NameFilter* folders = nullptr;
    const NameFilter* files = nullptr;
};

// Plans the copy of what `selection` takes from `sourceFolder` into `destination`: throws
// Failure, before anything is written, for everything the contract refuses.
Plan MakePlan(const std::string& sourceFolder, const Selection& selection,
              const std::string& destination, bool overwrite);

// The reparse tag of a link's data, and a symbolic link's target as CreateSymbolicLinkW takes it
// (`path`, the link, in failures).
std::uint32_t ReparseTag(const std::vector<unsigned char>& data);
std::wstring SymbolicLinkTarget(const std::vector<unsigned char>& data, const std::wstring& path);

}  // namespace haldrin::engine::win
