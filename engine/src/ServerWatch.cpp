#include "ServerWatch.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "MountTable.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::array<char, 4096> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
    return std::string(cwd.data()) + "/" + path;
}

// A statfs answer that says the connection to the server is gone (the kernel's CIFS gives up a
// request with EHOSTDOWN, gvfs with EIO once its D-Bus call timed out), not merely that the
// share has no answer to this question.
bool SaysTheServerIsGone(int error) {
    switch (error) {
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENETUNREACH:
        case ETIMEDOUT:
        case ECONNABORTED:
        case ECONNRESET:
        case ECONNREFUSED:
        case ENOTCONN:
        case EIO:
            return true;
        default:
            return false;
    }
}

// What the run's thread, the question's thread and the caller share; each holds it, so that
// either thread may outlive the caller. Guarded by `mutex` but for `work`, which only the run's
// thread touches once it has started.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> work;
    bool done = false;  // the run's thread has ended
    std::exception_ptr failure;
    // A question under way, and the answer to the last one: its errno, 0 for the free space.
    bool asking = false;
    bool answered = false;
    int answerError = 0;
    // Which threads the caller left behind, counted in threadsLeftBehind until they end.
    bool workLeft = false;
    bool askLeft = false;
};

std::atomic<std::size_t> threadsLeftBehind{0};
// Told each time a thread left behind ends, for SettleEarlierWrites.
std::mutex leftMutex;
std::condition_variable leftEnded;

// Told before the count goes down, under the lock: a thread whose count is seen gone may be left
// running at the process's exit, and must no longer touch the condition variable then.
void LeftThreadEnded() {
    const std::lock_guard lock(leftMutex);
    leftEnded.notify_all();
    threadsLeftBehind.fetch_sub(1);
}

// Starts a question to the share; false where no thread could be started for it.
bool Ask(const std::shared_ptr<Watch>& watch, const std::string& path) {
    watch->asking = true;
    watch->answered = false;
    try {
        std::thread([watch, path] {
            struct statfs fs {};
            const int error = Sys().Statfs(path.c_str(), &fs) == 0 ? 0 : errno;
            const std::lock_guard lock(watch->mutex);
            watch->asking = false;
            watch->answered = true;
            watch->answerError = error;
            if (watch->askLeft) LeftThreadEnded();
            watch->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        watch->asking = false;
        return false;
    }
    return true;
}

std::string Seconds(std::chrono::milliseconds time) {
    std::ostringstream out;
    out << static_cast<double>(time.count()) / 1000.0 << " s";
    return out.str();
}

}  // namespace

bool IsOnShareByPath(const std::string& destination) {
    const std::string path = Absolute(destination);
    const std::optional<Mount> mount = MountAt(path);
    if (!mount) return false;
    return mount->fstype == "cifs" || mount->fstype == "smb3" || IsShareThroughFuse(*mount, path);
}

void WhileTheServerAnswers(bool onShare, const std::string& destination, const CopyOptions& options,
                           const std::stop_source& giveUp, std::function<void()> work) {
    if (!onShare) {
        work();
        return;
    }
    auto watch = std::make_shared<Watch>();
    watch->work = std::move(work);
    try {
        std::thread([watch] {
            std::exception_ptr failure;
            try {
                watch->work();
            } catch (...) {
                failure = std::current_exception();
            }
            // What the work holds goes here, before the thread counts as ended: a run given up
            // may hold the last share of its plan.
            watch->work = nullptr;
            const std::lock_guard lock(watch->mutex);
            watch->failure = std::move(failure);
            watch->done = true;
            if (watch->workLeft) LeftThreadEnded();
            watch->changed.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        throw Failure("start a copy worker", "", e.code());
    }
    const std::string path = Absolute(destination);
    std::unique_lock lock(watch->mutex);
    std::string why;
    while (true) {
        // A pause between questions, so that a healthy run asks the share next to nothing.
        if (watch->changed.wait_for(lock, options.serverAskedEvery, [&] { return watch->done; }))
            break;
        if (!Ask(watch, path)) continue;
        const bool answered = watch->changed.wait_for(
            lock, options.serverAnswersWithin, [&] { return watch->done || watch->answered; });
        if (watch->done) break;
        if (!answered) {
            why = "the server stopped answering: the share answered nothing for " +
                  Seconds(options.serverAnswersWithin) + ", and the run was given up";
            break;
        }
        if (SaysTheServerIsGone(watch->answerError)) {
            why = "the server stopped answering (" + Errno(watch->answerError).message() +
                  "), and the run was given up";
            break;
        }
    }
    // A question still under way when the run ended is waited for as long as one may take: the
    // calls it is made through must stay in force until it is back.
    if (watch->done) {
        watch->changed.wait_for(lock, options.serverAnswersWithin, [&] { return !watch->asking; });
    }
    if (watch->asking) {
        watch->askLeft = true;
        threadsLeftBehind.fetch_add(1);
    }
    if (!watch->done) {
        watch->workLeft = true;
        threadsLeftBehind.fetch_add(1);
        lock.unlock();
        giveUp.request_stop();
        throw Failure("copy into", destination, why);
    }
    if (watch->failure) std::rethrow_exception(watch->failure);
}

std::size_t ThreadsLeftBehind() noexcept { return threadsLeftBehind.load(); }

void SettleEarlierWrites(const std::string& destination, std::chrono::milliseconds waitAtMost) {
    {
        std::unique_lock lock(leftMutex);
        leftEnded.wait_for(lock, waitAtMost, [] { return threadsLeftBehind.load() == 0; });
    }
    constexpr int kTries = 3;
    int error = 0;
    for (int i = 0; i < kTries; ++i) {
        const UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) ThrowErrno("open", destination);
        if (Sys().Syncfs(fd.get()) == 0) return;
        error = errno;
    }
    throw Failure("flush to the device", destination, Errno(error));
}

}  // namespace haldrin::engine
