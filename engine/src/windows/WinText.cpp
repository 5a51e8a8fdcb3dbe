#include "WinText.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

#include "haldrin/base/Failure.h"
#include "haldrin/base/WideText.h"
#include "haldrin/base/WindowsFailure.h"

namespace haldrin::engine::win {

std::wstring Widen(std::string_view text) { return wide::FromUtf8(text); }

std::string Narrow(std::wstring_view text) { return wide::ToUtf8(text); }

void ThrowError(const std::string& operation, std::wstring_view path, std::uint32_t code) {
    throw WindowsFailure(operation, ShownPath(path), code);
}

void ThrowLastError(const std::string& operation, std::wstring_view path) {
    ThrowError(operation, path, ::GetLastError());
}

std::wstring LongPath(std::string_view path) {
    std::wstring wide = Widen(path);
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    if (wide.starts_with(L"\\\\?\\")) return wide;
    std::vector<wchar_t> full(32768);
    const DWORD length =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) ThrowLastError("find the folder", wide);
    std::wstring absolute(full.data(), length);
    if (absolute.size() > 3 && absolute.back() == L'\\') absolute.pop_back();
    if (absolute.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + absolute.substr(2);
    return L"\\\\?\\" + absolute;
}

std::string ShownPath(std::wstring_view path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Narrow(path.substr(8));
    if (path.starts_with(L"\\\\?\\")) return Narrow(path.substr(4));
    return Narrow(path);
}

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
    std::wstring joined(folder);
    if (joined.empty() || joined.back() != L'\\') joined.push_back(L'\\');
    joined += name;
    return joined;
}

}  // namespace haldrin::engine::win
