#pragma once

#include <string_view>

namespace haldrin::core {

// The one listing order of the program, the same on every platform and file system: names
// compared after upper-casing ASCII letters, ties broken by plain byte order (which for UTF-8
// is code-point order). Every listing a copy run makes yields its items in this order, and the
// source of a run is the last subfolder of the application folder in it; the folder dialog
// lists folders in it too.
bool ListingLess(std::string_view a, std::string_view b) noexcept;

}  // namespace haldrin::core
