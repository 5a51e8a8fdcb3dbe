#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FolderHandles.h"
#include "NamingOrder.h"
#include "Placement.h"
#include "Plan.h"
#include "RunJournal.h"
#include "haldrin/base/UniqueFd.h"

// Folders of the run's own for temporaries, inside destination folders that receive many files
// on a disk whose driver walks a folder's entries to find a name (DiskRules::walksFolders: exFAT,
// in the kernel and through FUSE, and the kernel's vfat). A temporary made there is looked for, and
// finds room, among a few entries instead of all of the big folder's; only the rename into place
// walks those, as a plain copy's one creation of the file does. mount.exfat-fuse puts every new or
// renamed entry at the front of its folder's walk, so the folder of temporaries is renamed after
// every few dozen temporaries, to stay near the front where reaching it is short. It also keeps the
// run's journal, in which every temporary of the run is noted.
namespace haldrin::engine {

// Which folders of `plan` get one: on a disk that walks folders, at least `fromFiles` files of
// the run to write (links are made in place).
std::vector<bool> FoldersForTemporaries(const Plan& plan, std::size_t fromFiles);

// How many files and links the run writes into each folder of `plan`.
std::vector<std::size_t> EntriesToWrite(const Plan& plan);

class TemporaryFolders {
  public:
    TemporaryFolders(Plan& plan, std::size_t fromFiles)
        : journal_(plan.folders[0].destination),
          plan_(plan),
          chosen_(FoldersForTemporaries(plan, fromFiles)),
          entries_(EntriesToWrite(plan)) {}
    TemporaryFolders(const TemporaryFolders&) = delete;
    TemporaryFolders& operator=(const TemporaryFolders&) = delete;
    ~TemporaryFolders() { RemoveAll(); }

    // Where to make a temporary for a file of the plan's folder `folder`, open as
    // `destination`: its folder of temporaries, made on first use, or `destination` itself
    // where it gets none or it cannot be made.
    Temporaries For(std::size_t folder, const SharedFd& destination);

    // Whether the plan's folder `folder` gets a folder of temporaries, and the list of all.
    bool Chosen(std::size_t folder) const { return chosen_[folder]; }
    const std::vector<bool>& Chosen() const { return chosen_; }
    RunJournal& Journal() { return journal_; }

    // How what is made in the plan's folder `folder` itself is noted.
    Noting NotingFor(std::size_t folder) {
        return {&journal_, plan_.folders[folder].destination, &plan_.folders[folder].temporaries,
                entries_[folder], NamesInOrder(plan_.disks[plan_.folders[folder].disk]->rules)};
    }

    // Removes the folders of temporaries, empty once every file is in place, so that their
    // parents' times can be set after. What cannot be removed is left for the next run, which
    // removes it as a killed run's (the journal stays).
    void RemoveAll() noexcept;

  private:
    struct Own {
        SharedFd parent;  // keeps the parent, and with it its shared lock, open meanwhile
        UniqueFd fd;
        std::string label;  // its first name, by which the journal knows it
        std::string name;
        std::size_t made = 0;
    };

    RunJournal journal_;  // first: it outlives everything noted in it
    Plan& plan_;
    const std::vector<bool> chosen_;
    const std::vector<std::size_t> entries_;  // files and links to write, by folder
    std::mutex mutex_;
    std::map<std::size_t, Own> own_;
    std::vector<std::size_t> failed_;  // could not be made: the folder itself is used
};

}  // namespace haldrin::engine
