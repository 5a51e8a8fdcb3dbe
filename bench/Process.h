#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace haldrin::bench {

struct ChildResult {
    int status = 0;  // as wait4 gives it
    bool succeeded() const;
    std::string describe() const;  // "exit 1", "signal 9"
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it. With `errorsTo` (`outputTo`), the
// child's standard error (output) goes into that file, made anew, instead of the bench's.
ChildResult RunProgram(const std::vector<std::string>& argv,
                       const std::filesystem::path& errorsTo = {},
                       const std::filesystem::path& outputTo = {});

// Flushes the file system that holds `path`, as the program does before it reports success.
void SyncFileSystem(const std::filesystem::path& path);

// The running executable.
std::filesystem::path SelfPath();

}  // namespace haldrin::bench
