/*
 * Converts text by asking the system for the size first and then filling a string of just that
 * size. Input that is not valid Unicode is refused, not patched with replacement characters. The
 * path functions build on these conversions and add or strip the long-path prefixes.
 */
#include "haldrin/base/WideText.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "haldrin/base/Failure.h"

namespace haldrin::wide {
namespace {

// Paths this long or longer get the "\\?\" form: the shortest limit of a wide call (a folder
// made by CreateDirectoryW leaves room for an 8.3 name) is MAX_PATH less 12.
constexpr std::size_t kLongPath = MAX_PATH - 12;

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongSharePrefix = L"\\\\?\\UNC\\";

// The conversion calls count in int; a larger size would wrap to a wrong or negative length.
int Length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw Failure("convert the text", "", Errno(E2BIG));
    }
    return static_cast<int>(size);
}

}  // namespace

std::wstring FromUtf8(std::string_view utf8) {
    // The system call fails on a length of 0, which would read as invalid text.
    if (utf8.empty()) return {};
    const int in = Length(utf8.size());
    const int out = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
    if (out <= 0) throw Failure("convert the text", std::string(utf8), Errno(EILSEQ));
    std::wstring text(static_cast<std::size_t>(out), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, text.data(), out);
    return text;
}

std::string ToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int in = Length(text.size());
    const int out = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, nullptr, 0,
                                        nullptr, nullptr);
    // The path stays empty, since the text cannot be put into UTF-8.
    if (out <= 0) throw Failure("convert the text", "", Errno(EILSEQ));
    std::string utf8(static_cast<std::size_t>(out), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, utf8.data(), out, nullptr,
                        nullptr);
    return utf8;
}

std::wstring SystemPath(std::string_view path) {
    std::wstring wide = FromUtf8(path);
    // The system takes a "\\?\" path literally, so it is passed on as it stands.
    if (wide.starts_with(kLongPrefix) || wide.starts_with(L"\\\\.\\")) return wide;
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    if (wide.size() < kLongPath) return wide;
    // This size counts the closing NUL, while a successful second call leaves it out: got is then
    // below need. A larger answer means the full path grew in between, as when the current folder
    // changed.
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return wide;  // the call that takes it says why it cannot
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return wide;
    full.resize(got);
    // "\\server\share\a" becomes "\\?\UNC\server\share\a": its first two backslashes give way to
    // the prefix.
    if (full.starts_with(L"\\\\")) return std::wstring(kLongSharePrefix) + full.substr(2);
    return std::wstring(kLongPrefix) + full;
}

std::string FromSystemPath(std::wstring_view path) {
    // Tested before the shorter prefix, which it also starts with; otherwise "\\?\UNC\server"
    // would come out as "UNC\server".
    if (path.starts_with(kLongSharePrefix)) {
        return "\\\\" + ToUtf8(path.substr(kLongSharePrefix.size()));
    }
    if (path.starts_with(kLongPrefix)) return ToUtf8(path.substr(kLongPrefix.size()));
    return ToUtf8(path);
}

}  // namespace haldrin::wide
