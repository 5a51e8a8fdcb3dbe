#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "DiskRules.h"
#include "Placement.h"

// The order in which a file's name reaches the device on the kernel's vfat.
//
// There a file's clusters are taken in the table of clusters (the FAT) as it is written, and its
// directory entry gets its first cluster and its size only when the file's inode is written back
// (by its fsync, by a syncfs, by the flusher, or by its last close on a disk mounted with
// "flush"). fsync writes the entry first and the FAT after it, so a cut between leaves an entry
// on clusters the FAT calls free: the kernel turns such a disk read-only as soon as the entry is
// removed. A rename gives the new name an entry without clusters, drops the temporary's entry and,
// when the name was taken, frees the old file's clusters as soon as nobody holds it; all three
// only in the cache, from where any flush of the disk writes them in whatever order.
//
// So on such a disk a temporary's entry is never written with its clusters: the file is not
// closed and not flushed before it has its name. Its data is written, then the FAT of every file
// ready for its name is flushed at once, then each is renamed and its entry flushed (fdatasync)
// while the file it replaces is held open, so that the old clusters are freed only after the new
// entry is on the device. A name that was free shows no clusters between its rename and that
// flush: nothing else may write the disk then, so a new name is renamed and flushed before the
// next one is renamed; names that replace another file show the old one until their flush and are
// renamed together. What else writes the disk meanwhile (the close of a written file, on a disk
// mounted with "flush" a write of the whole disk) waits for a naming under way, and a naming
// waits for those under way.
namespace haldrin::engine {

// Whether the files of a disk with `rules` are named in that order: the kernel's vfat.
bool NamesInOrder(const DiskRules& rules) noexcept;

// A complete file to be put in place: its temporary `temp` in the open folder `from`, still open
// for writing as `fd`, whose data is on the device; its name `name` in the open folder `folder`.
struct Naming {
    int from = -1;
    const std::string* temp = nullptr;
    int folder = -1;
    const std::string* name = nullptr;
    const std::string* path = nullptr;  // in messages
    IfTheNameIsTaken ifTaken = IfTheNameIsTaken::Refuse;
    Noting noting;
    int fd = -1;
    bool renamed = false;  // set by the naming: the file has the name, whatever failed after
};

// The turns of one device: namings, each for as many files as are ready, one at a time, and
// between them the other writes of the disk, any number at once. A write waits while a naming is
// under way; a naming waits for the writes under way and for those that waited for the last
// naming (the closes of its files): so namings and the closes of their files take turns, and
// each naming takes every file that became ready meanwhile.
class NamingTurns {
  public:
    // The turns of the device `device`, one object for the life of the process.
    static NamingTurns& Of(dev_t device);

    // Puts `file` in place in the next naming, made by whichever of the files waiting for it
    // comes first, and returns once it has ended: the file has its name and its entry is on
    // the device, or the Failure that kept it is thrown (the temporary keeps its name where
    // the rename was not made). Files failed alike: the flush of the FAT or the rename.
    void Name(Naming& file);

    // Held while the disk is written other than by a naming.
    class Writing {
      public:
        explicit Writing(NamingTurns& turns);
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

      private:
        NamingTurns& turns_;
    };

    // How many namings have been made (each for one file or more), and how many files wait for
    // the next.
    std::size_t Namings() const;
    std::size_t Asked() const;

  private:
    struct Waiting {
        Naming* file;
        std::exception_ptr error;
        bool done = false;
    };
    static void NameTogether(const std::vector<Waiting*>& files) noexcept;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiting*> asked_;
    bool naming_ = false;
    int writing_ = 0;
    int toWrite_ = 0;  // writes waiting for the naming under way
    std::size_t namings_ = 0;
};

}  // namespace haldrin::engine
