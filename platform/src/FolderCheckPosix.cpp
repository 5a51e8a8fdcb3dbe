/*
 * Checks with stat, which follows symbolic links, that a path names a folder; RequireFolder throws
 * the reason, and IsFolder turns the same outcomes into false.
 */
#include <sys/stat.h>

#include <cerrno>

#include "haldrin/base/Failure.h"
#include "haldrin/platform/Listing.h"

namespace haldrin::platform {

void RequireFolder(const std::string& operation, const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) ThrowErrno(operation, folder);
    if (!S_ISDIR(st.st_mode)) throw Failure(operation, folder, Errno(ENOTDIR));
}

bool IsFolder(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace haldrin::platform
