#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

// Some drivers give a file the time of its rename (fusefat): a file written under a temporary
// name and renamed into place would lose the time set on the temporary. A run there still leaves
// every file with its source's time, as the disk holds it, and an unchanged run after it writes
// nothing.
namespace haldrin::engine {
namespace {

using testing::DiskFormat;
using testing::DiskMount;
using testing::RemovableDisk;
using testing::TempTree;

struct DiskCase {
    const char* what;
    DiskMount how;
    bool renameSetsTime;  // as measured
};

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

const DiskCase kDisks[] = {
    {"Fat", testing::DesktopMount(DiskFormat::Fat), true},
    {"ExFatThroughFuse", testing::DesktopMount(DiskFormat::ExFat), false},
    {"NtfsAsTheDesktopMountsIt", testing::DesktopMount(DiskFormat::Ntfs), false},
    {"NtfsThroughLowntfs3g", {DiskFormat::Ntfs, "lowntfs-3g", {"windows_names"}}, false},
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat), false},
    {"KernelExfat", testing::KernelMount(DiskFormat::ExFat), false},
    {"KernelNtfs3", testing::KernelMount(DiskFormat::Ntfs), false},
};

const NameFilter kEverything = [](std::string_view) { return true; };

void CopyAll(const std::string& source, const std::string& destination) {
    CopyEntries(CopyKind::Folders, source, kEverything, destination, true);
    CopyEntries(CopyKind::Files, source, kEverything, destination, true);
}

// Refuses to set times by name, as a disk that fails the second setting would.
class TimesByNameFail : public ScriptedCalls {
  public:
    int Utimensat(int, const char*, const timespec*, int) override {
        errno = EIO;
        return -1;
    }
};

struct SourceFile {
    const char* name;
    long long seconds;
    long nanoseconds;
};

// Times off every disk's step, an odd second among them (FAT keeps two).
const SourceFile kFiles[] = {
    {"a.txt", 1'600'000'001, 987'654'321},
    {"b.txt", 1'500'000'000, 1},
    {"sub/c.dat", 1'400'000'003, 500'000'000},
    {"sub/deeper/d.txt", 1'600'000'006, 0},
};

class DiskRenameTimesTest : public ::testing::TestWithParam<DiskCase> {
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
            testing::MakeFile(Source(file.name), std::string("the bytes of ") + file.name, 0644);
            testing::SetTime(Source(file.name), file.seconds, file.nanoseconds);
        }
    }

    std::string Source(const std::string& relative = "") const {
        return local_.path(relative.empty() ? "src" : "src/" + relative);
    }
    std::string Destination(const std::string& relative = "") const {
        return disk_->path(relative.empty() ? "dst" : "dst/" + relative);
    }

    // Makes what is read next come from the disk itself: a FUSE driver's times are cached by the
    // kernel for a while, and a rename's time may not show until then. A kernel driver's inode
    // shows what the disk holds at once. False where the disk cannot be mounted again.
    bool ReadAfresh(std::string& whyNot) {
        if (GetParam().how.InKernel()) return true;
        return disk_->Remount(whyNot);
    }

    // Each copy's modification time, against the source's as the disk holds it.
    void ExpectSourceTimes(std::int64_t step) const {
        for (const SourceFile& file : kFiles) {
            const timespec source = testing::LStat(Source(file.name)).st_mtim;
            EXPECT_EQ(testing::TimeText(testing::LStat(Destination(file.name)).st_mtim),
                      testing::TimeText(TimeAsHeld(source, step)))
                << file.name;
        }
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

// What the rules say of the disk is what it does: a time set on a file, then a rename.
TEST_P(DiskRenameTimesTest, TheRulesSayWhetherARenameTakesTheFilesTime) {
    const DiskRules rules = RulesOfFolder(Destination());
    EXPECT_EQ(rules.renameSetsTime, GetParam().renameSetsTime);
    const std::string temporary = Destination("probe.tmp");
    ASSERT_TRUE(UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)))
        << std::strerror(errno);
    // A time that every disk's step holds as it is.
    testing::SetTime(temporary, 1'600'000'000, 0);
    ASSERT_EQ(::rename(temporary.c_str(), Destination("probe").c_str()), 0) << std::strerror(errno);
    std::string whyNot;
    ASSERT_TRUE(ReadAfresh(whyNot)) << "not mounted again: " << whyNot;
    const bool kept = testing::LStat(Destination("probe")).st_mtim.tv_sec == 1'600'000'000;
    EXPECT_EQ(kept, !GetParam().renameSetsTime);
}

TEST_P(DiskRenameTimesTest, ARunKeepsEveryFilesTimeAndAnUnchangedRunWritesNothing) {
    const std::int64_t step = RulesOfFolder(Destination()).timeStep;
    CopyAll(Source(), Destination());
    std::string whyNot;
    ASSERT_TRUE(ReadAfresh(whyNot)) << "not mounted again: " << whyNot;
    ExpectSourceTimes(step);
    {
        const WriteCounter counter;
        CopyAll(Source(), Destination());
        EXPECT_EQ(counter.made.load(), 0) << "files made by an unchanged run";
        EXPECT_EQ(counter.named.load(), 0) << "files named by an unchanged run";
        EXPECT_EQ(counter.roomMade.load(), 0) << "room made by an unchanged run";
    }
    ASSERT_TRUE(ReadAfresh(whyNot)) << whyNot;
    ExpectSourceTimes(step);
    for (const SourceFile& file : kFiles) {
        EXPECT_EQ(testing::ReadFile(Destination(file.name)),
                  std::string("the bytes of ") + file.name);
    }
}

// Where the time must be set again once the file has its name, a failure of that fails the run,
// naming the file, and the file stays whole under its name. Where the rename keeps the time,
// the run never asks for it again: the same failure there changes nothing.
TEST_P(DiskRenameTimesTest, FailingToSetTheTimeAgainFailsTheRunWhereItIsNeeded) {
    CopyEntries(CopyKind::Folders, Source(), kEverything, Destination(), true);
    std::string failure;
    try {
        const TimesByNameFail failing;
        CopyEntries(CopyKind::Files, Source(), kEverything, Destination(), true);
    } catch (const Failure& caught) {
        failure = caught.what();
    }
    if (!GetParam().renameSetsTime) {
        EXPECT_EQ(failure, "");
        std::string whyNot;
        ASSERT_TRUE(ReadAfresh(whyNot)) << whyNot;
        ExpectSourceTimes(RulesOfFolder(Destination()).timeStep);
        return;
    }
    EXPECT_THAT(failure, ::testing::HasSubstr("set the times of"));
    EXPECT_THAT(failure, ::testing::HasSubstr(Destination()));
    EXPECT_THAT(failure, ::testing::HasSubstr(std::strerror(EIO)));
    for (const SourceFile& file : kFiles) {
        struct stat st {};
        if (::lstat(Destination(file.name).c_str(), &st) != 0) continue;  // not reached
        EXPECT_EQ(testing::ReadFile(Destination(file.name)),
                  std::string("the bytes of ") + file.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskRenameTimesTest, ::testing::ValuesIn(kDisks),
                         [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace haldrin::engine
