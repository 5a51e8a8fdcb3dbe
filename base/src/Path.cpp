/*
 * Takes paths apart and compares them as text; only RealPath consults the file system.
 */
#include "haldrin/base/Path.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "haldrin/base/Failure.h"

namespace haldrin::path {
namespace {

// Empty components are dropped, so "/a//b/" gives "a" and "b". At the last one, find gives npos,
// end is clamped to the size, and start moves past it to end the loop.
std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string Join(const std::string& folder, std::string_view name) {
    std::string joined = folder;
    // An empty folder gets no separator, so joining "" and "a" gives "a", not "/a".
    if (!folder.empty() && folder.back() != '/') joined += '/';
    joined += name;
    return joined;
}

std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the text before the slash is empty, so the root is named outright.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool IsSameOrInside(std::string_view inner, std::string_view outer) {
    const auto in = Components(inner);
    const auto out = Components(outer);
    // std::equal reads as many components from in as out has, so in must not be shorter. An outer
    // of "/" has none and holds every absolute path.
    if (in.size() < out.size()) return false;
    return std::equal(out.begin(), out.end(), in.begin());
}

std::optional<std::string> RealPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence std::free.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

bool HasNul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

void RequireNoNul(const std::string& operation, const std::string& path) {
    if (HasNul(path)) throw Failure(operation, path, Errno(EINVAL));
}

}  // namespace haldrin::path
