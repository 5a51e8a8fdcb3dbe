// How the read-back shares out its reads where one FUSE daemon serves every reader: files long
// enough for several requests are read at most two at once, each whole, where the driver keeps
// files in its own layout (ntfs-3g), and side by side where it lays them out in the order of
// writes (mount.exfat-fuse); the first file in the listing's order that reads back wrong is still
// the one named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CopyEngineSafetyTest.h"
#include "DiskKind.h"
#include "Entries.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

using testing::DiskFormat;
using testing::DiskMount;
using testing::MakeFile;
using testing::MakeFolder;
using testing::RemovableDisk;
using testing::TempTree;

// Longer than four pieces of the read-back (4 x 256 KiB), and not a whole number of them.
constexpr std::size_t kLong = 1536 * 1024 + 777;
constexpr int kLongFiles = 6;
constexpr int kShortFiles = 24;

std::string Contents(int file, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] =
            static_cast<char>((i * 17 + static_cast<std::size_t>(file) * 29 + i / 8192) % 253);
    }
    return bytes;
}

bool IsLong(const std::string& path) { return path.ends_with(".long"); }

struct DaemonDisk {
    const char* what;
    DiskMount how;
    // Long files read at most two at once; else more than two are read side by side.
    bool fewLongAtOnce;
};

void PrintTo(const DaemonDisk& disk, std::ostream* out) { *out << disk.how.Describe(); }

const DaemonDisk kDaemonDisks[] = {
    {"ExFat", testing::DesktopMount(DiskFormat::ExFat), false},
    {"Ntfs", testing::DesktopMount(DiskFormat::Ntfs), true},
};

class ReadBackReadersTest : public ::testing::TestWithParam<DaemonDisk> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        ASSERT_EQ(::mkdir(disk_->path("dst").c_str(), 0755), 0) << std::strerror(errno);
        MakeFolder(local_.path("src"));
        for (int i = 0; i < kLongFiles; ++i) {
            MakeFile(S("f" + std::to_string(i) + ".long"), Contents(i, kLong));
        }
        for (int i = 0; i < kShortFiles; ++i) {
            MakeFile(S("s" + std::to_string(10 + i) + ".txt"), Contents(100 + i, 3000));
        }
    }
    std::string S(const std::string& relative) const { return local_.path("src/" + relative); }
    std::string D(const std::string& relative) const { return disk_->path("dst/" + relative); }
    void CopyAll(const CopyOptions& options = {}) const {
        CopyEntries(CopyKind::Files, local_.path("src"), kAll, disk_->path("dst"), true, options);
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

// Every copy is read back whole, every byte once, while never more than two long files are being
// read at the same moment onto NTFS, and more than two onto exFAT (each read of a long file lasts
// long enough that four readers would overlap), and short files are read beside them.
TEST_P(ReadBackReadersTest, LongFilesAreReadWholeAsManyAtOnceAsTheDriverReadsBest) {
    ASSERT_TRUE(RulesOfFolder(disk_->path("dst")).throughDaemon);
    std::mutex mutex;
    std::map<std::string, std::size_t> bytesRead;
    std::map<std::string, int> inFlight;
    int mostLongAtOnce = 0;
    bool shortBesideLong = false;
    ScriptedCalls calls;
    calls.pread = [&](int fd, void* data, std::size_t length, off_t offset) {
        const std::string path = PathOf(fd);
        // The daemon's device, whose cache is compared with what it holds beside the readers.
        if (!path.starts_with(disk_->path("dst"))) return ::pread(fd, data, length, offset);
        {
            const std::lock_guard lock(mutex);
            ++inFlight[path];
            const auto longNow = std::count_if(inFlight.begin(), inFlight.end(), [](const auto& e) {
                return e.second > 0 && IsLong(e.first);
            });
            mostLongAtOnce = std::max(mostLongAtOnce, static_cast<int>(longNow));
            shortBesideLong = shortBesideLong || (!IsLong(path) && longNow > 0);
        }
        if (IsLong(path)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ssize_t got = ::pread(fd, data, length, offset);
        const std::lock_guard lock(mutex);
        --inFlight[path];
        if (got > 0) bytesRead[path] += static_cast<std::size_t>(got);
        return got;
    };
    // Four readers on any machine: with as many as two CPUs give, a cap of two could not show.
    CopyAll({.threads = 4});
    ASSERT_EQ(bytesRead.size(), static_cast<std::size_t>(kLongFiles + kShortFiles));
    for (int i = 0; i < kLongFiles; ++i) {
        EXPECT_EQ(bytesRead[D("f" + std::to_string(i) + ".long")], kLong) << i;
    }
    for (int i = 0; i < kShortFiles; ++i) {
        EXPECT_EQ(bytesRead[D("s" + std::to_string(10 + i) + ".txt")], 3000U) << i;
    }
    if (GetParam().fewLongAtOnce) {
        EXPECT_GE(mostLongAtOnce, 1);
        EXPECT_LE(mostLongAtOnce, 2);
    } else {
        EXPECT_GT(mostLongAtOnce, 2);
    }
    // The short files after the long ones in the listing need not wait for them.
    EXPECT_TRUE(shortBesideLong);
}

// A long file wrong in its last piece, waiting for its turn, is still named before a short file
// after it in the listing that is found wrong at once; a wrong byte in its middle piece too.
TEST_P(ReadBackReadersTest, TheFirstWrongFileInTheListingIsNamedWhileLongOnesWait) {
    struct Case {
        const char* longWrong;
        off_t at;
    };
    for (const Case c : {Case{"f4.long", static_cast<off_t>(kLong) - 3},
                         Case{"f3.long", static_cast<off_t>(kLong) / 2}}) {
        SCOPED_TRACE(c.longWrong);
        ASSERT_EQ(
            ::system(("rm -rf '" + disk_->path("dst") + "' && mkdir '" + disk_->path("dst") + "'")
                         .c_str()),
            0);
        ScriptedCalls calls;
        const std::string longWrong = D(c.longWrong);
        const std::string shortWrong = D("s30.txt");
        calls.pread = [&](int fd, void* data, std::size_t length, off_t offset) {
            const std::string path = PathOf(fd);
            if (IsLong(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const ssize_t got = ::pread(fd, data, length, offset);
            if (got > 0 && path == longWrong && offset <= c.at && c.at < offset + got) {
                static_cast<char*>(data)[c.at - offset] ^= 1;
            }
            if (got > 0 && path == shortWrong) static_cast<char*>(data)[0] ^= 1;
            return got;
        };
        try {
            CopyAll();
            FAIL() << "the run succeeded";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.path(), longWrong);
            EXPECT_NE(
                std::string(failure.what())
                    .find("from byte " + std::to_string(c.at) + " on it reads back different"),
                std::string::npos)
                << failure.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, ReadBackReadersTest, ::testing::ValuesIn(kDaemonDisks),
                         [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace haldrin::engine
