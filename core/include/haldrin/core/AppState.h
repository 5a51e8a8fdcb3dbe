#pragma once

#include <string>

namespace haldrin::core {

// The program's one shared value: the folder every copy run copies into. Empty until
// LoadDestination sets it; afterwards only the folder dialog's "OK" changes it.
struct AppState {
    std::string DestPath;
};

}  // namespace haldrin::core
