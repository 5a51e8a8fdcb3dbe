// The flush before success: it comes also while files are still copied, and a failed one fails
// the run.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "ScriptedCalls.h"
#include "TreeState.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// Holds the calling thread, and the threads it starts meanwhile, to one of its CPUs.
class OneCpu {
  public:
    OneCpu() {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    ~OneCpu() {
        if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool pinned() const { return pinned_; }

  private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

// Lets a test's call wait, bounded, for something another thread of the run does.
class Signal {
  public:
    void Raise() {
        const std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// With one CPU the kernel's flusher writes the files while they are copied: a flush comes from
// another thread while a file is still being put together, and the one at the end still comes.
TEST_F(CopyEngineSafetyTest, WithOneCpuTheDiskIsFlushedWhileFilesAreCopied) {
    for (int i = 0; i < 3; ++i) MakeFile(S("f" + std::to_string(i) + ".txt"), "bytes");
    const OneCpu oneCpu;
    ASSERT_TRUE(oneCpu.pinned());
    const std::thread::id runThread = std::this_thread::get_id();
    ScriptedCalls calls;
    Signal flushedMeanwhile;
    std::atomic<int> finalFlushes{0};
    std::atomic<bool> waited{false};
    calls.syncfs = [&](int fd) {
        if (std::this_thread::get_id() == runThread) {
            ++finalFlushes;
        } else {
            flushedMeanwhile.Raise();
        }
        return ::syncfs(fd);
    };
    calls.futimens = [&](int fd, const timespec times[2]) {
        if (!waited.exchange(true)) {
            EXPECT_TRUE(flushedMeanwhile.Wait());
        }
        return ::futimens(fd, times);
    };

    CopyFiles({.threads = 1});
    EXPECT_EQ(finalFlushes, 1);
    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
}

// A flush that fails fails the run, also one made while files were copied whose error the
// flush at the end may no longer see.
TEST_F(CopyEngineSafetyTest, AFailedFlushFailsTheRun) {
    MakeFile(S("a.txt"), "bytes");
    MakeFile(S("b.txt"), "more bytes");
    for (const bool duringTheCopy : {false, true}) {
        SCOPED_TRACE(duringTheCopy ? "during the copy, one CPU" : "at the end");
        ::unlink(D("a.txt").c_str());
        ::unlink(D("b.txt").c_str());
        std::optional<OneCpu> oneCpu;
        if (duringTheCopy) {
            oneCpu.emplace();
            ASSERT_TRUE(oneCpu->pinned());
        }
        const std::thread::id runThread = std::this_thread::get_id();
        ScriptedCalls calls;
        Signal failed;
        std::atomic<bool> waited{false};
        calls.syncfs = [&](int fd) {
            if (duringTheCopy && std::this_thread::get_id() == runThread) return ::syncfs(fd);
            failed.Raise();
            errno = EIO;
            return -1;
        };
        calls.futimens = [&](int fd, const timespec times[2]) {
            if (duringTheCopy && !waited.exchange(true)) {
                EXPECT_TRUE(failed.Wait());
            }
            return ::futimens(fd, times);
        };

        try {
            CopyFiles({.threads = 1});
            ADD_FAILURE() << "a run whose flush failed was taken as a success";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find("flush to the device"), std::string::npos)
                << failure.what();
            EXPECT_NE(std::string(failure.what()).find(std::strerror(EIO)), std::string::npos)
                << failure.what();
        }
    }
}

}  // namespace
}  // namespace haldrin::engine
