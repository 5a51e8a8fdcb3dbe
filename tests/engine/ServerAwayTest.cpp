// A run onto a share whose server stops answering: it gives up within its bound, naming the
// destination, and the next run, once the server is back, is not failed by what the first left.
// The share is played by the engine's calls: the watch is put on a local disk, and the calls
// that would go to the server block (or fail) while it is "away".
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "ServerWatch.h"
#include "TempTree.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kAnswerWithin{400};
constexpr milliseconds kAskedEvery{50};
// Far above the bound, for a noisy machine; a run that never gives up is held no longer than this.
constexpr milliseconds kAtMost{15'000};

CopyOptions Watched(unsigned threads = 1) {
    return {.threads = threads,
            .serverAnswersWithin = kAnswerWithin,
            .serverAskedEvery = kAskedEvery,
            .watchEveryDisk = true};
}

// The server: answering, or away until Resume() (or kAtMost, so that a run that does not give up
// fails the test instead of holding it). It goes away once.
class Server {
  public:
    void GoAway() {
        const std::lock_guard lock(mutex_);
        if (wentAway_) return;
        wentAway_ = true;
        away_ = true;
    }
    void Resume() {
        const std::lock_guard lock(mutex_);
        away_ = false;
        changed_.notify_all();
    }
    bool away() {
        const std::lock_guard lock(mutex_);
        return away_;
    }
    // A call into the share: returns once the server answers again. True where it had to wait.
    bool Wait() {
        std::unique_lock lock(mutex_);
        if (!away_) return false;
        if (!blockedAt_) blockedAt_ = Clock::now();
        changed_.wait_for(lock, kAtMost, [this] { return !away_; });
        return true;
    }
    std::optional<Clock::time_point> blockedAt() {
        const std::lock_guard lock(mutex_);
        return blockedAt_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool away_ = false;
    bool wentAway_ = false;
    std::optional<Clock::time_point> blockedAt_;
};

// The threads a run left behind end once their calls are back: the scripted calls they use must
// outlive them.
bool LeftThreadsEnd() {
    const auto until = Clock::now() + kAtMost;
    while (ThreadsLeftBehind() != 0) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Each piece of a file's data that the run sends (by whichever call it takes) first goes through
// `before`, with its size, and then to the kernel.
void BeforeEachSend(ScriptedCalls& calls, const std::function<void(std::size_t bytes)>& before) {
    calls.copyFileRange = [before](int in, off_t* inOffset, int out, off_t* outOffset,
                                   std::size_t n) {
        before(n);
        return ::copy_file_range(in, inOffset, out, outOffset, n, 0);
    };
    calls.sendfile = [before](int out, int in, off_t* offset, std::size_t count) {
        before(count);
        return ::sendfile(out, in, offset, count);
    };
}

enum class Stops { InAFilesData, InTheFinalFlush };
enum class Question { GoesUnanswered, AnswersHostIsDown };

struct AwayCase {
    const char* name;
    Stops stops;
    Question question;
};

class ServerAwayTest : public CopyEngineSafetyTest,
                       public ::testing::WithParamInterface<AwayCase> {};

TEST_P(ServerAwayTest, TheRunGivesUpWithinItsBoundAndTheNextRunSucceeds) {
    const AwayCase& c = GetParam();
    for (int i = 0; i < 4; ++i) MakeFile(S("f" + std::to_string(i) + ".bin"), "new contents");
    MakeFile(D("f0.bin"), "old");
    MakeFile(D("f1.bin"), "old");

    Server server;
    ScriptedCalls calls;
    std::atomic<int> dataCalls{0};
    const auto data = [&] {
        ++dataCalls;
        if (c.stops == Stops::InAFilesData) server.GoAway();
        server.Wait();
    };
    BeforeEachSend(calls, [&](std::size_t /*bytes*/) { data(); });
    calls.syncfs = [&](int fd) {
        // The flush before the files (what earlier runs left) passes; the one after them stops.
        if (c.stops == Stops::InTheFinalFlush && dataCalls > 0) server.GoAway();
        server.Wait();
        return ::syncfs(fd);
    };
    calls.statfs = [&](const char* path, struct statfs* fs) {
        if (server.away()) {
            if (c.question == Question::AnswersHostIsDown) {
                errno = EHOSTDOWN;
                return -1;
            }
            server.Wait();
        }
        return ::statfs(path, fs);
    };

    try {
        CopyFiles(Watched());
        ADD_FAILURE() << "a run whose server went away ended as a success";
    } catch (const Failure& failure) {
        const auto gaveUp = Clock::now();
        EXPECT_EQ(failure.path(), dst_);
        EXPECT_NE(failure.reason().find("the server stopped answering"), std::string::npos)
            << failure.what();
        if (c.question == Question::AnswersHostIsDown) {
            EXPECT_NE(failure.reason().find(Errno(EHOSTDOWN).message()), std::string::npos)
                << failure.what();
        }
        ASSERT_TRUE(server.blockedAt()) << "no call of the run was held";
        const auto waited = gaveUp - *server.blockedAt();
        if (c.question == Question::GoesUnanswered) {
            EXPECT_GE(waited, kAnswerWithin);
        }
        EXPECT_LT(waited, kAtMost);
    }
    EXPECT_TRUE(server.away()) << "the run ended only once the server was back";

    server.Resume();
    ASSERT_TRUE(LeftThreadsEnd());
    if (c.stops == Stops::InAFilesData) {
        // One worker held one file when the run was given up: no other file was started.
        EXPECT_EQ(dataCalls, 1);
    }
    // Every name is whole old or whole new meanwhile.
    for (int i = 0; i < 4; ++i) {
        const std::string name = D("f" + std::to_string(i) + ".bin");
        if (!Exists(name)) continue;
        const std::string contents = ReadFile(name);
        EXPECT_TRUE(contents == "old" || contents == "new contents") << name << ": " << contents;
    }

    CopyFiles(Watched());
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

INSTANTIATE_TEST_SUITE_P(
    Away, ServerAwayTest,
    ::testing::Values(
        AwayCase{"InAFilesDataUnanswered", Stops::InAFilesData, Question::GoesUnanswered},
        AwayCase{"InAFilesDataHostIsDown", Stops::InAFilesData, Question::AnswersHostIsDown},
        AwayCase{"InTheFinalFlushUnanswered", Stops::InTheFinalFlush, Question::GoesUnanswered},
        AwayCase{"InTheFinalFlushHostIsDown", Stops::InTheFinalFlush, Question::AnswersHostIsDown}),
    [](const ::testing::TestParamInfo<AwayCase>& row) { return std::string(row.param.name); });

// A server that is slow but answers: a call that takes several bounds does not give the run up.
TEST_F(CopyEngineSafetyTest, ASlowServerThatAnswersIsWaitedFor) {
    MakeFile(S("a.bin"), "contents");
    ScriptedCalls calls;
    std::atomic<int> questions{0};
    BeforeEachSend(calls,
                   [&](std::size_t /*bytes*/) { std::this_thread::sleep_for(3 * kAnswerWithin); });
    calls.statfs = [&](const char* path, struct statfs* fs) {
        ++questions;
        return ::statfs(path, fs);
    };
    EXPECT_NO_THROW(CopyFiles(Watched()));
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
    EXPECT_GT(questions, 0) << "the share was never asked";
}

// A write-back error of pages an earlier run left is that run's: the flush before a run onto a
// share takes it, and only an error after this run's own writes fails it.
TEST_F(CopyEngineSafetyTest, AnEarlierRunsWriteBackErrorDoesNotFailTheNextRun) {
    MakeFile(S("a.bin"), "contents");
    struct Row {
        const char* name;
        int failingFlush;  // counted from 1
        bool fails;
    };
    for (const Row row :
         {Row{"the flush before the run", 1, false}, Row{"the flush after the files", 2, true}}) {
        SCOPED_TRACE(row.name);
        ::unlink(D("a.bin").c_str());
        ScriptedCalls calls;
        std::atomic<int> flushes{0};
        calls.syncfs = [&](int fd) {
            if (++flushes == row.failingFlush) {
                errno = EHOSTDOWN;
                return -1;
            }
            return ::syncfs(fd);
        };
        bool failed = false;
        try {
            CopyFiles({.threads = 1, .watchEveryDisk = true});
        } catch (const Failure& failure) {
            failed = true;
            EXPECT_NE(std::string(failure.what()).find("flush to the device"), std::string::npos)
                << failure.what();
        }
        EXPECT_EQ(failed, row.fails);
        if (!row.fails) {
            EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
        }
    }
}

// The thread of a run given up ends when its call into the share comes back, which may be after
// the next run has begun; the write-back error of what it wrote last is still that run's. (The next
// run copies into another folder of the same disk, so that the scripted flushes can tell the runs
// apart by the folder they flush through: a write-back error of a disk is reported to each run.)
TEST_F(CopyEngineSafetyTest, AGivenUpRunsLastWriteThatEndsAfterTheNextRunBeganDoesNotFailIt) {
    MakeFile(S("a.bin"), "new contents");
    const std::string next = D("next");
    MakeFolder(next);
    Server server;
    ScriptedCalls calls;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> firstRun{true};
    bool nextRunFlushed = false;  // the next run has asked for a flush
    bool leftWrote = false;       // the given-up run's held call has come back
    bool unreported = false;      // a write-back error the next run has not been told of yet
    const auto data = [&] {
        if (firstRun) {
            server.GoAway();
            if (!server.Wait()) return;
            // Back once the next run has flushed, or a while after the server is: either way, its
            // pages then meet the connection that was lost.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, kAnswerWithin / 4, [&] { return nextRunFlushed; });
            leftWrote = true;
            unreported = true;
            changed.notify_all();
            return;
        }
        // The next run's own file comes after the given-up run's last write.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kAtMost, [&] { return leftWrote; });
    };
    BeforeEachSend(calls, [&](std::size_t /*bytes*/) { data(); });
    calls.syncfs = [&](int fd) {
        std::array<char, 4096> path{};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), path.data(), path.size() - 1);
        if (length > 0 &&
            std::string(path.data(), static_cast<std::size_t>(length)).starts_with(next)) {
            const std::lock_guard lock(mutex);
            nextRunFlushed = true;
            changed.notify_all();
            if (unreported) {
                unreported = false;
                errno = EIO;
                return -1;
            }
        }
        return ::syncfs(fd);
    };
    calls.statfs = [&](const char* path, struct statfs* fs) {
        server.Wait();
        return ::statfs(path, fs);
    };

    EXPECT_THROW(CopyFiles(Watched()), Failure);
    firstRun = false;
    server.Resume();
    EXPECT_NO_THROW(CopyEntries(CopyKind::Files, src_, kAll, next, true, Watched()));
    ASSERT_TRUE(LeftThreadsEnd());
    EXPECT_EQ(ReadFile(next + "/a.bin"), "new contents");
}

// A planned run given up in its folders: the files' part that the caller asks for next fails at
// once, touching nothing, and a new plan copies everything once the server is back.
TEST_F(CopyEngineSafetyTest, APlannedRunGivenUpFailsItsLaterParts) {
    MakeFolder(S("sub"));
    MakeFile(S("sub/a.bin"), "in a folder");
    MakeFile(S("top.bin"), "at the top");
    Server server;
    ScriptedCalls calls;
    std::atomic<int> dataCalls{0};
    BeforeEachSend(calls, [&](std::size_t /*bytes*/) {
        ++dataCalls;
        server.GoAway();
        server.Wait();
    });
    calls.statfs = [&](const char* path, struct statfs* fs) {
        server.Wait();
        return ::statfs(path, fs);
    };
    {
        PlannedCopy planned(src_, kAll, kAll, dst_, true, Watched());
        EXPECT_THROW(planned.Copy(CopyKind::Folders), Failure);
        const auto before = Clock::now();
        try {
            planned.Copy(CopyKind::Files);
            ADD_FAILURE() << "the files of a run given up were copied";
        } catch (const Failure& failure) {
            EXPECT_NE(failure.reason().find("given up"), std::string::npos) << failure.what();
        }
        EXPECT_LT(Clock::now() - before, kAnswerWithin);
    }
    // The plan is gone while its thread is still held.
    server.Resume();
    ASSERT_TRUE(LeftThreadsEnd());
    EXPECT_EQ(dataCalls, 1);
    EXPECT_FALSE(Exists(D("top.bin")));

    PlannedCopy again(src_, kAll, kAll, dst_, true, Watched());
    again.Copy(CopyKind::Folders);
    again.Copy(CopyKind::Files);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// The share's server, samba: the process in its pid file and those it started (the one serving
// each connection among them), stopped and continued by signal as a server that stops answering.
// HALDRIN_SHARE_SERVER_PID_FILE names the pid file (scripts/shares/stage.sh sets it); in the test
// machines of scripts/vm it is guest-init's. Signalling it takes root.
class ShareServer {
  public:
    static std::optional<ShareServer> Find(std::string& whyNot) {
        const char* named = std::getenv("HALDRIN_SHARE_SERVER_PID_FILE");
        std::string file = named != nullptr ? named : "";
        if (file.empty() && std::getenv("HALDRIN_VM") != nullptr) {
            file = "/run/haldrin-samba/pid/smbd.pid";
        }
        if (file.empty()) {
            whyNot = "no pid file of the share's server is known (HALDRIN_SHARE_SERVER_PID_FILE)";
            return std::nullopt;
        }
        std::ifstream in(file);
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 1) {
            whyNot = "no pid in " + file;
            return std::nullopt;
        }
        if (::kill(pid, 0) != 0) {
            whyNot = "cannot signal the share's server (pid " + std::to_string(pid) + " of " +
                     file + "): " + std::strerror(errno) +
                     "; scripts/vm/stage.sh runs this test as root";
            return std::nullopt;
        }
        return ShareServer(pid);
    }

    // The server and every process it started; true where each got the signal.
    bool Signal(int signal) const {
        bool all = ::kill(pid_, signal) == 0;
        for (const pid_t child : Children()) all = ::kill(child, signal) == 0 && all;
        return all;
    }

  private:
    explicit ShareServer(pid_t pid) : pid_(pid) {}

    std::vector<pid_t> Children() const {
        std::vector<pid_t> children;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return children;
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...: the name may hold spaces and parentheses.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == pid_) children.push_back(pid);
        }
        ::closedir(proc);
        return children;
    }

    pid_t pid_;
};

// The bytes `n` of a file that no two offsets of it repeat within a piece.
std::string Bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761U + 1;
    for (char& c : out) {
        x = x * 1664525U + 1013904223U;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

struct ShareCase {
    const char* name;
    testing::DiskMount how;
    // How long the server stays away: until the client gave up the requests under way itself
    // (the kernel's CIFS after 35 to 58 s, gvfs after 20 s, smbnetfs after 40 s), so that the
    // pages the run left fail their write-back, as after a real outage.
    std::chrono::seconds away;
};

class ServerAwayOnShareTest : public ::testing::TestWithParam<ShareCase> {};

// The server stops answering while a big file's data is on its way onto the share: the run fails
// within the program's own bound, and once the server is back the next run, started at once,
// copies everything whole.
TEST_P(ServerAwayOnShareTest, TheRunGivesUpAndTheNextOneCopiesOnceTheServerIsBack) {
    std::string whyNot;
    const std::unique_ptr<testing::RemovableDisk> share =
        testing::RemovableDisk::Mount(GetParam().how, whyNot);
    if (!share) GTEST_SKIP() << whyNot;
    const std::optional<ShareServer> server = ShareServer::Find(whyNot);
    if (!server) GTEST_SKIP() << whyNot;

    const testing::TempTree tree;
    const std::string src = tree.path("src");
    MakeFolder(src);
    constexpr std::size_t kBig = std::size_t{64} << 20;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"big.bin", Bytes(kBig, 1)}, {"a.txt", "new a"}, {"b.txt", "new b"}};
    for (const auto& [name, contents] : files) MakeFile(src + "/" + name, contents);
    // Made without modes of their own: gvfs refuses chmod.
    const std::string dst = share->path("to");
    ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0) << std::strerror(errno);
    std::ofstream(dst + "/big.bin") << "old big";
    std::ofstream(dst + "/a.txt") << "old a";
    ASSERT_EQ(ReadFile(dst + "/a.txt"), "old a");

    // Half of the big file is on its way when the server stops.
    ScriptedCalls calls;
    std::atomic<std::size_t> passed{0};
    std::atomic<bool> stopped{false};
    std::optional<Clock::time_point> stoppedAt;
    const auto data = [&](std::size_t length) {
        if (passed.fetch_add(length) >= kBig / 2 && !stopped.exchange(true)) {
            stoppedAt = Clock::now();
            EXPECT_TRUE(server->Signal(SIGSTOP));
        }
    };
    BeforeEachSend(calls, [&](std::size_t bytes) { data(bytes); });
    calls.pwrite = [&](int fd, const void* bytes, std::size_t length, off_t offset) {
        data(length);
        return ::pwrite(fd, bytes, length, offset);
    };

    const CopyOptions options;
    const auto bound = options.serverAnswersWithin + options.serverAskedEvery;
    try {
        CopyEntries(CopyKind::Files, src, kAll, dst, true, options);
        ADD_FAILURE() << "the run ended as a success while the server was stopped";
    } catch (const Failure& failure) {
        const auto failedAt = Clock::now();
        ASSERT_TRUE(stopped) << "the run failed before the server was stopped: " << failure.what();
        const auto took = std::chrono::duration_cast<milliseconds>(failedAt - *stoppedAt);
        RecordProperty("failed_after_ms", std::to_string(took.count()));
        RecordProperty("failure", failure.what());
        std::cerr << "the run failed " << took.count()
                  << " ms after the server stopped: " << failure.what() << '\n';
        // Within the bound, with some room for a loaded machine.
        EXPECT_LT(took, bound + std::chrono::seconds(10)) << failure.what();
        if (failure.reason().find("the server stopped answering") != std::string::npos) {
            EXPECT_EQ(failure.path(), dst);
        }
    }
    if (stoppedAt) std::this_thread::sleep_until(*stoppedAt + GetParam().away);
    EXPECT_TRUE(server->Signal(SIGCONT));

    // Straight away, while what the first run left may still be on its way.
    EXPECT_NO_THROW(CopyEntries(CopyKind::Files, src, kAll, dst, true, options));
    EXPECT_TRUE(LeftThreadsEnd());
    for (const auto& [name, contents] : files) {
        // Compared here, not by EXPECT_EQ: the big file is not worth printing.
        EXPECT_TRUE(ReadFile(dst + "/" + name) == contents) << name;
    }
    EXPECT_EQ(LeftoverTemps(share->root()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Shares, ServerAwayOnShareTest,
    ::testing::Values(ShareCase{"Gvfs", testing::ShareMount("gvfs"), std::chrono::seconds(30)},
                      ShareCase{"Smbnetfs", testing::ShareMount("smbnetfs"),
                                std::chrono::seconds(45)},
                      ShareCase{"Cifs", testing::ShareMount("cifs"), std::chrono::seconds(80)}),
    [](const ::testing::TestParamInfo<ShareCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace haldrin::engine
