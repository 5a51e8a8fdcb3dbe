#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "DiskKind.h"
#include "Entries.h"
#include "RemovableDisk.h"
#include "SameContents.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "WriteCounter.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

// A run over a destination that already holds the copy leaves it alone on removable disks too,
// whose times are coarser than the source's and whose modes are the mount's: what is the same
// is told by the time as the disk holds it, the modes the disk keeps, and the bytes.
namespace haldrin::engine {
namespace {

using testing::DiskFormat;
using testing::DiskMount;
using testing::RemovableDisk;
using testing::TempTree;

constexpr std::int64_t kSecond = 1'000'000'000;

timespec Time(time_t seconds, long nanoseconds) {
    timespec t{};
    t.tv_sec = seconds;
    t.tv_nsec = nanoseconds;
    return t;
}

struct HeldCase {
    const char* what;
    timespec time;
    std::int64_t step;
    timespec held;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.what; }

const HeldCase kHeld[] = {
    {"ExactWithoutAStep", Time(1'600'000'001, 987'654'321), 1, Time(1'600'000'001, 987'654'321)},
    {"FatDropsTheOddSecond", Time(1'600'000'001, 987'654'321), 2 * kSecond, Time(1'600'000'000, 0)},
    {"FatKeepsAnEvenSecond", Time(1'600'000'002, 999'999'999), 2 * kSecond, Time(1'600'000'002, 0)},
    {"FatBefore1970RoundsDown", Time(-3, 500'000'000), 2 * kSecond, Time(-4, 0)},
    {"WholeSeconds", Time(1'600'000'001, 999'999'999), kSecond, Time(1'600'000'001, 0)},
    {"TenMilliseconds", Time(1'600'000'001, 987'654'321), 10'000'000,
     Time(1'600'000'001, 980'000'000)},
    {"HundredNanoseconds", Time(1'600'000'001, 987'654'321), 100, Time(1'600'000'001, 987'654'300)},
};

class TimeAsHeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(TimeAsHeldTest, RoundsDownToTheStep) {
    const timespec held = TimeAsHeld(GetParam().time, GetParam().step);
    EXPECT_EQ(testing::TimeText(held), testing::TimeText(GetParam().held));
}

INSTANTIATE_TEST_SUITE_P(Steps, TimeAsHeldTest, ::testing::ValuesIn(kHeld),
                         [](const auto& row) { return std::string(row.param.what); });

// What a disk shows of the permission bits the copy sets.
enum class Modes {
    Kept,      // every bit, as set
    ReadOnly,  // the mount's bits, without write bits where the owner may not write
    Mount,     // the mount's bits whatever is set
};

struct DiskCase {
    const char* what;
    DiskMount how;
    std::int64_t step;  // of modification times, as measured
    Modes modes;
};

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

DiskMount NtfsWithPermissions() { return {DiskFormat::Ntfs, "ntfs-3g", {"permissions"}}; }

// What the disk of `row` shows of modes. The disk helper of the test machines mounts a user's
// disk with the user as its owner (uid=), and ntfs-3g given an owner shows the mount's bits
// even with "permissions".
Modes ModesOf(const DiskCase& row) {
    if (row.how.driver == "ntfs-3g" && ::geteuid() != 0) return Modes::Mount;
    return row.modes;
}

const DiskCase kDisks[] = {
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat), 2 * kSecond, Modes::ReadOnly},
    {"KernelExfat", testing::KernelMount(DiskFormat::ExFat), 10'000'000, Modes::ReadOnly},
    {"ExFatThroughFuse", testing::DesktopMount(DiskFormat::ExFat), kSecond, Modes::Mount},
    // fusefat gives a file the time of its rename: the copy sets it again once the file has
    // its name.
    {"FatThroughFuse", testing::DesktopMount(DiskFormat::Fat), 2 * kSecond, Modes::Mount},
    {"NtfsAsTheDesktopMountsIt", testing::DesktopMount(DiskFormat::Ntfs), 100, Modes::Mount},
    {"NtfsWithPermissions", NtfsWithPermissions(), 100, Modes::Kept},
    {"KernelNtfs3", testing::KernelMount(DiskFormat::Ntfs), 100, Modes::Kept},
};

const NameFilter kEverything = [](std::string_view) { return true; };

void CopyAll(const std::string& source, const std::string& destination) {
    CopyEntries(CopyKind::Folders, source, kEverything, destination, true);
    CopyEntries(CopyKind::Files, source, kEverything, destination, true);
}

// Each source file: its bytes, mode and modification time, off every disk's step.
struct SourceFile {
    const char* name;
    mode_t mode;
    long long seconds;
    long nanoseconds;
};

const SourceFile kFiles[] = {
    {"a.txt", 0644, 1'600'000'001, 987'654'321},
    {"private.txt", 0600, 1'600'000'003, 5'000'001},
    {"program", 0755, 1'500'000'000, 1},
    {"read-only.txt", 0444, 1'600'000'000, 999'999'999},
    {"sub/b.txt", 0644, 1'400'000'001, 123'456'789},
    {"sub/deeper/c.dat", 0640, 1'600'000'007, 500'000'000},
};

class DiskQuickUpdateTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        ASSERT_EQ(::mkdir(Destination().c_str(), 0755), 0) << std::strerror(errno);
        testing::MakeFolder(Source());
        testing::MakeFolder(Source("sub"));
        testing::MakeFolder(Source("sub/deeper"));
        for (const SourceFile& file : kFiles) {
            testing::MakeFile(Source(file.name), std::string("the bytes of ") + file.name,
                              file.mode);
            testing::SetTime(Source(file.name), file.seconds, file.nanoseconds);
        }
    }

    std::string Source(const std::string& relative = "") const {
        return local_.path(relative.empty() ? "src" : "src/" + relative);
    }
    std::string Destination(const std::string& relative = "") const {
        return disk_->path(relative.empty() ? "dst" : "dst/" + relative);
    }

    // The inode number of every copy.
    std::map<std::string, ino_t> Inodes() const {
        std::map<std::string, ino_t> inodes;
        for (const SourceFile& file : kFiles) {
            inodes[file.name] = testing::LStat(Destination(file.name)).st_ino;
        }
        return inodes;
    }

    // A second run, counting the files it writes.
    int WrittenByAnotherRun() {
        const WriteCounter counter;
        CopyAll(Source(), Destination());
        EXPECT_EQ(counter.made.load(), counter.named.load()) << "files made, and named";
        return counter.named.load();
    }

    // Rewrites the source file `name` with `contents` of the same size, keeping its time.
    void ChangeKeepingTime(const SourceFile& file, const std::string& contents) {
        const struct stat before = testing::LStat(Source(file.name));
        ASSERT_EQ(static_cast<std::size_t>(before.st_size), contents.size());
        testing::MakeFile(Source(file.name), contents, file.mode);
        testing::SetTime(Source(file.name), before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

// Written, then read back: the disk keeps the time at the step its rules give.
TEST_P(DiskQuickUpdateTest, TheDiskKeepsTimesAtTheStepItsRulesGive) {
    const DiskRules rules = RulesOfFolder(Destination());
    EXPECT_EQ(rules.timeStep, GetParam().step);
    for (const SourceFile& file : kFiles) {
        SCOPED_TRACE(file.name);
        const std::string probe = Destination("probe");
        ASSERT_TRUE(UniqueFd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)))
            << std::strerror(errno);
        testing::SetTime(probe, file.seconds, file.nanoseconds);
        const timespec set = Time(static_cast<time_t>(file.seconds), file.nanoseconds);
        EXPECT_EQ(testing::TimeText(testing::LStat(probe).st_mtim),
                  testing::TimeText(TimeAsHeld(set, GetParam().step)));
        ASSERT_EQ(::unlink(probe.c_str()), 0) << std::strerror(errno);
    }
}

TEST_P(DiskQuickUpdateTest, AnUnchangedSecondRunWritesNoFile) {
    CopyAll(Source(), Destination());
    const std::map<std::string, ino_t> before = Inodes();
    EXPECT_EQ(WrittenByAnotherRun(), 0);
    EXPECT_EQ(Inodes(), before);
    for (const SourceFile& file : kFiles) {
        EXPECT_EQ(testing::ReadFile(Destination(file.name)),
                  std::string("the bytes of ") + file.name);
    }
}

// Same size, same time within the disk's step: only the bytes tell, and they differ.
TEST_P(DiskQuickUpdateTest, AFileChangedWithinTheStepIsRewritten) {
    CopyAll(Source(), Destination());
    const SourceFile& file = kFiles[0];
    const std::string changed = "THE BYTES OF a.txt";
    ChangeKeepingTime(file, changed);
    // A time that the disk holds as it holds the first one.
    const timespec first = Time(static_cast<time_t>(file.seconds), file.nanoseconds);
    const timespec held = TimeAsHeld(first, GetParam().step);
    const timespec within = Time(held.tv_sec, held.tv_nsec + (first.tv_nsec - held.tv_nsec) / 2);
    testing::SetTime(Source(file.name), within.tv_sec, within.tv_nsec);
    EXPECT_EQ(WrittenByAnotherRun(), 1);
    EXPECT_EQ(testing::ReadFile(Destination(file.name)), changed);
}

// A time beyond the step is no candidate: the file is written again with its new time, even
// with the same bytes.
TEST_P(DiskQuickUpdateTest, AFileWhoseTimeDiffersBeyondTheStepIsRewritten) {
    CopyAll(Source(), Destination());
    const SourceFile& file = kFiles[4];
    const long long later = file.seconds + 2 * ((GetParam().step + kSecond - 1) / kSecond);
    testing::SetTime(Source(file.name), later, file.nanoseconds);
    EXPECT_EQ(WrittenByAnotherRun(), 1);
    const timespec held =
        TimeAsHeld(Time(static_cast<time_t>(later), file.nanoseconds), GetParam().step);
    EXPECT_EQ(testing::TimeText(testing::LStat(Destination(file.name)).st_mtim),
              testing::TimeText(held));
}

// A changed mode is written again where the disk shows it, and only there.
TEST_P(DiskQuickUpdateTest, AChangedModeCountsWhereTheDiskKeepsIt) {
    CopyAll(Source(), Destination());
    struct Change {
        const SourceFile& file;
        mode_t mode;
        bool seenWhereOnlyReadOnlyIs;
    };
    const Change changes[] = {
        {kFiles[0], 0600, false},  // still writable
        {kFiles[2], 0555, true},   // made read-only
        {kFiles[3], 0644, true},   // made writable
    };
    int shown = 0;
    for (const Change& change : changes) {
        testing::SetMode(Source(change.file.name), change.mode);
        const Modes modes = ModesOf(GetParam());
        if (modes == Modes::Kept || (modes == Modes::ReadOnly && change.seenWhereOnlyReadOnlyIs)) {
            ++shown;
        }
    }
    EXPECT_EQ(WrittenByAnotherRun(), shown);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.file.name);
        const mode_t mode = testing::LStat(Destination(change.file.name)).st_mode & 07777;
        if (ModesOf(GetParam()) == Modes::Kept) {
            EXPECT_EQ(mode, change.mode);
        } else if (ModesOf(GetParam()) == Modes::ReadOnly) {
            EXPECT_EQ((mode & 0222) == 0, (change.mode & S_IWUSR) == 0);
        }
    }
    // And a run after that has nothing left to write.
    EXPECT_EQ(WrittenByAnotherRun(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskQuickUpdateTest, ::testing::ValuesIn(kDisks),
                         [](const auto& row) { return std::string(row.param.what); });

// On the machine's own disk every bit and nanosecond still counts.
TEST(QuickUpdateTest, OnAPosixDiskModesAndNanosecondsCount) {
    DiskRules rules;
    rules.family = DiskFamily::Posix;
    struct stat source {};
    source.st_mode = S_IFREG | 0644;
    source.st_size = 10;
    source.st_mtim = Time(1'600'000'001, 987'654'321);
    struct stat same = source;
    EXPECT_TRUE(LooksSame(source, same, rules));
    struct stat otherNanosecond = source;
    otherNanosecond.st_mtim.tv_nsec -= 1;
    EXPECT_FALSE(LooksSame(source, otherNanosecond, rules));
    struct stat otherMode = source;
    otherMode.st_mode = S_IFREG | 0600;
    EXPECT_FALSE(LooksSame(source, otherMode, rules));
    struct stat otherSize = source;
    otherSize.st_size = 11;
    EXPECT_FALSE(LooksSame(source, otherSize, rules));
}

}  // namespace
}  // namespace haldrin::engine
