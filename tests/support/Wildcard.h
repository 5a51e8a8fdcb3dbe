#pragma once

#include <string_view>

namespace haldrin::testing {

// Whether `name` matches the wildcard pattern (`*` any run, `?` one character). "*.*" matches
// every name, with or without a full stop. The engine's tests name what they copy this way.
bool MatchesWildcard(std::string_view pattern, std::string_view name) noexcept;

}  // namespace haldrin::testing
