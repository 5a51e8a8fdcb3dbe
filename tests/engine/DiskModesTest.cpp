#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Entries.h"
#include "RemovableDisk.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

// What a disk without permission bits of its own keeps of a file's mode: the read-only attribute
// of FAT, where the driver holds it.
namespace haldrin::engine {
namespace {

using testing::DiskFormat;
using testing::DiskMount;
using testing::RemovableDisk;
using testing::TempTree;

struct DiskCase {
    const char* what;
    DiskMount how;
    // Whether taking the write bits away from a file there holds, as measured (Linux 6.1, 6.12).
    bool holdsReadOnly;
    // Whether files there have permission bits of their own, which a copy keeps as they are.
    bool keepsModes = false;
};

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

const DiskCase kDisks[] = {
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat), true},
    {"KernelExfat", testing::KernelMount(DiskFormat::ExFat), true},
    {"ExFatThroughFuse", testing::DesktopMount(DiskFormat::ExFat), false},
    {"FatThroughFusefat", testing::DesktopMount(DiskFormat::Fat), false},
    {"NtfsAsTheDesktopMountsIt", testing::DesktopMount(DiskFormat::Ntfs), false},
    // Where a read-only file is one that Windows refuses to delete.
    {"KernelNtfs3", testing::KernelMount(DiskFormat::Ntfs), true, true},
};

constexpr mode_t kWriteBits = 0222;

const NameFilter kEverything = [](std::string_view) { return true; };

void CopyAll(const std::string& source, const std::string& destination) {
    CopyEntries(CopyKind::Folders, source, kEverything, destination, true);
    CopyEntries(CopyKind::Files, source, kEverything, destination, true);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// A source file and the bits it has.
struct SourceFile {
    const char* name;
    mode_t mode;
};

// Owner without write: read-only; owner with write: writable, whatever else the bits say.
const SourceFile kFiles[] = {
    {"read-only.txt", 0444},     {"owner-only-read.txt", 0400}, {"read-only-program", 0555},
    {"group-writes.txt", 0464},  {"writable.txt", 0644},        {"private.txt", 0600},
    {"sub/read-only.txt", 0444}, {"sub/writable.txt", 0664},
};

class DiskModesTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        ASSERT_EQ(::mkdir(Destination().c_str(), 0755), 0) << std::strerror(errno);

        // What the disk gives a new file, and whether taking its write bits away holds.
        const std::string probe = disk_->path("probe");
        {
            const UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd) << std::strerror(errno);
        }
        newFileMode_ = ModeOf(probe);
        ::chmod(probe.c_str(), newFileMode_ & ~kWriteBits);
        holdsReadOnly_ = (ModeOf(probe) & kWriteBits) == 0 && (newFileMode_ & kWriteBits) != 0;
        ASSERT_EQ(::unlink(probe.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(holdsReadOnly_, GetParam().holdsReadOnly) << "chmod a-w on the disk";
        std::cout << GetParam().how.Describe() << ": a new file is " << std::oct << newFileMode_
                  << std::dec << ", chmod a-w " << (holdsReadOnly_ ? "holds" : "does not hold")
                  << '\n';
    }

    std::string Source(const std::string& relative = "") const {
        return local_.path(relative.empty() ? "src" : "src/" + relative);
    }
    std::string Destination(const std::string& relative = "") const {
        return disk_->path(relative.empty() ? "dst" : "dst/" + relative);
    }

    // The source files with `contents` and their names, each with its mode; the folder "sub"
    // read-only.
    void MakeSource(const std::string& contents) {
        if (::access(Source().c_str(), F_OK) != 0) {
            testing::MakeFolder(Source());
            testing::MakeFolder(Source("sub"));
        }
        ::chmod(Source("sub").c_str(), 0755);
        for (const SourceFile& file : kFiles) {
            ::chmod(Source(file.name).c_str(), 0600);  // fails on the first call: no file yet
            testing::MakeFile(Source(file.name), contents + file.name, file.mode);
        }
        ::chmod(Source("sub").c_str(), 0555);
    }

    // The mode a copy of `file` must have there: its own where the disk keeps modes, else the
    // disk's, without write bits where the owner may not write the source and the disk keeps
    // that.
    mode_t Expected(const SourceFile& file) const {
        if (GetParam().keepsModes) return file.mode;
        return holdsReadOnly_ && (file.mode & S_IWUSR) == 0 ? newFileMode_ & ~kWriteBits
                                                            : newFileMode_;
    }

    void ExpectArrived(const std::string& contents) {
        for (const SourceFile& file : kFiles) {
            SCOPED_TRACE(file.name);
            EXPECT_EQ(testing::ReadFile(Destination(file.name)), contents + file.name);
            EXPECT_EQ(ModeOf(Destination(file.name)), Expected(file))
                << std::oct << ModeOf(Destination(file.name)) << " instead of " << Expected(file);
            if (::geteuid() != 0 && (Expected(file) & S_IWUSR) == 0) {
                EXPECT_LT(::open(Destination(file.name).c_str(), O_WRONLY | O_CLOEXEC), 0);
                EXPECT_EQ(errno, EACCES);
            }
        }
        if (GetParam().keepsModes) {
            EXPECT_EQ(ModeOf(Destination("sub")), 0555u);
        } else {
            // A folder keeps what the disk gives it: the read-only attribute means nothing there.
            EXPECT_NE(ModeOf(Destination("sub")) & S_IWUSR, 0u);
        }
        EXPECT_EQ(testing::LeftoverTemps(Destination()), std::vector<std::string>{});
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
    mode_t newFileMode_ = 0;
    bool holdsReadOnly_ = false;
};

TEST_P(DiskModesTest, AFileItsOwnerMayNotWriteArrivesReadOnlyWhereTheDiskHoldsThat) {
    MakeSource("first ");
    CopyAll(Source(), Destination());
    ExpectArrived("first ");
}

TEST_P(DiskModesTest, ALaterRunReplacesTheReadOnlyCopiesAndKeepsThemReadOnly) {
    MakeSource("first ");
    CopyAll(Source(), Destination());
    MakeSource("the second run, longer: ");
    CopyAll(Source(), Destination());
    ExpectArrived("the second run, longer: ");
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskModesTest, ::testing::ValuesIn(kDisks),
                         [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace haldrin::engine
