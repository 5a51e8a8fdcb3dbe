#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RunJournal.h"
#include "haldrin/base/UniqueFd.h"

// Putting a file in place so that whoever looks, even after a crash, finds the old file whole or
// the new one whole, never a part.
namespace haldrin::engine {

class NamingTurns;

// Where a run notes what it makes under temporary names in one destination folder: its journal
// (none: nothing is noted, and nothing of it is ever removed by another run), the folder's path,
// and the names in it shaped like a temporary's when the run began, which it keeps clear of;
// and how many temporaries the run may make there at most (its files and links to write), so
// that the journal can note their names ahead in as few flushes as it takes (0: not known).
struct Noting {
    RunJournal* journal = nullptr;
    std::string_view folder;
    const std::vector<std::string>* taken = nullptr;
    std::size_t expected = 0;
    // Temporaries in the short shape (RandomShortTemporaryName): on the kernel's vfat.
    bool shortNames = false;
};

// What becomes of an entry that already has the name a new one is put in place under.
enum class IfTheNameIsTaken { Refuse, Replace };

// Whether the destination's name was taken when the copy was planned.
enum class NameWhenPlanned { Free, Taken };

// How the file being written is made: without a name where the file system allows it, or always
// under a temporary name; and its permission bits at creation (the umask applies).
enum class TemporaryNaming { NamelessWherePossible, AlwaysNamed };
struct NewFileShape {
    TemporaryNaming naming = TemporaryNaming::NamelessWherePossible;
    mode_t mode = 0600;
    // Opened for reading as well, so that it can be kept open for the read-back (KeepOpen).
    bool readable = false;
};

// Where a file's temporary is made: `fd`, the destination folder itself, or the folder of
// temporaries `label` (its first name) inside it (TemporaryFolders).
struct Temporaries {
    int fd;
    Noting noting;
    std::string_view label;  // empty: the destination folder itself
};

// A file being written for the entry `name` in the open folder `folder`. Where the file system
// allows it, the file has no name until it is complete (O_TMPFILE); elsewhere it is written
// under a temporary name ".haldrin-XXXXXX.tmp" in `temporaries`, noted in the run's journal
// before it is made (MakeUnderTemporaryName). On failure the temporary is closed, then removed.
class PendingFile {
  public:
    // `nameless`: whether the file system may have nameless files; set to false when it has
    // none.
    PendingFile(int folder, const Temporaries& temporaries, const std::string& name,
                const std::string& path, std::atomic<bool>& nameless, NewFileShape shape);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const noexcept { return fd_.get(); }

    // Flushes the complete file's data to the device (fdatasync), once: after it, nothing more
    // may be written into the file. Throws Failure naming the file where the flush fails. Where
    // the file is named in order (NameInOrder), only its data is written here: its entry and
    // the FAT wait for its naming.
    void Flush();

    // Takes the file as flushed: its whole disk was, by a flush that started once the file was
    // complete and whose result was checked (DiskFlushes).
    void FlushedWithItsDisk() noexcept { flushed_ = true; }

    // Names the file through `turns`, those of a disk whose renames reach the device in an
    // order of their own (NamingOrder.h): the file stays open until it has its name, and is
    // closed between namings.
    void NameInOrder(NamingTurns* turns) noexcept { inOrder_ = turns; }

    // Gives the complete file the destination's name, after its flush (made here if it was not
    // yet): a flush that fails leaves the name as it was. `closed`, where given, is called once
    // the file is closed and before it gets that name, with the folder and the name it has then
    // (its temporary's; a nameless file that gets the destination's name directly has it
    // already).
    using WhenClosed = std::function<void(int folder, const std::string& name)>;
    void Place(NameWhenPlanned planned, IfTheNameIsTaken ifTaken, const WhenClosed& closed = {});

    // The rename that Place is to make, for the run's journal: where the file has a temporary
    // by now and its run a journal, the journal and the rename; else no journal.
    std::pair<RunJournal*, RunJournal::Becoming> Becoming() const;

    // Place keeps the old file it replaces open (read only), for TakeReplaced: while it is open
    // the disk keeps its record and its clusters, so that a flush of the disk that covers the
    // rename can come first (a driver that frees them at once may write that to the disk before
    // the folder's new entry, leaving the name on a freed record: ntfs3, exFAT).
    void HoldReplaced() noexcept { holdReplaced_ = true; }
    UniqueFd TakeReplaced() noexcept { return std::move(replaced_); }

    // Place keeps the file, made readable (NewFileShape::readable) under a temporary name, open
    // through a descriptor of its own, for TakeKept, where it puts the file in place by a
    // rename: the file's own descriptor is still closed before the rename, and its close still
    // hears of a late write error. Where the file has no second descriptor, nothing is kept.
    void KeepOpen() noexcept { keepOpen_ = true; }
    UniqueFd TakeKept() noexcept { return std::move(kept_); }

  private:
    void LinkTemporary();
    void PlaceInOrder(IfTheNameIsTaken ifTaken, const WhenClosed& closed);

    int folder_;
    Temporaries temporaries_;  // where temp_ is
    const std::string& name_;
    const std::string& path_;
    UniqueFd fd_;
    std::string temp_;  // empty while the file has no name
    bool flushed_ = false;
    bool holdReplaced_ = false;
    UniqueFd replaced_;  // the old file the name had, where it is held
    bool keepOpen_ = false;
    UniqueFd kept_;  // the file itself, kept open once it has its name
    NamingTurns* inOrder_ = nullptr;
};

// Puts the complete entry `temp` of the open folder `from` in place as `name` in `folder` (the
// same folder or its parent). Where the disk will not rename onto a taken name (fusefat 0.3) and
// the name may be replaced, the old file or link is moved aside under a temporary name in
// `folder` first, noted in `noting`'s journal before and after, and removed once the new
// one has the name: should the run be killed in between, the next run puts the old one back
// under its name, or removes it where the new one got the name. Throws Failure naming `path`.
void RenameInto(int from, const std::string& temp, int folder, const std::string& name,
                const std::string& path, IfTheNameIsTaken ifTaken, const Noting& noting = {});

// Removes the entry `name` of `folder`, a file the run wrote and has closed; tried again for a
// while where the disk answers that it is busy (a daemon that has not yet heard of the close).
// False, with errno set, where it stays.
bool RemoveClosed(int folder, const std::string& name);

// A fresh temporary name: ".haldrin-" six letters or digits ".tmp", or the short shape where
// `noting` asks for it; not one of `noting`'s taken.
std::string TemporaryName(const Noting& noting = {});

// Calls `make` with fresh temporary names until it makes an entry (true) under one in the folder
// `noting` names, or in its folder of temporaries `label`, and returns that name; or until it
// fails other than with EEXIST: then returns "" with errno set. Each name is noted in the
// journal (on its device) before `make` tries it (RunJournal::NameAhead), and noted as not made
// when it is not, so that the journal never holds as the run's what someone else made.
std::string MakeUnderTemporaryName(const Noting& noting, std::string_view label,
                                   const std::function<bool(const char* name)>& make);

}  // namespace haldrin::engine
