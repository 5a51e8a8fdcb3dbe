#pragma once

// The run-time services of the system the program is built for.
#ifdef _WIN32
#include "haldrin/platform/WindowsRuntimeServices.h"
#else
#include "haldrin/platform/PosixRuntimeServices.h"
#endif

namespace haldrin::platform {

#ifdef _WIN32
using SystemRuntimeServices = WindowsRuntimeServices;
#else
using SystemRuntimeServices = PosixRuntimeServices;
#endif

}  // namespace haldrin::platform
