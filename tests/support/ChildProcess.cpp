/*
 * Runs a test body in a forked child and brings its result back as text through a pipe. The child
 * applies its setup, runs the body and writes "ok", "threw <code> <message>" or a setup error. The
 * parent reads to the end, waits for the child and turns the text into a ChildOutcome or an
 * exception. The body's changes to memory stay in the child.
 */
#include "ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "Entries.h"
#include "haldrin/base/Failure.h"

namespace haldrin::testing {
namespace {

// Applies `setup` to this process; false when it cannot.
bool Prepare(const ChildSetup& setup) {
    // Soft and hard limit are equal, so an unprivileged body cannot raise them again.
    const rlimit fileSize{setup.fileSizeLimit, setup.fileSizeLimit};
    const rlimit openFiles{setup.openFilesLimit, setup.openFilesLimit};
    if (setup.fileSizeLimit != RLIM_INFINITY &&
        (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)) {
        return false;
    }
    if (setup.openFilesLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_NOFILE, &openFiles) != 0) {
        return false;
    }
    // The account changes last, and setuid comes after both group calls, which need the privilege
    // it gives up.
    return !setup.unprivileged || ::geteuid() != 0 ||
           (::setgroups(0, nullptr) == 0 && ::setgid(kNoGroup) == 0 && ::setuid(kNobody) == 0);
}

}  // namespace

ChildOutcome RunInChild(const ChildSetup& setup, const std::function<void()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) ThrowSystemError("pipe", "");
    const pid_t child = ::fork();
    if (child < 0) ThrowSystemError("fork", "");
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string report = "ok";
        if (!Prepare(setup)) {
            report = "cannot set up the child";
        } else {
            try {
                body();
            } catch (const Failure& failure) {
                // The system code travels ahead of the message; other standard exceptions send 0
                // in its place.
                report = "threw " + std::to_string(failure.code().value()) + " " + failure.what();
            } catch (const std::exception& e) {
                report = "threw 0 " + std::string(e.what());
            }
        }
        // _exit skips exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or print twice.
        const ssize_t written = ::write(pipeFds[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string report;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        report.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) ThrowSystemError("waitpid", "");
    // Must precede the exit check, which treats death by a signal as an error. Any partial report
    // is dropped.
    if (setup.mayBeKilled && WIFSIGNALED(status)) {
        ChildOutcome killed;
        killed.signal = WTERMSIG(status);
        return killed;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the unprivileged child did not finish cleanly: " + report);
    }
    ChildOutcome outcome;
    if (report == "ok") return outcome;
    // A failed setup exits with 0 too, so only the missing prefix tells it from a body that threw.
    if (report.rfind("threw ", 0) != 0) throw std::runtime_error(report);
    outcome.threw = true;
    const std::size_t space = report.find(' ', 6);
    outcome.error = std::stoi(report.substr(6, space - 6));
    outcome.message = report.substr(space + 1);
    return outcome;
}

int ThreadCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) ThrowSystemError("opendir", "/proc/self/task");
    while (const dirent* e = ::readdir(dir)) {
        // Skips "." and ".."; the other entries are one per thread, the caller included.
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace haldrin::testing
