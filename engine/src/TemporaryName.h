#pragma once

#include <string>
#include <string_view>

// The names the copy writes its temporaries under: ".haldrin-", six letters or digits, ".tmp".
namespace haldrin::engine {

// A fresh name of that shape, the six characters drawn at random.
std::string RandomTemporaryName();

// Whether `name` is shaped like this program's temporaries. Only a run's journal tells whether
// one is really a temporary of the program's.
bool IsTemporaryName(std::string_view name);

}  // namespace haldrin::engine
