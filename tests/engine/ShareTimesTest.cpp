#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A share reached through gvfs or smbnetfs gives a file the time of its close: the daemon
// uploads the file, or closes it on the server, and the server stamps it then, whatever time
// was set on the open file; the daemon hears of the close after close() has returned, late on
// a busy machine. A run there still leaves every file with its source's modification time, as
// the server's own disk shows it, also where those closes come a second late, and an unchanged
// run after it writes nothing. The
// kernel's CIFS keeps the time set on the open file. Run by scripts/shares/stage.sh (gvfs,
// smbnetfs) and in the virtual machines (CIFS), which say in HALDRIN_SHARE_SERVED where the
// server keeps the share's files.
namespace haldrin::engine {
namespace {

using testing::DiskMount;
using testing::RemovableDisk;
using testing::TempTree;

struct ShareCase {
    const char* what;
    DiskMount how;
    bool closeSetsTime;  // as measured
};

void PrintTo(const ShareCase& share, std::ostream* out) { *out << share.how.Describe(); }

const ShareCase kShares[] = {
    {"Gvfs", testing::ShareMount("gvfs"), true},
    {"Smbnetfs", testing::ShareMount("smbnetfs"), true},
    {"Cifs", testing::ShareMount("cifs"), false},
};

const NameFilter kEverything = [](std::string_view) { return true; };

void CopyAll(const std::string& source, const std::string& destination) {
    CopyEntries(CopyKind::Folders, source, kEverything, destination, true);
    CopyEntries(CopyKind::Files, source, kEverything, destination, true);
}

// How long after a file's close() the server may still stamp it: the daemons close the file on
// the server once the kernel tells them, after close() has returned (measured: 1-3 ms, about
// 0.1 s beside a build).
constexpr auto kServerStamped = std::chrono::milliseconds(1500);

// The modification time the server holds for `path` once it no longer shows `set`, or after
// `most` where it keeps showing it.
timespec ServerTimeOnceNot(const std::string& path, const timespec& set,
                           std::chrono::milliseconds most) {
    const auto until = std::chrono::steady_clock::now() + most;
    for (;;) {
        const timespec held = testing::LStat(path).st_mtim;
        if (held.tv_sec != set.tv_sec || std::chrono::steady_clock::now() >= until) return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What becomes of the times set by a file's name: refused, or answered as set while the server
// keeps the time it gave the file at its close (a server that drops them).
enum class ByName { Refused, Dropped };

class TimesByName : public ScriptedCalls {
  public:
    explicit TimesByName(ByName what) : what_(what) {}
    int Utimensat(int, const char*, const timespec*, int) override {
        ++asked;
        if (what_ == ByName::Dropped) return 0;
        errno = EIO;
        return -1;
    }

    std::atomic<int> asked{0};

  private:
    ByName what_;
};

// Keeps every file the run writes open for `held` after the run's own close(), in a child
// process that has the file from a fork at the moment its times are set: the kernel tells the
// daemon of the release only when the child exits, as it does late on a busy machine.
class LateRelease {
  public:
    explicit LateRelease(std::chrono::milliseconds held) {
        calls_.futimens = [this, held](int fd, const timespec times[2]) {
            const int set = ::futimens(fd, times);
            const int saved = errno;
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a folder's times
                errno = saved;
                return set;
            }
            const pid_t child = ::fork();
            if (child == 0) {
                const timespec pause = {held.count() / 1000, (held.count() % 1000) * 1'000'000};
                ::nanosleep(&pause, nullptr);
                ::_exit(0);
            }
            if (child > 0) {
                const std::lock_guard lock(mutex_);
                children_.push_back(child);
            }
            errno = saved;
            return set;
        };
    }
    LateRelease(const LateRelease&) = delete;
    LateRelease& operator=(const LateRelease&) = delete;
    ~LateRelease() { WaitForTheChildren(); }

    // Waits until every child has exited and so let go of its files; how many there were.
    std::size_t WaitForTheChildren() {
        const std::lock_guard lock(mutex_);
        for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
        const std::size_t count = children_.size();
        children_.clear();
        return count;
    }

  private:
    ScriptedCalls calls_;
    std::mutex mutex_;
    std::vector<pid_t> children_;
};

struct SourceFile {
    const char* name;
    long long seconds;
    long nanoseconds;
    std::size_t size;
};

// Times off the shares' steps (whole seconds through FUSE, 100 ns through the kernel's CIFS);
// one file of several MiB, whose upload at the close takes a while.
const SourceFile kFiles[] = {
    {"a.txt", 1'600'000'001, 987'654'321, 100},
    {"b.txt", 1'500'000'000, 1, 3000},
    {"sub/c.dat", 1'400'000'003, 500'000'050, 6 << 20},
    {"sub/deeper/d.txt", 1'600'000'006, 0, 10},
};

std::string Contents(const SourceFile& file) {
    std::string bytes = std::string("the bytes of ") + file.name + "\n";
    while (bytes.size() < file.size) bytes += bytes;
    bytes.resize(file.size);
    return bytes;
}

// The names a folder lists, "." and ".." left out; none where it cannot be read.
std::vector<std::string> Listed(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

class ShareTimesTest : public ::testing::TestWithParam<ShareCase> {
  protected:
    void SetUp() override {
        std::string whyNot;
        share_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!share_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        const char* served = std::getenv("HALDRIN_SHARE_SERVED");
        if (served == nullptr || *served == '\0') {
            GTEST_SKIP() << "HALDRIN_SHARE_SERVED does not say where the server keeps the share";
        }
        // The test's folder on the share, as the server's own disk holds it.
        const std::string root = share_->root();
        served_ = std::string(served) + root.substr(root.rfind('/'));
        ASSERT_TRUE(testing::Exists(served_)) << served_ << " is not " << root << " on the server";
        ASSERT_EQ(::mkdir(Destination().c_str(), 0755), 0) << std::strerror(errno);
        testing::MakeFolder(Source());
        testing::MakeFolder(Source("sub"));
        testing::MakeFolder(Source("sub/deeper"));
        for (const SourceFile& file : kFiles) {
            testing::MakeFile(Source(file.name), Contents(file), 0644);
            testing::SetTime(Source(file.name), file.seconds, file.nanoseconds);
        }
    }

    std::string Source(const std::string& relative = "") const {
        return local_.path(relative.empty() ? "src" : "src/" + relative);
    }
    std::string Destination(const std::string& relative = "") const {
        return share_->path(relative.empty() ? "dst" : "dst/" + relative);
    }
    // Where the server keeps the destination's entry `relative`.
    std::string OnServer(const std::string& relative) const { return served_ + "/dst/" + relative; }

    // Each copy's modification time, on the server's disk and through the mount (what the next
    // run compares), against the source's as the share holds it.
    void ExpectSourceTimes(std::int64_t step) const {
        for (const SourceFile& file : kFiles) {
            const std::string expected =
                testing::TimeText(TimeAsHeld(testing::LStat(Source(file.name)).st_mtim, step));
            EXPECT_EQ(testing::TimeText(testing::LStat(OnServer(file.name)).st_mtim), expected)
                << file.name << " on the server";
            EXPECT_EQ(testing::TimeText(testing::LStat(Destination(file.name)).st_mtim), expected)
                << file.name << " through the mount";
        }
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> share_;
    std::string served_;
};

// What the rules say of the share is what it does: a time set on the open file is lost at its
// close, or kept; set by the file's name after the close, it holds, also across a rename.
TEST_P(ShareTimesTest, TheRulesSayWhetherACloseTakesTheFilesTime) {
    EXPECT_EQ(RulesOfFolder(Destination()).closeSetsTime, GetParam().closeSetsTime);
    const timespec set[2] = {{1'500'000'000, 0}, {1'600'000'000, 0}};  // on every step
    {
        const UniqueFd out(::open(Destination("probe.tmp").c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(out) << std::strerror(errno);
        const std::string bytes(100'000, 'x');
        ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::futimens(out.get(), set), 0) << std::strerror(errno);
    }
    // The daemon's close on the server may come late on a busy machine: waited for up to 10 s.
    const bool kept =
        ServerTimeOnceNot(OnServer("probe.tmp"), set[1], std::chrono::seconds(10)).tv_sec ==
        set[1].tv_sec;
    EXPECT_EQ(kept, !GetParam().closeSetsTime);

    ASSERT_EQ(::utimensat(AT_FDCWD, Destination("probe.tmp").c_str(), set, 0), 0)
        << std::strerror(errno);
    std::this_thread::sleep_for(kServerStamped);
    EXPECT_EQ(testing::LStat(OnServer("probe.tmp")).st_mtim.tv_sec, set[1].tv_sec);
    ASSERT_EQ(::rename(Destination("probe.tmp").c_str(), Destination("probe").c_str()), 0)
        << std::strerror(errno);
    EXPECT_EQ(testing::LStat(OnServer("probe")).st_mtim.tv_sec, set[1].tv_sec);
    EXPECT_EQ(testing::LStat(Destination("probe")).st_mtim.tv_sec, set[1].tv_sec);
}

TEST_P(ShareTimesTest, ARunKeepsEveryFilesTimeAndAnUnchangedRunWritesNothing) {
    const std::int64_t step = RulesOfFolder(Destination()).timeStep;
    CopyAll(Source(), Destination());
    std::this_thread::sleep_for(kServerStamped);
    ExpectSourceTimes(step);
    {
        const WriteCounter counter;
        CopyAll(Source(), Destination());
        EXPECT_EQ(counter.made.load(), 0) << "files made by an unchanged run";
        EXPECT_EQ(counter.named.load(), 0) << "files named by an unchanged run";
    }
    std::this_thread::sleep_for(kServerStamped);
    ExpectSourceTimes(step);
    for (const SourceFile& file : kFiles) {
        EXPECT_EQ(testing::ReadFile(OnServer(file.name)), Contents(file)) << file.name;
    }
}

// Where the daemon closes the files on the server a second after the run's close() (a busy
// machine), the run waits for that close before it sets the times by name: every file has its
// source's time once the late closes are over.
TEST_P(ShareTimesTest, AFileClosedOnTheServerLongAfterTheRunsCloseKeepsItsTime) {
    {
        LateRelease late(std::chrono::milliseconds(1000));
        CopyAll(Source(), Destination());
        EXPECT_EQ(late.WaitForTheChildren(), std::size(kFiles));
    }
    std::this_thread::sleep_for(kServerStamped);
    ExpectSourceTimes(RulesOfFolder(Destination()).timeStep);
}

struct FailureCase {
    const char* what;
    ByName byName;
    const char* reason;
};

const FailureCase kFailures[] = {
    {"Refused", ByName::Refused, "Input/output error"},
    {"Dropped", ByName::Dropped, "the disk did not keep the modification time"},
};

// Where the times are set again after the close, a time that does not hold fails the run,
// naming the file, before the file has its name; the destination keeps what it had, and no
// temporary stays behind. Where the close keeps the time, they are not set again.
TEST_P(ShareTimesTest, ATimeThatDoesNotHoldAfterTheCloseFailsTheRunBeforeTheName) {
    for (const FailureCase& failure : kFailures) {
        SCOPED_TRACE(failure.what);
        std::string caught;
        {
            TimesByName times(failure.byName);
            try {
                CopyAll(Source(), Destination());
            } catch (const Failure& error) {
                caught = error.what();
            }
            EXPECT_EQ(times.asked.load() > 0, GetParam().closeSetsTime);
        }
        if (!GetParam().closeSetsTime) {
            EXPECT_EQ(caught, "");
            std::this_thread::sleep_for(kServerStamped);
            ExpectSourceTimes(RulesOfFolder(Destination()).timeStep);
            return;  // the files are in place: the second failure would meet them unchanged
        }
        EXPECT_THAT(caught, ::testing::HasSubstr("set the times of"));
        EXPECT_THAT(caught, ::testing::HasSubstr(Destination()));
        EXPECT_THAT(caught, ::testing::HasSubstr(failure.reason));
        for (const SourceFile& file : kFiles) {
            EXPECT_FALSE(testing::Exists(OnServer(file.name))) << file.name << " got its name";
        }
        for (const char* folder : {"", "sub", "sub/deeper"}) {
            for (const std::string& name : Listed(OnServer(folder))) {
                EXPECT_EQ(name.rfind(".haldrin-", 0), std::string::npos)
                    << "left in " << OnServer(folder) << ": " << name;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, ShareTimesTest, ::testing::ValuesIn(kShares),
                         [](const auto& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace haldrin::engine
