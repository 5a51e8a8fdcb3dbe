/*
 * Answers the program's start-up and settings needs with POSIX calls: where the executable lies,
 * changing directory, reading a first line and replacing a file. Failures leave as exceptions that
 * name the action and the path.
 */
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
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::platform {
namespace {}  // namespace

std::string PosixRuntimeServices::AppFolder() {
    // readlink adds no NUL and cuts a long target without an error. A count that fills the whole
    // buffer may therefore be a cut path and is refused, and the string is built from the count.
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) ThrowErrno("find the application folder", "/proc/self/exe");
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        throw Failure("find the application folder", "/proc/self/exe", Errno(ENAMETOOLONG));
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
    // Checked on the open descriptor, so the answer holds for the very file that is read below.
    if (::fstat(fd.get(), &st) != 0) ThrowErrno(what, path);
    if (!S_ISREG(st.st_mode)) {
        throw Failure(what, path, S_ISDIR(st.st_mode) ? "it is a folder" : "not a regular file");
    }

    std::string data;
    char chunk[8192];
    // Searches before each read, so a line may span chunks. CR or LF ends it: "a\r\nb" gives "a",
    // and a leading line end gives an empty line, not a failure. A line of exactly kMaxLineBytes
    // passes. Without a line end, reading stops once the limit is passed, so data outgrows it by
    // at most one chunk.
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
            // At the end of the file, text without a line end still counts as the line; only a
            // file with no bytes fails here.
            if (data.empty()) throw Failure(what, path, "the file has no line");
            if (data.size() > core::kMaxLineBytes) break;
            return data;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    throw Failure(
        what, path,
        "the first line is longer than " + std::to_string(core::kMaxLineBytes) + " bytes");
}

void PosixRuntimeServices::WriteWholeFile(const std::string& path, std::string_view contents) {
    engine::ReplaceFileContents(path, contents);
}

}  // namespace haldrin::platform
