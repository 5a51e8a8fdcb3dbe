/*
 * Starts a child program, waits for it and hands back its raw wait status, which the result type
 * then decodes. A program that cannot be started throws, while one that starts and then fails is
 * reported only through that status, so callers have to check it. Flushing a file system and
 * finding the running executable stand apart from this and share no state with it.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "haldrin/base/UniqueFd.h"

namespace haldrin::bench {

bool ChildResult::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// On Linux, status 256 reads as "exit 1" and status 9 as "signal 9".
std::string ChildResult::describe() const {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

ChildResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& errorsTo,
                       const std::filesystem::path& outputTo) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from `argv`, which must hold at least the program's name and stay
    // unchanged until the spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const auto redirect = [&](int fd, const std::filesystem::path& file) {
        // With no file named, the child inherits the bench's own stream.
        if (file.empty()) return;
        ::posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0644);
    };
    redirect(STDERR_FILENO, errorsTo);
    redirect(STDOUT_FILENO, outputTo);
    // The bench blocks SIGINT and SIGTERM for a thread of its own; the child gets them back.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // The spawn returns its error number directly, so `err` is read below, not errno.
    const int err = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (err != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
    ChildResult result;
    // A signal handler can interrupt the wait; retrying keeps the child from being left unreaped.
    while (::wait4(pid, &result.status, 0, nullptr) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(std::strerror(errno)));
    }
    return result;
}

void SyncFileSystem(const std::filesystem::path& path) {
    // O_DIRECTORY makes the open fail unless `path` is a folder.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0) {
        throw std::runtime_error("cannot flush the file system of " + path.string() + ": " +
                                 std::strerror(errno));
    }
}

std::filesystem::path SelfPath() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace haldrin::bench
