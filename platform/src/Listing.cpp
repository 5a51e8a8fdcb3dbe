#include "haldrin/platform/Listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "haldrin/platform/Failure.h"

namespace haldrin::platform {
namespace {

unsigned char UpperAscii(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

EntryType Classify(mode_t mode) noexcept {
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    return EntryType::Special;
}

}  // namespace

bool ListingLess(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = UpperAscii(static_cast<unsigned char>(a[i]));
        const unsigned char y = UpperAscii(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;  // std::string_view compares as unsigned char
}

FolderHandle OpenFolder(const std::string& path, bool followLink) {
    const std::string what = "list the folder";
    if (path.find('\0') != std::string::npos) {
        throw Failure(what, path, std::error_code(EINVAL, std::generic_category()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY |
                                            (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) ThrowErrno(what, path);
    FolderHandle dir(::fdopendir(fd));
    if (!dir) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        ThrowErrno(what, path);
    }
    return dir;
}

std::vector<DirEntry> ListOpenFolder(DIR* dir, const std::string& path, EntryModes modes) {
    const std::string what = "list the folder";
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) ThrowErrno(what, path);
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        mode_t mode = DTTOIF(e->d_type);
        if (modes == EntryModes::Full || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ThrowErrno(what, path + "/" + std::string(name));
            }
            mode = st.st_mode;
        }
        entries.push_back(DirEntry{std::string(name), Classify(mode), mode});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return ListingLess(a.name, b.name); });
    return entries;
}

std::vector<DirEntry> ListFolder(const std::string& folder) {
    return ListOpenFolder(OpenFolder(folder).get(), folder);
}

bool MatchesPattern(std::string_view pattern, std::string_view name) noexcept {
    if (pattern == "*" || pattern == "*.*") return true;
    // Iterative glob with one backtrack point for the last star.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace haldrin::platform
