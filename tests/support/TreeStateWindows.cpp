/*
 * Walks a folder tree through std::filesystem into a map from relative path to entry state, and
 * renders such a map as text. ReadTree calls ReadEntry for what the walk meets, and DescribeTree
 * on a folder goes through ReadTree before it writes its lines. Paths enter std::filesystem as
 * UTF-8 by way of std::u8string, and errors there come out as exceptions.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Entries.h"
#include "TreeState.h"

// Reading whole trees on Windows: files, folders and links, with UTF-8 names, "/" between the
// components of a relative path as on Linux, so that a test spells a tree one way.
namespace haldrin::testing {
namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const EntryState& entry) {
    return out << entry.type << " mode " << entry.mode << " mtime " << entry.mtimeSec << "."
               << entry.mtimeNsec << " \"" << entry.data << '"';
}

EntryState ReadEntry(const std::string& path) {
    // The char8_t string makes the path constructor read the bytes as UTF-8; a plain std::string
    // would be taken in the system's narrow encoding.
    const fs::path native(std::u8string(path.begin(), path.end()));
    EntryState entry;
    const fs::file_status status = fs::symlink_status(native);
    switch (status.type()) {
        case fs::file_type::directory:
            entry.type = 'd';
            break;
        case fs::file_type::regular:
            entry.type = 'f';
            entry.data = ReadFile(path);
            break;
        case fs::file_type::symlink:
            entry.type = 'l';
            entry.data = Utf8(fs::read_symlink(native));
            break;
        default:
            entry.type = '?';
            break;
    }
    // last_write_time follows a link, so it would give the target's time, or throw when the target
    // is missing; links therefore keep mode 0 and time 0.
    if (entry.type != 'l') {
        entry.mode = static_cast<mode_t>(static_cast<unsigned>(status.permissions()) & 0777);
        const auto ticks = fs::last_write_time(native).time_since_epoch();
        // The clock's epoch is the library's own, so these numbers serve for comparing with others
        // read here. The cast truncates towards zero: 1.5 s becomes 1 and 500000000, -1.5 s
        // becomes -1 and -500000000.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ticks);
        entry.mtimeSec = seconds.count();
        entry.mtimeNsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ticks - seconds).count());
    }
    return entry;
}

TreeState ReadTree(const std::string& root) {
    TreeState tree;
    const fs::path native(std::u8string(root.begin(), root.end()));
    for (auto it = fs::recursive_directory_iterator(native); it != fs::end(it); ++it) {
        std::string relative = Utf8(fs::relative(it->path(), native));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        tree[relative] = ReadEntry(Utf8(it->path()));
        if (it->is_symlink()) it.disable_recursion_pending();
    }
    return tree;
}

std::string DescribeTree(const TreeState& tree) {
    std::vector<std::string> lines;
    for (const auto& [relative, entry] : tree) {
        switch (entry.type) {
            case 'd':
                lines.push_back(relative + "/");
                break;
            case 'l':
                lines.push_back(relative + " -> " + entry.data);
                break;
            case 'f':
                lines.push_back(relative + "=" + entry.data);
                break;
            default:
                lines.push_back(relative + " (something else)");
                break;
        }
    }
    // The map is in the order of the bare paths, and the suffixes can change it: "a" comes before
    // "a-b", but "a-b=x" comes before "a/", because '-' is less than '/'.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::string DescribeTree(const fs::path& folder) { return DescribeTree(ReadTree(Utf8(folder))); }

}  // namespace haldrin::testing
