// Room made in the folders of the kernel's vfat before a run writes into them: how many slots a
// name takes, how many a run may take in each folder, and the making of it (entries made and
// removed again, then the folder flushed where it grew); and the temporaries' short names there,
// which take one entry each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FolderRoom.h"
#include "Plan.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TemporaryName.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

std::string Repeat(const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

TEST(FolderRoomTest, ANameTakesItsShortEntryAndOneSlotForEveryThirteenUnitsOfItsLongName) {
    const struct {
        std::string name;
        std::size_t slots;
    } cases[] = {
        {"a.txt", 2},
        {Repeat("a", 13), 2},
        {Repeat("a", 14), 3},
        {Repeat("x", 255), 21},
        // Counted in UTF-16 units, not bytes nor characters.
        {Repeat("\xC3\xBC", 13), 2},         // ü: two bytes, one unit
        {Repeat("\xF0\x9F\x98\x80", 7), 3},  // an emoji: four bytes, two units
        {".haldrin-abc123.tmp", 3},
        // The short temporaries: their short entry alone.
        {RandomShortTemporaryName(), 1},
        // In small letters it needs its long name where the disk keeps the case it was given.
        {"hlab12cd.tmp", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FolderSlots(c.name), c.slots) << c.name;
    }
}

TEST(FolderRoomTest, TemporariesOfBothShapesAreKnownAndNearMissesAreNot) {
    for (int i = 0; i < 50; ++i) {
        const std::string name = RandomShortTemporaryName();
        ASSERT_EQ(name.size(), 12U) << name;
        EXPECT_TRUE(name.starts_with("HL") && name.ends_with(".TMP")) << name;
        for (const char c : name.substr(2, 6)) {
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << name;
        }
        EXPECT_TRUE(IsTemporaryName(name)) << name;
    }
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".haldrin-abc123.tmp", true}, {"HLAB12CD.TMP", true},   {"hlab12cd.tmp", true},
        {"HLAB12C.TMP", false},        {"HLAB12CDE.TMP", false}, {"HLAB-2CD.TMP", false},
        {"HXAB12CD.TMP", false},       {"HLAB12CD.TXT", false},  {"HALDRI~1.TMP", false},
        {".haldrin-abc12.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
}

// A plan of one destination folder on a disk of `family` (through a daemon or not), with
// `names` new there and `replaced` taken.
Plan PlanOf(DiskFamily family, bool throughDaemon, const std::vector<std::string>& names,
            std::size_t replaced) {
    Plan plan;
    plan.disks.push_back(std::make_unique<DestinationDisk>());
    plan.disks.back()->rules.family = family;
    plan.disks.back()->rules.throughDaemon = throughDaemon;
    plan.folders.emplace_back();
    for (const std::string& name : names) {
        plan.files.push_back({0, name, EntryType::File, AtDestination::Nothing});
    }
    for (std::size_t i = 0; i < replaced; ++i) {
        plan.files.push_back(
            {0, "old-" + std::to_string(i) + ".txt", EntryType::File, AtDestination::Replace});
    }
    return plan;
}

TEST(FolderRoomTest, TheRoomWantedHoldsEveryNewNameAndTheTemporariesOfEveryWorker) {
    std::vector<std::string> names;
    std::size_t slots = 0;
    for (int i = 0; i < 40; ++i) {
        names.push_back("a rather long name of a handed-out file " + std::to_string(i) + ".txt");
        slots += FolderSlots(names.back());
    }
    const unsigned workers = 8;
    const std::vector<bool> none(1, false);
    const std::size_t all = SlotsWanted(PlanOf(DiskFamily::Fat, false, names, 5), none, workers)[0];
    EXPECT_GE(all, slots + workers);
    // A taken name keeps its entry: only the temporaries count for it.
    const std::size_t takenOnly =
        SlotsWanted(PlanOf(DiskFamily::Fat, false, {}, 45), none, workers)[0];
    EXPECT_GE(takenOnly, workers);
    EXPECT_EQ(all - takenOnly, slots);
    // Fewer files than workers: a temporary for each file.
    EXPECT_GE(SlotsWanted(PlanOf(DiskFamily::Fat, false, {}, 3), none, workers)[0], 3U);
    // Where a folder of temporaries takes them, its entry counts instead.
    const std::size_t own =
        SlotsWanted(PlanOf(DiskFamily::Fat, false, names, 5), {true}, workers)[0];
    EXPECT_GE(own, slots + 1);
    EXPECT_LT(own, all);
    EXPECT_GE(SlotsInFolderOfTemporaries(PlanOf(DiskFamily::Fat, false, names, 5), 0, workers),
              workers + 2U);

    // Files that look the same are rewritten only where their bytes differ: no room for them.
    Plan unchanged = PlanOf(DiskFamily::Fat, false, {}, 0);
    for (int i = 0; i < 10; ++i) {
        unchanged.files.push_back(
            {0, "same-" + std::to_string(i) + ".txt", EntryType::File, AtDestination::MaybeSame});
    }
    EXPECT_EQ(SlotsWanted(unchanged, none, workers)[0], 0U);

    // Nothing where the names do not go in order, or nothing is written.
    EXPECT_EQ(SlotsWanted(PlanOf(DiskFamily::Fat, true, names, 5), none, workers)[0], 0U);
    EXPECT_EQ(SlotsWanted(PlanOf(DiskFamily::ExFat, false, names, 5), none, workers)[0], 0U);
    EXPECT_EQ(SlotsWanted(PlanOf(DiskFamily::Other, false, names, 5), none, workers)[0], 0U);
    EXPECT_EQ(SlotsWanted(PlanOf(DiskFamily::Fat, false, {}, 0), none, workers)[0], 0U);
}

TEST(FolderRoomTest, PlaceholdersAreLongNamesOfTheRunsOwnThatCoverTheRoom) {
    for (const std::size_t slots : {1U, 21U, 22U, 500U}) {
        const std::vector<std::string> names = PlaceholderNames(slots);
        std::size_t covered = 0;
        for (const std::string& name : names) {
            EXPECT_EQ(name.size(), 255U);
            EXPECT_TRUE(name.starts_with(".haldrin-") && name.ends_with(".tmp")) << name;
            covered += FolderSlots(name);
        }
        EXPECT_GE(covered, slots);
        EXPECT_LT(covered, slots + 21);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    }
}

// The calls MakeRoom makes in a folder, as words: "make", "remove", "flush".
struct RoomCalls {
    ScriptedCalls calls;
    std::vector<std::string> seen;
    bool grows = false;     // the folder's size goes up with the first entry made
    int refuseMaking = -1;  // the making that fails with ENOSPC, counted from 0
    bool flushFails = false;
    off_t made = 0;

    explicit RoomCalls(ino_t folder) {
        calls.openat = [this](int dirFd, const char* name, int flags, mode_t mode) {
            if ((flags & O_CREAT) == 0) return ::openat(dirFd, name, flags, mode);
            EXPECT_EQ(flags & (O_WRONLY | O_RDWR), 0) << "a placeholder opened for writing";
            if (static_cast<int>(made) == refuseMaking) {
                seen.push_back("refused");
                errno = ENOSPC;
                return -1;
            }
            seen.push_back("make");
            ++made;
            return ::openat(dirFd, name, flags, mode);
        };
        calls.unlinkat = [this](int dirFd, const char* name, int flags) {
            seen.push_back("remove");
            return ::unlinkat(dirFd, name, flags);
        };
        calls.fstat = [this, folder](int fd, struct stat* st) {
            const int result = ::fstat(fd, st);
            // As on vfat: the folder's size is its clusters', kept once grown.
            if (result == 0 && st->st_ino == folder) st->st_size = grows && made > 0 ? 8192 : 4096;
            return result;
        };
        calls.fsync = [this](int fd) {
            seen.push_back("flush");
            if (flushFails) return errno = EIO, -1;
            return ::fsync(fd);
        };
    }
};

TEST(FolderRoomTest, AFolderThatGrewIsFlushedAfterItsPlaceholdersAreGone) {
    const struct {
        const char* what;
        bool grows;
        int refuseMaking;
        bool flushFails;
        std::vector<std::string> seen;
        bool result;
    } cases[] = {
        {"grew",
         true,
         -1,
         false,
         {"make", "make", "make", "remove", "remove", "remove", "flush"},
         true},
        {"had room",
         false,
         -1,
         false,
         {"make", "make", "make", "remove", "remove", "remove"},
         true},
        {"full after one", true, 1, false, {"make", "refused", "remove", "flush"}, true},
        {"full at once", true, 0, false, {"refused"}, true},
        {"flush failed",
         true,
         -1,
         true,
         {"make", "make", "make", "remove", "remove", "remove", "flush"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        const UniqueFd folder(::open(tree.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        ASSERT_EQ(::fstat(folder.get(), &st), 0);
        RoomCalls room(st.st_ino);
        room.grows = c.grows;
        room.refuseMaking = c.refuseMaking;
        room.flushFails = c.flushFails;
        EXPECT_EQ(MakeRoom(folder.get(), PlaceholderNames(60), nullptr), c.result);
        EXPECT_EQ(room.seen, c.seen);
        EXPECT_TRUE(std::filesystem::is_empty(tree.path(""))) << "a placeholder was left";
    }
}

}  // namespace
}  // namespace haldrin::engine
