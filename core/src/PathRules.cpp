#include "haldrin/core/PathRules.h"

namespace haldrin::core {
namespace {

bool IsDriveLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char UpperAscii(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// "C:" at the start of `path`.
bool HasDrive(std::string_view path) noexcept {
    return path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':';
}

// "\\?\" or "\\.\" at the start of `path`.
bool HasDevicePrefix(std::string_view path) noexcept {
    const PathStyle w = PathStyle::Windows;
    return path.size() >= 4 && IsPathSeparator(path[0], w) && IsPathSeparator(path[1], w) &&
           (path[2] == '?' || path[2] == '.') && IsPathSeparator(path[3], w);
}

// "UNC\" (any letter case) at the start of `path`, as it follows "\\?\".
bool HasUncWord(std::string_view path) noexcept {
    return path.size() >= 4 && UpperAscii(path[0]) == 'U' && UpperAscii(path[1]) == 'N' &&
           UpperAscii(path[2]) == 'C' && IsPathSeparator(path[3], PathStyle::Windows);
}

// Where "server\share\" ends when it starts at `at` in `path`: past the separator after the
// share, or at the end.
std::size_t PastShare(std::string_view path, std::size_t at) noexcept {
    for (int part = 0; part < 2 && at < path.size(); ++part) {
        while (at < path.size() && !IsPathSeparator(path[at], PathStyle::Windows)) ++at;
        if (at < path.size()) ++at;
    }
    return at;
}

std::size_t WindowsRootLength(std::string_view path) noexcept {
    const PathStyle w = PathStyle::Windows;
    if (HasDevicePrefix(path)) {
        if (HasUncWord(path.substr(4))) return PastShare(path, 8);
        return 4 + WindowsRootLength(path.substr(4));
    }
    if (HasDrive(path)) return path.size() >= 3 && IsPathSeparator(path[2], w) ? 3 : 2;
    if (path.size() >= 2 && IsPathSeparator(path[0], w) && IsPathSeparator(path[1], w)) {
        return PastShare(path, 2);
    }
    return !path.empty() && IsPathSeparator(path[0], w) ? 1 : 0;
}

// The components of `path` after its first `skip` characters.
std::vector<std::string_view> Components(std::string_view path, std::size_t skip, PathStyle style) {
    std::vector<std::string_view> parts;
    std::size_t start = skip;
    while (start < path.size()) {
        std::size_t end = start;
        while (end < path.size() && !IsPathSeparator(path[end], style)) ++end;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The plain form of a root as PathRootLength measures it: "/", "C:\", "\\server\share", or
// "C:" (a drive without its root), with "/" made "\" and any "\\?\" or "\\?\UNC\" dropped.
std::string PlainRoot(std::string_view root, PathStyle style) {
    if (style == PathStyle::Posix) return root.empty() ? std::string() : std::string("/");
    if (HasDevicePrefix(root)) {
        const std::string_view rest = root.substr(4);
        if (HasUncWord(rest)) return PlainRoot("\\\\" + std::string(rest.substr(4)), style);
        return PlainRoot(rest, style);
    }
    std::string plain(root);
    for (char& c : plain) {
        if (c == '/') c = '\\';
    }
    if (HasDrive(plain)) {
        plain[0] = UpperAscii(plain[0]);
        return plain;
    }
    if (plain.size() > 2 && plain.back() == '\\') plain.pop_back();  // "\\server\share\"
    return plain;
}

std::string Joined(std::string root, const std::vector<std::string_view>& parts, PathStyle style) {
    const char separator = PathSeparator(style);
    for (const std::string_view part : parts) {
        if (!root.empty() && root.back() != separator) root += separator;
        root += part;
    }
    return root;
}

// Where a Windows path with the plain root `plainRoot` starts: a relative path in
// `currentFolder`, a path rooted on no drive ("\x") at the current folder's root, a drive
// without its root ("E:x") in the current folder when that is on the drive, else at the drive's
// root (the current folder of another drive is not known).
void WindowsStart(std::string& plainRoot, std::vector<std::string_view>& parts,
                  std::string_view currentFolder) {
    const PathStyle w = PathStyle::Windows;
    const std::string_view currentRoot = currentFolder.substr(0, WindowsRootLength(currentFolder));
    const std::string plainCurrentRoot = PlainRoot(currentRoot, w);
    const bool driveOnly = plainRoot.size() == 2 && HasDrive(plainRoot);
    const bool onCurrentDrive = driveOnly && plainCurrentRoot.size() == 3 &&
                                UpperAscii(plainCurrentRoot[0]) == plainRoot[0];
    if (plainRoot.empty() || onCurrentDrive) {
        parts = Components(currentFolder, currentRoot.size(), w);
        plainRoot = plainCurrentRoot;
    } else if (plainRoot == "\\") {
        plainRoot = plainCurrentRoot;
    } else if (driveOnly) {
        plainRoot += '\\';
    }
}

}  // namespace

char PathSeparator(PathStyle style) noexcept { return style == PathStyle::Windows ? '\\' : '/'; }

bool IsPathSeparator(char c, PathStyle style) noexcept {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

std::size_t PathRootLength(std::string_view path, PathStyle style) noexcept {
    if (style == PathStyle::Windows) return WindowsRootLength(path);
    return !path.empty() && path.front() == '/' ? 1 : 0;
}

bool IsAbsolutePath(std::string_view path, PathStyle style) noexcept {
    if (style == PathStyle::Posix) return !path.empty() && path.front() == '/';
    if (HasDrive(path)) return path.size() >= 3 && IsPathSeparator(path[2], style);
    return path.size() >= 2 && IsPathSeparator(path[0], style) && IsPathSeparator(path[1], style);
}

std::string DestinationFolderIn(std::string_view DestPath, std::string_view AppFolder,
                                PathStyle style) {
    if (DestPath.empty() || IsAbsolutePath(DestPath, style)) return std::string(DestPath);
    if (style == PathStyle::Windows) {
        // "D:out" is taken by Windows in the current folder of that drive.
        if (HasDrive(DestPath)) return std::string(DestPath);
        if (IsPathSeparator(DestPath.front(), style)) {
            std::string_view root = AppFolder.substr(0, PathRootLength(AppFolder, style));
            if (!root.empty() && IsPathSeparator(root.back(), style)) root.remove_suffix(1);
            return std::string(root) + std::string(DestPath);
        }
    }
    return std::string(AppFolder) + PathSeparator(style) + std::string(DestPath);
}

std::string NormalFolderPath(std::string_view path, std::string_view currentFolder,
                             PathStyle style) {
    const std::size_t rootLength = PathRootLength(path, style);
    const std::string_view root = path.substr(0, rootLength);
    const std::string_view rest = path.substr(rootLength);
    // Made, not assigned: GCC 12 sees an overlap that is not there in assigning "/" here.
    std::string plainRoot =
        style == PathStyle::Posix ? std::string(1, '/') : PlainRoot(root, style);
    std::vector<std::string_view> parts;
    if (style == PathStyle::Posix) {
        if (root.empty()) parts = Components(currentFolder, 0, style);
    } else {
        WindowsStart(plainRoot, parts, currentFolder);
    }
    for (const std::string_view part : Components(rest, 0, style)) parts.push_back(part);
    std::vector<std::string_view> plain;
    for (const std::string_view part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (!plain.empty()) plain.pop_back();
            continue;
        }
        plain.push_back(part);
    }
    return Joined(plainRoot, plain, style);
}

bool IsRootFolder(std::string_view folder, PathStyle style) noexcept {
    return !folder.empty() && PathRootLength(folder, style) >= folder.size();
}

std::string ParentFolder(std::string_view folder, PathStyle style) {
    const std::size_t root = PathRootLength(folder, style);
    if (root >= folder.size()) return std::string(folder);
    std::size_t at = folder.size();
    while (at > root && !IsPathSeparator(folder[at - 1], style)) --at;
    // Back over the separator, unless it belongs to the root ("C:\a" gives "C:\").
    if (at > root) return std::string(folder.substr(0, at - 1));
    return PlainRoot(folder.substr(0, root), style);
}

std::string ChildFolder(std::string_view folder, std::string_view name, PathStyle style) {
    std::string child(folder);
    if (!child.empty() && !IsPathSeparator(child.back(), style)) child += PathSeparator(style);
    child += name;
    return child;
}

std::vector<std::string> FolderChain(std::string_view folder, PathStyle style) {
    const std::size_t rootLength = PathRootLength(folder, style);
    std::string at = PlainRoot(folder.substr(0, rootLength), style);
    std::vector<std::string> chain{at};
    for (const std::string_view part : Components(folder, rootLength, style)) {
        at = ChildFolder(at, part, style);
        chain.push_back(at);
    }
    return chain;
}

std::string ChosenPathText(std::string_view folder, PathStyle style) {
    if (IsRootFolder(folder, style) && IsPathSeparator(folder.back(), style)) {
        return std::string(folder);
    }
    return std::string(folder) + PathSeparator(style);
}

}  // namespace haldrin::core
