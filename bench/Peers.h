#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TreeState.h"

namespace haldrin::bench {

// The tools a user would pick instead of the program, and how the bench runs each: every one
// copies the whole contents of `source` into the existing folder `dest`.

// cp -R --preserve=mode,timestamps SOURCE/. DEST/
std::vector<std::string> CpCommand(const std::filesystem::path& source,
                                   const std::filesystem::path& dest);

// rsync -a SOURCE/ DEST/: the trailing slashes copy the folder's contents, not the folder.
std::vector<std::string> RsyncCommand(const std::filesystem::path& source,
                                      const std::filesystem::path& dest);

// rclone copy --transfers 8 --checkers 8 --links SOURCE DEST: rclone copies a folder's contents
// as it is; eight files at a time and eight comparisons at a time, links copied as links.
std::vector<std::string> RcloneCommand(const std::filesystem::path& source,
                                       const std::filesystem::path& dest);

// The command line of the peer named "rsync" or "rclone"; nothing for any other name.
std::optional<std::vector<std::string>> PeerCommand(const std::string& peer,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& dest);

// The peers the bench times beside cp, in the order it first runs them.
const std::vector<std::string>& PeerNames();

// Where `program` is found on `searchPath` (a PATH value: folders separated by ':'), if it is
// there as an executable file.
std::optional<std::filesystem::path> FindProgram(const std::string& program,
                                                 const std::string& searchPath);

// What a copy by `tool` ("haldrin", "cp", "rsync", "rclone" or "floor") is compared in onto a
// disk that holds `disk`: cp and rsync -a keep what the program keeps (bytes, permission bits
// of files and folders, modification times of files); rclone keeps bytes and files'
// modification times but no permission bits; the floor keeps only the bytes.
testing::DiskHolds ComparedIn(const std::string& tool, const testing::DiskHolds& disk);

}  // namespace haldrin::bench
