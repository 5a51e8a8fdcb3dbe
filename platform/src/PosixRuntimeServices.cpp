#include "haldrin/platform/PosixRuntimeServices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "haldrin/platform/Failure.h"
#include "haldrin/platform/UniqueFd.h"

namespace haldrin::platform {
namespace {

// A path holding a NUL byte would be cut short by every system call.
void RequireNoNul(const std::string& operation, const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        throw Failure(operation, path, std::error_code(EINVAL, std::generic_category()));
    }
}

std::string ParentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

std::string PosixRuntimeServices::AppFolder() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) ThrowErrno("find the application folder", "/proc/self/exe");
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        throw Failure("find the application folder", "/proc/self/exe",
                      std::error_code(ENAMETOOLONG, std::generic_category()));
    }
    return ParentFolder(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

void PosixRuntimeServices::ChangeDirectory(const std::string& path) {
    RequireNoNul("change to the folder", path);
    if (::chdir(path.c_str()) != 0) ThrowErrno("change to the folder", path);
}

std::string PosixRuntimeServices::ReadFirstLine(const std::string& path) {
    const std::string what = "read the first line of";
    RequireNoNul(what, path);
    // O_NONBLOCK: a FIFO of that name must not hang the start-up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) ThrowErrno(what, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno(what, path);
    if (!S_ISREG(st.st_mode)) {
        throw Failure(what, path, S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file");
    }

    std::string data;
    char chunk[8192];
    for (;;) {
        const auto end = data.find_first_of("\r\n");
        if (end != std::string::npos) {
            if (end > kMaxLineBytes) break;
            return data.substr(0, end);
        }
        if (data.size() > kMaxLineBytes) break;
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(what, path);
        }
        if (n == 0) {
            if (data.empty()) throw Failure(what, path, "the file has no line");
            if (data.size() > kMaxLineBytes) break;
            return data;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    throw Failure(what, path, "the first line is longer than " + std::to_string(kMaxLineBytes) +
                                  " bytes");
}

void PosixRuntimeServices::WriteWholeFile(const std::string& path, std::string_view contents) {
    const std::string what = "write";
    RequireNoNul(what, path);

    mode_t mode = 0666 & ~CurrentUmask();
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }

    std::string temp = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) ThrowErrno(what, path);
    TempFileGuard guard(temp);

    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(what, temp);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0) ThrowErrno(what, temp);
    if (::fsync(fd.get()) != 0) ThrowErrno(what, temp);
    if (fd.close() != 0) ThrowErrno(what, temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) ThrowErrno(what, path);
    guard.release();

    UniqueFd dir(::open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace haldrin::platform
