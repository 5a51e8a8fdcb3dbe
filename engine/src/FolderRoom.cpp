#include "FolderRoom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "FolderHandles.h"
#include "NamingOrder.h"
#include "SysCalls.h"
#include "TemporaryFolders.h"
#include "TemporaryName.h"
#include "Unicode.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

constexpr std::size_t kUnitsPerSlot = 13;
constexpr std::size_t kPlaceholderLength = 255;
constexpr std::size_t kPlaceholderSlots =
    1 + (kPlaceholderLength + kUnitsPerSlot - 1) / kUnitsPerSlot;
// The slots of two long names of the longest kind, for gaps left between the run's entries.
constexpr std::size_t kSpareSlots = 2 * kPlaceholderSlots;
// A folder of temporaries: its "." and "..", and a few more than the workers hold.
constexpr std::size_t kSpareInFolderOfTemporaries = 16;

bool GrewFrom(int folder, off_t before) {
    struct stat st {};
    return Sys().Fstat(folder, &st) == 0 && st.st_size > before;
}

off_t SizeOf(int folder) {
    struct stat st {};
    return Sys().Fstat(folder, &st) == 0 ? st.st_size : 0;
}

}  // namespace

std::size_t FolderSlots(std::string_view name) {
    // In capitals, the short shape needs no long name (in small letters it does where the disk
    // is mounted with "shortname=mixed").
    if (IsTemporaryName(name) && !name.starts_with('.') &&
        std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        return 1;
    }
    const auto decoded = DecodeUtf8(name);
    const std::size_t units = decoded ? Utf16Length(*decoded) : name.size();
    return 1 + (units + kUnitsPerSlot - 1) / kUnitsPerSlot;
}

std::vector<std::size_t> SlotsWanted(const Plan& plan, const std::vector<bool>& ownTemporaries,
                                     unsigned workers) {
    std::vector<std::size_t> names(plan.folders.size(), 0);
    std::vector<std::size_t> files(plan.folders.size(), 0);
    for (const FileWork& file : plan.files) {
        if (file.existing == AtDestination::Nothing) names[file.folder] += FolderSlots(file.name);
        // One that looks the same is written only where its bytes turn out to differ: an
        // unchanged run makes no room.
        if (file.existing != AtDestination::MaybeSame) ++files[file.folder];
    }
    std::vector<std::size_t> wanted(plan.folders.size(), 0);
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        if (files[i] == 0 || !NamesInOrder(plan.disks[plan.folders[i].disk]->rules)) continue;
        // A temporary takes one slot while it lives; gone, it may leave a gap no long name fits.
        const std::size_t temporaries = i < ownTemporaries.size() && ownTemporaries[i]
                                            ? 2
                                            : std::min<std::size_t>(files[i], workers);
        wanted[i] = names[i] + 2 * temporaries + kSpareSlots;
    }
    return wanted;
}

std::size_t SlotsInFolderOfTemporaries(const Plan& plan, std::size_t folder, unsigned workers) {
    std::size_t files = 0;
    for (const FileWork& file : plan.files) {
        files += file.folder == folder && file.existing != AtDestination::MaybeSame ? 1 : 0;
    }
    return std::min<std::size_t>(files, workers) + kSpareInFolderOfTemporaries;
}

std::vector<std::string> PlaceholderNames(std::size_t slots) {
    std::vector<std::string> names;
    for (std::size_t made = 0; made < slots; made += kPlaceholderSlots) {
        std::string name = RandomTemporaryName();
        const std::string end = name.substr(name.size() - 4);
        name.resize(name.size() - end.size());
        name.push_back('-');
        name.resize(kPlaceholderLength - end.size(), 'x');
        name += end;
        names.push_back(std::move(name));
    }
    return names;
}

bool MakeRoom(int folder, const std::vector<std::string>& names, RunJournal* journal) {
    const off_t before = SizeOf(folder);
    std::vector<const std::string*> made;
    for (const std::string& name : names) {
        // Opened for reading only: on a disk mounted with "flush" the close of a file open for
        // writing writes the whole disk and waits a tenth of a second.
        const int fd = Sys().Openat(folder, name.c_str(),
                                    O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) break;
        ::close(fd);
        made.push_back(&name);
    }
    for (const std::string* name : made) {
        if (Sys().Unlinkat(folder, name->c_str(), 0) != 0 && journal != nullptr) journal->Keep();
    }
    if (made.empty() || !GrewFrom(folder, before)) return true;
    return Sys().Fsync(folder) == 0;
}

void GiveFoldersRoom(Plan& plan, TemporaryFolders& temporaries, unsigned workers) {
    const std::vector<std::size_t> wanted = SlotsWanted(plan, temporaries.Chosen(), workers);
    struct Room {
        std::size_t folder;  // its plan's folder
        int own = -1;  // its folder of temporaries, which `temporaries` keeps open; -1: itself
        std::vector<std::string> names;
    };
    std::vector<Room> rooms;
    std::vector<RunJournal::Placeholder> noted;
    const auto add = [&](Room room, std::string_view label) {
        for (const std::string& name : room.names) {
            noted.push_back({plan.folders[room.folder].destination, std::string(label), name});
        }
        rooms.push_back(std::move(room));
    };
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        if (wanted[i] == 0) continue;
        if (temporaries.Chosen(i)) {
            const Temporaries own = temporaries.For(i, plan.destination->Open(i));
            if (!own.label.empty()) {
                add({i, own.fd, PlaceholderNames(SlotsInFolderOfTemporaries(plan, i, workers))},
                    own.label);
            }
        }
        add({i, -1, PlaceholderNames(wanted[i])}, {});
    }
    if (rooms.empty()) return;
    RunJournal& journal = temporaries.Journal();
    // Unnoted, a placeholder left by a cut would stay for good: without the journal, no room.
    if (!journal.MakingPlaceholders(noted)) return;
    for (const Room& room : rooms) {
        const SharedFd open = room.own < 0 ? plan.destination->Open(room.folder) : SharedFd();
        if (!MakeRoom(room.own < 0 ? open->get() : room.own, room.names, &journal)) {
            ThrowErrno("flush to the device", plan.folders[room.folder].destination);
        }
    }
}

}  // namespace haldrin::engine
