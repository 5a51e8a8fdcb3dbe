/*
 * Opens folders and lists their direct entries, typed without following links. ReadFolder does the
 * listing, and SortedEntries wraps it for a caller that holds a bare descriptor and needs a fixed
 * order.
 */
#include "haldrin/base/FolderEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"

namespace haldrin {

// Special takes what is left, such as sockets, FIFOs and devices.
EntryType Classify(mode_t mode) noexcept {
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    return EntryType::Special;
}

FolderHandle OpenFolder(const std::string& path, bool followLink) {
    const std::string what = "list the folder";
    path::RequireNoNul(what, path);
    // O_NOFOLLOW concerns only the last component; links earlier in the path are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY |
                                            (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) ThrowErrno(what, path);
    FolderHandle dir(::fdopendir(fd));
    if (!dir) {
        // The descriptor has no owner until fdopendir succeeds, and close may overwrite the errno
        // to be reported.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        ThrowErrno(what, path);
    }
    return dir;
}

std::vector<DirEntry> ReadFolder(DIR* dir, const std::string& path, EntryModes modes) {
    const std::string what = "list the folder";
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, so errno must be zero before each
        // call to tell them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) ThrowErrno(what, path);
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        mode_t mode = DTTOIF(e->d_type);
        // Some file systems give DT_UNKNOWN, so even TypeOnly needs a stat for those entries.
        if (modes == EntryModes::Full || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ThrowErrno(what, path::Join(path, name));
            }
            mode = st.st_mode;
        }
        entries.push_back(DirEntry{std::string(name), Classify(mode), mode});
    }
    return entries;
}

std::vector<DirEntry> SortedEntries(int fd, const std::string& path) {
    // Closing the handle also closes its descriptor, so it gets a duplicate and the caller's stays
    // open.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) ThrowErrno("list the folder", path);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        ThrowErrno("list the folder", path);
    }
    const FolderHandle handle(dir);
    std::vector<DirEntry> entries = ReadFolder(dir, path, EntryModes::TypeOnly);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace haldrin
