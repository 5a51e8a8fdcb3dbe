#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Windows boundary of the engine: UTF-8 inside, UTF-16 for the wide Win32 calls, paths in
// the form that has no MAX_PATH limit, and failed calls as Failures.
namespace haldrin::engine::win {

// UTF-16 of the UTF-8 `text`, and back; text that cannot be converted throws Failure.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// Throws the Windows failure of `code` (the system's own words), or of GetLastError() in the
// first form, naming `path` as a user reads it.
[[noreturn]] void ThrowLastError(const std::string& operation, std::wstring_view path);
[[noreturn]] void ThrowError(const std::string& operation, std::wstring_view path,
                             std::uint32_t code);

// `path` made absolute and put in the form that lifts the MAX_PATH limit: "\\?\C:\..." or
// "\\?\UNC\server\share\...", "\" between components, no trailing "\" but on a drive's root.
std::wstring LongPath(std::string_view path);
// `path` as a user reads it: without the "\\?\" prefix ("\\?\UNC\" back to "\\").
std::string ShownPath(std::wstring_view path);
// `folder` "\" `name`.
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);

}  // namespace haldrin::engine::win
