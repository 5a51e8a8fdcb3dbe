#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "haldrin/base/FolderEntries.h"

namespace haldrin::platform {

// Everything lying directly in `folder`, with full modes, classified without following links,
// in the program's listing order. Throws Failure.
std::vector<DirEntry> ListFolder(const std::string& folder);

// Whether `name` matches the wildcard pattern (`*` any run, `?` one character). "*.*" matches
// every name, with or without a full stop. The copy run takes whole folders and uses none; the
// engine's tests still name what they copy this way.
bool MatchesPattern(std::string_view pattern, std::string_view name) noexcept;

}  // namespace haldrin::platform
