#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace haldrin::bench {

struct ChildResult {
    int status = 0;      // as wait4 gives it
    long maxRssKiB = 0;  // the child's peak resident set
    bool succeeded() const;
    std::string describe() const;  // "exit 1", "signal 9"
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it.
ChildResult RunProgram(const std::vector<std::string>& argv);

// Flushes the file system that holds `path`, as the program does before it reports success.
void SyncFileSystem(const std::filesystem::path& path);

// The running executable.
std::filesystem::path SelfPath();

}  // namespace haldrin::bench
