#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "haldrin/base/UniqueFd.h"

// What a copy run makes under temporary names, noted where it outlasts the run: a journal in the
// user's state folder ($XDG_STATE_HOME/haldrin/runs, else ~/.local/state/haldrin/runs). A run
// holds an exclusive lock on its journal while it lives, and removes the journal when it ends
// with nothing of its own left behind; a journal that no run holds is a killed run's, and the
// next run into the same destination puts back and removes what that run made, and nothing
// else: an entry merely named like a temporary is someone's own and stays. Noting is one write
// to a local file without a flush: it outlasts a kill of the process. What a power loss or
// another machine leaves unnoted is left where it is, never removed.
namespace haldrin::engine {

class RunJournal {
  public:
    // `destination`: the run's destination folder as the run was given it; every folder noted is
    // given by its path, which begins with that. Nothing is written until something is noted.
    explicit RunJournal(std::string destination);
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // The temporary file or link `name` is about to be made in the destination folder `folder`,
    // or in its folder of temporaries `label` when that is not empty; it was not made (with
    // EEXIST: that name is someone else's).
    void Making(std::string_view folder, std::string_view label, std::string_view name);
    void NotMade(std::string_view folder, std::string_view label, std::string_view name);
    // The folder of temporaries `label` is about to be made in `folder` under that name; it was
    // not.
    void MakingFolder(std::string_view folder, std::string_view label);
    void NotMadeFolder(std::string_view folder, std::string_view label);
    // The folder of temporaries `label` is about to be renamed `to`; it was.
    void RenamingFolder(std::string_view folder, std::string_view label, std::string_view to);
    void RenamedFolder(std::string_view folder, std::string_view label, std::string_view to);
    // The old file or link `name` is about to be moved aside as `aside`; it was not; the new one
    // has its name now, so that the old one aside is no longer the only copy of anything.
    void MovingAside(std::string_view folder, std::string_view name, std::string_view aside);
    void NotMovedAside(std::string_view folder, std::string_view name, std::string_view aside);
    void Replaced(std::string_view folder, std::string_view name, std::string_view aside);

    // Something the run made could not be removed or put back: the journal stays, as a killed
    // run's, for the next run.
    void Keep() noexcept { keep_ = true; }

  private:
    void Note(char kind, std::string_view folder, std::string_view a, std::string_view b);
    bool Open();

    const std::string destination_;
    const std::string runs_;  // the folder of journals
    std::mutex mutex_;
    UniqueFd folder_;  // runs_, open
    UniqueFd fd_;
    std::string name_;
    bool failed_ = false;  // no journal could be made: nothing is noted
    std::atomic<bool> keep_{false};
};

// The folder of journals for this user.
std::string JournalFolder();

// Puts back and removes what killed runs into `destination` left, as their journals say: an old
// file moved aside goes back under its name where that is free, and goes where the new one holds
// the name; temporaries go, a folder of temporaries with them unless something else is in it.
// A folder another run has open (its shared lock) is left for a later run, and so is whatever
// cannot be done now. Never throws.
void ClearUpAfterKilledRuns(const std::string& destination) noexcept;

}  // namespace haldrin::engine
