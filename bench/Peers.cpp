/*
 * Builds the argument lists for copying a folder's contents with cp, rsync or rclone, finds a
 * program on a search path, and adjusts what a tool's copy is judged by. PeerCommand picks a
 * builder by name and does not offer cp, which has its own function. ComparedIn starts from what
 * the disk holds and changes only what the tool itself does not keep.
 */
#include "Peers.h"

#include <unistd.h>

#include <limits>

namespace haldrin::bench {

namespace fs = std::filesystem;

std::vector<std::string> CpCommand(const fs::path& source, const fs::path& dest) {
    // The "/." names the contents of source; without it cp would make a folder named after source
    // inside an existing dest.
    return {"cp", "-R", "--preserve=mode,timestamps", source.string() + "/.", dest.string() + "/"};
}

std::vector<std::string> RsyncCommand(const fs::path& source, const fs::path& dest) {
    return {"rsync", "-a", source.string() + "/", dest.string() + "/"};
}

std::vector<std::string> RcloneCommand(const fs::path& source, const fs::path& dest) {
    return {"rclone", "copy",    "--transfers",   "8",          "--checkers",
            "8",      "--links", source.string(), dest.string()};
}

std::optional<std::vector<std::string>> PeerCommand(const std::string& peer, const fs::path& source,
                                                    const fs::path& dest) {
    if (peer == "rsync") return RsyncCommand(source, dest);
    if (peer == "rclone") return RcloneCommand(source, dest);
    return std::nullopt;
}

const std::vector<std::string>& PeerNames() {
    static const std::vector<std::string> names{"rsync", "rclone"};
    return names;
}

std::optional<fs::path> FindProgram(const std::string& program, const std::string& searchPath) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = searchPath.find(':', start);
        // For the last folder end is npos, and substr cuts the huge count down to what is left. An
        // empty folder means the current directory, as in PATH: "/usr/bin::/bin" tries /usr/bin,
        // then ".", then /bin.
        const std::string folder = searchPath.substr(start, end - start);
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
        std::error_code ec;
        // Folders can pass the X_OK test too, so the file type is checked first.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

testing::DiskHolds ComparedIn(const std::string& tool, const testing::DiskHolds& disk) {
    testing::DiskHolds holds = disk;
    if (tool == "rclone") holds.modes = false;
    if (tool == "floor") {
        holds.modes = false;
        holds.mtimeStepNs = std::numeric_limits<long>::max();  // any time will do
    }
    return holds;
}

}  // namespace haldrin::bench
