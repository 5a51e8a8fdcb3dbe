/*
 * Parses the kernel's mount table afresh on each lookup and picks one entry, either by device
 * number or by path. Both lookups pass a callback to one shared reader, which splits a line into
 * fields, undoes the escapes and merges the two option lists into one set. A table that cannot be
 * opened yields no lines, so both then return nothing.
 */
#include "MountTable.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <vector>

#include "haldrin/base/Path.h"

namespace haldrin::engine {
namespace {

// /proc/self/mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs the backslash and three more characters; a shorter or non-octal sequence is copied
        // as it stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char d) { return d >= '0' && d <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                                (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Calls `each` with every mount of the table and its device ("major:minor") in the table's
// order, until it returns false.
void ForEachMount(const std::function<bool(const std::string& device, Mount mount)>& each) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        // Splitting at whitespace comes before unescaping, or a mount point with a space would
        // break into two fields.
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.size() < 10) continue;
        // A varying number of optional fields precedes the "-", so what follows is found from it
        // and not by a fixed index.
        const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
        if (fields.end() - dash < 4) continue;
        Mount mount;
        mount.mountPoint = Unescape(fields[4]);
        mount.fstype = Unescape(dash[1]);
        mount.source = Unescape(dash[2]);
        AddOptions(mount.options, fields[5]);
        AddOptions(mount.options, dash[3]);
        if (!each(fields[2], std::move(mount))) return;
    }
}

bool IsUnder(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    // The character after the prefix must end a component: "/mnt/a" is not above "/mnt/ab".
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

void AddOptions(std::set<std::string>& options, std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without a further comma the end of the list serves as one, and start then passes the
        // size, which ends the loop.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) options.emplace(list.substr(start, comma - start));
        start = comma + 1;
    }
}

std::optional<Mount> MountOf(dev_t device) {
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::optional<Mount> found;
    ForEachMount([&](const std::string& id, Mount mount) {
        if (id != wanted) return true;
        found = std::move(mount);
        return false;
    });
    return found;
}

std::optional<Mount> MountAt(const std::string& path) {
    std::optional<Mount> found;
    ForEachMount([&](const std::string&, Mount mount) {
        if (IsUnder(path, mount.mountPoint) &&
            (!found || mount.mountPoint.size() >= found->mountPoint.size())) {
            found = std::move(mount);
        }
        return true;
    });
    return found;
}

bool IsShareThroughFuse(const Mount& mount, const std::string& path) {
    if (mount.fstype == "fuse.smbnetfs") return true;
    if (mount.fstype != "fuse.gvfsd-fuse") return false;
    const std::string prefix = path::Join(mount.mountPoint, "smb-share:");
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace haldrin::engine
