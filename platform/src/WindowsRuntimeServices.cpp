/*
 * Finds the program's folder, changes the current one, and reads and writes the settings file on
 * Windows. Text is UTF-8 towards the caller and passes through UTF-16 on its way to or from the
 * settings code page. ReadFirstLine collects raw bytes up to the first line break and only then
 * decodes them; WriteWholeFile encodes everything before the engine touches the file. Conversion
 * failures are thrown again with the file's path, which the converters do not know.
 */
#include "haldrin/platform/WindowsRuntimeServices.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/WideText.h"
#include "haldrin/base/WindowsFailure.h"
#include "haldrin/core/PathRules.h"
#include "haldrin/engine/CopyEngine.h"
#include "haldrin/platform/CodePageChoice.h"

namespace haldrin::platform {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Closes a handle once, at the end of its scope.
class Handle {
  public:
    explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { (void)Close(); }
    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    // Closes now; false, with the error left for GetLastError, when closing failed.
    bool Close() noexcept {
        if (!valid()) return true;
        // The member is emptied before the result is known, so the destructor cannot close the
        // same handle again, even when closing failed.
        return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
    }

  private:
    HANDLE handle_;
};

// The conversion calls take their lengths as int, so a larger size must fail here rather than wrap
// to a negative number, where -1 would mean NUL-terminated text.
int IntLength(std::size_t size, const std::string& what) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw Failure(what, "", Errno(E2BIG));
    return static_cast<int>(size);
}

// The code page that the system itself was set to, from the registry; 0 where it says none.
unsigned SystemCodePageFromRegistry() {
    wchar_t value[16] = {};
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                     L"ACP", RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) {
        // A missing value, one of another type and one too long for the buffer all end here and
        // count as not known.
        return 0;
    }
    unsigned codePage = 0;
    for (const wchar_t* c = value; *c != L'\0'; ++c) {
        // The bound is tested before the multiplication, so the number cannot wrap however many
        // digits follow. "932" runs through 9, 93 and 932; a character that is no digit makes the
        // whole value unknown, and an empty value leaves 0.
        if (*c < L'0' || *c > L'9' || codePage > 100000) return 0;
        codePage = codePage * 10 + static_cast<unsigned>(*c - L'0');
    }
    return codePage;
}

std::wstring WideWithBackslashes(const std::string& path) {
    std::wstring wide = wide::FromUtf8(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

}  // namespace

// The registry function is passed, not called, so the registry is read only when the process code
// page is UTF-8.
unsigned SettingsCodePage() { return ChooseSettingsCodePage(GetACP(), SystemCodePageFromRegistry); }

std::string FromCodePage(std::string_view bytes, unsigned codePage) {
    const std::string what = "read the text in code page " + std::to_string(codePage);
    // The conversion call rejects a length of 0, so empty text is answered before it.
    if (bytes.empty()) return {};
    const int in = IntLength(bytes.size(), what);
    // The first call, without a buffer, only measures; the second fills a buffer of exactly that
    // size. The length is given explicitly, so no closing NUL is counted or written, and a NUL
    // within the bytes is converted like other characters.
    const int out =
        MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
    if (out <= 0) throw WindowsFailure(what, "", GetLastError());
    std::wstring text(static_cast<std::size_t>(out), L'\0');
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), in, text.data(), out) !=
        out) {
        throw WindowsFailure(what, "", GetLastError());
    }
    return wide::ToUtf8(text);
}

std::string ToCodePage(std::string_view utf8, unsigned codePage) {
    const std::string what = "write the text in code page " + std::to_string(codePage);
    if (utf8.empty()) return {};
    const std::wstring text = wide::FromUtf8(utf8);
    const int in = IntLength(text.size(), what);
    // UTF-8 and GB 18030 hold every character and take no default character.
    const bool whole = codePage == CP_UTF8 || codePage == 54936;
    // Windows accepts WC_ERR_INVALID_CHARS only for these two code pages, and for UTF-8 it fails
    // the call when a used-default pointer is passed. The other code pages report a replaced
    // character through `usedDefault` instead.
    const DWORD flags = whole ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* defaulted = whole ? nullptr : &usedDefault;
    const int out =
        WideCharToMultiByte(codePage, flags, text.data(), in, nullptr, 0, nullptr, defaulted);
    if (out <= 0) throw WindowsFailure(what, std::string(utf8), GetLastError());
    std::string bytes(static_cast<std::size_t>(out), '\0');
    if (WideCharToMultiByte(codePage, flags, text.data(), in, bytes.data(), out, nullptr,
                            defaulted) != out) {
        throw WindowsFailure(what, std::string(utf8), GetLastError());
    }
    // A character without a form of its own there would be stored as another one ("?", or a
    // look-alike where best fit is not switched off): read back, it must be the same text.
    if (usedDefault || FromCodePage(bytes, codePage) != utf8) {
        throw Failure(what, std::string(utf8),
                      "the code page cannot hold every character of the text");
    }
    return bytes;
}

std::string WindowsRuntimeServices::AppFolder() {
    const std::string what = "find the application folder";
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got =
            GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        if (got == 0) ThrowLastError(what, "");
        // A path that does not fit is cut to the buffer and its full size is returned, so only a
        // smaller result is whole. The buffer doubles from 260 up to 33280, the first size past
        // the limit below, where another cut fails.
        if (got < module.size()) {
            module.resize(got);
            break;
        }
        if (module.size() >= 32768) throw Failure(what, "", Errno(ENAMETOOLONG));
        module.resize(module.size() * 2);
    }
    return core::ParentFolder(wide::FromSystemPath(module), core::PathStyle::Windows);
}

void WindowsRuntimeServices::ChangeDirectory(const std::string& path) {
    const std::string what = "change to the folder";
    path::RequireNoNul(what, path);
    if (!SetCurrentDirectoryW(WideWithBackslashes(path).c_str())) ThrowLastError(what, path);
}

std::string WindowsRuntimeServices::ReadFirstLine(const std::string& path) {
    const std::string what = "read the first line of";
    path::RequireNoNul(what, path);
    const std::wstring wide = wide::SystemPath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) ThrowLastError(what, path);
    // Asked before opening, because CreateFileW without backup semantics refuses a folder with a
    // mere access error.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw Failure(what, path, "it is a folder");
    Handle file(CreateFileW(wide.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) ThrowLastError(what, path);
    // A device name or a pipe can be opened like a file, but reading from it could wait without
    // end.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        throw Failure(what, path, "not a regular file");
    }

    std::string data;
    std::size_t end = std::string::npos;
    char chunk[8192];
    for (;;) {
        end = data.find_first_of("\r\n");
        // The size is tested between chunks, so a file without line breaks is read at most one
        // chunk past the limit.
        if (end != std::string::npos || data.size() > core::kMaxLineBytes) break;
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) ThrowLastError(what, path);
        if (got == 0) {
            // An empty file has no line and fails, while one that begins with a line break has an
            // empty first line. A last line without a break ends where the file does.
            if (data.empty()) throw Failure(what, path, "the file has no line");
            end = data.size();
            break;
        }
        data.append(chunk, got);
    }
    // A break may lie beyond the limit within the last chunk, so its position is tested too; a
    // line of exactly kMaxLineBytes passes.
    if (end == std::string::npos || end > core::kMaxLineBytes) {
        throw Failure(
            what, path,
            "the first line is longer than " + std::to_string(core::kMaxLineBytes) + " bytes");
    }
    // Neither CR nor LF is ever the second byte of a character in the ANSI code pages, so the
    // line ends where the bytes say.
    const std::string_view line(data.data(), end);
    try {
        // The mark stays in the text passed on, so it comes back as the first character of the
        // result.
        if (line.starts_with(kUtf8Mark)) return FromCodePage(line, CP_UTF8);
        return FromCodePage(line, SettingsCodePage());
    } catch (const Failure& failure) {
        throw Failure(what, path, failure.reason());
    }
}

void WindowsRuntimeServices::WriteWholeFile(const std::string& path, std::string_view contents) {
    const std::string what = "write the file";
    path::RequireNoNul(what, path);
    std::string bytes;
    try {
        // Encoding is finished before the file is replaced, so a text that does not fit the code
        // page leaves the old file as it was.
        bytes = ToCodePage(contents, SettingsCodePage());
    } catch (const Failure& failure) {
        throw Failure(what, path, failure.reason());
    }
    // Put in place as the copy puts its files: beside it, flushed, moved over it written
    // through, the folder flushed; the new file hidden where the old one was, never read-only.
    engine::ReplaceFileContents(path, bytes);
}

}  // namespace haldrin::platform
