#include "haldrin/base/Path.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "haldrin/base/Failure.h"
#include "haldrin/base/WideText.h"
#include "haldrin/base/WindowsFailure.h"

// Paths on Windows: "\" between components ("/" taken as "\" wherever a path is read), a drive
// root "C:\" or a share "\\server\share\" in front.
namespace haldrin::path {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where "server\share\" ends when it starts at `at` in `path`: past the separator after the
// share, or at the end.
std::size_t PastShare(std::string_view path, std::size_t at) {
    for (int part = 0; part < 2 && at < path.size(); ++part) {
        while (at < path.size() && !IsSeparator(path[at])) ++at;
        if (at < path.size()) ++at;
    }
    return at;
}

// How many characters of `path` its root takes: "C:\" 3, "C:" 2, "\\server\share\" all of it,
// "\\?\C:\" 7, "\\?\UNC\server\share\" all of it, a lone "\" 1, a relative path 0.
std::size_t RootLength(std::string_view path) {
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
        (path[2] == '?' || path[2] == '.') && IsSeparator(path[3])) {
        if (path.size() >= 8 && (path[4] == 'U' || path[4] == 'u') &&
            (path[5] == 'N' || path[5] == 'n') && (path[6] == 'C' || path[6] == 'c') &&
            IsSeparator(path[7])) {
            return PastShare(path, 8);
        }
        return 4 + RootLength(path.substr(4));
    }
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') {
        return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        return PastShare(path, 2);  // the server and the share, with the separator after it
    }
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

char Folded(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Folded(x) == Folded(y);
           });
}

// The root, with its separators made "\" and without a "\\?\" prefix ("\\?\UNC\server" is
// "\\server"), then each component after it.
std::vector<std::string> Components(std::string_view path) {
    const std::size_t root = RootLength(path);
    std::string head(path.substr(0, root));
    std::replace(head.begin(), head.end(), '/', '\\');
    if (head.starts_with("\\\\?\\") || head.starts_with("\\\\.\\")) {
        head.erase(0, 4);
        if (head.size() >= 4 && SameIgnoringCase(head.substr(0, 4), "UNC\\")) {
            head.replace(0, 4, "\\\\");
        }
    }
    if (head.size() > 3 && head.back() == '\\') head.pop_back();  // "\\server\share"
    std::vector<std::string> parts{head};
    std::size_t start = root;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string Join(const std::string& folder, std::string_view name) {
    std::string joined = folder;
    if (!folder.empty() && !IsSeparator(folder.back())) joined += kSeparator;
    joined += name;
    return joined;
}

std::string Parent(const std::string& path) {
    const std::size_t root = RootLength(path);
    std::size_t at = path.size();
    while (at > root && !IsSeparator(path[at - 1])) --at;
    if (at <= root) return root == 0 ? "." : path.substr(0, root);
    return path.substr(0, at - 1 < root ? root : at - 1);
}

bool IsSameOrInside(std::string_view inner, std::string_view outer) {
    // Windows tells no letter case apart in drive letters, share names or (on its own disks)
    // names: "inside" errs towards yes.
    const auto in = Components(inner);
    const auto out = Components(outer);
    if (in.size() < out.size()) return false;
    return std::equal(out.begin(), out.end(), in.begin(), SameIgnoringCase);
}

std::optional<std::string> RealPath(const std::string& path) {
    std::wstring system;
    try {
        system = wide::SystemPath(path);
    } catch (const Failure&) {
        errno = EILSEQ;
        return std::nullopt;
    }
    const HANDLE handle = CreateFileW(system.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const std::error_code error = WindowsError(GetLastError());
        errno = error.category() == std::generic_category() ? error.value() : EIO;
        return std::nullopt;
    }
    std::wstring final(MAX_PATH, L'\0');
    DWORD got = 0;
    for (;;) {
        got = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (got < final.size()) break;
        final.resize(got + 1);
    }
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (got == 0) {
        const std::error_code error = WindowsError(code);
        errno = error.category() == std::generic_category() ? error.value() : EIO;
        return std::nullopt;
    }
    final.resize(got);
    try {
        return wide::FromSystemPath(final);
    } catch (const Failure&) {
        errno = EILSEQ;
        return std::nullopt;
    }
}

bool HasNul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

void RequireNoNul(const std::string& operation, const std::string& path) {
    if (HasNul(path)) throw Failure(operation, path, Errno(EINVAL));
}

}  // namespace haldrin::path
