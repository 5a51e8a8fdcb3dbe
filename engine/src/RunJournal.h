#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "haldrin/base/UniqueFd.h"

// What a copy run makes under temporary names, noted where it outlasts the run: a journal in the
// user's state folder ($XDG_STATE_HOME/haldrin/runs, else ~/.local/state/haldrin/runs). A run
// holds an exclusive lock on its journal while it lives, and removes the journal when it ends
// with nothing of its own left behind; a journal that no run holds is a killed run's, and the
// next run into the same destination puts back and removes what that run made, and nothing
// else: an entry merely named like a temporary is someone's own and stays. Noting is one write
// appended to a local file: it outlasts a kill of the process. What must outlast a power loss
// too is flushed to the journal's device before the disk can hold it: the names of temporaries
// (noted ahead, a batch at a time), folders of temporaries and their renames, and which
// temporary, its data already on its disk, is about to become which name. What a power loss or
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

    // A name for a temporary about to be made in `folder` (or in its folder of temporaries
    // `label`): names are noted ahead, a batch at a time (`fresh` makes each), and each batch is
    // flushed to the journal's device before any of its names is handed out, so that no
    // temporary can reach its disk before the note of it has reached the journal's. Where
    // nothing can be noted, a name from `fresh`, not noted.
    // `expected`, where not 0, is how many the run may make there at most: the first batch is
    // that many (within the batches' bounds).
    std::string NameAhead(std::string_view folder, std::string_view label,
                          const std::function<std::string()>& fresh, std::size_t expected = 0);
    // Entries about to be made and removed again: each `name` in `folder` (or in its folder of
    // temporaries `label`), all noted in one write and flushed to the journal's device before:
    // false where they could not be, and then none may be made.
    struct Placeholder {
        std::string folder;
        std::string label;
        std::string name;
    };
    bool MakingPlaceholders(const std::vector<Placeholder>& placeholders);
    // The temporary file or link `name` in `folder` (or in its folder of temporaries `label`
    // when that is not empty) was not made (with EEXIST: that name is someone else's).
    void NotMade(std::string_view folder, std::string_view label, std::string_view name);
    // The folder of temporaries `label` is about to be made in `folder` under that name (noted
    // on the journal's device first); it was not.
    void MakingFolder(std::string_view folder, std::string_view label);
    void NotMadeFolder(std::string_view folder, std::string_view label);
    // The folder of temporaries `label` is about to be renamed `to` (noted on the journal's
    // device first); it was.
    void RenamingFolder(std::string_view folder, std::string_view label, std::string_view to);
    void RenamedFolder(std::string_view folder, std::string_view label, std::string_view to);
    // The old file or link `name` is about to be moved aside as `aside`; it was not; the new one
    // has its name now, so that the old one aside is no longer the only copy of anything.
    void MovingAside(std::string_view folder, std::string_view name, std::string_view aside);
    void NotMovedAside(std::string_view folder, std::string_view name, std::string_view aside);
    void Replaced(std::string_view folder, std::string_view name, std::string_view aside);

    // The temporary `temp` in `folder` (or in its folder of temporaries `label`) is about to
    // become `name` in `folder`; its data is on its disk already.
    struct Becoming {
        std::string folder;
        std::string label;
        std::string temp;
        std::string name;
    };
    // Notes several such renames in one write and flushes it to the journal's device before
    // they are made: a power loss in the middle of a rename that first gives up the old name
    // and then renames the temporary (ntfs3 does so, and any driver's writes may reach the disk
    // out of order) leaves the name missing and the temporary whole, and the next run puts that
    // temporary under its name.
    void WillBecome(const std::vector<Becoming>& renames);

    // Something the run made could not be removed or put back: the journal stays, as a killed
    // run's, for the next run.
    void Keep() noexcept { keep_ = true; }

  private:
    void Note(char kind, std::string_view folder, std::string_view a, std::string_view b,
              bool durable = false);
    // Flushes what was written so far to the device, under mutex_; false where it fails.
    bool FlushLocked();
    bool Open();

    const std::string destination_;
    const std::string runs_;  // the folder of journals
    std::mutex mutex_;
    UniqueFd folder_;  // runs_, open
    UniqueFd fd_;
    std::string name_;
    bool failed_ = false;  // no journal could be made: nothing is noted
    bool named_ = false;   // the journal's own name is on its device
    struct Ahead {
        std::vector<std::string> names;  // noted, not yet handed out, the next one last
        std::size_t batch = 0;           // the size of the last batch
    };
    std::map<std::string, Ahead, std::less<>> ahead_;  // by folder, NUL, label
    std::atomic<bool> keep_{false};
};

// The folder of journals for this user.
std::string JournalFolder();

// Puts back and removes what killed runs into `destination` left, as their journals say: an old
// file moved aside goes back under its name where that is free, and goes where the new one holds
// the name; a temporary noted as about to become a name that is missing gets that name; other
// temporaries go, a folder of temporaries with them unless something else is in it.
// A folder another run has open (its shared lock) is left for a later run, and so is whatever
// cannot be done now. Never throws.
void ClearUpAfterKilledRuns(const std::string& destination) noexcept;

}  // namespace haldrin::engine
