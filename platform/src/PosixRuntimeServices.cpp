#include "haldrin/platform/PosixRuntimeServices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::platform {
namespace {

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
    return path::Parent(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

void PosixRuntimeServices::ChangeDirectory(const std::string& path) {
    path::RequireNoNul("change to the folder", path);
    if (::chdir(path.c_str()) != 0) ThrowErrno("change to the folder", path);
}

std::string PosixRuntimeServices::ReadFirstLine(const std::string& path) {
    const std::string what = "read the first line of";
    path::RequireNoNul(what, path);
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
            if (end > core::kMaxLineBytes) break;
            return data.substr(0, end);
        }
        if (data.size() > core::kMaxLineBytes) break;
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(what, path);
        }
        if (n == 0) {
            if (data.empty()) throw Failure(what, path, "the file has no line");
            if (data.size() > core::kMaxLineBytes) break;
            return data;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    throw Failure(what, path, "the first line is longer than " + std::to_string(core::kMaxLineBytes) +
                                  " bytes");
}

void PosixRuntimeServices::WriteWholeFile(const std::string& path, std::string_view contents) {
    const std::string what = "write";
    path::RequireNoNul(what, path);

    mode_t mode = 0666 & ~CurrentUmask();
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }

    std::string temp = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) ThrowErrno(what, path);
    TempFileGuard guard(temp);

    if (!io::WriteFull(fd.get(), contents.data(), contents.size())) ThrowErrno(what, temp);
    if (::fchmod(fd.get(), mode) != 0) ThrowErrno(what, temp);
    if (::fsync(fd.get()) != 0) ThrowErrno(what, temp);
    if (fd.close() != 0) ThrowErrno(what, temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) ThrowErrno(what, path);
    guard.release();

    UniqueFd dir(::open(path::Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace haldrin::platform
