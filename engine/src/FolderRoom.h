#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Placement.h"
#include "Plan.h"

// Room made in folders of the kernel's vfat before a run writes into them.
//
// A vfat folder grows by a cluster when a new entry finds no free slots in it: its last cluster
// is linked to the new one in one block of the FAT, while the new one's own end-of-chain mark may
// lie in another, and the kernel writes both whenever and in whatever order. Cut in between, the
// folder is linked to a cluster the FAT calls free: it reads as an I/O error, and the kernel turns
// the disk read-only. vfat never gives back what a folder grew by, so each folder the run writes
// into is made to grow at once, before the first file, by as much as the run may take in it:
// entries of long names are made and removed again (noted in the run's journal first), then the
// folder is flushed where it grew (its fsync writes the folder's blocks, then the FAT, then asks
// the device to keep them). The run's names and temporaries then take slots that are free.
namespace haldrin::engine {

class TemporaryFolders;

// How many slots (32-byte entries) of a vfat folder the name `name` takes at most: its short
// entry and one for every 13 UTF-16 units of its long name; a name of the short temporaries'
// shape in capitals takes only its short entry.
std::size_t FolderSlots(std::string_view name);

// How many slots the run may take in each folder of `plan` on the kernel's vfat, 0 elsewhere and
// where nothing is written (files that look the same as their source do not count): each new
// name's (a name that is taken keeps its entry), each
// temporary that its `workers` may hold there at once, and where the folder gets a folder of
// temporaries (`ownTemporaries`), that one's entry and its next name instead; then as much
// again as the temporaries may leave in gaps too small for a long name, and two long names more.
std::vector<std::size_t> SlotsWanted(const Plan& plan, const std::vector<bool>& ownTemporaries,
                                     unsigned workers);

// How many slots a folder of temporaries of the plan's folder `folder` may take at once: a
// temporary for each worker, no more than the folder's files, and a few more.
std::size_t SlotsInFolderOfTemporaries(const Plan& plan, std::size_t folder, unsigned workers);

// The placeholders that make room for `slots` slots: names of 255 characters, 21 slots each,
// starting ".haldrin-" and each one drawn anew.
std::vector<std::string> PlaceholderNames(std::size_t slots);

// Makes the placeholders `names` in the open folder `folder` and removes them again, then
// flushes the folder where it grew (its size, which on vfat is that of its clusters). A
// placeholder that cannot be made ends the making (the room is a precaution: the run goes on);
// one that cannot be removed keeps the run's journal for the next run. False where the folder's
// flush failed (errno set).
bool MakeRoom(int folder, const std::vector<std::string>& names, RunJournal* journal);

// Gives every folder of `plan` on the kernel's vfat the room SlotsWanted counts, and the folders
// of temporaries that `temporaries` will use there theirs (made now): all the placeholders noted
// in the journal in one flush. Throws Failure where a folder that grew cannot be flushed.
void GiveFoldersRoom(Plan& plan, TemporaryFolders& temporaries, unsigned workers);

}  // namespace haldrin::engine
