#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

// Making, changing and reading single entries of a real tree. Each throws std::system_error,
// naming the path, when the system refuses. On Windows (UTF-8 paths) there are files and
// folders: MakeFile, MakeFolder, SetMode (read-only or not), Exists and ReadFile.
namespace haldrin::testing {

// Creates (or replaces in place) the file holding exactly `contents`, with exactly `mode`.
void MakeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
void MakeFolder(const std::string& path, mode_t mode = 0755);
void MakeLink(const std::string& target, const std::string& path);
void MakeFifo(const std::string& path);
void MakeSocket(const std::string& path);
// Sets the access and modification time of the entry itself (a link is not followed).
void SetTime(const std::string& path, long long seconds, long nanoseconds = 0);
void SetMode(const std::string& path, mode_t mode);
#ifndef _WIN32
void SetOwner(const std::string& path, uid_t owner, gid_t group);
#endif

struct stat LStat(const std::string& path);
// A time as "seconds.nanoseconds", for comparing times in a test's message.
inline std::string TimeText(const timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}
// Whether `path` names an entry, without following a link.
bool Exists(const std::string& path);
// The whole contents of the file, as bytes (a link in its place is refused).
std::string ReadFile(const std::string& path);
// The target of the symbolic link.
std::string ReadLinkTarget(const std::string& path);

// Throws the std::system_error of errno for `what` done to `path`.
[[noreturn]] void ThrowSystemError(const std::string& what, const std::string& path);

}  // namespace haldrin::testing
