#pragma once

#include <string>
#include <vector>

#include "haldrin/base/FolderEntries.h"

namespace haldrin::platform {

// Everything lying directly in `folder`, with full modes, classified without following links,
// in the program's listing order. Throws Failure.
std::vector<DirEntry> ListFolder(const std::string& folder);

// Throws Failure(operation, folder, ...) unless `folder` names a folder, following links.
void RequireFolder(const std::string& operation, const std::string& folder);

// Whether `path` names a folder, following links; false where it names nothing.
bool IsFolder(const std::string& path) noexcept;

}  // namespace haldrin::platform
