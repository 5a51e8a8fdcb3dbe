#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "FaultyRuntimeServices.h"
#include "RemovableDisk.h"
#include "TreeState.h"
#include "haldrin/core/CopyRun.h"
#include "haldrin/platform/StdFileSystem.h"

// The application folder on a stick, and a destination that names it in other letter case.
namespace haldrin::engine {
namespace {

using testing::DescribeTree;
using testing::DiskFormat;
using testing::DiskMount;
using testing::RemovableDisk;

struct DiskCase {
    const char* what;
    DiskMount how;
    // Whether the disk takes names that differ in letter case for one.
    bool folds;
};

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

DiskMount WithOption(DiskMount how, const std::string& option) {
    how.options.push_back(option);
    return how;
}

const DiskCase kDisks[] = {
    {"ExFatThroughFuse", testing::DesktopMount(DiskFormat::ExFat), true},
    {"FatThroughFusefat", testing::DesktopMount(DiskFormat::Fat), true},
    {"NtfsIgnoringCase", {DiskFormat::Ntfs, "lowntfs-3g", {"ignore_case", "windows_names"}}, true},
    {"NtfsAsTheDesktopMountsIt", testing::DesktopMount(DiskFormat::Ntfs), false},
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat), true},
    {"KernelExfat", testing::KernelMount(DiskFormat::ExFat), true},
    {"KernelNtfs3", testing::KernelMount(DiskFormat::Ntfs), false},
    {"KernelNtfs3IgnoringCase", WithOption(testing::KernelMount(DiskFormat::Ntfs), "nocase"), true},
};

class AppFolderOnDiskTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        // ASCII names only: fusefat holds no others.
        // Made without setting modes, which fusefat refuses.
        for (const char* folder : {"app", "app/hand-out", "app/hand-out/docs"}) {
            std::filesystem::create_directory(disk_->path(folder));
        }
        Write("app/haldrin", "program");
        Write("app/fname.txt", disk_->path("app") + "/\r\n");
        Write("app/hand-out/a.txt", "a");
        Write("app/hand-out/docs/b.txt", "b");
    }

    void Write(const std::string& relative, const std::string& contents) const {
        std::ofstream(disk_->path(relative), std::ios::binary) << contents;
    }

    // A copy run from the disk's application folder into `destination`; true when it succeeded.
    bool Run(const std::string& destination) {
        testing::FaultyRuntimeServices runtime(disk_->path("app"));
        testing::RecordingMessageBox messages;
        platform::StdFileSystem files;
        diagnostics_.str("");
        core::CopyRunServices services{runtime, messages, files, diagnostics_};
        core::MemoryLog log;
        core::RunCopy(services, destination, log);
        EXPECT_EQ(messages.shown.size(), 1u);
        return messages.shown.size() == 1 &&
               messages.shown[0].style == core::MessageStyle::Information;
    }

    std::unique_ptr<RemovableDisk> disk_;
    std::ostringstream diagnostics_;
};

TEST_P(AppFolderOnDiskTest, AnotherLetterCaseOfTheApplicationFolderIsRefusedBeforeWriting) {
    const std::string before = DescribeTree(disk_->path("app"));
    for (const std::string spelling : {"APP", "App/", "aPP/.", "APP/HAND-OUT/..", "app/../APP"}) {
        SCOPED_TRACE(spelling);
        EXPECT_FALSE(Run(disk_->path(spelling)));
        // Where the disk tells letter case apart, the spelling names a folder that is missing.
        EXPECT_NE(diagnostics_.str().find(GetParam().folds ? "application folder"
                                                           : "No such file or directory"),
                  std::string::npos)
            << diagnostics_.str();
        EXPECT_EQ(DescribeTree(disk_->path("app")), before);
    }
}

TEST_P(AppFolderOnDiskTest, AFolderBesideTheApplicationFolderStillReceivesTheCopy) {
    // Where the disk tells letter case apart, "APP" is a folder of its own.
    const std::string other = GetParam().folds ? "app-2" : "APP";
    ASSERT_TRUE(std::filesystem::create_directory(disk_->path(other)));
    const std::string before = DescribeTree(disk_->path("app"));

    EXPECT_TRUE(Run(disk_->path(other) + "/")) << diagnostics_.str();

    EXPECT_EQ(DescribeTree(disk_->path(other)), "a.txt=a\ndocs/\ndocs/b.txt=b\n");
    EXPECT_EQ(DescribeTree(disk_->path("app")), before);
}

INSTANTIATE_TEST_SUITE_P(Disks, AppFolderOnDiskTest, ::testing::ValuesIn(kDisks),
                         [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace haldrin::engine
