/*
 * Builds, changes and reads real file trees, and runs code in a forked child with its own limits
 * or account. ReadTree and LeftoverTemps share one recursive walk, and ReadTree turns what it
 * meets into EntryState values that can be compared. Helpers that cannot go on throw
 * std::system_error from errno, while ScratchFolder and BindMount keep a failure in their state
 * instead. Making an entry changes the modification time of the folder around it, so call SetTime
 * on a folder only after filling it.
 */
#include "TreeState.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "haldrin/base/Failure.h"

namespace haldrin::platform_tests {
namespace {

// Reads errno when called, so nothing that may change errno can come between the failed system
// call and this.
[[noreturn]] void Throw(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}

std::vector<std::string> Names(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) Throw("opendir", folder);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes each walk of the same tree repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Visits a folder before its contents and siblings in name order. An empty `relative` stands for
// the root, which is not itself visited.
void Walk(const std::string& root, const std::string& relative,
          const std::function<void(const std::string&, const std::string&)>& visit) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    for (const std::string& name : Names(folder)) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        visit(rel, name);
        // lstat reports a link to a folder as a link, so the walk does not descend through it.
        // This runs after `visit`, so a visitor that removed the entry would make it throw.
        if (S_ISDIR(LStat(root + "/" + rel).st_mode)) Walk(root, rel, visit);
    }
}

std::string ReadLinkTarget(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) Throw("readlink", path);
    // readlink adds no terminating zero; only the returned length marks the end of the target.
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Applies `setup` to this process; false when it cannot.
bool Prepare(const ChildSetup& setup) {
    const rlimit fileSize{setup.fileSizeLimit, setup.fileSizeLimit};
    const rlimit openFiles{setup.openFilesLimit, setup.openFilesLimit};
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    // RLIM_INFINITY leaves the inherited limit alone.
    if (setup.fileSizeLimit != RLIM_INFINITY &&
        (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)) {
        return false;
    }
    if (setup.openFilesLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_NOFILE, &openFiles) != 0) {
        return false;
    }
    // The groups go first, because after setuid the process may no longer change them. A caller
    // that is not root keeps its own account, which counts as success.
    return !setup.unprivileged || ::geteuid() != 0 ||
           (::setgroups(0, nullptr) == 0 && ::setgid(kNoGroup) == 0 && ::setuid(kNobody) == 0);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const EntryState& entry) {
    out << entry.type << " mode " << std::oct << entry.mode << std::dec << " mtime "
        << entry.mtimeSec << "." << entry.mtimeNsec << " ";
    // Data of up to 64 bytes is quoted whole; 65 bytes print as "65 bytes".
    if (entry.data.size() <= 64) return out << '"' << entry.data << '"';
    return out << entry.data.size() << " bytes";
}

ScratchFolder::ScratchFolder(const std::string& base) {
    std::string pattern = base + "/haldrin-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so path_ takes the pattern only once it holds
    // the real name.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor. Links
    // are deleted, not followed.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

BindMount::BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
    mounted_ = ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindMount::~BindMount() {
    // MNT_DETACH succeeds even while the mount is in use. If `onto` lies inside a ScratchFolder,
    // this must run before that folder is removed, or remove_all would descend into the files of
    // `from`.
    if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
}

// FIFOs and sockets are recorded without being opened, since opening a FIFO for reading would wait
// for a writer. A device keeps the type '?'.
EntryState ReadEntry(const std::string& path) {
    const struct stat st = LStat(path);
    EntryState entry;
    entry.mtimeSec = st.st_mtim.tv_sec;
    entry.mtimeNsec = st.st_mtim.tv_nsec;
    // Drops the file type bits: 0100644 becomes 0644.
    entry.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        entry.type = 'd';
    } else if (S_ISREG(st.st_mode)) {
        entry.type = 'f';
        entry.data = ReadFile(path);
    } else if (S_ISLNK(st.st_mode)) {
        entry.type = 'l';
        entry.mode = 0;
        entry.data = ReadLinkTarget(path);
    } else if (S_ISFIFO(st.st_mode)) {
        entry.type = 'p';
    } else if (S_ISSOCK(st.st_mode)) {
        entry.type = 's';
    }
    return entry;
}

// Keys are relative, so trees under different roots compare directly. One unreadable entry ends
// the call with an exception, not a partial map.
TreeState ReadTree(const std::string& root) {
    TreeState tree;
    Walk(root, "", [&](const std::string& rel, const std::string&) {
        tree[rel] = ReadEntry(root + "/" + rel);
    });
    return tree;
}

std::vector<std::string> LeftoverTemps(const std::string& root) {
    std::vector<std::string> found;
    Walk(root, "", [&](const std::string& rel, const std::string& name) {
        // Matches at position 0 only. A matching folder is still walked, but its contents are
        // listed only where their own names match.
        if (name.rfind(".haldrin-", 0) == 0) found.push_back(rel);
    });
    return found;
}

void MakeFile(const std::string& path, const std::string& contents, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Throw("create", path);
    std::size_t done = 0;
    // write may take less than it was given. Under a size limit of 10, 15 bytes go out as 10, and
    // the next call fails with EFBIG.
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            Throw("write", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) Throw("close", path);
    // chmod is not subject to the umask, and it also corrects a file that already existed, where
    // open ignores its 0600.
    SetMode(path, mode);
}

void MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), 0700) != 0) Throw("mkdir", path);
    SetMode(path, mode);
}

void MakeLink(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) Throw("symlink", path);
}

void MakeFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) Throw("mkfifo", path);
}

void MakeSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero: sun_path has 108 bytes on Linux, so 107 characters
    // fit.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Throw("socket", path);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Closing the socket leaves the bound entry in the folder, but close may replace the errno
    // that Throw reads.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (bound != 0) Throw("bind", path);
}

void SetTime(const std::string& path, long long seconds, long nanoseconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                               {static_cast<time_t>(seconds), nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        Throw("utimensat", path);
    }
}

// Follows a link, unlike SetTime and SetOwner.
void SetMode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) Throw("chmod", path);
}

// On Linux a change of owner can clear the set-user-ID and set-group-ID bits, so set such a mode
// afterwards.
void SetOwner(const std::string& path, uid_t owner, gid_t group) {
    if (::lchown(path.c_str(), owner, group) != 0) Throw("lchown", path);
}

struct stat LStat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) Throw("lstat", path);
    return st;
}

// Any lstat failure gives false, even a parent folder that may not be searched. A dangling link
// gives true.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) Throw("open", path);
    std::string data;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            ::close(fd);
            Throw("read", path);
        }
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

ChildOutcome RunInChild(const ChildSetup& setup, const std::function<void()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) Throw("pipe", "");
    const pid_t child = ::fork();
    if (child < 0) Throw("fork", "");
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string report = "ok";
        if (!Prepare(setup)) {
            report = "cannot set up the child";
        } else {
            try {
                body();
            } catch (const Failure& failure) {
                report = "threw " + std::to_string(failure.code().value()) + " " + failure.what();
            } catch (const std::exception& e) {
                report = "threw 0 " + std::string(e.what());
            }
        }
        const ssize_t written = ::write(pipeFds[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string report;
    char chunk[4096];
    ssize_t n = 0;
    // Ends when the last write end closes, so the parent had to close its own first. Reading
    // before waitpid keeps a report larger than the pipe's buffer from blocking the child forever.
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        report.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) Throw("waitpid", "");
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
    if (report.rfind("threw ", 0) != 0) throw std::runtime_error(report);
    outcome.threw = true;
    // In "threw 13 open /x" the code starts at 6 and the space is at 8, giving 13 and "open /x".
    const std::size_t space = report.find(' ', 6);
    outcome.error = std::stoi(report.substr(6, space - 6));
    outcome.message = report.substr(space + 1);
    return outcome;
}

int ThreadCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) Throw("opendir", "/proc/self/task");
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace haldrin::platform_tests
