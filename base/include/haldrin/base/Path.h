#pragma once

#include <optional>
#include <string>
#include <string_view>

// Paths as the program passes them: narrow strings of bytes, "/" between components.
namespace haldrin::path {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// `folder` and `name` joined by one separator, or none when `folder` already ends with one.
std::string Join(const std::string& folder, std::string_view name);

// The folder holding `path`: "." for a bare name, "/" for an entry of the root.
std::string Parent(const std::string& path);

// Whether `inner` is `outer` or lies inside it, comparing whole components, so "/a/bc" is not
// inside "/a/b". Both should be in the same form (canonical, say): nothing is resolved here.
bool IsSameOrInside(std::string_view inner, std::string_view outer);

// `path` absolute, with every symbolic link, "." and ".." resolved (realpath); nothing, with
// errno set, where it cannot be resolved.
std::optional<std::string> RealPath(const std::string& path);

// A path holding a NUL byte would be cut short by every system call.
bool HasNul(std::string_view path) noexcept;

// Throws Failure(operation, path, EINVAL) when `path` holds a NUL byte.
void RequireNoNul(const std::string& operation, const std::string& path);

}  // namespace haldrin::path
