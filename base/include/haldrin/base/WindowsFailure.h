#pragma once

#include <string>
#include <system_error>

#include "haldrin/base/Failure.h"

// Windows only: the system's reasons (GetLastError's codes) as Failures carry them.
namespace haldrin {

// The Windows error `code` as a std::error_code: the errno value of the same meaning where
// there is one (so that a caller tells "no such file" alike on every platform), else the code
// in the system category.
std::error_code WindowsError(unsigned long code);

// A Failure for the Windows error `code`, with the system's own words for a code that has no
// errno value of its meaning.
Failure WindowsFailure(const std::string& operation, const std::string& path, unsigned long code);

// Throws WindowsFailure(operation, path, GetLastError()).
[[noreturn]] void ThrowLastError(const std::string& operation, const std::string& path);

}  // namespace haldrin
