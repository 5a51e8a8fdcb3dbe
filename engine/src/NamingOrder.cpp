#include "NamingOrder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "SysCalls.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

// One file of a naming: what held its name before, open, so that its clusters stay taken until
// the new entry is on the device.
struct Held {
    Naming* file;
    std::exception_ptr* error;
    UniqueFd old;
    bool replaces = false;  // the name was taken: `old` is what had it
};

void Rename(Held& held) {
    Naming& file = *held.file;
    try {
        RenameInto(file.from, *file.temp, file.folder, *file.name, *file.path, file.ifTaken,
                   file.noting);
        file.renamed = true;
    } catch (...) {
        *held.error = std::current_exception();
    }
}

// Writes the renamed file's entry, with its clusters and size, then lets the old file go.
void FlushEntry(Held& held) {
    if (Sys().Fdatasync(held.file->fd) != 0) {
        *held.error =
            std::make_exception_ptr(Failure("flush to the device", *held.file->path, Errno(errno)));
    }
    (void)held.old.close();
}

ino_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Calls `work` for each value of `items` at once, each on a thread of its own but the last,
// and returns when all have.
template <typename Items, typename Work>
void SideBySide(Items& items, const Work& work) {
    std::vector<std::jthread> threads;
    auto last = items.end();
    if (last == items.begin()) return;
    --last;
    for (auto it = items.begin(); it != last; ++it) {
        try {
            threads.emplace_back([&work, &value = it->second] { work(value); });
        } catch (const std::system_error&) {
            work(it->second);
        }
    }
    work(last->second);
}

}  // namespace

bool NamesInOrder(const DiskRules& rules) noexcept {
    return rules.family == DiskFamily::Fat && !rules.throughDaemon;
}

NamingTurns& NamingTurns::Of(dev_t device) {
    static std::mutex mutex;
    static std::map<dev_t, std::unique_ptr<NamingTurns>> turns;
    const std::scoped_lock lock(mutex);
    std::unique_ptr<NamingTurns>& found = turns[device];
    if (!found) found = std::make_unique<NamingTurns>();
    return *found;
}

void NamingTurns::Name(Naming& file) {
    Waiting mine{&file, nullptr};
    std::unique_lock lock(mutex_);
    asked_.push_back(&mine);
    changed_.notify_all();
    while (!mine.done) {
        if (naming_ || writing_ > 0 || toWrite_ > 0) {
            changed_.wait(lock);
            continue;
        }
        std::vector<Waiting*> files;
        files.swap(asked_);
        naming_ = true;
        ++namings_;
        lock.unlock();
        NameTogether(files);
        lock.lock();
        for (Waiting* waiting : files) waiting->done = true;
        naming_ = false;
        changed_.notify_all();
    }
    if (mine.error) std::rethrow_exception(mine.error);
}

void NamingTurns::NameTogether(const std::vector<Waiting*>& files) noexcept {
    // The fsync of a folder writes that folder's entries and every changed block of the FAT,
    // no file's entry: the FAT then holds every cluster of these files. The folder of a
    // temporary holds nothing that could point into the FAT before it: temporaries' entries
    // without clusters, the entries of earlier namings dropped.
    if (Sys().Fsync(files.front()->file->from) != 0) {
        const int error = errno;
        for (Waiting* waiting : files) {
            waiting->error = std::make_exception_ptr(
                Failure("flush to the device", *waiting->file->path, Errno(error)));
        }
        return;
    }
    std::vector<Held> held;
    held.reserve(files.size());
    for (Waiting* waiting : files) {
        Naming& file = *waiting->file;
        Held& one = held.emplace_back(Held{&file, &waiting->error, {}});
        one.old = UniqueFd(Sys().Openat(file.folder, file.name->c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        one.replaces = static_cast<bool>(one.old);
    }
    // Each folder's files in turn, the folders side by side: a file's flush writes the block of
    // its own folder that holds its entry, and the FAT, nothing of another folder. In a folder,
    // a taken name shows the old file until the new entry is written: those are renamed
    // together and flushed after. A free name shows an entry without clusters until its flush,
    // and any flush of the block it lies in writes it: each is flushed before the next rename.
    std::map<ino_t, std::vector<Held*>> byFolder;
    for (Held& one : held) byFolder[InodeOf(one.file->folder)].push_back(&one);
    SideBySide(byFolder, [](const std::vector<Held*>& folder) {
        for (Held* one : folder) {
            if (one->replaces) Rename(*one);
        }
        for (Held* one : folder) {
            if (one->replaces && one->file->renamed) FlushEntry(*one);
        }
        for (Held* one : folder) {
            if (one->replaces) continue;
            Rename(*one);
            if (one->file->renamed) FlushEntry(*one);
        }
    });
    // The folders that got a new name: its long name's slots may lie in the block before its
    // entry, until then the short name stands alone. Where a name was taken, its slots are
    // the old ones; a temporary's entry, dropped, never had clusters.
    std::map<ino_t, std::pair<int, int>> folders;  // the descriptor, the error of its flush
    for (const Held& one : held) {
        if (one.file->renamed && !one.replaces) {
            folders.emplace(InodeOf(one.file->folder), std::pair{one.file->folder, 0});
        }
    }
    SideBySide(folders, [](std::pair<int, int>& folder) {
        if (Sys().Fsync(folder.first) != 0) folder.second = errno;
    });
    for (Held& one : held) {
        if (!one.file->renamed || one.replaces || *one.error) continue;
        const int error = folders[InodeOf(one.file->folder)].second;
        if (error != 0) {
            *one.error = std::make_exception_ptr(
                Failure("flush to the device", *one.file->path, Errno(error)));
        }
    }
}

NamingTurns::Writing::Writing(NamingTurns& turns) : turns_(turns) {
    std::unique_lock lock(turns_.mutex_);
    ++turns_.toWrite_;
    turns_.changed_.wait(lock, [this] { return !turns_.naming_; });
    --turns_.toWrite_;
    ++turns_.writing_;
}

NamingTurns::Writing::~Writing() {
    const std::scoped_lock lock(turns_.mutex_);
    --turns_.writing_;
    turns_.changed_.notify_all();
}

std::size_t NamingTurns::Namings() const {
    const std::scoped_lock lock(mutex_);
    return namings_;
}

std::size_t NamingTurns::Asked() const {
    const std::scoped_lock lock(mutex_);
    return asked_.size();
}

}  // namespace haldrin::engine
